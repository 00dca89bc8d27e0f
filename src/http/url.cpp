/*
 * Cuts request targets, query strings and absolute URLs into their parts, and escapes or decodes
 * text for them. SplitTarget and ParseURL leave path and query still escaped; ParseQuery splits on
 * '&' and '=' before it decodes, so an escaped %26 stays inside its value. Malformed input is
 * reported as false or nullopt, except in ParseQuery, which skips the bad pair and goes on. No
 * call changes state that another one sees.
 */
#include "http/url.h"

namespace ovix::http {
namespace {

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> Unescape(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both digits must lie inside s: at i = 0, "%41" (size 3) passes and "%4" (size 2) is
      // refused.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = Hex(s[i + 1]), lo = Hex(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // "%2F" gives 2 * 16 + 15 = 47, which is '/'.
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string Escape(std::string_view s, bool query) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  // Unsigned, so a byte of 0x80 or more indexes kHex with 8 to 15; a signed char could give a
  // negative index.
  for (unsigned char c : s) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '_' || c == '.' || c == '~';
    // '/' is not kept, so PathEscape suits a single segment: "a/b" becomes "a%2Fb".
    if (!query && (c == ':' || c == '@' || c == '&' || c == '=' || c == '+' || c == '$'))
      keep = true;
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else if (query && c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace

bool SplitTarget(std::string_view target, std::string& raw_path, std::string& raw_query) {
  if (target.empty()) return false;
  std::string_view rest = target;
  if (rest == "*") {
    raw_path = "*";
    raw_query.clear();
    return true;
  }
  if (rest[0] != '/') {
    auto scheme = rest.find("://");
    if (scheme == std::string_view::npos) return false;
    rest.remove_prefix(scheme + 3);
    auto slash = rest.find_first_of("/?");
    rest = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
    if (rest[0] == '?') {
      raw_path = "/";
      raw_query = std::string(rest.substr(1));
      return true;
    }
  }
  auto q = rest.find('?');
  // Without a '?', q is npos and substr takes all of rest.
  raw_path = std::string(rest.substr(0, q));
  raw_query = q == std::string_view::npos ? "" : std::string(rest.substr(q + 1));
  return true;
}

std::optional<std::string> PathUnescape(std::string_view s) { return Unescape(s, false); }
std::optional<std::string> QueryUnescape(std::string_view s) { return Unescape(s, true); }
std::string PathEscape(std::string_view s) { return Escape(s, false); }
std::string QueryEscape(std::string_view s) { return Escape(s, true); }

std::map<std::string, std::vector<std::string>> ParseQuery(std::string_view raw) {
  std::map<std::string, std::vector<std::string>> out;
  while (!raw.empty()) {
    auto amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    // Tested before decoding, so a raw ';' drops the pair but "%3B" gets through.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    auto eq = pair.find('=');
    auto k = QueryUnescape(pair.substr(0, eq));
    // A key without '=' gets an empty value: "a=1&a=2&b" gives a two values, "1" and "2", and b
    // one empty string.
    auto v = QueryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!k || !v) continue;
    out[*k].push_back(*v);
  }
  return out;
}

std::string CleanPath(std::string_view p) {
  if (p.empty()) return "/";
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    if (seg.empty() || seg == ".") {
    } else if (seg == "..") {
      // At the root there is nothing to pop, so the result cannot climb above it: "/../a" becomes
      // "/a".
      if (!parts.empty()) parts.pop_back();
    } else {
      parts.push_back(seg);
    }
    i = j + 1;
  }
  std::string out;
  for (auto seg : parts) {
    out += '/';
    out += seg;
  }
  if (out.empty()) return "/";
  // Looks at the input's last character: "/a/b/../" gives "/a/", but "/a/b/.." gives "/a".
  if (p.back() == '/') out += '/';
  return out;
}

std::optional<URL> ParseURL(std::string_view s) {
  auto sep = s.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  URL u;
  u.scheme = std::string(s.substr(0, sep));
  for (char c : u.scheme) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '+' || c == '-' || c == '.';
    if (!ok) return std::nullopt;
  }
  std::string_view rest = s.substr(sep + 3);
  auto end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  // The last '@' ends the userinfo: "a@b@h" has userinfo "a@b" and host "h".
  auto at = authority.rfind('@');
  if (at != std::string_view::npos) {
    u.userinfo = std::string(authority.substr(0, at));
    authority.remove_prefix(at + 1);
  }
  for (char c : authority) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '%') return std::nullopt;
  }
  u.host = std::string(authority);
  // The fragment goes first, so a '?' inside it is not taken for a query: "/p#a?b" is just "/p".
  auto hash = rest.find('#');
  if (hash != std::string_view::npos) rest = rest.substr(0, hash);
  auto q = rest.find('?');
  u.path = std::string(rest.substr(0, q));
  if (q != std::string_view::npos) u.raw_query = std::string(rest.substr(q + 1));
  return u;
}

}  // namespace ovix::http
