// The real daemon under a connection flood with a low descriptor limit.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/daemon.h"
#include "support/httpclient.h"
#include "support/tempdir.h"

namespace ovix::testing {
namespace {

using namespace std::chrono_literals;

size_t OpenDescriptors(pid_t pid) {
  size_t n = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end;
       !ec && it != end; it.increment(ec)) {
    ++n;
  }
  return n;
}

TEST(Flood, ConnectionsBeyondTheDescriptorLimitLeaveTheDaemonServing) {
  TempDir dir;
  int port = FreePort();
  std::string addr = "127.0.0.1:" + std::to_string(port);
  std::string cfg = dir.Write(
      "config.yaml", "server:\n  addr: \"" + addr + "\"\nstorage:\n  path: " + dir.path() +
                         "/rec\ncameras:\n  demo:\n    enabled: true\n    streams:\n"
                         "      - {id: main, url: \"rtsp://127.0.0.1:9/x\", enabled: true}\n");
  // 192 descriptors: the default cap of 512 connections would never fit.
  Daemon d("/usr/bin/prlimit", {"--nofile=192:192", OVIXD_BIN, "-config", cfg});
  ASSERT_TRUE(d.WaitForOutput("msg=\"ovixd listening\"")) << d.Output();
  EXPECT_NE(d.Output().find("msg=\"http connection cap lowered to fit the descriptor limit\" "
                            "max_connections=128 configured=512"),
            std::string::npos)
      << d.Output();
  bool up = false;
  for (int i = 0; i < 100 && !up; ++i) {
    up = Request(addr, "GET", "/api/version").status == 200;
    if (!up) std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(up) << d.Output();

  // Twice the descriptor limit in silent connections.
  std::vector<std::unique_ptr<Conn>> flood;
  for (int i = 0; i < 400; ++i) {
    flood.push_back(std::make_unique<Conn>(addr, 2000));
    ASSERT_TRUE(flood.back()->ok()) << i;
  }
  // The daemon keeps answering through the flood and stays under its limit.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Request(addr, "GET", "/api/version").status, 200) << i;
  EXPECT_LT(OpenDescriptors(d.pid()), 192u);
  flood.clear();
  EXPECT_EQ(Request(addr, "GET", "/api/version").status, 200);
  EXPECT_EQ(d.Output().find("too many open files"), std::string::npos) << d.Output();
}

}  // namespace
}  // namespace ovix::testing
