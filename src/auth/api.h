// The account HTTP API: login and logout, the caller's identity and API
// tokens, and account administration (accounts, roles, passwords, camera
// rights). Store failures are logged and answered with a generic 500; their
// texts never reach the client.
#pragma once

#include <memory>

#include "auth/service.h"
#include "base/log.h"
#include "http/router.h"
#include "httpsec/access.h"

namespace ovix::auth {

// Registers the eleven account routes with their guards. The routes hold
// the service.
void RegisterRoutes(http::Router& router, const std::shared_ptr<Service>& svc, log::Logger logger);

// The guards of the other modules' routes: each access rule checked by svc
// (public, user, camera, key camera, administrator) and camera lists
// filtered by its rights. With svc null (no access control) every route is
// public and every camera visible.
httpsec::Guards RouteGuards(std::shared_ptr<Service> svc);

}  // namespace ovix::auth
