/*
 * Launches the test camera program and takes its URL from what it prints once it listens.
 */
#include "support/testcam.h"

#include <regex>

namespace ovix::testing {

TestCamera StartTestCamera(const std::vector<std::string>& args) {
  // Port 0 asks for a free port, hence reading the URL back.
  std::vector<std::string> all = {"--port", "0"};
  all.insert(all.end(), args.begin(), args.end());
  TestCamera cam;
  cam.process = std::make_unique<Daemon>(TESTCAM_BIN, all);
  if (!cam.process->WaitForOutput("testcam listening ")) return cam;
  std::smatch m;
  std::string out = cam.process->Output();
  if (std::regex_search(out, m, std::regex(R"(rtsp://\S+)"))) cam.url = m.str(0);
  return cam;
}

}  // namespace ovix::testing
