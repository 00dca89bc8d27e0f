/*
 * Turns a message and its attributes into one text line and hands it to a sink. Log and LogDynamic
 * drop records below the logger's level, format the attributes and call Emit, which puts time,
 * level, message and the pairs bound by With in front and makes a single Write on the shared sink.
 * String values are quoted only if NeedsQuoting says so; it and Quote both read non-ASCII text
 * through DecodeRune. The process default sits behind its own mutex and is handed out as a copy.
 */
#include "base/log.h"

#include <fmt/format.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <thread>

namespace ovix::log {
namespace {

// Decodes one UTF-8 sequence at s[i]; returns the code point or -1 when the
// bytes are not valid UTF-8, and sets len to the bytes consumed.
int32_t DecodeRune(std::string_view s, size_t i, size_t& len) {
  // The lead byte gives the number of continuation bytes and the top bits of the code point; each
  // continuation byte then adds six bits. For C3 A9, need is 1 and cp starts at 3, then (3 << 6) |
  // 0x29 gives 0xE9 with len 2. Every failure sets len to 1, so a caller can step over one bad
  // byte and resume.
  auto b0 = static_cast<unsigned char>(s[i]);
  int need;
  int32_t cp;
  if (b0 < 0x80) {
    len = 1;
    return b0;
  } else if ((b0 & 0xE0) == 0xC0) {
    need = 1, cp = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    need = 2, cp = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    need = 3, cp = b0 & 0x07;
  } else {
    len = 1;
    return -1;
  }
  // i + need is the index of the last continuation byte, so a sequence cut off by the end of s is
  // rejected before the loop reads past it.
  if (i + need >= s.size()) {
    len = 1;
    return -1;
  }
  for (int k = 1; k <= need; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      len = 1;
      return -1;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  // Smallest code point that needs this many continuation bytes. Overlong forms fall below it: C0
  // 80 decodes to 0, under 0x80, and is refused, as are UTF-16 surrogates and values above
  // 0x10FFFF.
  static const int32_t kMin[] = {0, 0x80, 0x800, 0x10000};
  if (cp < kMin[need] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    len = 1;
    return -1;
  }
  len = need + 1;
  return cp;
}

// Expects a decoded code point; both callers deal with -1 and with bytes below 0x80 themselves, so
// a plain ASCII space gives false here.
bool IsUnicodeSpaceOrNonPrint(int32_t r) {
  switch (r) {
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
    case 0xFEFF:
    case 0xAD:
      return true;
    default:
      break;
  }
  if (r >= 0x80 && r < 0xA0) return true;       // C1 controls
  if (r >= 0x2000 && r <= 0x200F) return true;  // spaces and format marks
  if (r >= 0xE000 && r <= 0xF8FF) return true;  // private use
  return false;
}

}  // namespace

// An empty string needs quotes so that the output shows key="" and not a bare key=. A backslash
// alone does not ask for quotes; it is escaped only when something else in the text does.
bool NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  for (size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (b == ' ' || b == '=' || b == '"' || b < 0x20 || b == 0x7F) return true;
      ++i;
      continue;
    }
    size_t len;
    int32_t r = DecodeRune(s, i, len);
    if (r < 0 || IsUnicodeSpaceOrNonPrint(r)) return true;
    i += len;
  }
  return false;
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b >= 0x80) {
      size_t len;
      int32_t r = DecodeRune(s, i, len);
      if (r < 0) {
        // len is 1 after a failed decode, so just this byte is escaped: a stray 0xFF becomes the
        // four characters \xff and decoding resumes at the next byte.
        out += fmt::format("\\x{:02x}", b);
      } else if (IsUnicodeSpaceOrNonPrint(r) && r != 0xA0) {
        out += r > 0xFFFF ? fmt::format("\\U{:08x}", r) : fmt::format("\\u{:04x}", r);
      } else {
        out.append(s.substr(i, len));
      }
      i += len;
      continue;
    }
    switch (b) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (b < 0x20 || b == 0x7F) {
          out += fmt::format("\\x{:02x}", b);
        } else {
          out.push_back(static_cast<char>(b));
        }
    }
    ++i;
  }
  out.push_back('"');
  return out;
}

namespace {

// Formats v/10^prec with trailing zeros of the fraction removed.
void AppendFrac(std::string& out, uint64_t v, int prec) {
  uint64_t pow = 1;
  for (int i = 0; i < prec; ++i) pow *= 10;
  uint64_t whole = v / pow, frac = v % pow;
  out += std::to_string(whole);
  if (frac == 0) return;
  // Padding to prec digits keeps the leading zeros of the fraction. With v = 1050 and prec = 3,
  // frac is 50, padded to "050" and trimmed to "05", giving 1.05; unpadded it would read 1.5.
  std::string digits = fmt::format("{:0{}}", frac, prec);
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  out += '.';
  out += digits;
}

}  // namespace

std::string FormatDuration(int64_t nanos) {
  if (nanos == 0) return "0s";
  std::string out;
  bool neg = nanos < 0;
  // Negating the smallest int64_t would overflow, so one is added before the negation and again
  // after it in unsigned arithmetic: -5 becomes 4, then 5.
  uint64_t u = neg ? static_cast<uint64_t>(-(nanos + 1)) + 1 : static_cast<uint64_t>(nanos);
  if (neg) out += '-';
  if (u < 1000000000ULL) {
    if (u < 1000ULL) {
      out += std::to_string(u) + "ns";
    } else if (u < 1000000ULL) {
      AppendFrac(out, u, 3);
      out += "µs";
    } else {
      AppendFrac(out, u, 6);
      out += "ms";
    }
    return out;
  }
  // For 90.5 seconds, u is 90500000000: the remainder 30500000000 prints as 30.5 and the quotient
  // is 1 minute, giving 1m30.5s.
  uint64_t secs_ns = u % 60000000000ULL;  // seconds part incl. fraction, in ns
  uint64_t mins = u / 60000000000ULL;
  uint64_t hours = mins / 60;
  mins %= 60;
  if (hours > 0) out += std::to_string(hours) + "h";
  // Minutes appear even when zero once there are hours, so one hour reads 1h0m0s.
  if (hours > 0 || mins > 0) out += std::to_string(mins) + "m";
  AppendFrac(out, secs_ns, 9);
  out += "s";
  return out;
}

std::string FormatDuration(std::chrono::nanoseconds d) { return FormatDuration(d.count()); }

Value::Value(double v) : text_(fmt::format("{}", v)) {}

// The Raw constructor leaves quote_ false, so duration text goes out without a quoting check.
Value Value::FromNanos(int64_t ns) { return Value(Raw{}, FormatDuration(ns)); }

void Value::AppendTo(std::string& out) const {
  if (quote_ && NeedsQuoting(text_)) {
    out += Quote(text_);
  } else {
    out += text_;
  }
}

namespace {

class FdSinkImpl : public Sink {
 public:
  explicit FdSinkImpl(int fd) : fd_(fd) {}
  void Write(std::string_view line) override {
    // Held for the whole loop, so that a record needing several writes is not mixed with another
    // thread's record through this sink.
    std::lock_guard lock(mu_);
    while (!line.empty()) {
      ssize_t n = ::write(fd_, line.data(), line.size());
      if (n < 0 && errno == EINTR) continue;
      // The rest of the record is dropped on any other error or when no bytes are accepted; Write
      // has no result, so callers are not told.
      if (n <= 0) return;
      line.remove_prefix(static_cast<size_t>(n));
    }
  }

 private:
  int fd_;
  std::mutex mu_;
};

// Local time with milliseconds and the zone's offset at that moment. An offset of 19800 seconds
// prints as +05:30, and zero prints as Z.
std::string FormatTime() {
  auto now = std::chrono::system_clock::now();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  time_t secs = static_cast<time_t>(ms / 1000);
  struct tm tm;
  localtime_r(&secs, &tm);
  char buf[64];
  size_t n = strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out(buf, n);
  out += fmt::format(".{:03}", ms % 1000);
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out += 'Z';
  } else {
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    out += fmt::format("{}{:02}:{:02}", sign, off / 3600, (off % 3600) / 60);
  }
  return out;
}

// Guards g_default, which stays null until the first Default or SetDefault call.
std::mutex g_default_mu;
std::unique_ptr<Logger> g_default;

}  // namespace

std::shared_ptr<Sink> FdSink(int fd) { return std::make_shared<FdSinkImpl>(fd); }

void MemorySink::Write(std::string_view line) {
  std::lock_guard lock(mu_);
  // Lines are stored without their newline; Text puts it back.
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  lines_.emplace_back(line);
}

std::vector<std::string> MemorySink::Lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

std::string MemorySink::Text() const {
  std::lock_guard lock(mu_);
  std::string out;
  for (auto& l : lines_) out += l + "\n";
  return out;
}

// Polls every 10 ms and looks at least once, even with a zero timeout. The lock is held only while
// Text copies the lines, so writers can add records between looks.
bool MemorySink::WaitFor(std::string_view needle, std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (Text().find(needle) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string_view LevelName(Level l) {
  switch (l) {
    case Level::kDebug:
      return "DEBUG";
    case Level::kInfo:
      return "INFO";
    case Level::kWarn:
      return "WARN";
    case Level::kError:
      return "ERROR";
  }
  // Reached only by a Level value outside the four enumerators.
  return "INFO";
}

Logger::Logger() : Logger(FdSink(2), Level::kInfo) {}

Logger::Logger(std::shared_ptr<Sink> sink, Level level) : sink_(std::move(sink)), level_(level) {}

// bound_ and attrs_text each start with a space when not empty, so they can be appended directly
// after the message.
void Logger::Emit(Level l, std::string_view msg, std::string_view attrs_text) const {
  std::string line;
  line.reserve(96 + msg.size() + bound_.size() + attrs_text.size());
  line += "time=";
  line += FormatTime();
  line += " level=";
  line += LevelName(l);
  line += " msg=";
  Value(msg).AppendTo(line);
  line += bound_;
  line += attrs_text;
  line += '\n';
  sink_->Write(line);
}

void Logger::Log(Level l, std::string_view msg, std::initializer_list<Attr> attrs) const {
  // Tested first so that a disabled level costs no formatting.
  if (!Enabled(l)) return;
  std::string text;
  for (const auto& a : attrs) {
    text += ' ';
    text += a.key;
    text += '=';
    a.value.AppendTo(text);
  }
  Emit(l, msg, text);
}

void Logger::LogDynamic(Level l, std::string_view msg,
                        const std::vector<std::pair<std::string, Value>>& attrs) const {
  if (!Enabled(l)) return;
  std::string text;
  for (const auto& [k, v] : attrs) {
    text += ' ';
    // Keys built at run time pass through Value and are quoted when needed, whereas Log and With
    // write their keys as given.
    Value(k).AppendTo(text);
    text += '=';
    v.AppendTo(text);
  }
  Emit(l, msg, text);
}

Logger Logger::With(std::initializer_list<Attr> attrs) const {
  // The copy shares the sink and keeps the pairs already bound; new ones go after them. They are
  // formatted once here and reused by each record.
  Logger out = *this;
  for (const auto& a : attrs) {
    out.bound_ += ' ';
    out.bound_ += a.key;
    out.bound_ += '=';
    a.value.AppendTo(out.bound_);
  }
  return out;
}

Logger Default() {
  std::lock_guard lock(g_default_mu);
  if (!g_default) g_default = std::make_unique<Logger>();
  // Returns a copy made under the lock, so a later SetDefault does not affect loggers already
  // handed out.
  return *g_default;
}

void SetDefault(Logger logger) {
  std::lock_guard lock(g_default_mu);
  g_default = std::make_unique<Logger>(std::move(logger));
}

}  // namespace ovix::log
