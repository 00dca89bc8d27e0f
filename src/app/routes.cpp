// The daemon's own routes: configuration summary, version, the client debug
// log, restart and the web client.
#include <nlohmann/json.hpp>

#include "app/app.h"
#include "http/json.h"
#include "version/version.h"

namespace ovix::app {
namespace {

using http::WriteJSON;

http::Handler ConfigHandler(const config::Config& cfg) {
  nlohmann::ordered_json j;
  j["playback"]["scrub_stream"] = cfg.playback.scrub_stream;
  j["storage"]["record_streams"] = cfg.storage.record_streams;
  j["storage"]["segment_seconds"] = cfg.storage.segment_seconds;
  std::string body = j.dump();
  return [body](http::ResponseWriter& w, http::Request&) { WriteJSON(w, body); };
}

void VersionHandler(http::ResponseWriter& w, http::Request&) {
  w.header().Set("Cache-Control", "no-store");
  WriteJSON(w, version::InfoJSON(version::Get()));
}

http::Handler RestartHandler(const log::Logger& logger, std::function<void()> restart) {
  return [logger, restart](http::ResponseWriter& w, http::Request& r) {
    logger.Info("restart requested via API", {{"remote", r.remote_addr}});
    WriteJSON(w, R"({"restarting":true})");
    (void)w.Flush();
    if (restart) restart();
  };
}

}  // namespace

void RegisterRoutes(http::Router& router, const httpsec::Guards& guards, const SurfaceDeps& deps) {
  using httpsec::Access;
  router.Handle("GET /api/config", guards(Access::kPublic, ConfigHandler(*deps.cfg)));
  router.Handle("GET /api/version", guards(Access::kPublic, VersionHandler));
  router.Handle("POST /api/debug/clientlog",
                guards(Access::kUser, ClientLogHandler(deps.logger, deps.first_root,
                                                       deps.cfg->server.trust_proxy)));
  router.Handle("POST /api/admin/restart",
                guards(Access::kAdmin, RestartHandler(deps.logger, deps.request_restart)));
}

void RegisterWebClient(http::Router& router, const http::EmbeddedFS* web) {
  // Without files every page is a 404. Either file system lives as long as
  // the program (the one compiled into the binary, or this constant), so
  // the handlers may keep the pointer.
  static const http::EmbeddedFS kNoFiles;
  if (!web) web = &kNoFiles;
  router.Handle("GET /playback", [web](http::ResponseWriter& w, http::Request& r) {
    w.header().Set("Cache-Control", "no-store, must-revalidate");
    auto page = web->Read("playback.html");
    if (!page) return http::NotFound(w);
    http::ServeBytes(w, r, "playback.html", 0, *page);
  });
  http::Handler files = http::FileServer(web);
  router.Handle("GET /", [files](http::ResponseWriter& w, http::Request& r) {
    w.header().Set("Cache-Control", "no-store, must-revalidate");
    files(w, r);
  });
}

}  // namespace ovix::app
