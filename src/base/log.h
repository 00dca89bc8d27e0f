// Structured text logging: one record per line,
//   time=2026-12-15T03:29:17.123Z level=INFO msg="ovixd listening" addr=:8085
// Values are quoted only when they need it (empty, spaces, '=', quotes,
// control or non-printing characters). Durations print like 1.5s or 2m0s.
// A Logger is a cheap value (shared sink + level + bound attributes) and is
// safe to use from any thread; each record is written with one write call.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"

namespace ovix::log {

enum class Level : int { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

// Appends the text form of a value, quoted when needed.
class Value {
 public:
  Value(const char* s) : text_(s ? s : ""), quote_(true) {}
  Value(std::string_view s) : text_(s), quote_(true) {}
  Value(const std::string& s) : text_(s), quote_(true) {}
  Value(bool b) : text_(b ? "true" : "false") {}
  template <typename T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) Value(T v)
      : text_(std::to_string(v)) {}
  Value(double v);
  template <typename Rep, typename Period>
  Value(std::chrono::duration<Rep, Period> d)
      : Value(FromNanos(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count())) {}
  Value(const Error& e) : text_(e ? e.message() : "<nil>"), quote_(true) {}

  void AppendTo(std::string& out) const;

 private:
  struct Raw {};
  Value(Raw, std::string text) : text_(std::move(text)) {}
  static Value FromNanos(int64_t ns);
  std::string text_;
  bool quote_ = false;  // may need quoting (strings); numbers never do
};

struct Attr {
  template <typename T>
  Attr(std::string_view k, T&& v) : key(k), value(std::forward<T>(v)) {}
  std::string_view key;
  Value value;
};

class Sink {
 public:
  virtual ~Sink() = default;
  // line ends with '\n'.
  virtual void Write(std::string_view line) = 0;
};

// Writes to a file descriptor (stdout, stderr), one write call per record.
std::shared_ptr<Sink> FdSink(int fd);

// Keeps every record in memory; for tests.
class MemorySink : public Sink {
 public:
  void Write(std::string_view line) override;
  std::vector<std::string> Lines() const;
  std::string Text() const;
  // Waits up to timeout for a line containing needle.
  bool WaitFor(std::string_view needle, std::chrono::milliseconds timeout) const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

class Logger {
 public:
  Logger();  // stderr, info level
  Logger(std::shared_ptr<Sink> sink, Level level);

  bool Enabled(Level l) const { return static_cast<int>(l) >= static_cast<int>(level_); }
  Level level() const { return level_; }

  void Log(Level l, std::string_view msg, std::initializer_list<Attr> attrs = {}) const;
  void Debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::kDebug, msg, attrs);
  }
  void Info(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::kInfo, msg, attrs);
  }
  void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::kWarn, msg, attrs);
  }
  void Error(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::kError, msg, attrs);
  }
  // A record whose attributes are built at run time (key, already-built value).
  void LogDynamic(Level l, std::string_view msg,
                  const std::vector<std::pair<std::string, Value>>& attrs) const;

  // A logger that adds attrs to every record.
  Logger With(std::initializer_list<Attr> attrs) const;

 private:
  void Emit(Level l, std::string_view msg, std::string_view attrs_text) const;
  std::shared_ptr<Sink> sink_;
  Level level_;
  std::string bound_;  // pre-formatted " key=value" pairs
};

// The process default, used where no logger is handed in.
Logger Default();
void SetDefault(Logger logger);

std::string_view LevelName(Level l);
// Go-style duration text: 0s, 1.5s, 2m0s, 1h0m0s, 250ms, 1.5µs.
std::string FormatDuration(int64_t nanos);
std::string FormatDuration(std::chrono::nanoseconds d);
bool NeedsQuoting(std::string_view s);
// Double-quoted with Go escaping rules (\n, \t, \", \\, \xNN for bad bytes).
std::string Quote(std::string_view s);

}  // namespace ovix::log
