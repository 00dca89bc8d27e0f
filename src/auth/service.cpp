/*
 * Works out who a request comes from and what that caller may do, on top of a store of users,
 * sessions, tokens and login failures. Require authenticates a request and attaches the identity,
 * which the role and camera checks read back, so they have to run after it. Password logins pass
 * through CheckPassword, which reserves an attempt, checks the hash and then settles the
 * reservation. Two mutexes guard separate state: mu_ covers the attempts in flight and the failure
 * counts they are added to, cache_mu_ the identity and camera-list caches. Neither is taken while
 * the other is held.
 */
#include "auth/service.h"

#include <fmt/format.h>

#include <algorithm>

#include "auth/credentials.h"
#include "base/strings.h"
#include "httpsec/httpsec.h"

namespace ovix::auth {
namespace {

// Only the address matters, as the key of the identity attachment. The name is local to this file,
// so other code has to go through the two functions below.
const char kIdentityTag = 0;

// A bcrypt hash of a random password nobody knows. Unknown user names are
// checked against it so that they cost the same time as a wrong password.
constexpr const char* kTimingHash = "$2b$10$LrAEH93eI584ajauFbnbz.DjfhNBQTTooD9rYv5HTuBLWVeasBd86";

void Unauthorized(http::ResponseWriter& w) { http::WriteError(w, 401, "unauthorized"); }
void Forbidden(http::ResponseWriter& w) { http::WriteError(w, 403, "forbidden"); }

}  // namespace

// Assigns rather than inserts, so a second identity replaces the first.
void WithIdentity(http::Request& r, Identity id) {
  r.attachments[&kIdentityTag] = std::make_shared<const Identity>(std::move(id));
}

std::optional<Identity> IdentityFromContext(const http::Request& r) {
  auto it = r.attachments.find(&kIdentityTag);
  if (it == r.attachments.end() || !it->second) return std::nullopt;
  // The cast relies on WithIdentity being the one writer under this tag. The caller gets a copy.
  return *static_cast<const Identity*>(it->second.get());
}

// Hands out a shared_ptr because the guards call shared_from_this, which needs a shared owner. The
// 32-byte minimum matches what LoadOrCreateSecret accepts.
Result<std::shared_ptr<Service>> Service::New(std::shared_ptr<Store> store, std::string key,
                                              log::Logger logger, ServiceOptions opts) {
  if (!store) return Fail(Error::New("auth: store is nil"));
  if (key.size() < 32) {
    return Fail(Error::New(fmt::format("auth: key too short ({} bytes; need ≥32)", key.size())));
  }
  return std::shared_ptr<Service>(
      new Service(std::move(store), std::move(key), std::move(logger), std::move(opts)));
}

// A CacheTTL of zero selects the default, while a negative one is kept and turns both caches off,
// since they are used only when ttl_ is above zero.
Service::Service(std::shared_ptr<Store> store, std::string key, log::Logger logger,
                 ServiceOptions opts)
    : store_(std::move(store)),
      key_(std::move(key)),
      log_(std::move(logger)),
      now_(opts.Now ? std::move(opts.Now) : [] { return std::chrono::system_clock::now(); }),
      tailscale_(std::move(opts.Tailscale)),
      ttl_(opts.CacheTTL.count() == 0 ? std::chrono::milliseconds(kDefaultCacheTTL)
                                      : opts.CacheTTL) {
  if (tailscale_.UserHeader.empty()) tailscale_.UserHeader = "Tailscale-User-Login";
}

Service::~Service() = default;

Error Service::Close() { return store_->Close(); }

// --- Requests -----------------------------------------------------------

std::optional<Identity> Service::Authenticate(const http::Request& r) {
  const ContextPtr& ctx = r.ctx;
  // Credentials are tried in the order cookie, bearer token, Tailscale header. One that fails is
  // logged and the next is tried, so a stale cookie does not block a valid token.
  if (auto cookie = http::CookieValue(r.header, kSessionCookie); cookie && !cookie->empty()) {
    auto id = IdentityFromCookie(ctx, *cookie);
    if (id) return *id;
    log_.Debug("cookie auth failed", {{"err", id.error()}});
  }
  std::string authz = r.header.Get("Authorization");
  if (authz.size() >= 7 && authz.starts_with("Bearer ")) {
    auto id = IdentityFromBearer(ctx, std::string(strings::Trim(authz.substr(7))));
    if (id) return *id;
    log_.Debug("bearer auth failed", {{"err", id.error()}});
  }
  // The Tailscale proxy connects from loopback; a header from anywhere else
  // is just a header.
  if (tailscale_.Enabled && httpsec::IsLoopbackPeer(r)) {
    std::string user = r.header.Get(tailscale_.UserHeader);
    if (!user.empty()) {
      auto id = IdentityFromTailscale(ctx, user);
      if (id) return *id;
      log_.Debug("tailscale auth failed", {{"user", user}, {"err", id.error()}});
    }
  }
  return std::nullopt;
}

Result<Identity> Service::IdentityFromCookie(const ContextPtr& ctx, const std::string& value) {
  // The signature is checked first, so a made-up session ID reaches neither the cache nor the
  // store.
  auto sid = VerifyCookieValue(value, key_);
  if (!sid) return Fail(sid.error());
  if (auto hit = CacheGet(*sid)) return *hit;
  auto sess = store_->GetSession(ctx, *sid);
  if (!sess) return Fail(sess.error());
  Time now = now_();
  // A session ending exactly now counts as expired. The result of the delete is ignored, as the
  // request is refused either way.
  if (!(sess->ExpiresAt > now)) {
    (void)store_->DeleteSession(ctx, *sid);
    DropSession(*sid);
    return Fail(Error::New("auth: session expired"));
  }
  // Last-seen is written only once it is older than the touch interval, which spares the store a
  // write for each request.
  if (now - sess->LastSeenAt > kDefaultSessionTouch) (void)store_->TouchSession(ctx, *sid, now);
  auto user = store_->GetUser(ctx, sess->UserID);
  if (!user) return Fail(user.error());
  Identity id{
      .UserID = user->ID, .Username = user->Username, .Role = user->Role, .Source = "cookie"};
  // The session's own end goes into the entry, so a cached identity cannot outlive its session.
  CachePut(*sid, id, sess->ExpiresAt);
  return id;
}

Result<Identity> Service::IdentityFromBearer(const ContextPtr& ctx, const std::string& token) {
  if (token.size() < kTokenPrefix.size() || !token.starts_with(kTokenPrefix)) {
    return Fail(Error::New("auth: not an ovix token"));
  }
  // The digest is both cache key and store key; the plaintext goes to neither.
  std::string digest = HashToken(token);
  // A hit returns before the last-used write below, so the recorded time can lag by up to the
  // cache lifetime.
  if (auto hit = CacheGet(digest)) return *hit;
  auto tok = store_->FindTokenByHash(ctx, digest);
  if (!tok) return Fail(tok.error());
  auto user = store_->GetUser(ctx, tok->UserID);
  if (!user) return Fail(user.error());
  (void)store_->TouchTokenLastUsed(ctx, tok->ID, now_());
  Identity id{
      .UserID = user->ID, .Username = user->Username, .Role = user->Role, .Source = "bearer"};
  // An empty Time means the entry has no end of its own and lasts for the cache lifetime alone.
  CachePut(digest, id, Time{});
  return id;
}

// Looks the account up on each call, without the identity cache. With AutoCreate on, an unknown
// name gets a viewer account.
Result<Identity> Service::IdentityFromTailscale(const ContextPtr& ctx, const std::string& name) {
  auto found = store_->FindUser(ctx, name);
  User user;
  if (found) {
    user = found->first;
  } else if (Error::Is(found.error(), ErrNotFound) && tailscale_.AutoCreate) {
    // The generated password is hashed and then dropped: it is neither returned nor logged, so the
    // new account starts with no password that anyone has seen.
    auto pw = GeneratePassword();
    if (!pw) return Fail(pw.error());
    auto hash = HashPassword(*pw);
    if (!hash) return Fail(hash.error());
    auto created = store_->CreateUser(ctx, name, *hash, Role::Viewer());
    if (created) {
      user = *created;
    } else if (Error::Is(created.error(), ErrDuplicateUser)) {
      // A page's first burst of requests races to create the account; the
      // losers use the winner's.
      auto again = store_->FindUser(ctx, name);
      if (!again) return Fail(again.error());
      user = again->first;
    } else {
      return Fail(created.error());
    }
  } else {
    // Reached when the store fails, or when the name is unknown and AutoCreate is off.
    return Fail(found.error());
  }
  return Identity{
      .UserID = user.ID, .Username = user.Username, .Role = user.Role, .Source = "tailscale"};
}

Result<bool> Service::CanAccessCamera(const ContextPtr& ctx, const Identity& id,
                                      const std::string& camera) {
  if (id.Role == Role::Admin()) return true;
  std::vector<std::string> cams;
  bool hit = false;
  if (ttl_.count() > 0) {
    // The lock covers only the cache lookup, not the store query below, so a slow query does not
    // hold up other requests. Two threads may both miss and both load the list; the later write
    // stands.
    std::lock_guard lock(cache_mu_);
    auto it = acl_.find(id.UserID);
    if (it != acl_.end()) {
      if (now_() < it->second.cache_until) {
        cams = it->second.cams;
        hit = true;
      } else {
        acl_.erase(it);
      }
    }
  }
  if (!hit) {
    auto got = store_->GetUserCameras(ctx, id.UserID);
    if (!got) return Fail(got.error());
    cams = std::move(*got);
    if (ttl_.count() > 0) {
      std::lock_guard lock(cache_mu_);
      acl_[id.UserID] = ACLEntry{cams, now_() + ttl_};
    }
  }
  // An empty list means no restriction, so removing the last camera from a user's list opens all
  // cameras to that user.
  if (cams.empty()) return true;
  return std::find(cams.begin(), cams.end(), camera) != cams.end();
}

// The guards keep the service alive for as long as a route holds them.
http::Handler Service::Require(http::Handler next) {
  return [self = shared_from_this(), next = std::move(next)](http::ResponseWriter& w,
                                                             http::Request& r) {
    auto id = self->Authenticate(r);
    if (!id) return Unauthorized(w);
    WithIdentity(r, std::move(*id));
    next(w, r);
  };
}

// Brings its own Require, so unlike RequireCamera it needs no outer guard. A missing login gives
// 401, an insufficient role 403.
http::Handler Service::RequireRole(Role need, http::Handler next) {
  return Require(
      [need = std::move(need), next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
        auto id = IdentityFromContext(r);
        if (!id) return Unauthorized(w);
        if (!id->Role.AtLeast(need)) return Forbidden(w);
        next(w, r);
      });
}

// Must run inside Require: with no identity attached it answers 401. param names the path value
// that holds the camera, and a failed rights lookup is refused with 403 like a missing right.
http::Handler Service::RequireCamera(std::string param, http::Handler next) {
  return [self = shared_from_this(), param = std::move(param), next = std::move(next)](
             http::ResponseWriter& w, http::Request& r) {
    auto id = IdentityFromContext(r);
    if (!id) return Unauthorized(w);
    auto ok = self->CanAccessCamera(r.ctx, *id, r.PathValue(param));
    if (!ok || !*ok) return Forbidden(w);
    next(w, r);
  };
}

// No identity, a failed lookup and a missing right all give false, so callers cannot tell them
// apart.
bool Service::AllowsCamera(const http::Request& r, const std::string& camera) {
  auto id = IdentityFromContext(r);
  if (!id) return false;
  auto ok = CanAccessCamera(r.ctx, *id, camera);
  return ok && *ok;
}

CameraAuthorizer Service::Authorizer() {
  return [self = shared_from_this()](const http::Request& r, const std::string& camera) -> Error {
    static const Error kForbidden = Error::New("forbidden");
    return self->AllowsCamera(r, camera) ? Error() : kForbidden;
  };
}

// --- Login, logout, tokens ----------------------------------------------

std::chrono::milliseconds Service::Window() const {
  // A zero or negative setting falls back to the default, so there is always a window to count in.
  return LockoutWindow.count() > 0 ? LockoutWindow
                                   : std::chrono::milliseconds(kDefaultLockoutWindow);
}

namespace {

// Takes one of max permits without waiting; false when all are taken.
bool TryAcquire(std::atomic<int>& running, int max) {
  int cur = running.load();
  while (cur < max) {
    // On failure the exchange reloads cur, so the loop tests the limit again with the current
    // count. With max 2 and one permit taken, two threads may both try 1 to 2; the loser then sees
    // 2 and gets false. The weak form may also fail for no reason, which the loop absorbs.
    if (running.compare_exchange_weak(cur, cur + 1)) return true;
  }
  return false;
}

}  // namespace

Service::AttemptKeys Service::KeysOf(const std::string& username, const std::string& client_ip) {
  // Length-prefixed, so no pair of an address and a name can spell another.
  return AttemptKeys{.user = username,
                     .ip = client_ip,
                     .user_ip = fmt::format("{}:{}:{}", client_ip.size(), client_ip, username)};
}

// The caller holds mu_. A key with no entry has no attempts running.
int Service::InFlightLocked(const std::string& kind, const std::string& key) const {
  auto it = in_flight_.find({kind, key});
  return it == in_flight_.end() ? 0 : it->second;
}

// The caller holds mu_ and passes +1 to reserve or -1 to release, with the same keys both times.
// Entries that drop to zero are erased, so the map holds only keys with attempts running.
void Service::ReserveLocked(const AttemptKeys& k, int delta) {
  auto add = [&](const char* kind, const std::string& key) {
    auto [it, inserted] = in_flight_.try_emplace({kind, key}, 0);
    it->second += delta;
    if (it->second <= 0) in_flight_.erase(it);
  };
  add("user", k.user);
  add("user_ip", k.user_ip);
  if (!k.ip.empty()) add("ip", k.ip);
}

Result<bool> Service::LockedOrReserve(const ContextPtr& ctx, const AttemptKeys& k) {
  // Counting and reserving happen under one lock; otherwise parallel guesses could all read the
  // same low count and all pass.
  std::lock_guard lock(mu_);
  Time since = now_() - Window();
  auto over = [&](const char* kind, const std::string& key, int limit) -> Result<bool> {
    // A limit of zero or less is switched off; the table below uses this to skip the address limit
    // when the address is empty.
    if (limit <= 0) return false;
    auto n = store_->CountLoginFailures(ctx, kind, key, since);
    if (!n) return Fail(n.error());
    // Running attempts count as if they had failed: with a limit of 5, three recorded failures and
    // two in flight refuse the next attempt.
    return *n + InFlightLocked(kind, key) >= limit;
  };
  struct Limit {
    const char* kind;
    const std::string& key;
    int max;
  } limits[] = {
      {"user_ip", k.user_ip, MaxFailuresPerUser},
      {"user", k.user, MaxFailuresPerUserAllAddresses},
      {"ip", k.ip, k.ip.empty() ? 0 : MaxFailuresPerIP},
  };
  for (const Limit& l : limits) {
    auto locked = over(l.kind, l.key, l.max);
    if (!locked) return Fail(locked.error());
    if (*locked) return true;
  }
  // Reached only when no limit is hit, so a true result or an error leaves nothing to release.
  ReserveLocked(k, +1);
  return false;
}

void Service::Finish(const AttemptKeys& k, Outcome outcome) {
  // Not the request's context: a client that hangs up while its password is
  // checked must not take its failure off the books.
  const ContextPtr& ctx = Context::Background();
  // The outcome is recorded and the reservation released under one lock, so a failed attempt is
  // never briefly absent from both counts. An abandoned attempt records nothing and is only
  // released.
  std::lock_guard lock(mu_);
  if (outcome == Outcome::kFailed) {
    Time at = now_();
    for (auto [kind, key] :
         {std::pair{"user", &k.user}, std::pair{"user_ip", &k.user_ip}, std::pair{"ip", &k.ip}}) {
      // user_ip always has text, since an empty address still gives "0::bob".
      if (key->empty()) continue;
      // A store error is logged and the loop goes on, so the other counts are still written and
      // the reservation is still released.
      if (Error e = store_->RecordLoginFailure(ctx, kind, *key, at)) {
        log_.Error("record login failure", {{"err", e}, {"kind", kind}});
      }
    }
  } else if (outcome == Outcome::kSucceeded) {
    // The name's count over all addresses stays: a success here says nothing
    // about guesses made elsewhere.
    for (auto [kind, key] : {std::pair{"user_ip", &k.user_ip}, std::pair{"ip", &k.ip}}) {
      if (key->empty()) continue;
      if (Error e = store_->ClearLoginFailures(ctx, kind, *key)) {
        log_.Error("clear login failures", {{"err", e}, {"kind", kind}});
      }
    }
  }
  ReserveLocked(k, -1);
}

Result<User> Service::CheckPassword(const ContextPtr& ctx, const std::string& username,
                                    const std::string& password, const std::string& client_ip,
                                    const std::function<Error(const User&)>& then) {
  // Declared before the attempt, which keeps a reference to it and uses it in its destructor.
  AttemptKeys keys = KeysOf(username, client_ip);
  auto locked = LockedOrReserve(ctx, keys);
  if (!locked) return Fail(locked.error());
  if (*locked) return Fail(ErrLocked);
  // From here the attempt is reserved; every path ends it exactly once.
  struct Attempt {
    Service* svc;
    const AttemptKeys& keys;
    // Stays like this on a store error or a busy refusal, so neither counts against the user.
    Outcome outcome = Outcome::kAbandoned;
    ~Attempt() { svc->Finish(keys, outcome); }
  } attempt{this, keys};

  // The permit is taken after the lock check, so a locked guesser's flood
  // never holds one and cannot crowd out anybody else's login.
  int permits =
      MaxConcurrentPasswordChecks > 0 ? MaxConcurrentPasswordChecks : kDefaultMaxPasswordChecks;
  // Refuses at once instead of queueing when all permits are taken.
  if (!TryAcquire(checks_running_, permits)) return Fail(ErrBusy);
  // Declared after the attempt and so destroyed first: the permit is free again before Finish
  // waits for mu_ and writes to the store.
  struct Permit {
    std::atomic<int>& running;
    ~Permit() { --running; }
  } permit{checks_running_};

  auto found = store_->FindUser(ctx, username);
  if (!found) {
    if (!Error::Is(found.error(), ErrNotFound)) return Fail(found.error());
    // Spend a password check anyway: an unknown name must not answer faster
    // than a known one.
    (void)VerifyPassword(kTimingHash, password);
    attempt.outcome = Outcome::kFailed;
    return Fail(ErrInvalidPassword);
  }
  auto& [user, hash] = *found;
  // Any error counts as a failed attempt, including a stored hash that cannot be used.
  if (Error e = VerifyPassword(hash, password)) {
    attempt.outcome = Outcome::kFailed;
    return Fail(e);
  }
  // Set before the callback runs: the password was right, so the counts are cleared even if the
  // callback then fails.
  attempt.outcome = Outcome::kSucceeded;
  if (then) {
    if (Error e = then(user)) return Fail(e);
  }
  return user;
}

Result<Identity> Service::CheckCredentials(const ContextPtr& ctx, const std::string& username,
                                           const std::string& password,
                                           const std::string& client_ip) {
  // Lets clients that can send only a name and password use an API token as the password. An empty
  // username accepts the token's owner; any other must match it. The prefix alone decides, so text
  // starting with it is never tried as an account password. The identity keeps the source
  // "bearer".
  if (password.starts_with(kTokenPrefix)) {
    auto id = IdentityFromBearer(ctx, password);
    if (!id || (!username.empty() && username != id->Username)) return Fail(ErrInvalidPassword);
    return id;
  }
  auto user = CheckPassword(ctx, username, password, client_ip);
  if (!user) return Fail(user.error());
  return Identity{
      .UserID = user->ID, .Username = user->Username, .Role = user->Role, .Source = "basic"};
}

Result<std::pair<std::string, User>> Service::LoginFrom(const ContextPtr& ctx,
                                                        const std::string& username,
                                                        const std::string& password,
                                                        const std::string& client_ip) {
  // The session is made while the attempt and its permit are held.
  std::string cookie;
  auto checked = CheckPassword(ctx, username, password, client_ip, [&](const User& user) -> Error {
    auto sid = GenerateSessionID();
    if (!sid) return sid.error();
    Time now = now_();
    Session sess{.ID = *sid,
                 .UserID = user.ID,
                 .CreatedAt = now,
                 .ExpiresAt = now + kDefaultSessionTTL,
                 .LastSeenAt = now};
    // The session is stored before the cookie is signed, so a cookie handed out has a session
    // behind it. An error here fails the login although the password was right.
    if (Error e = store_->CreateSession(ctx, sess)) return e;
    (void)store_->TouchUserLogin(ctx, user.ID, now);
    cookie = SignCookieValue(*sid, key_);
    return {};
  });
  if (!checked) return Fail(checked.error());
  return std::make_pair(cookie, *checked);
}

void Service::Logout(const ContextPtr& ctx, const std::string& cookie_value) {
  auto sid = VerifyCookieValue(cookie_value, key_);
  // A value that does not verify names no session, so there is nothing to end.
  if (!sid) return;
  DropSession(*sid);
  (void)store_->DeleteSession(ctx, *sid);
}

// The returned plaintext is the only copy, as the store receives just the digest. That digest
// covers the prefix too, matching what IdentityFromBearer hashes.
Result<std::pair<std::string, Token>> Service::CreateToken(const ContextPtr& ctx, int64_t user_id,
                                                           const std::string& name) {
  auto secret = GenerateTokenSecret();
  if (!secret) return Fail(secret.error());
  std::string plaintext = std::string(kTokenPrefix) + *secret;
  auto tok = store_->CreateToken(ctx, user_id, name, HashToken(plaintext));
  if (!tok) return Fail(tok.error());
  return std::make_pair(std::move(plaintext), *tok);
}

Result<BootstrapResult> Service::BootstrapAdminIfEmpty(const ContextPtr& ctx) {
  auto n = store_->CountUsers(ctx);
  if (!n) return Fail(n.error());
  // With any account present this does nothing, so it can run at each start.
  if (*n > 0) return BootstrapResult{};
  auto pw = GeneratePassword();
  if (!pw) return Fail(pw.error());
  auto hash = HashPassword(*pw);
  if (!hash) return Fail(hash.error());
  auto user = store_->CreateUser(ctx, "admin", *hash, Role::Admin());
  if (!user) return Fail(user.error());
  // The generated password leaves only through this result; the store has its hash.
  return BootstrapResult{.Created = true, .Username = "admin", .Password = *pw};
}

Error Service::PurgeExpired(const ContextPtr& ctx) {
  Time now = now_();
  // Both clean-ups run before either error is looked at, so a failure in one does not stop the
  // other. Login failures are cut off where LockedOrReserve stops counting: with a 15-minute
  // window at 12:00, at 11:45.
  auto sessions = store_->PurgeExpiredSessions(ctx, now);
  auto failures = store_->PruneLoginFailures(ctx, now - Window());
  if (!sessions) return Error::Wrap("auth: purge sessions", sessions.error());
  if (!failures) return Error::Wrap("auth: prune login failures", failures.error());
  return {};
}

// --- Cache --------------------------------------------------------------

std::optional<Identity> Service::CacheGet(const std::string& key) {
  if (ttl_.count() <= 0) return std::nullopt;
  Time now = now_();
  std::lock_guard lock(cache_mu_);
  auto it = ident_.find(key);
  if (it == ident_.end()) return std::nullopt;
  const IdentityEntry& e = it->second;
  // Two limits apply, and the earlier one wins: an entry cached at 12:00:00 for 60 seconds, whose
  // session ends at 12:00:20, is stale from 12:00:20.
  bool fresh = now < e.cache_until && (e.expires_at == Time{} || now < e.expires_at);
  if (!fresh) {
    CacheRemoveLocked(key);
    return std::nullopt;
  }
  return e.id;
}

void Service::CachePut(const std::string& key, const Identity& id, Time expires_at) {
  if (ttl_.count() <= 0) return;
  Time now = now_();
  std::lock_guard lock(cache_mu_);
  // Both maps change under one lock. ident_by_user_ lists each user's cache keys, which is how
  // DropUser finds them without scanning ident_.
  ident_[key] = IdentityEntry{id, expires_at, now + ttl_};
  ident_by_user_[id.UserID].insert(key);
}

// The caller holds cache_mu_. An unknown key is ignored.
void Service::CacheRemoveLocked(const std::string& key) {
  auto it = ident_.find(key);
  if (it == ident_.end()) return;
  // The user ID comes from the entry itself, so the index has to be updated before the entry is
  // erased.
  auto users = ident_by_user_.find(it->second.id.UserID);
  if (users != ident_by_user_.end()) {
    users->second.erase(key);
    if (users->second.empty()) ident_by_user_.erase(users);
  }
  ident_.erase(it);
}

// Takes the bare session ID, the key IdentityFromCookie caches under, not the signed cookie value.
void Service::DropSession(const std::string& session_id) {
  std::lock_guard lock(cache_mu_);
  CacheRemoveLocked(session_id);
}

// Forgets the user's cached cookie and token identities and camera list. The store is untouched,
// so sessions and tokens stay valid and the next request reads the account afresh.
void Service::DropUser(int64_t user_id) {
  std::lock_guard lock(cache_mu_);
  auto users = ident_by_user_.find(user_id);
  if (users != ident_by_user_.end()) {
    for (const std::string& key : users->second) ident_.erase(key);
    // Erased after the loop, which walks the set stored in this entry.
    ident_by_user_.erase(users);
  }
  acl_.erase(user_id);
}

// Leaves cached identities alone, as they do not hold the camera list.
void Service::DropUserCameras(int64_t user_id) {
  std::lock_guard lock(cache_mu_);
  acl_.erase(user_id);
}

}  // namespace ovix::auth
