/*
 * Matches requests to handlers by method and path pattern. Handle parses a pattern into typed
 * segments and rejects malformed or conflicting ones. Find tests the routes against the decoded
 * path and keeps the most specific match, or settles on a redirect, 405 or 404, and ServeHTTP
 * carries out that decision. Handle takes no lock, so routes should be registered before other
 * threads start serving requests.
 */
#include "http/router.h"

#include <algorithm>
#include <set>
#include <stdexcept>

#include "http/url.h"

namespace ovix::http {

namespace {

// kWild takes one non-empty segment, kMulti the rest of the path, and kEnd, written "{$}", just
// the empty segment after a final slash.
enum class SegKind { kLiteral, kWild, kMulti, kEnd };

struct Seg {
  SegKind kind;
  std::string text;  // literal text or wildcard name ("" for an anonymous rest)
};

std::vector<std::string_view> SplitPath(std::string_view p) {
  // "/a/b/" -> {"a", "b", ""}; "/" -> {""}
  std::vector<std::string_view> out;
  if (!p.empty() && p[0] == '/') p.remove_prefix(1);
  size_t i = 0;
  for (;;) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) {
      out.push_back(p.substr(i));
      break;
    }
    out.push_back(p.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

}  // namespace

// Held through unique_ptr, so its address stays fixed as routes_ grows and a Match can point to
// it.
struct Router::Route {
  std::string pattern;
  std::string method;  // "" = any
  std::vector<Seg> segs;
  Handler handler;
};

// Defined here because destroying routes_ needs the complete Route type.
Router::Router() = default;
Router::~Router() = default;

// Each check throws before the route is stored, so a rejected pattern leaves the table unchanged.
// "GET /files/{dir}/{rest...}" becomes method GET with the segments literal files, kWild dir and
// kMulti rest.
void Router::Handle(std::string_view pattern, Handler h) {
  auto r = std::make_unique<Route>();
  r->pattern = std::string(pattern);
  r->handler = std::move(h);
  std::string_view rest = pattern;
  auto sp = rest.find(' ');
  if (sp != std::string_view::npos) {
    r->method = std::string(rest.substr(0, sp));
    rest = rest.substr(sp + 1);
    while (!rest.empty() && rest[0] == ' ') rest.remove_prefix(1);
  }
  if (rest.empty() || rest[0] != '/') {
    throw std::invalid_argument("http: pattern must start with /: " + r->pattern);
  }
  auto parts = SplitPath(rest);
  std::set<std::string> names;
  for (size_t i = 0; i < parts.size(); ++i) {
    std::string_view p = parts[i];
    bool last = i + 1 == parts.size();
    if (p.empty()) {
      if (!last) throw std::invalid_argument("http: empty segment in pattern " + r->pattern);
      r->segs.push_back({SegKind::kMulti, ""});  // trailing slash: the subtree
      continue;
    }
    if (p.front() == '{') {
      if (p.back() != '}') throw std::invalid_argument("http: bad wildcard in " + r->pattern);
      std::string name(p.substr(1, p.size() - 2));
      if (name == "$") {
        if (!last) throw std::invalid_argument("http: {$} not at end of " + r->pattern);
        r->segs.push_back({SegKind::kEnd, ""});
        continue;
      }
      bool multi = name.ends_with("...");
      if (multi) {
        if (!last) throw std::invalid_argument("http: {...} not at end of " + r->pattern);
        name.resize(name.size() - 3);
      }
      // A bare "{...}" ends up empty here and is refused, so an unnamed kMulti comes only from a
      // trailing slash; Find relies on that.
      if (name.empty() || !names.insert(name).second) {
        throw std::invalid_argument("http: bad or duplicate wildcard name in " + r->pattern);
      }
      r->segs.push_back({multi ? SegKind::kMulti : SegKind::kWild, name});
      continue;
    }
    // Literals are stored decoded because Find compares them with decoded request segments.
    auto lit = PathUnescape(p);
    if (!lit) throw std::invalid_argument("http: bad escape in " + r->pattern);
    r->segs.push_back({SegKind::kLiteral, *lit});
  }
  // Wildcard names don't count: "/a/{x}" and "/a/{y}" conflict. "/a/{x}" and "/{y}/b" may coexist,
  // and for "/a/b" the first wins on its literal.
  for (const auto& existing : routes_) {
    if (existing->method != r->method || existing->segs.size() != r->segs.size()) continue;
    bool same = true;
    for (size_t i = 0; i < r->segs.size() && same; ++i) {
      const Seg &a = existing->segs[i], &b = r->segs[i];
      same = a.kind == b.kind && (a.kind != SegKind::kLiteral || a.text == b.text);
    }
    if (same) {
      throw std::invalid_argument("http: pattern " + r->pattern + " conflicts with " +
                                  existing->pattern);
    }
  }
  routes_.push_back(std::move(r));
}

namespace {

// Matches decoded segments against a route; fills values; reports whether a
// rest-of-path wildcard consumed a non-empty remainder (not an exact match).
bool MatchSegs(const std::vector<Seg>& segs, const std::vector<std::string>& path,
               std::vector<std::pair<std::string, std::string>>* values, bool* exact) {
  size_t i = 0;
  *exact = true;
  for (; i < segs.size(); ++i) {
    const Seg& s = segs[i];
    if (s.kind == SegKind::kMulti) {
      // The rest needs at least one segment: pattern "/files/" does not match "/files", but
      // matches "/files/" with an empty, exact rest and "/files/a/b" with the rest "a/b".
      if (i >= path.size()) return false;
      std::string rest;
      for (size_t k = i; k < path.size(); ++k) {
        if (k > i) rest += '/';
        rest += path[k];
      }
      *exact = rest.empty();
      if (values && !s.text.empty()) values->emplace_back(s.text, rest);
      return true;
    }
    if (s.kind == SegKind::kEnd) return i < path.size() && i + 1 == path.size() && path[i].empty();
    if (i >= path.size()) return false;
    if (s.kind == SegKind::kLiteral) {
      if (path[i] != s.text) return false;
    } else {
      if (path[i].empty()) return false;
      if (values) values->emplace_back(s.text, path[i]);
    }
  }
  return i == path.size();
}

int Rank(SegKind k) {
  switch (k) {
    case SegKind::kLiteral:
      return 0;
    case SegKind::kEnd:
      return 0;
    case SegKind::kWild:
      return 1;
    case SegKind::kMulti:
      return 2;
  }
  return 3;
}

bool MethodMatches(const std::string& route_method, std::string_view method) {
  return route_method.empty() || route_method == method ||
         (route_method == "GET" && method == "HEAD");
}

// True when a is more specific than b (both match the same request).
bool MoreSpecific(const std::vector<Seg>& a, const std::string& am, const std::vector<Seg>& b,
                  const std::string& bm, std::string_view method) {
  size_t n = std::min(a.size(), b.size());
  // The first position where the ranks differ decides, from the left, so a literal beats a
  // wildcard and a wildcard beats a rest.
  for (size_t i = 0; i < n; ++i) {
    int ra = Rank(a[i].kind), rb = Rank(b[i].kind);
    if (ra != rb) return ra < rb;
  }
  if (a.size() != b.size()) {
    // The longer one pinned more segments before its rest match.
    return a.size() > b.size();
  }
  if (am.empty() != bm.empty()) return !am.empty();
  // A HEAD route beats the GET route that would also accept the request.
  if (method == "HEAD" && am != bm) return am == "HEAD";
  return false;
}

}  // namespace

Router::Match Router::Find(std::string_view method, std::string_view raw_path) const {
  Match m;
  std::string cleaned = CleanPath(raw_path);
  // Matching below works on clean paths, so another form is redirected first; CONNECT is exempt.
  if (method != "CONNECT" && cleaned != raw_path) {
    m.status = 301;
    m.location = cleaned;
    return m;
  }
  std::vector<std::string> path;
  // Splitting comes before decoding, so "%2F" stays inside its segment: "/a%2Fb" is the one
  // segment "a/b". A bad escape is kept as raw text.
  for (auto seg : SplitPath(raw_path)) {
    auto d = PathUnescape(seg);
    path.push_back(d ? *d : std::string(seg));
  }
  const Route* best = nullptr;
  bool best_exact = false;
  std::set<std::string> allowed;
  for (const auto& r : routes_) {
    bool exact;
    if (!MatchSegs(r->segs, path, nullptr, &exact)) continue;
    if (!MethodMatches(r->method, method)) {
      if (!r->method.empty()) {
        allowed.insert(r->method);
        if (r->method == "GET") allowed.insert("HEAD");
      }
      continue;
    }
    if (!best || MoreSpecific(r->segs, r->method, best->segs, best->method, method)) {
      best = r.get();
      best_exact = exact;
    }
  }
  // A broad rest match gives way too: with "/" and "/docs/" registered, "/docs" matches "/"
  // inexactly and is redirected to "/docs/" instead.
  if (!raw_path.ends_with('/') && (!best || !best_exact)) {
    // "/x" where only the subtree "/x/" exists: redirect there.
    std::vector<std::string> slashed = path;
    slashed.push_back("");
    // Only an unnamed rest starting right after this path counts, not a parent's subtree or a
    // named "{rest...}".
    for (const auto& r : routes_) {
      bool exact;
      if (MethodMatches(r->method, method) && MatchSegs(r->segs, slashed, nullptr, &exact) &&
          exact && !r->segs.empty() && r->segs.back().kind == SegKind::kMulti &&
          r->segs.back().text.empty() && r->segs.size() == slashed.size()) {
        m.status = 301;
        m.location = std::string(raw_path) + "/";
        return m;
      }
    }
  }
  if (best) {
    m.status = 200;
    m.pattern = best->pattern;
    m.route = best;
    // The winner is matched again to collect its values, which the search skipped by passing
    // nullptr.
    bool exact;
    MatchSegs(best->segs, path, &m.values, &exact);
    return m;
  }
  // The path matched under other methods only. The set keeps the list sorted and free of repeats:
  // a GET and a POST route give "GET, HEAD, POST".
  if (!allowed.empty()) {
    m.status = 405;
    for (const auto& a : allowed) {
      if (!m.allow.empty()) m.allow += ", ";
      m.allow += a;
    }
    return m;
  }
  m.status = 404;
  return m;
}

void Router::ServeHTTP(ResponseWriter& w, Request& r) const {
  Match m = Find(r.method, r.raw_path.empty() ? "/" : r.raw_path);
  switch (m.status) {
    case 200: {
      for (auto& [k, v] : m.values) r.SetPathValue(k, v);
      static_cast<const Route*>(m.route)->handler(w, r);
      return;
    }
    case 301: {
      std::string loc = m.location;
      if (!r.raw_query.empty()) loc += "?" + r.raw_query;
      w.header().Set("Location", loc);
      if (r.method == "GET" || r.method == "HEAD") {
        w.header().Set("Content-Type", "text/html; charset=utf-8");
        w.WriteHeader(301);
        if (r.method == "GET") (void)w.Write("<a href=\"" + loc + "\">Moved Permanently</a>.\n\n");
      } else {
        w.WriteHeader(301);
      }
      return;
    }
    case 405:
      w.header().Set("Allow", m.allow);
      WriteError(w, 405, "Method Not Allowed");
      return;
    default:
      NotFound(w);
  }
}

// The handler captures this, so the router must stay at its address for as long as the handler is
// used.
Handler Router::AsHandler() const {
  return [this](ResponseWriter& w, Request& r) { ServeHTTP(w, r); };
}

}  // namespace ovix::http
