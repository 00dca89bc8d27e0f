// Security middleware: response headers, the cross-origin guard for
// state-changing requests, and the client address rule.
#pragma once

#include <string>
#include <vector>

#include "http/server.h"

namespace ovix::httpsec {

// Sets X-Content-Type-Options, X-Frame-Options, Referrer-Policy (and HSTS, CSP
// when configured) before the inner handler runs; the handler may overwrite.
struct Headers {
  bool HSTS = false;
  std::string CSP;
  http::Handler Wrap(http::Handler next) const;
};

// Refuses non-GET/HEAD/OPTIONS requests whose Origin (or, without one,
// Referer) host is neither the request's Host nor one of AllowedHosts, or
// whose Origin/Referer is not a URL with a host ("null" included): 403
// "cross-origin request blocked". Requests with neither header pass.
struct OriginPolicy {
  bool Enabled = false;
  std::vector<std::string> AllowedHosts;
  http::Handler Wrap(http::Handler next) const;
  // The decision alone (true = allowed).
  bool Allows(const http::Request& r) const;
};

// The client's address: proxy headers first when trustProxy, else the peer.
std::string ClientIP(const http::Request& r, bool trustProxy);

// True when the connection's own peer (never a forwarded address) is a
// loopback address (127.0.0.0/8, ::1, or their IPv4-mapped form).
bool IsLoopbackPeer(const http::Request& r);

// Canonical text of an IP address, or "" when s is not one.
std::string CanonicalIP(std::string_view s);

}  // namespace ovix::httpsec
