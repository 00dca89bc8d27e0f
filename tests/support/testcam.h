// Starts the GStreamer test camera on a free loopback port.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "support/daemon.h"

namespace ovix::testing {

struct TestCamera {
  std::unique_ptr<Daemon> process;
  std::string url;  // rtsp://127.0.0.1:PORT/stream
};

// args are the camera's options (--video h265 --audio aac ...). url is empty
// when it did not come up.
TestCamera StartTestCamera(const std::vector<std::string>& args);

}  // namespace ovix::testing
