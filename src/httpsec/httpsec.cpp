#include "httpsec/httpsec.h"

#include <arpa/inet.h>

#include <algorithm>

#include "base/strings.h"
#include "http/url.h"

namespace ovix::httpsec {

http::Handler Headers::Wrap(http::Handler next) const {
  return
      [hsts = HSTS, csp = CSP, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
        http::Header& h = w.header();
        h.Set("X-Content-Type-Options", "nosniff");
        h.Set("X-Frame-Options", "DENY");
        h.Set("Referrer-Policy", "no-referrer");
        if (hsts) h.Set("Strict-Transport-Security", "max-age=31536000; includeSubDomains");
        if (!csp.empty()) h.Set("Content-Security-Policy", csp);
        next(w, r);
      };
}

namespace {

// Host part of an absolute URL when it parses and has a host.
std::string OriginHost(const std::string& value) {
  if (value.empty()) return "";
  auto u = http::ParseURL(value);
  if (!u || u->host.empty()) return "";
  return u->host;
}

}  // namespace

bool OriginPolicy::Allows(const http::Request& r) const {
  if (r.method == "GET" || r.method == "HEAD" || r.method == "OPTIONS") return true;
  // The header that names the origin, when there is one, must be a URL with
  // a host: "null" (sandboxed frames, file pages, some redirects) and other
  // opaque values come from pages we cannot place, so they are refused rather
  // than treated as if no origin were given.
  const char* source = r.header.Has("Origin") ? "Origin" : "Referer";
  if (!r.header.Has(source)) return true;
  std::string origin = OriginHost(r.header.Get(source));
  if (origin.empty()) return false;
  if (origin == r.host) return true;
  for (const auto& a : AllowedHosts) {
    if (origin == a) return true;
  }
  return false;
}

http::Handler OriginPolicy::Wrap(http::Handler next) const {
  if (!Enabled) return next;
  return [policy = *this, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    if (!policy.Allows(r)) return http::WriteError(w, 403, "cross-origin request blocked");
    next(w, r);
  };
}

std::string CanonicalIP(std::string_view s) {
  std::string str(s);
  unsigned char buf[16];
  char out[INET6_ADDRSTRLEN];
  if (inet_pton(AF_INET, str.c_str(), buf) == 1) {
    inet_ntop(AF_INET, buf, out, sizeof out);
    return out;
  }
  if (inet_pton(AF_INET6, str.c_str(), buf) == 1) {
    // An IPv4-mapped address prints in its IPv4 form.
    static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::equal(kMapped, kMapped + 12, buf)) {
      inet_ntop(AF_INET, buf + 12, out, sizeof out);
      return out;
    }
    inet_ntop(AF_INET6, buf, out, sizeof out);
    return out;
  }
  return "";
}

namespace {

// Splits "host:port" / "[v6]:port"; false when it is not of that form.
bool SplitHostPort(const std::string& addr, std::string& host) {
  if (!addr.empty() && addr[0] == '[') {
    auto close = addr.find(']');
    if (close == std::string::npos || close + 1 >= addr.size() || addr[close + 1] != ':')
      return false;
    host = addr.substr(1, close - 1);
    return true;
  }
  auto colon = addr.rfind(':');
  if (colon == std::string::npos || addr.find(':') != colon) return false;
  host = addr.substr(0, colon);
  return true;
}

}  // namespace

std::string ClientIP(const http::Request& r, bool trustProxy) {
  if (trustProxy) {
    std::string cf = CanonicalIP(strings::Trim(r.header.Get("CF-Connecting-IP")));
    if (!cf.empty()) return cf;
    std::string xff = r.header.Get("X-Forwarded-For");
    if (!xff.empty()) {
      std::string first = CanonicalIP(strings::Trim(xff.substr(0, xff.find(','))));
      if (!first.empty()) return first;
    }
  }
  std::string host;
  if (SplitHostPort(r.remote_addr, host)) return host;
  std::string ip = CanonicalIP(r.remote_addr);
  return ip.empty() ? r.remote_addr : ip;
}

}  // namespace ovix::httpsec

namespace ovix::httpsec {

bool IsLoopbackPeer(const http::Request& r) {
  std::string host;
  std::string ip = CanonicalIP(SplitHostPort(r.remote_addr, host) ? host : r.remote_addr);
  return ip.starts_with("127.") || ip == "::1";
}

}  // namespace ovix::httpsec
