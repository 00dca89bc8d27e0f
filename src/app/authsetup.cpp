/*
 * Builds the account service from the configuration and creates a first administrator when there
 * are no accounts yet. SetupAuth loads the secret, opens the account database and hands both to
 * the service; its caller then passes a non-null service to BootstrapAdmin. Both keep their files
 * under the first storage root unless the configuration names another path.
 */
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include "app/app.h"
#include "auth/credentials.h"
#include "base/files.h"
#include "httpsec/httpsec.h"

namespace ovix::app {
namespace {

std::string InRoot(const std::string& configured, const std::string& first_root, const char* name) {
  // A configured path is used as it stands; otherwise "/data" and "auth.db" give "/data/auth.db".
  if (!configured.empty()) return configured;
  return (std::filesystem::path(first_root) / name).string();
}

}  // namespace

Result<std::shared_ptr<auth::Service>> SetupAuth(const config::Config& cfg,
                                                 const std::string& first_root,
                                                 const log::Logger& logger) {
  // Disabled accounts are a success holding a null pointer, so callers must test the pointer as
  // well as the result.
  if (!cfg.auth.enabled) return std::shared_ptr<auth::Service>();
  auto key = auth::LoadOrCreateSecret(InRoot(cfg.auth.secret_path, first_root, "auth_secret"));
  if (!key) return Fail(key.error());
  auto store = auth::SQLiteStore::OpenSQLite(InRoot(cfg.auth.db_path, first_root, "auth.db"));
  if (!store) return Fail(store.error());
  std::shared_ptr<auth::Store> shared(std::move(*store));
  auth::ServiceOptions opts;
  opts.Tailscale = auth::TailscaleConfig{.Enabled = cfg.auth.tailscale.enabled,
                                         .UserHeader = cfg.auth.tailscale.user_header,
                                         .AutoCreate = cfg.auth.tailscale.auto_create};
  auto svc = auth::Service::New(shared, std::move(*key), logger, std::move(opts));
  // No service exists to close the store later, so it is closed here before the error goes up.
  if (!svc) {
    (void)shared->Close();
    return Fail(svc.error());
  }
  (*svc)->SecureCookies = cfg.auth.secure_cookies;
  // Zero or less keeps the service's own default.
  if (cfg.auth.max_failures_per_ip > 0) {
    (*svc)->MaxFailuresPerIP = static_cast<int>(cfg.auth.max_failures_per_ip);
  }
  // Copied to a local so that the callback holds the value and no reference to cfg.
  bool trust = cfg.server.trust_proxy;
  (*svc)->ClientIP = [trust](const http::Request& r) { return httpsec::ClientIP(r, trust); };
  return std::move(*svc);
}

void BootstrapAdmin(auth::Service& svc, const std::string& first_root, const log::Logger& logger) {
  auto made = svc.BootstrapAdminIfEmpty(Context::Background());
  if (!made) {
    logger.Warn("auth bootstrap admin", {{"err", made.error()}});
    return;
  }
  // Not created means there is no new password to keep.
  if (!made->Created) return;
  std::string path = (std::filesystem::path(first_root) / "bootstrap_admin_password").string();
  // A new file only, mode 0600; an existing one is left alone.
  auto written = files::WriteNew(path, made->Password + "\n", 0600);
  // The password exists nowhere else: say so when it could not be kept.
  if (!written) {
    logger.Warn("auth bootstrap password file not written",
                {{"path", path}, {"err", written.error()}});
  } else if (!*written) {
    logger.Warn("auth bootstrap password file exists; not overwritten", {{"path", path}});
  }
  logger.Info("auth bootstrap admin created",
              {{"username", made->Username}, {"password_file", path}});
}

}  // namespace ovix::app
