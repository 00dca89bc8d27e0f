// Fuzzes the request-facing parsers of the http and httpsec modules: request
// targets, percent decoding, queries, path cleaning, absolute URLs, routing
// against the daemon's route shapes, byte ranges, the client address rule and
// session cookies.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/encoding.h"
#include "http/fileserve.h"
#include "http/router.h"
#include "http/url.h"
#include "httpsec/httpsec.h"

namespace {

// A response writer that only keeps what ServeContent decides.
class NullWriter : public ovix::http::ResponseWriter {
 public:
  ovix::http::Header& header() override { return h_; }
  void WriteHeader(int) override {}
  ovix::Error Write(std::string_view) override { return {}; }
  ovix::Error Flush() override { return {}; }

 private:
  ovix::http::Header h_;
};

ovix::http::Router& Routes() {
  static ovix::http::Router* r = [] {
    auto* router = new ovix::http::Router();
    for (const char* p : {"GET /api/recordings/{cam}/{stream}", "GET /api/snapshot/stream",
                          "GET /api/snapshot/{cam}", "GET /mse/{stream...}", "GET /debug/pprof/",
                          "PUT /api/cameras/order", "GET /x/{$}", "GET /"}) {
      router->Handle(p, [](auto&, auto&) {});
    }
    return router;
  }();
  return *r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string in(reinterpret_cast<const char*>(data), size);
  std::string path, query;
  if (ovix::http::SplitTarget(in, path, query)) {
    (void)ovix::http::ParseQuery(query);
    (void)ovix::http::CleanPath(path);
    auto m = Routes().Find("GET", path.empty() ? "/" : path);
    (void)m;
  }
  (void)ovix::http::PathUnescape(in);
  (void)ovix::http::ParseURL(in);

  ovix::http::Request r;
  r.method = "GET";
  r.header.Set("Range", in);
  r.header.Set("If-Modified-Since", in);
  NullWriter w;
  std::string content(1000, 'x');
  ovix::http::ServeBytes(w, r, "f.bin", 1700000000000, content);

  r.method = "POST";
  r.host = "nvr:8085";
  r.header.Set("Origin", in);
  r.header.Set("CF-Connecting-IP", in);
  r.header.Set("X-Forwarded-For", in);
  r.remote_addr = in;
  ovix::httpsec::OriginPolicy policy{true, {"a:1"}};
  (void)policy.Allows(r);
  (void)ovix::httpsec::ClientIP(r, true);
  (void)ovix::httpsec::IsLoopbackPeer(r);

  // Session cookies: the Cookie field and the signature's encoding.
  r.header.Set("Cookie", in);
  if (auto v = ovix::http::CookieValue(r.header, "ovix_session")) {
    auto dot = v->find('.');
    if (dot != std::string::npos) (void)ovix::encoding::Base64URLDecode(v->substr(dot + 1));
  }
  if (auto d = ovix::encoding::Base64URLDecode(in)) {
    if (ovix::encoding::Base64URLEncode(*d).size() > in.size()) __builtin_trap();
  }
  return 0;
}
