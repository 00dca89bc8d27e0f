/*
 * Checks routing decisions and URL helpers as plain function calls, with no server or socket. The
 * first test registers one shared set of patterns and runs a table of method and path pairs
 * through Find. The second uses a router without a catch-all to reach 404, then feeds Handle
 * patterns it must reject. The last covers splitting, unescaping, cleaning and parsing of URLs.
 */
#include "http/router.h"

#include <gtest/gtest.h>

#include "http/url.h"

namespace ovix::http {
namespace {

// Handle needs a handler, but Find only reports the decision, so this body never runs.
Handler Noop() {
  return [](ResponseWriter&, Request&) {};
}

TEST(Router, MatchingRules) {
  Router r;
  // All rows share this set, so adding a pattern can change the answer for existing rows. With
  // "GET /" present, an unmatched path gives 200 for GET and 405 for DELETE, so no row here can
  // expect 404.
  for (const char* p :
       {"GET /api/cameras", "GET /api/snapshot/stream", "GET /api/snapshot/{cam}",
        "GET /api/snapshot/{cam}/latest.jpg", "GET /api/recordings/{cam}/{stream}",
        "GET /api/recordings/{cam}/{stream}/seekpoint", "PUT /api/cameras/order",
        "GET /api/cameras/{cam}/recording", "PUT /api/cameras/{cam}/recording",
        "GET /mse/{stream...}", "GET /debug/pprof/", "HEAD /only-head", "GET /only-head",
        "/any-method", "GET /exact/{$}", "GET /", "GET /playback"}) {
    r.Handle(p, Noop());
  }
  struct Case {
    const char* method;
    const char* path;
    int status;
    const char* pattern_or_extra;  // matched pattern, Allow for 405, Location for 301
    std::vector<std::pair<std::string, std::string>> values;
  } cases[] = {
      {"GET", "/api/cameras", 200, "GET /api/cameras", {}},
      {"HEAD", "/api/cameras", 200, "GET /api/cameras", {}},
      {"DELETE", "/api/cameras", 405, "GET, HEAD", {}},
      {"POST", "/api/nothing", 405, "GET, HEAD", {}},  // "GET /" matches every path
      {"GET", "/api/nothing", 200, "GET /", {}},
      // A literal beats a wildcard in the same place.
      {"GET", "/api/snapshot/stream", 200, "GET /api/snapshot/stream", {}},
      {"GET", "/api/snapshot/cam2", 200, "GET /api/snapshot/{cam}", {{"cam", "cam2"}}},
      {"GET",
       "/api/snapshot/cam2/latest.jpg",
       200,
       "GET /api/snapshot/{cam}/latest.jpg",
       {{"cam", "cam2"}}},
      {"GET",
       "/api/recordings/a/main",
       200,
       "GET /api/recordings/{cam}/{stream}",
       {{"cam", "a"}, {"stream", "main"}}},
      {"GET",
       "/api/recordings/a/main/seekpoint",
       200,
       "GET /api/recordings/{cam}/{stream}/seekpoint",
       {}},
      // order is literal, so PUT goes there; GET finds the wildcard route's method set.
      {"PUT", "/api/cameras/order", 200, "PUT /api/cameras/order", {}},
      {"PUT",
       "/api/cameras/front/recording",
       200,
       "PUT /api/cameras/{cam}/recording",
       {{"cam", "front"}}},
      {"DELETE", "/api/cameras/front/recording", 405, "GET, HEAD, PUT", {}},
      // Rest-of-path wildcard takes slashes and decodes.
      {"GET", "/mse/front/main", 200, "GET /mse/{stream...}", {{"stream", "front/main"}}},
      {"GET", "/mse/a%20b/main", 200, "GET /mse/{stream...}", {{"stream", "a b/main"}}},
      // Subtree patterns and the redirect to them.
      {"GET", "/debug/pprof/heap", 200, "GET /debug/pprof/", {}},
      {"GET", "/debug/pprof", 301, "/debug/pprof/", {}},
      // Explicit HEAD beats GET for HEAD.
      {"HEAD", "/only-head", 200, "HEAD /only-head", {}},
      {"GET", "/only-head", 200, "GET /only-head", {}},
      {"DELETE", "/any-method", 200, "/any-method", {}},
      {"GET", "/exact/", 200, "GET /exact/{$}", {}},
      {"GET", "/exact/more", 200, "GET /", {}},
      {"GET", "/playback", 200, "GET /playback", {}},
      // Unclean paths are redirected to their clean form.
      {"GET", "/api/../api/cameras", 301, "/api/cameras", {}},
      {"GET", "//api/cameras", 301, "/api/cameras", {}},
  };
  for (const auto& c : cases) {
    auto m = r.Find(c.method, c.path);
    std::string where = std::string(c.method) + " " + c.path;
    // A wrong status ends the whole test, since the status decides what pattern_or_extra means.
    // The later EXPECT checks let the remaining rows run.
    ASSERT_EQ(m.status, c.status) << where;
    if (c.status == 200) {
      EXPECT_EQ(m.pattern, c.pattern_or_extra) << where;
    }
    if (c.status == 405) {
      // The text is compared whole, so order and duplicates count. DELETE on
      // /api/cameras/front/recording is matched by two GET patterns and one PUT, yet GET appears
      // once and brings HEAD with it: "GET, HEAD, PUT".
      EXPECT_EQ(m.allow, c.pattern_or_extra) << where;
    }
    if (c.status == 301) {
      EXPECT_EQ(m.location, c.pattern_or_extra) << where;
    }
    // Only the listed values are looked for; extra ones pass unnoticed. An empty list checks
    // nothing, as in the seekpoint row, whose pattern has both {cam} and {stream}.
    for (const auto& v : c.values) {
      bool found = false;
      for (const auto& got : m.values) found |= got == v;
      EXPECT_TRUE(found) << where << " wants " << v.first << "=" << v.second;
    }
  }
}

TEST(Router, NotFoundWithoutCatchAllAndBadPatterns) {
  Router r;
  r.Handle("GET /a/{x}", Noop());
  EXPECT_EQ(r.Find("GET", "/b").status, 404);
  EXPECT_EQ(r.Find("GET", "/a/").status, 404);  // {x} needs a non-empty segment
  // Wildcard names do not tell patterns apart: {x} and {y} match the same paths, so this is a
  // duplicate.
  EXPECT_THROW(r.Handle("GET /a/{y}", Noop()), std::invalid_argument);  // same shape
  EXPECT_THROW(r.Handle("GET a", Noop()), std::invalid_argument);
  // A rest-of-path wildcard must come last, as it leaves no segment for "/x" to match.
  EXPECT_THROW(r.Handle("GET /{rest...}/x", Noop()), std::invalid_argument);
  EXPECT_THROW(r.Handle("GET /{x}/{x}", Noop()), std::invalid_argument);
}

TEST(URL, Pieces) {
  std::string path, query;
  ASSERT_TRUE(SplitTarget("/a%2Fb?x=1&y", path, query));
  // The path stays escaped here, so %2F is not yet mistaken for a segment separator.
  EXPECT_EQ(path, "/a%2Fb");
  EXPECT_EQ(query, "x=1&y");
  ASSERT_TRUE(SplitTarget("http://host:1/p?q", path, query));
  EXPECT_EQ(path, "/p");
  EXPECT_FALSE(SplitTarget("nonsense", path, query));
  EXPECT_FALSE(PathUnescape("%zz").has_value());
  EXPECT_FALSE(PathUnescape("%4").has_value());
  // A plus stays a plus in a path, while ParseQuery below turns it into a space.
  EXPECT_EQ(*PathUnescape("a%20b+c"), "a b+c");
  auto q = ParseQuery("a=1&a=2&b=x+y&c=%41");
  EXPECT_EQ(q["a"], (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(q["b"][0], "x y");
  EXPECT_EQ(q["c"][0], "A");
  // "." vanishes and ".." removes "b", while the trailing slash survives because it matters to
  // subtree patterns.
  EXPECT_EQ(CleanPath("/a/./b/../c/"), "/a/c/");
  EXPECT_EQ(CleanPath("/../.."), "/");
  auto u = ParseURL("https://user:pw@cam.local:8443/x?y=1");
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->host, "cam.local:8443");
  EXPECT_EQ(u->userinfo, "user:pw");
  EXPECT_FALSE(ParseURL("not a url").has_value());
}

}  // namespace
}  // namespace ovix::http
