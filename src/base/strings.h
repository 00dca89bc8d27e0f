// Small text helpers shared across modules.
#pragma once

#include <string>
#include <string_view>

namespace ovix::strings {

// Removes leading and trailing characters of `chars` (white space by default).
std::string Trim(std::string_view s, std::string_view chars = " \t\r\n\v\f");
// The same without a copy: a view into s.
std::string_view TrimView(std::string_view s, std::string_view chars = " \t\r\n\v\f");
std::string ToLower(std::string s);
// Identifiers that travel in paths and file names (camera and stream ids):
// non-empty ASCII letters, digits, '-' and '_'.
bool SafeIdent(std::string_view s);
// An errno value as a lower-case message ("connection refused").
std::string ErrnoText(int err);

}  // namespace ovix::strings
