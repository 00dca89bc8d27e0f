/*
 * Turns a route's access rule into a handler wrapped in the matching login, role or camera check,
 * with both callbacks sharing ownership of the service.
 */
#include "auth/api.h"

namespace ovix::auth {

httpsec::Guards RouteGuards(std::shared_ptr<Service> svc) {
  if (!svc) return {};
  httpsec::Guards g;
  g.wrap = [svc](httpsec::Access access, http::Handler h) -> http::Handler {
    switch (access) {
      case httpsec::Access::kPublic:
        return h;
      case httpsec::Access::kUser:
        return svc->Require(std::move(h));
      case httpsec::Access::kCamera:
        // Require has to be the outer guard, because RequireCamera reads the identity it attaches.
        return svc->Require(svc->RequireCamera("cam", std::move(h)));
      case httpsec::Access::kKeyCamera:
        // The camera is the stream key's text before its first slash.
        return svc->Require([svc, h = std::move(h)](http::ResponseWriter& w, http::Request& r) {
          std::string key = r.PathValue("stream");
          // "cam1/sub" is checked as "cam1"; without a slash, find gives npos and substr keeps the
          // whole key.
          if (!svc->AllowsCamera(r, key.substr(0, key.find('/')))) {
            return http::WriteError(w, 403, "forbidden");
          }
          h(w, r);
        });
      case httpsec::Access::kAdmin:
        return svc->RequireRole(Role::Admin(), std::move(h));
    }
    return h;
  };
  g.camera_visible = [svc](const http::Request& r, const std::string& cam) {
    return svc->AllowsCamera(r, cam);
  };
  return g;
}

}  // namespace ovix::auth
