// Access rules of the route table. Each module registers its routes with the
// rule that applies to each; access control (auth) turns a rule into a guard
// around the handler. Without access control every route is public and every
// camera visible.
#pragma once

#include <functional>
#include <string>
#include <utility>

#include "http/server.h"

namespace ovix::httpsec {

enum class Access {
  kPublic,     // anyone
  kUser,       // any signed-in account
  kCamera,     // an account with rights on the camera named by the path value "cam"
  kKeyCamera,  // ... on the camera of the stream key "stream" (its text before the first slash)
  kAdmin,      // the administrator
};

// Whether the request's caller may see a camera.
using CameraFilter = std::function<bool(const http::Request&, const std::string& cam)>;

// What a module's RegisterRoutes needs from access control. A default
// object means no access control.
struct Guards {
  // Wraps a handler in the check of a rule; null: every route is public.
  std::function<http::Handler(Access, http::Handler)> wrap;
  // Filters lists of cameras; null: every camera is visible.
  CameraFilter camera_visible;

  http::Handler operator()(Access access, http::Handler h) const {
    return wrap ? wrap(access, std::move(h)) : h;
  }
};

}  // namespace ovix::httpsec
