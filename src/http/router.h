// Method-and-pattern routing.
//
// A pattern is "[METHOD ]/path". In the path, {name} matches one segment and
// {name...} the rest of the path; a pattern ending in "/" matches everything
// below it; {$} matches only the path ending in that slash. GET patterns also
// answer HEAD. Of several matching patterns the most specific wins: at the
// first segment where they differ, a literal beats {name}, which beats a
// rest-of-path match; then a pattern with a method beats one without, and an
// explicit HEAD beats GET for HEAD requests. A path matched only by patterns
// of other methods is answered 405 with Allow; no match is 404. Unclean paths
// are redirected to their clean form, and "/x" to "/x/" when only the subtree
// exists.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/server.h"

namespace ovix::http {

class Router {
 public:
  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Throws std::invalid_argument for a malformed or duplicate pattern
  // (a programming error found at start-up).
  void Handle(std::string_view pattern, Handler h);

  void ServeHTTP(ResponseWriter& w, Request& r) const;
  // A handler that routes through this router (which must outlive it).
  Handler AsHandler() const;

  // Routing decision without serving (for tests and benchmarks).
  struct Match {
    int status = 404;      // 200 found, 301 redirect, 404, 405
    std::string pattern;   // matched pattern
    std::string allow;     // for 405
    std::string location;  // for 301
    std::vector<std::pair<std::string, std::string>> values;
    const void* route = nullptr;  // internal
  };
  Match Find(std::string_view method, std::string_view raw_path) const;

 private:
  struct Route;
  std::vector<std::unique_ptr<Route>> routes_;
};

}  // namespace ovix::http
