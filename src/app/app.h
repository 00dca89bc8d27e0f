// The daemon's wiring: starts its services in one ordered list (the HTTP
// surface among them) and serves until the run context ends, then stops
// everything in reverse order.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "auth/service.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "camera/manager.h"
#include "config/config.h"
#include "delivery/provider.h"
#include "http/fileserve.h"
#include "http/router.h"
#include "http/server.h"
#include "httpsec/access.h"
#include "snapshot/handler.h"
#include "storage/retention.h"
#include "storage/store.h"

namespace ovix::app {

// Serves until ctx is cancelled (then returns nil after a graceful stop) or
// start-up or serving fails (returns the error after stopping what started).
// web: the web client's files (null: none); they must outlive the run.
Error RunWithConfigPath(const ContextPtr& ctx, const log::Logger& logger,
                        const std::string& config_path, const config::Config& cfg,
                        const http::EmbeddedFS* web = nullptr);

// What the HTTP surface needs from the rest of the daemon. The routes hold
// the services given here.
struct SurfaceDeps {
  const config::Config* cfg = nullptr;  // read while the routes are built
  log::Logger logger;
  std::string first_root;  // absolute first recording root ("" when unknown)
  // The web client's files; they must live as long as the surface.
  const http::EmbeddedFS* web = nullptr;
  std::shared_ptr<camera::Manager> cameras;       // camera routes exist only with a manager
  std::shared_ptr<auth::Service> auth;            // access control; null when disabled
  std::shared_ptr<storage::Store> store;          // storage recovery routes exist only with a store
  std::shared_ptr<storage::Retention> retention;  // the storage summary needs it
  // The snapshot endpoints; none without a store.
  std::shared_ptr<snapshot::SnapshotHandler> snapshots;
  // Asks the daemon to stop as on SIGINT (used by the restart route).
  std::function<void()> request_restart;
};

// The live delivery's view of the camera manager (which it holds): stream
// key to the stream's current publisher.
std::shared_ptr<delivery::PublisherProvider> CameraPublishers(
    std::shared_ptr<const camera::Manager> cameras);

// The complete request handler: every module's routes on one router, wrapped
// in the middleware chain (security headers, cross-origin guard, request log).
http::Handler BuildSurface(const SurfaceDeps& deps);

// The daemon's own routes with their access rules: GET /api/config, GET
// /api/version, POST /api/debug/clientlog, POST /api/admin/restart.
void RegisterRoutes(http::Router& router, const httpsec::Guards& guards, const SurfaceDeps& deps);
// The web client: GET /playback and every other GET path from web (null:
// none), answered 404 when absent.
void RegisterWebClient(http::Router& router, const http::EmbeddedFS* web);

// Access control from the configuration: the signing key, the account
// database and the service, or null when auth.enabled is false.
Result<std::shared_ptr<auth::Service>> SetupAuth(const config::Config& cfg,
                                                 const std::string& first_root,
                                                 const log::Logger& logger);
// Creates the first administrator of an empty account database and writes
// its password to <first_root>/bootstrap_admin_password (0600) unless that
// file exists.
void BootstrapAdmin(auth::Service& svc, const std::string& first_root, const log::Logger& logger);

// Middleware: logs every request at debug level "http request".
http::Handler DebugRequestLogger(const log::Logger& logger, http::Handler next);

// Bounds of POST /api/debug/clientlog: what one client may post and what the
// trace files may hold on disk (at most max_files × max_file_bytes).
struct ClientLogLimits {
  size_t max_file_bytes = 1 << 20;  // a full trace file takes no more records
  size_t max_files = 50;            // beyond it the oldest trace file is removed
  double burst = 20;                // posts one client may make at once...
  double per_second = 1;            // ...and then on average (429 beyond)
  size_t max_clients = 1024;        // clients whose rate is remembered
};

// Handler of POST /api/debug/clientlog. Clients are told apart by
// httpsec::ClientIP(request, trust_proxy).
http::Handler ClientLogHandler(const log::Logger& logger, std::string first_root,
                               bool trust_proxy = false, ClientLogLimits limits = {});

// Sanitised trace identifier used in trace file names.
std::string SanitizeTraceID(std::string_view id);

}  // namespace ovix::app
