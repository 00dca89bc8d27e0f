// URL pieces the server and handlers need: request-target splitting, percent
// decoding, query parsing, path cleaning and the host of an absolute URL.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ovix::http {

// Splits an origin-form ("/p?q") or absolute-form ("http://h/p?q") target.
bool SplitTarget(std::string_view target, std::string& raw_path, std::string& raw_query);
// Percent-decodes a path ('+' stays '+'); nullopt on a malformed escape.
std::optional<std::string> PathUnescape(std::string_view s);
// Percent-decodes a query component ('+' is a space).
std::optional<std::string> QueryUnescape(std::string_view s);
std::string PathEscape(std::string_view s);
std::string QueryEscape(std::string_view s);
// Query parameters in order of appearance per key; malformed pairs skipped.
std::map<std::string, std::vector<std::string>> ParseQuery(std::string_view raw);
// Lexically cleaned absolute path ("/a/./b/../c" -> "/a/c"), keeping a
// trailing slash.
std::string CleanPath(std::string_view p);

struct URL {
  std::string scheme;
  std::string userinfo;
  std::string host;  // host[:port] as written
  std::string path;
  std::string raw_query;
};
// Parses an absolute URL ("scheme://[userinfo@]host[:port][/path][?query]").
std::optional<URL> ParseURL(std::string_view s);

}  // namespace ovix::http
