// The daemon's wiring: opens stores, starts services in a fixed order, builds
// the HTTP surface and serves until the run context ends, then stops
// everything in reverse order.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "camera/manager.h"
#include "config/config.h"
#include "http/fileserve.h"
#include "http/server.h"

namespace ovix::app {

// The embedded web client, handed over by the main program before Run.
void SetWebFS(const http::EmbeddedFS* fs);
const http::EmbeddedFS* WebFS();

// Serves until ctx is cancelled (then returns nil after a graceful stop) or
// start-up or serving fails (returns the error after stopping what started).
Error RunWithConfigPath(const ContextPtr& ctx, const log::Logger& logger,
                        const std::string& config_path, const config::Config& cfg);

// What the HTTP surface needs from the rest of the daemon.
struct SurfaceDeps {
  const config::Config* cfg = nullptr;
  log::Logger logger;
  std::string first_root;  // absolute first recording root ("" when unknown)
  const http::EmbeddedFS* web = nullptr;
  camera::Manager* cameras = nullptr;  // camera routes exist only with a manager
  // Asks the daemon to stop as on SIGINT (used by the restart route).
  std::function<void()> request_restart;
};

// The complete request handler: routes wrapped in the middleware chain
// (security headers, cross-origin guard, request log).
http::Handler BuildSurface(const SurfaceDeps& deps);

// Middleware: logs every request at debug level "http request".
http::Handler DebugRequestLogger(const log::Logger& logger, http::Handler next);

// Handler of POST /api/debug/clientlog.
http::Handler ClientLogHandler(const log::Logger& logger, std::string first_root);

// Sanitised trace identifier used in trace file names.
std::string SanitizeTraceID(std::string_view id);

}  // namespace ovix::app
