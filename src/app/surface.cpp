#include <nlohmann/json.hpp>

#include "app/app.h"
#include "auth/api.h"
#include "camera/handlers.h"
#include "delivery/livestream.h"
#include "delivery/mse.h"
#include "http/json.h"
#include "http/router.h"
#include "httpsec/httpsec.h"
#include "version/version.h"

namespace ovix::app {
namespace {

const http::EmbeddedFS* g_web = nullptr;

// Access rules of the route table. Without access control (svc null) every
// route is public.
enum class Access { kPublic, kUser, kCamera, kKeyCamera, kAdmin };

http::Handler Guard(auth::Service* svc, Access access, http::Handler h) {
  if (!svc) return h;
  switch (access) {
    case Access::kPublic:
      return h;
    case Access::kUser:
      return svc->Require(std::move(h));
    case Access::kCamera:
      return svc->Require(svc->RequireCamera("cam", std::move(h)));
    case Access::kKeyCamera:
      // The camera is the stream key's text before its first slash.
      return svc->Require([svc, h = std::move(h)](http::ResponseWriter& w, http::Request& r) {
        std::string key = r.PathValue("stream");
        if (!svc->AllowsCamera(r, key.substr(0, key.find('/')))) {
          return http::WriteError(w, 403, "forbidden");
        }
        h(w, r);
      });
    case Access::kAdmin:
      return svc->RequireRole(auth::Role::Admin(), std::move(h));
  }
  return h;
}

// The live handlers' view of the camera manager.
class ManagerProvider : public delivery::PublisherProvider {
 public:
  explicit ManagerProvider(const camera::Manager* m) : m_(m) {}
  std::shared_ptr<stream::Publisher> Publisher(std::string_view key) const override {
    return m_->Publisher(key);
  }

 private:
  const camera::Manager* m_;
};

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

void SetWebFS(const http::EmbeddedFS* fs) { g_web = fs; }
const http::EmbeddedFS* WebFS() { return g_web; }

http::Handler BuildSurface(const SurfaceDeps& deps) {
  auto router = std::make_shared<http::Router>();
  const config::Config& cfg = *deps.cfg;
  auth::Service* svc = deps.auth;
  auto Guard = [svc](Access access, http::Handler h) {
    return app::Guard(svc, access, std::move(h));
  };
  static const http::EmbeddedFS kNoFiles;
  const http::EmbeddedFS* web = deps.web ? deps.web : &kNoFiles;

  if (deps.cameras) {
    camera::CameraFilter visible;
    if (svc) {
      visible = [svc](const http::Request& r, const std::string& cam) {
        return svc->AllowsCamera(r, cam);
      };
    }
    router->Handle("GET /api/cameras",
                   Guard(Access::kUser, camera::ListHandler(deps.cameras, visible)));
  }
  router->Handle("GET /api/config", Guard(Access::kPublic, ConfigHandler(cfg)));
  router->Handle("GET /api/version", Guard(Access::kPublic, VersionHandler));
  if (deps.cameras) {
    auto provider = std::make_shared<ManagerProvider>(deps.cameras);
    auto live = std::make_shared<delivery::LiveStreamHandler>(provider.get(), deps.logger,
                                                              std::chrono::milliseconds(100));
    auto mse = std::make_shared<delivery::MSEHandler>(provider.get(), deps.logger);
    mse->MinFragmentDuration = std::chrono::milliseconds(500);
    mse->WriteTimeout = std::chrono::seconds(5);
    mse->AllowedOrigins = cfg.server.allowed_origins;
    router->Handle(
        "GET /mse/{stream...}",
        Guard(Access::kKeyCamera, [provider, mse](http::ResponseWriter& w, http::Request& r) {
          mse->ServeStream(w, r, r.PathValue("stream"));
        }));
    router->Handle(
        "GET /stream/{cam}/{stream}",
        Guard(Access::kCamera, [provider, live](http::ResponseWriter& w, http::Request& r) {
          live->ServeStream(w, r, r.PathValue("cam") + "/" + r.PathValue("stream"));
        }));
    router->Handle("GET /api/cameras/{cam}/recording",
                   Guard(Access::kCamera, camera::RecordingGetHandler(deps.cameras)));
    // Recording switches and the camera order change what every account
    // gets: the administrator's.
    router->Handle(
        "PUT /api/cameras/{cam}/recording",
        Guard(Access::kAdmin, camera::RecordingSetHandler(deps.cameras, nullptr, deps.logger)));
    router->Handle(
        "PUT /api/cameras/order",
        Guard(Access::kAdmin, camera::OrderSetHandler(deps.cameras, nullptr, deps.logger)));
  }
  router->Handle("POST /api/debug/clientlog",
                 Guard(Access::kUser, ClientLogHandler(deps.logger, deps.first_root,
                                                       deps.cfg->server.trust_proxy)));
  router->Handle("POST /api/admin/restart",
                 Guard(Access::kAdmin, RestartHandler(deps.logger, deps.request_restart)));

  // The account routes exist only with access control (the web client takes
  // the 404 of /api/me to mean "no accounts").
  if (svc) auth::RegisterRoutes(*router, *svc, deps.logger);

  // Web client.
  router->Handle("GET /playback", [web](http::ResponseWriter& w, http::Request& r) {
    w.header().Set("Cache-Control", "no-store, must-revalidate");
    auto page = web->Read("playback.html");
    if (!page) return http::NotFound(w);
    http::ServeBytes(w, r, "playback.html", 0, *page);
  });
  http::Handler files = http::FileServer(web);
  router->Handle("GET /", [files](http::ResponseWriter& w, http::Request& r) {
    w.header().Set("Cache-Control", "no-store, must-revalidate");
    files(w, r);
  });

  http::Handler h = [router](http::ResponseWriter& w, http::Request& r) {
    router->ServeHTTP(w, r);
  };
  if (cfg.server.debug) h = DebugRequestLogger(deps.logger, std::move(h));
  httpsec::OriginPolicy origin{cfg.server.enforce_same_origin, cfg.server.allowed_origins};
  h = origin.Wrap(std::move(h));
  httpsec::Headers headers{cfg.server.hsts, cfg.server.csp};
  return headers.Wrap(std::move(h));
}

}  // namespace ovix::app
