/*
 * Checks the cross-origin decision and the client address rule through tables of named cases. Req
 * builds each request without a server, and the functions under test are called directly, so the
 * 403 answer and the switch that turns the policy on are not exercised.
 */
#include "httpsec/httpsec.h"

#include <gtest/gtest.h>

namespace ovix::httpsec {
namespace {

// Leaves the other fields of the request at their defaults; the address test fills in the peer
// itself.
http::Request Req(std::string method, std::string host,
                  std::vector<std::pair<std::string, std::string>> headers) {
  http::Request r;
  r.method = std::move(method);
  r.host = std::move(host);
  for (auto& [k, v] : headers) r.header.Add(k, v);
  return r;
}

// Hosts are compared as exact text, port included and scheme ignored: an Origin naming "nvr:8085"
// matches that Host, while "NVR:8085" does not. An Origin header with an empty value still counts
// as present, so it is refused and Referer is not consulted.
TEST(OriginPolicy, Decisions) {
  // The entry carries its port because the host taken from an Origin does too.
  OriginPolicy p{true, {"nvr.example:8443"}};
  struct Case {
    const char* name;
    http::Request r;
    bool allowed;
  } cases[] = {
      {"other origin", Req("POST", "nvr:8085", {{"Origin", "http://evil.example"}}), false},
      {"same host and port", Req("POST", "nvr:8085", {{"Origin", "http://nvr:8085"}}), true},
      {"neither header", Req("POST", "nvr:8085", {}), true},
      {"GET from anywhere", Req("GET", "nvr:8085", {{"Origin", "http://evil.example"}}), true},
      {"OPTIONS", Req("OPTIONS", "nvr:8085", {{"Origin", "http://evil.example"}}), true},
      {"lower-case get is not GET", Req("get", "nvr:8085", {{"Origin", "http://evil.example"}}),
       false},
      {"allowed list", Req("PUT", "nvr:8085", {{"Origin", "https://nvr.example:8443"}}), true},
      {"case differs", Req("POST", "nvr:8085", {{"Origin", "http://NVR:8085"}}), false},
      {"referer used", Req("DELETE", "nvr:8085", {{"Referer", "http://evil.example/page"}}), false},
      {"referer same", Req("DELETE", "nvr:8085", {{"Referer", "http://nvr:8085/#/live"}}), true},
      // An origin that is present but names no place is refused, whatever
      // the Referer says.
      {"null origin", Req("POST", "nvr:8085", {{"Origin", "null"}}), false},
      {"null origin, same-host referer",
       Req("POST", "nvr:8085", {{"Origin", "null"}, {"Referer", "http://nvr:8085/"}}), false},
      {"null origin, other referer",
       Req("POST", "nvr:8085", {{"Origin", "null"}, {"Referer", "http://evil.example/"}}), false},
      {"empty origin", Req("POST", "nvr:8085", {{"Origin", ""}}), false},
      {"origin without scheme", Req("POST", "nvr:8085", {{"Origin", "nvr:8085"}}), false},
      {"origin without host", Req("POST", "nvr:8085", {{"Origin", "file:///etc/passwd"}}), false},
      {"origin of garbage", Req("PUT", "nvr:8085", {{"Origin", "\x01\x02 %%"}}), false},
      {"referer not a URL", Req("POST", "nvr:8085", {{"Referer", "null"}}), false},
      {"referer without host", Req("POST", "nvr:8085", {{"Referer", "/page"}}), false},
  };
  // A failed case prints its name and the rest still run.
  for (const auto& c : cases) EXPECT_EQ(p.Allows(c.r), c.allowed) << c.name;
}

// With trust the order is CF-Connecting-IP, then the first X-Forwarded-For entry, cut at the comma
// and trimmed, then the peer. The bare IPv6 peer has several colons and no brackets, so it is
// taken whole as an address without a port; "@pipe" fits neither form and comes back unchanged.
TEST(ClientIP, Table) {
  struct Case {
    const char* name;
    std::string remote;
    std::vector<std::pair<std::string, std::string>> headers;
    // Passed as trustProxy; when false the headers must have no effect.
    bool trust;
    std::string want;
  } cases[] = {
      {"peer host", "192.0.2.7:5555", {}, false, "192.0.2.7"},
      {"xff ignored without trust",
       "192.0.2.7:5555",
       {{"X-Forwarded-For", "203.0.113.9"}},
       false,
       "192.0.2.7"},
      {"xff first entry",
       "192.0.2.7:5555",
       {{"X-Forwarded-For", " 203.0.113.9 , 10.0.0.1"}},
       true,
       "203.0.113.9"},
      {"cf wins",
       "192.0.2.7:5555",
       {{"CF-Connecting-IP", " 198.51.100.4 "}, {"X-Forwarded-For", "203.0.113.9"}},
       true,
       "198.51.100.4"},
      {"cf canonical v6",
       "192.0.2.7:5555",
       {{"CF-Connecting-IP", "2001:DB8:0:0::1"}},
       true,
       "2001:db8::1"},
      {"bad headers fall back",
       "192.0.2.7:5555",
       {{"CF-Connecting-IP", "nope"}, {"X-Forwarded-For", "x"}},
       true,
       "192.0.2.7"},
      {"v6 peer", "[2001:db8::2]:443", {}, false, "2001:db8::2"},
      {"peer without port", "2001:db8::3", {}, false, "2001:db8::3"},
      {"unparsable peer", "@pipe", {}, false, "@pipe"},
  };
  for (const auto& c : cases) {
    // Method and host are fillers, since ClientIP reads just the headers and remote_addr.
    http::Request r = Req("GET", "h", c.headers);
    r.remote_addr = c.remote;
    EXPECT_EQ(ClientIP(r, c.trust), c.want) << c.name;
  }
}

}  // namespace
}  // namespace ovix::httpsec
