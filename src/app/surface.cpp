// The HTTP surface: each module registers its routes with their access
// rules on one router, wrapped in the middleware chain.
#include "app/app.h"
#include "auth/api.h"
#include "camera/handlers.h"
#include "delivery/routes.h"
#include "http/router.h"
#include "httpsec/httpsec.h"
#include "playback/handler.h"
#include "storage/routes.h"

namespace ovix::app {
namespace {

// Adapts the camera manager to the interface the delivery routes take. It shares ownership, so the
// manager lives at least as long as the provider.
class ManagerProvider : public delivery::PublisherProvider {
 public:
  explicit ManagerProvider(std::shared_ptr<const camera::Manager> m) : m_(std::move(m)) {}
  std::shared_ptr<stream::Publisher> Publisher(std::string_view key) const override {
    return m_->Publisher(key);
  }

 private:
  std::shared_ptr<const camera::Manager> m_;
};

// Router → request log (server.debug) → cross-origin guard
// (server.enforce_same_origin) → security headers. The returned handler owns
// the router.
http::Handler Middleware(std::shared_ptr<http::Router> router, const config::Config& cfg,
                         const log::Logger& logger) {
  http::Handler h = [router = std::move(router)](http::ResponseWriter& w, http::Request& r) {
    router->ServeHTTP(w, r);
  };
  // A wrap added later runs earlier on a request. The origin guard therefore refuses a request
  // before the request log sees it, and the refusal still passes through the security headers,
  // which are outermost.
  if (cfg.server.debug) h = DebugRequestLogger(logger, std::move(h));
  httpsec::OriginPolicy origin{cfg.server.enforce_same_origin, cfg.server.allowed_origins};
  h = origin.Wrap(std::move(h));
  httpsec::Headers headers{cfg.server.hsts, cfg.server.csp};
  return headers.Wrap(std::move(h));
}

}  // namespace

std::shared_ptr<delivery::PublisherProvider> CameraPublishers(
    std::shared_ptr<const camera::Manager> cameras) {
  return std::make_shared<ManagerProvider>(std::move(cameras));
}

// deps.cfg must not be null. Cameras, store, snapshots and auth are optional: a null one leaves
// its routes out of the router.
http::Handler BuildSurface(const SurfaceDeps& deps) {
  // The configuration is read while the routes are built; no handler keeps it.
  const config::Config& cfg = *deps.cfg;
  auto router = std::make_shared<http::Router>();
  // Runs with a null auth as well, so the guards may come back without a camera_visible function,
  // a case tested below.
  httpsec::Guards guards = auth::RouteGuards(deps.auth);
  if (deps.cameras) {
    camera::RegisterRoutes(*router, guards, deps.cameras, deps.logger);
    // Both limits are clamped as 64-bit values before the cast, so a huge setting cannot wrap into
    // a negative int. A max_transcodes of 100 becomes 64, and -5 becomes 0.
    delivery::RegisterRoutes(
        *router, guards, CameraPublishers(deps.cameras),
        {.allowed_origins = cfg.server.allowed_origins,
         .max_transcodes = static_cast<int>(std::clamp<int64_t>(cfg.live.max_transcodes, 0, 64)),
         .max_viewers_per_stream = static_cast<int>(
             std::clamp<int64_t>(cfg.live.max_subscribers_per_stream, 0, INT32_MAX))},
        deps.logger);
  }
  if (deps.store) {
    storage::RegisterRoutes(*router, guards, deps.store, deps.retention, deps.logger);
    playback::CameraAuthorizer authz;
    if (guards.camera_visible) {
      // Turns the yes/no visibility check into the Error form playback takes, where an empty Error
      // means allowed. The function is copied because guards is a local variable.
      authz = [visible = guards.camera_visible](const http::Request& r, const std::string& cam) {
        return visible(r, cam) ? Error() : Error::New("forbidden");
      };
    }
    auto playback =
        std::make_shared<playback::PlaybackHandler>(deps.store, deps.logger, std::move(authz));
    if (deps.snapshots && deps.snapshots->recent) {
      // The callbacks share ownership of the recent index, so it outlives this call. A lookup by
      // ID fills in only camera and path; the list below also carries ID and time.
      playback->recent_thumbs =
          [recent = deps.snapshots->recent](int64_t id) -> std::optional<playback::RecentThumb> {
        auto e = recent->ByID(id);
        if (!e) return std::nullopt;
        return playback::RecentThumb{e->Camera, e->Path};
      };
      playback->recent_list = [recent = deps.snapshots->recent](const std::string& cam,
                                                                const std::string& stream,
                                                                int64_t from_ms, int64_t to_ms) {
        std::vector<playback::RecentThumb> out;
        for (auto& e : recent->List(cam, stream, from_ms, to_ms)) {
          out.push_back({e.Camera, e.Path, e.ID, e.TimeMS});
        }
        return out;
      };
    }
    playback::RegisterRoutes(*router, guards, playback);
  }
  if (deps.snapshots) snapshot::RegisterRoutes(*router, guards, deps.snapshots);
  // The unqualified call picks the overload that takes the whole SurfaceDeps.
  RegisterRoutes(*router, guards, deps);
  // The account routes exist only with access control (the web client takes
  // the 404 of /api/me to mean "no accounts").
  if (deps.auth) auth::RegisterRoutes(*router, deps.auth, deps.logger);
  RegisterWebClient(*router, deps.web);
  // Must stay last: the router is moved away here, so a route can no longer be added through the
  // local pointer.
  return Middleware(std::move(router), cfg, deps.logger);
}

}  // namespace ovix::app
