// The account HTTP API: login and logout, the caller's identity and API
// tokens, and account administration (accounts, roles, passwords, camera
// rights). Store failures are logged and answered with a generic 500; their
// texts never reach the client.
#pragma once

#include "auth/service.h"
#include "base/log.h"
#include "http/router.h"

namespace ovix::auth {

// Registers the eleven account routes with their guards. svc must outlive
// the router.
void RegisterRoutes(http::Router& router, Service& svc, log::Logger logger);

}  // namespace ovix::auth
