/*
 * Decides per key whether a report may go out now, and counts the refused ones. WarnAs asks Allow
 * first and, if let through, logs the warning with that count appended. The table and its entries
 * are shared between threads under one mutex.
 */
#include "base/ratelimit.h"

#include <algorithm>
#include <vector>

namespace ovix::log {

// At least one key is kept, so the table is never empty when Allow looks for an entry to erase.
LogLimiter::LogLimiter(Clock::duration interval, size_t max_keys, NowFn now)
    : interval_(interval),
      max_keys_(std::max<size_t>(max_keys, 1)),
      now_(now ? std::move(now) : NowFn([] { return Clock::now(); })) {}

bool LogLimiter::Allow(std::string_view key, int64_t* suppressed) {
  const Clock::time_point now = now_();
  std::lock_guard lock(mu_);
  auto it = entries_.find(std::string(key));
  if (it == entries_.end()) {
    if (entries_.size() >= max_keys_) {
      // Forget the key reported longest ago; a linear scan is fine for a table
      // that only fills when many distinct sources misbehave at once.
      auto oldest = std::min_element(
          entries_.begin(), entries_.end(),
          [](const auto& a, const auto& b) { return a.second.last < b.second.last; });
      entries_.erase(oldest);
    }
    entries_.emplace(std::string(key), Entry{now, 0});
    if (suppressed) *suppressed = 0;
    return true;
  }
  Entry& e = it->second;
  // Refused calls do not move last. With a 10 s interval, a key allowed at 0 s and refused at 3 s
  // and 7 s is allowed again at 10 s, with a count of 2.
  if (now - e.last < interval_) {
    ++e.suppressed;
    return false;
  }
  if (suppressed) *suppressed = e.suppressed;
  e.last = now;
  e.suppressed = 0;
  return true;
}

size_t LogLimiter::Keys() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

bool LogLimiter::WarnAs(std::string_view key, const Logger& log, std::string_view msg,
                        std::initializer_list<Attr> attrs) {
  int64_t suppressed = 0;
  if (!Allow(key, &suppressed)) return false;
  std::vector<std::pair<std::string, Value>> all;
  // Copied into a vector because an initializer_list cannot be extended with the count.
  for (const auto& a : attrs) all.emplace_back(std::string(a.key), a.value);
  all.emplace_back("suppressed", suppressed);
  log.LogDynamic(Level::kWarn, msg, all);
  return true;
}

}  // namespace ovix::log
