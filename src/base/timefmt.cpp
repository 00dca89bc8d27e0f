/*
 * Converts between instants with a UTC offset and their RFC 3339 text. Formatting adds the offset
 * to get the local clock reading; parsing checks each field, then subtracts the offset to get back
 * to UTC. LocalOffset supplies the system zone's offset for a given instant.
 */
#include "base/timefmt.h"

#include <time.h>

#include <cstdio>

namespace ovix::timefmt {
namespace {

// Reads exactly n decimal digits and accepts no sign or space. On failure *out is left as it was.
bool Digits(std::string_view s, size_t pos, size_t n, int* out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; i++) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

bool LeapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// m must be 1 to 12, as it indexes the table; ParseRFC3339 tests the month before calling.
int DaysInMonth(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && LeapYear(y) ? 29 : kDays[m - 1];
}

}  // namespace

std::string FormatRFC3339(const ZonedTime& t) {
  using namespace std::chrono;
  // floor, unlike a truncating cast, also rounds instants before 1970 down to the earlier second.
  // For 22:00:00 UTC with offset 19800, local is 03:30:00 on the next day.
  const auto local = floor<seconds>(t.utc) + t.offset;
  const auto day = floor<days>(local);
  const year_month_day ymd{day};
  const hh_mm_ss hms{local - day};
  char buf[40];
  int n =
      std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                    static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                    static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                    static_cast<int>(hms.seconds().count()));
  std::string out(buf, static_cast<size_t>(n));
  const int64_t off = t.offset.count();
  if (off == 0) return out + "Z";
  const int64_t a = off < 0 ? -off : off;
  std::snprintf(buf, sizeof buf, "%c%02d:%02d", off < 0 ? '-' : '+', static_cast<int>(a / 3600),
                static_cast<int>(a % 3600 / 60));
  return out + buf;
}

std::optional<ZonedTime> ParseRFC3339(std::string_view s) {
  using namespace std::chrono;
  int y, mo, d, h, mi, se;
  // The order matters: the size test runs before any separator is indexed, and the numbers are
  // used only after every Digits call has succeeded.
  if (!Digits(s, 0, 4, &y) || s.size() < 19 || s[4] != '-' || !Digits(s, 5, 2, &mo) ||
      s[7] != '-' || !Digits(s, 8, 2, &d) || (s[10] != 'T' && s[10] != 't') ||
      !Digits(s, 11, 2, &h) || s[13] != ':' || !Digits(s, 14, 2, &mi) || s[16] != ':' ||
      !Digits(s, 17, 2, &se)) {
    return std::nullopt;
  }
  // The system clock counts nanoseconds in 64 bits: about 1678 to 2262.
  if (y < 1700 || y > 2250) return std::nullopt;
  // Digits cannot yield negatives, so the clock fields need only upper limits. A leap second
  // written as 60 is refused.
  if (mo < 1 || mo > 12 || d < 1 || d > DaysInMonth(y, mo) || h > 23 || mi > 59 || se > 59) {
    return std::nullopt;
  }
  size_t pos = 19;
  int64_t micros = 0;
  if (pos < s.size() && s[pos] == '.') {
    pos++;
    size_t start = pos;
    int64_t scale = 100000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // ".25" adds 2 * 100000 and 5 * 10000, making 250000 microseconds. After six digits scale is
      // 0, so further digits are consumed but add nothing.
      micros += (s[pos] - '0') * scale;
      scale /= 10;
      pos++;
    }
    // A point must be followed by at least one digit.
    if (pos == start) return std::nullopt;
  }
  if (pos >= s.size()) return std::nullopt;  // the zone is required
  int64_t offset = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    pos++;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh, om;
    if (!Digits(s, pos + 1, 2, &oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !Digits(s, pos + 4, 2, &om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    // Steps over the sign, two hour digits, the colon and two minute digits.
    pos += 6;
  } else {
    return std::nullopt;
  }
  // Text left over after the zone makes the whole input invalid.
  if (pos != s.size()) return std::nullopt;
  const sys_days day{year{y} / month{static_cast<unsigned>(mo)} / static_cast<unsigned>(d)};
  const auto local = day + hours{h} + minutes{mi} + std::chrono::seconds{se};
  ZonedTime t;
  t.offset = std::chrono::seconds{offset};
  // The written clock reading is ahead of UTC for eastern zones, so the offset is subtracted:
  // 03:30 at +05:30 is 22:00 UTC the day before.
  t.utc = time_point_cast<system_clock::duration>(local - t.offset + microseconds{micros});
  return t;
}

std::chrono::seconds LocalOffset(SysTime t) {
  const time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm tm {};
  // Falls back to UTC when the instant cannot be converted.
  if (!localtime_r(&secs, &tm)) return std::chrono::seconds{0};
  return std::chrono::seconds{tm.tm_gmtoff};
}

}  // namespace ovix::timefmt
