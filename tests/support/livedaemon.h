// A real daemon with one camera "cam" (stream "main") from a real test
// camera started with the given arguments, not recording.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/daemon.h"
#include "support/httpclient.h"
#include "support/tempdir.h"
#include "support/testcam.h"

namespace ovix::testing {

struct LiveDaemon {
  TempDir dir;
  TestCamera cam;
  std::string addr = "127.0.0.1:" + std::to_string(FreePort());
  std::unique_ptr<Daemon> d;
  explicit LiveDaemon(const std::vector<std::string>& cam_args,
                      const std::string& server_extra = "")
      : cam(StartTestCamera(cam_args)) {
    std::string cfg = "server:\n  addr: \"" + addr + "\"\n" + server_extra +
                      "storage:\n  path: " + dir.path() +
                      "/rec\ncameras:\n  cam:\n    enabled: true\n    record: false\n"
                      "    streams:\n      - {id: main, url: \"" +
                      cam.url + "\", enabled: true}\n";
    d = std::make_unique<Daemon>(std::vector<std::string>{"-config", dir.Write("c.yaml", cfg)});
  }
  // Waits until the stream is live.
  bool Live() {
    using namespace std::chrono_literals;
    for (int i = 0; i < 200; ++i) {
      auto r = Request(addr, "GET", "/api/cameras");
      if (r.body.find("\"Live\":true") != std::string::npos) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
};

}  // namespace ovix::testing
