// The authentication service: who a request comes from (signed session
// cookie, bearer API token, or a user-name header set by a Tailscale proxy on
// loopback), what it may see (roles, per-camera rights), password login with
// lock-out, token issuance, and the request guards.
//
// Thread-safety: every method may be called from any number of request
// threads. A short-lived cache (8 s) keeps a busy page from turning into a
// database read per request; the evictions below make changes made through
// the service visible at the next request.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "auth/store.h"
#include "base/log.h"
#include "http/server.h"

namespace ovix::auth {

inline constexpr std::chrono::minutes kDefaultLockoutWindow{5};
inline constexpr int kDefaultLockoutMax = 3;
// Failures of one user name from all addresses together that lock the name
// for every address: distributed guessing.
inline constexpr int kDefaultLockoutCeiling = 20;
// Failures from one client address, whatever the names, that lock the address.
inline constexpr int kDefaultLockoutMaxPerIP = 10;
// Password checks (about 55 ms of CPU each) allowed to run at once.
inline constexpr int kDefaultMaxPasswordChecks = 2;
inline constexpr std::chrono::hours kDefaultSessionTTL{24 * 30};
inline constexpr std::chrono::minutes kDefaultSessionTouch{5};
inline constexpr std::chrono::seconds kDefaultCacheTTL{8};
inline constexpr std::string_view kSessionCookie = "ovix_session";

struct TailscaleConfig {
  bool Enabled = false;
  std::string UserHeader;  // "Tailscale-User-Login" when empty
  bool AutoCreate = false;
};

// The authenticated caller.
struct Identity {
  int64_t UserID = 0;
  std::string Username;
  auth::Role Role;
  std::string Source;  // "cookie", "bearer" or "tailscale"
};

// Attaches the identity to the request / reads it back. The key is private
// to this module.
void WithIdentity(http::Request& r, Identity id);
std::optional<Identity> IdentityFromContext(const http::Request& r);

// Consulted by handlers that find the camera of a requested item themselves:
// nil when the request's identity may access camera, else "forbidden".
using CameraAuthorizer = std::function<Error(const http::Request& r, const std::string& camera)>;

struct ServiceOptions {
  std::function<Time()> Now;  // the system clock when empty
  TailscaleConfig Tailscale;
  // Identity and camera-list cache lifetime: 0 means 8 s, negative disables.
  std::chrono::milliseconds CacheTTL{0};
};

struct BootstrapResult {
  bool Created = false;
  std::string Username;
  std::string Password;  // plaintext, only when created
};

// Shared: the guards and authorizers it hands out hold it.
class Service : public std::enable_shared_from_this<Service> {
 public:
  // Errors: "auth: store is nil", "auth: key too short (%d bytes; need ≥32)".
  static Result<std::shared_ptr<Service>> New(std::shared_ptr<Store> store, std::string key,
                                              log::Logger logger, ServiceOptions opts = {});
  ~Service();

  // Lock-out tunables (see LoginFrom); every count is of failures inside
  // the window, attempts still being checked included.
  std::chrono::milliseconds LockoutWindow = kDefaultLockoutWindow;  // <= 0 means 5 min
  // Per user name from one client address: locks that name for that address.
  int MaxFailuresPerUser = kDefaultLockoutMax;  // <= 0 disables
  // Per user name from all addresses: locks the name for every address.
  int MaxFailuresPerUserAllAddresses = kDefaultLockoutCeiling;  // <= 0 disables
  // Per client address, all names: locks the address.
  int MaxFailuresPerIP = kDefaultLockoutMaxPerIP;  // <= 0 disables
  // Password checks running at once; a login beyond it is ErrBusy at once.
  int MaxConcurrentPasswordChecks = kDefaultMaxPasswordChecks;  // <= 0 means the default
  bool SecureCookies = false;
  // Client address used for lock-out; the peer's host when unset.
  std::function<std::string(const http::Request&)> ClientIP;

  Store& store() const { return *store_; }
  Time Now() const { return now_(); }

  // Password login. Returns the signed cookie value and the account;
  // ErrInvalidPassword for an unknown name or a wrong password (alike, also
  // in time), ErrLocked while the name or address is locked out, ErrBusy
  // when MaxConcurrentPasswordChecks are already running. An attempt counts
  // against the limits from the moment it passes the lock check, so parallel
  // attempts cannot outrun the lock.
  Result<std::pair<std::string, User>> LoginFrom(const ContextPtr& ctx, const std::string& username,
                                                 const std::string& password,
                                                 const std::string& client_ip);
  // Credentials of a client that signs in on every connection (RTSP Basic):
  // an API token as the password (with the token owner's name, or an empty
  // one), else the account's password under the same lock-out and
  // concurrency limits as LoginFrom. No session is made. ErrInvalidPassword,
  // ErrLocked, ErrBusy as LoginFrom.
  Result<Identity> CheckCredentials(const ContextPtr& ctx, const std::string& username,
                                    const std::string& password, const std::string& client_ip);
  // Deletes the session of a valid cookie value; anything else is ignored.
  void Logout(const ContextPtr& ctx, const std::string& cookie_value);
  // A new API token: the plaintext (shown once) and its record.
  Result<std::pair<std::string, Token>> CreateToken(const ContextPtr& ctx, int64_t user_id,
                                                    const std::string& name);
  // Creates "admin" with a generated password when there is no account.
  Result<BootstrapResult> BootstrapAdminIfEmpty(const ContextPtr& ctx);
  // Deletes expired sessions and login failures older than the window.
  Error PurgeExpired(const ContextPtr& ctx);
  Error Close();

  // The identity of a request, or nullopt (anonymous). Never fails: every
  // credential problem is logged at debug level and the next one is tried.
  std::optional<Identity> Authenticate(const http::Request& r);
  Result<bool> CanAccessCamera(const ContextPtr& ctx, const Identity& id,
                               const std::string& camera);

  // Guards: 401 "unauthorized" without identity; 403 "forbidden" for a lower
  // role or a camera the identity may not access.
  http::Handler Require(http::Handler next);
  http::Handler RequireRole(Role need, http::Handler next);
  // Placed inside Require: checks the path value param.
  http::Handler RequireCamera(std::string param, http::Handler next);
  // True when r's identity may access camera (false without identity).
  bool AllowsCamera(const http::Request& r, const std::string& camera);
  CameraAuthorizer Authorizer();

  // Cache evictions.
  void DropSession(const std::string& session_id);
  // Every cached identity of the account and its camera list.
  void DropUser(int64_t user_id);
  void DropUserCameras(int64_t user_id);

 private:
  Service(std::shared_ptr<Store> store, std::string key, log::Logger logger, ServiceOptions opts);

  // The password check of LoginFrom and CheckCredentials; `then` runs on
  // success while the attempt and its permit are still held.
  Result<User> CheckPassword(const ContextPtr& ctx, const std::string& username,
                             const std::string& password, const std::string& client_ip,
                             const std::function<Error(const User&)>& then = nullptr);
  Result<Identity> IdentityFromCookie(const ContextPtr& ctx, const std::string& value);
  Result<Identity> IdentityFromBearer(const ContextPtr& ctx, const std::string& token);
  Result<Identity> IdentityFromTailscale(const ContextPtr& ctx, const std::string& user);

  // The lock-out counters one attempt touches: (kind, key) pairs.
  struct AttemptKeys {
    std::string user, ip, user_ip;
  };
  static AttemptKeys KeysOf(const std::string& username, const std::string& client_ip);
  // Checks the limits and, when not locked, reserves the attempt (counted in
  // flight until Finish). One critical section, so no attempt slips between
  // another's check and its record.
  Result<bool> LockedOrReserve(const ContextPtr& ctx, const AttemptKeys& k);
  enum class Outcome { kFailed, kSucceeded, kAbandoned };
  // Records a failure or clears the counters of a success, then releases
  // the reservation; one critical section, whatever the request's context.
  void Finish(const AttemptKeys& k, Outcome outcome);
  void ReserveLocked(const AttemptKeys& k, int delta);
  int InFlightLocked(const std::string& kind, const std::string& key) const;
  std::chrono::milliseconds Window() const;

  // The identity cache.
  struct IdentityEntry {
    Identity id;
    Time expires_at;  // Time{} for tokens
    Time cache_until;
  };
  struct ACLEntry {
    std::vector<std::string> cams;
    Time cache_until;
  };
  std::optional<Identity> CacheGet(const std::string& key);
  void CachePut(const std::string& key, const Identity& id, Time expires_at);
  void CacheRemoveLocked(const std::string& key);

  std::shared_ptr<Store> store_;
  std::string key_;
  log::Logger log_;
  std::function<Time()> now_;
  TailscaleConfig tailscale_;
  std::chrono::milliseconds ttl_;
  std::mutex mu_;  // serialises the lock-out steps
  // Attempts between their lock check and their outcome, by kind and key;
  // an entry lives only while such an attempt runs. Guarded by mu_.
  std::map<std::pair<std::string, std::string>, int> in_flight_;
  std::atomic<int> checks_running_{0};

  std::mutex cache_mu_;
  std::map<std::string, IdentityEntry, std::less<>> ident_;
  std::map<int64_t, std::set<std::string>> ident_by_user_;
  std::map<int64_t, ACLEntry> acl_;
};

}  // namespace ovix::auth
