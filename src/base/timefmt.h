// Instants with the UTC offset they are shown in, and their RFC 3339 text.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace ovix::timefmt {

using SysTime = std::chrono::system_clock::time_point;

// An instant and the offset from UTC it is presented with (east positive).
struct ZonedTime {
  SysTime utc{};
  std::chrono::seconds offset{0};
};

// "2006-01-02T15:04:05Z" or "...+05:30": seconds precision, in the time's own
// offset (offsets are written as hours and minutes; seconds of an offset are
// dropped, as RFC 3339 has no place for them).
std::string FormatRFC3339(const ZonedTime& t);
// RFC 3339 with a required zone ("Z" or ±hh:mm), optional fractional seconds
// (kept to the microsecond), years 1700 to 2250 (what the system clock can
// hold). nullopt when the text is anything else.
std::optional<ZonedTime> ParseRFC3339(std::string_view text);
// The offset of the system's local time zone at t.
std::chrono::seconds LocalOffset(SysTime t);
// t in the system's local time zone.
inline ZonedTime InLocalZone(SysTime t) { return {t, LocalOffset(t)}; }

}  // namespace ovix::timefmt
