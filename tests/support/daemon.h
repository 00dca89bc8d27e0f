// Runs the real ovixd binary for process-level tests: output captured, time
// bounded, always killed and reaped by the destructor.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ovix::testing {

class Daemon {
 public:
  // Starts OVIXD_BIN with args; env entries "K=V" are added to the environment.
  Daemon(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
         const std::string& cwd = "");
  // Any program (the test camera, for one).
  Daemon(const std::string& program, const std::vector<std::string>& args);
  ~Daemon();

  // Waits until the combined output contains needle.
  bool WaitForOutput(const std::string& needle,
                     std::chrono::milliseconds timeout = std::chrono::seconds(10));
  std::string Output();
  void Signal(int sig);
  // Exit status, or -1 when it did not exit within timeout (it is then killed).
  int Wait(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  pid_t pid() const { return pid_; }

 private:
  void Spawn(const std::string& program, const std::vector<std::string>& args,
             const std::vector<std::string>& env, const std::string& cwd);
  pid_t pid_ = -1;
  int out_fd_ = -1;
  int status_ = -1;
  bool reaped_ = false;
  std::mutex mu_;
  std::string output_;
  std::thread reader_;
};

}  // namespace ovix::testing
