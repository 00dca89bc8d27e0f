/*
 * Moves the single index started_ up in Start and down in Stop, so a repeated Stop finds nothing
 * left to do.
 */
#include "app/lifecycle.h"

namespace ovix::app {

void Lifecycle::Add(std::string name, std::function<Error()> start, std::function<void()> stop) {
  services_.push_back({std::move(name), std::move(start), std::move(stop)});
}

Error Lifecycle::Start() {
  while (started_ < services_.size()) {
    Service& s = services_[started_];
    if (s.start) {
      if (Error e = s.start()) {
        log_.Debug("service start failed", {{"service", s.name}, {"err", e}});
        // started_ does not yet count the failed service, so Stop covers only those before it.
        Stop();
        return e;
      }
    }
    ++started_;
    log_.Debug("service started", {{"service", s.name}});
  }
  return {};
}

void Lifecycle::Stop() {
  while (started_ > 0) {
    Service& s = services_[--started_];
    if (s.stop) s.stop();
    log_.Debug("service stopped", {{"service", s.name}});
  }
}

}  // namespace ovix::app
