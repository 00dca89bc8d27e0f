// LogLimiter: lets one report per key through per interval and counts the
// ones it holds back, so a repeated warning (a camera losing packets, a full
// disk) is logged at most once an interval with the number it stands for:
//
//   int64_t suppressed = 0;
//   if (limiter.Allow(stream + " packets lost", &suppressed))
//     log.Warn("rtsp packets lost", {..., {"suppressed", suppressed}});
//
// The key table is bounded: beyond max_keys the least recently reported key
// is forgotten (its held-back count with it). Thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/log.h"

namespace ovix::log {

class LogLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  using NowFn = std::function<Clock::time_point()>;

  // now defaults to the steady clock; tests inject their own.
  explicit LogLimiter(Clock::duration interval, size_t max_keys = 1024, NowFn now = nullptr);

  // True when a report for key may be written now: the first one, and the
  // first once interval has passed since the last one let through. On true,
  // *suppressed (when given) is the number refused since that last one.
  bool Allow(std::string_view key, int64_t* suppressed = nullptr);

  // The common use: a warning under key (its message unless given), written
  // with a `suppressed` attribute counting the reports held back since the
  // last one written. True when the line was written.
  bool Warn(const Logger& log, std::string_view msg, std::initializer_list<Attr> attrs = {}) {
    return WarnAs(msg, log, msg, attrs);
  }
  bool WarnAs(std::string_view key, const Logger& log, std::string_view msg,
              std::initializer_list<Attr> attrs = {});

  // Number of keys tracked (bounded by max_keys).
  size_t Keys() const;

 private:
  struct Entry {
    Clock::time_point last;
    int64_t suppressed = 0;
  };
  const Clock::duration interval_;
  const size_t max_keys_;
  const NowFn now_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace ovix::log
