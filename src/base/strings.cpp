/*
 * Stateless helpers for trimming, lower-casing and checking short texts and for wording errno
 * values.
 */
#include "base/strings.h"

#include <cctype>
#include <cstring>

namespace ovix::strings {

std::string_view TrimView(std::string_view s, std::string_view chars) {
  auto b = s.find_first_not_of(chars);
  // Nothing but trimmed characters, or an empty s; past this test find_last_not_of is sure to find
  // one.
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(chars);
  return s.substr(b, e - b + 1);
}

std::string Trim(std::string_view s, std::string_view chars) {
  return std::string(TrimView(s, chars));
}

bool SafeIdent(std::string_view s) {
  if (s.empty()) return false;
  // Explicit ranges keep the result independent of the locale; '.' and '/' are refused.
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::string ToLower(std::string s) {
  // std::tolower is undefined for negative values, hence the cast to unsigned char.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string ErrnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

}  // namespace ovix::strings
