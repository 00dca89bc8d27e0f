// The daemon's services in one ordered list: started in the order they were
// added, stopped in reverse. A start that fails stops the services already
// started, so nothing is left running behind a failed start-up.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/log.h"

namespace ovix::app {

class Lifecycle {
 public:
  explicit Lifecycle(log::Logger logger) : log_(std::move(logger)) {}
  ~Lifecycle() { Stop(); }  // stops whatever is still running
  Lifecycle(const Lifecycle&) = delete;
  Lifecycle& operator=(const Lifecycle&) = delete;

  // Appends a service. start: null when there is nothing to start; its error
  // ends start-up. stop: null when there is nothing to stop; called only
  // after start succeeded, at most once. Each logs its own failures; the
  // list logs "service started", "service stopped" and "service start failed"
  // with the service's name (debug level).
  void Add(std::string name, std::function<Error()> start, std::function<void()> stop);

  // Starts the services not yet started, in order. On the first failure the
  // services started so far are stopped in reverse order and that failure
  // is returned unchanged.
  Error Start();
  // Stops the started services in reverse order.
  void Stop();

 private:
  struct Service {
    std::string name;
    std::function<Error()> start;
    std::function<void()> stop;
  };
  log::Logger log_;
  std::vector<Service> services_;
  size_t started_ = 0;  // services_[0, started_) are running
};

}  // namespace ovix::app
