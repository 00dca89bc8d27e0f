/*
 * Serves the JSON account API: signing in and out, a user's own access tokens, and the management
 * of users and their cameras. The routes share one API object; handlers that need a caller run
 * behind a guard, which puts the identity into the request before they read it. Bodies are read
 * with a size limit and checked field by field before the store is touched. Changes to existing
 * accounts and token revocations go to the store first, and only then is the service told to drop
 * what it holds for that user.
 */
#include "auth/api.h"

#include <charconv>
#include <nlohmann/json.hpp>

#include "auth/credentials.h"
#include "http/fileserve.h"
#include "http/json.h"
#include "httpsec/httpsec.h"

namespace ovix::auth {
namespace {

using json = nlohmann::ordered_json;

// Body limits in bytes, one for each kind of request. A camera list may be long, so it gets 65536,
// four times the limit of a user body.
constexpr size_t kLoginLimit = 16384;
constexpr size_t kTokenLimit = 8192;
constexpr size_t kUserLimit = 16384;
constexpr size_t kCamerasLimit = 65536;

void WriteJSON(http::ResponseWriter& w, int status, const json& v) {
  http::WriteJSON(w, v.dump(), status);
}

// Reads a string member: absent or null leaves out empty; any other type fails.
bool StringField(const nlohmann::json& j, const char* key, std::string* out) {
  // Clearing first means callers cannot tell an absent member from an empty one; they test empty()
  // where a value is required. A body that is not an object counts as having no members.
  out->clear();
  if (!j.is_object() || !j.contains(key) || j[key].is_null()) return true;
  if (!j[key].is_string()) return false;
  *out = j[key].get<std::string>();
  return true;
}

// std::from_chars accepts no plus sign, so one is removed first: "+7" gives 7. "7x" fails because
// the parse stops before the end, and an empty string or a number too large for 64 bits fails too.
// Negative numbers pass and are left for the store to judge.
std::optional<int64_t> ParseID(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// A default Time means "not set" and is sent as 0, for example for a token that was not revoked.
int64_t Ms(Time t) { return t == Time{} ? 0 : ToMillis(t); }

// ordered_json keeps insertion order, so the order of these assignments is the order in the
// answer. Login and Me share this form.
json MeJSON(const Identity& id) {
  json j;
  j["user_id"] = id.UserID;
  j["username"] = id.Username;
  j["role"] = id.Role.value;
  j["source"] = id.Source;
  return j;
}

// Only CreateToken passes the plaintext. Without it the member is left out entirely, so listed
// tokens do not show an empty field.
json TokenJSON(const Token& t, const std::string& plaintext = "") {
  json j;
  j["id"] = t.ID;
  j["name"] = t.Name;
  j["created_ms"] = Ms(t.CreatedAt);
  j["last_used_ms"] = Ms(t.LastUsedAt);
  j["revoked_ms"] = Ms(t.RevokedAt);
  if (!plaintext.empty()) j["plaintext"] = plaintext;
  return j;
}

json UserJSON(const User& u, const std::vector<std::string>& cams) {
  json j;
  j["id"] = u.ID;
  j["username"] = u.Username;
  j["role"] = u.Role.value;
  j["created_ms"] = Ms(u.CreatedAt);
  j["last_login_ms"] = Ms(u.LastLoginAt);
  // Set to an array before the loop so that a user without cameras gets [] and not a missing
  // member.
  j["cameras"] = json::array();
  for (const auto& c : cams) j["cameras"].push_back(c);
  return j;
}

class API {
 public:
  // svc_ refers to the service owner_ keeps alive: both live exactly as long
  // as the API object, which the registered routes own.
  API(std::shared_ptr<Service> svc, log::Logger logger)
      : owner_(std::move(svc)), svc_(*owner_), log_(std::move(logger)) {}

  void Login(http::ResponseWriter& w, http::Request& r) {
    auto body = http::ReadJSONObject(r, kLoginLimit);
    std::string user, password;
    if (!body || !StringField(*body, "username", &user) ||
        !StringField(*body, "password", &password)) {
      return http::WriteError(w, 400, "bad request");
    }
    if (user.empty() || password.empty()) {
      return http::WriteError(w, 400, "username and password required");
    }
    // svc_.ClientIP is optional; calling it while unset would throw, hence the fallback.
    std::string ip = svc_.ClientIP ? svc_.ClientIP(r) : httpsec::ClientIP(r, false);
    auto res = svc_.LoginFrom(r.ctx, user, password, ip);
    if (!res) {
      // The answer does not say whether the name or the password was wrong.
      if (Error::Is(res.error(), ErrInvalidPassword)) {
        return http::WriteError(w, 401, "invalid credentials");
      }
      // Busy: more logins than password checks may run at once; answered at
      // once, the same way as a lock.
      if (Error::Is(res.error(), ErrLocked) || Error::Is(res.error(), ErrBusy)) {
        return http::WriteError(w, 429, "too many attempts; try again later");
      }
      // Reached only for errors that are not the caller's doing. The user name is logged, the
      // password is not.
      log_.Error("login failed", {{"err", res.error()}, {"user", user}});
      return http::WriteError(w, 500, "login failed");
    }
    // These names refer into res and are valid only as long as it is.
    auto& [cookie, account] = *res;
    // Uses the service's clock, not the system's, and cuts the result to whole seconds, the
    // resolution of an HTTP date.
    int64_t expires = std::chrono::duration_cast<std::chrono::seconds>(
                          (svc_.Now() + kDefaultSessionTTL).time_since_epoch())
                          .count();
    std::string set = std::string(kSessionCookie) + "=" + cookie +
                      "; Path=/; Expires=" + http::FormatHTTPTime(expires) + "; HttpOnly";
    // Browsers do not send a Secure cookie over plain HTTP, so the attribute depends on the
    // setting.
    if (svc_.SecureCookies) set += "; Secure";
    set += "; SameSite=Lax";
    // The cookie has to be added before WriteJSON, which sends the status and headers.
    w.header().Add("Set-Cookie", set);
    WriteJSON(w, 200,
              MeJSON(Identity{.UserID = account.ID,
                              .Username = account.Username,
                              .Role = account.Role,
                              .Source = "cookie"}));
  }

  void Logout(http::ResponseWriter& w, http::Request& r) {
    auto cookie = http::CookieValue(r.header, kSessionCookie);
    // A request without a session cookie is no error: it skips this step and still gets the
    // clearing cookie and 204.
    if (cookie && !cookie->empty()) svc_.Logout(r.ctx, *cookie);
    // Name and path must match those set in Login, or the browser would keep the old cookie beside
    // this one. The past date and Max-Age=0 both tell it to delete the cookie.
    w.header().Add("Set-Cookie", std::string(kSessionCookie) +
                                     "=; Path=/; Expires=Thu, 01 Jan 1970 00:00:00 GMT; "
                                     "Max-Age=0; HttpOnly; SameSite=Lax");
    w.WriteHeader(204);
  }

  void Me(http::ResponseWriter& w, http::Request& r) {
    // Dereferenced without a check: this relies on the route being registered behind Require. The
    // token handlers below depend on the same rule.
    WriteJSON(w, 200, MeJSON(*IdentityFromContext(r)));
  }

  void ListTokens(http::ResponseWriter& w, http::Request& r) {
    Identity id = *IdentityFromContext(r);
    // The user ID comes from the identity, not from the request, so callers see only the tokens
    // listed for themselves.
    auto tokens = svc_.store().ListTokens(r.ctx, id.UserID);
    if (!tokens) {
      log_.Error("list tokens", {{"err", tokens.error()}, {"user", id.Username}});
      return http::WriteError(w, 500, "lookup failed");
    }
    json out = json::array();
    for (const Token& t : *tokens) out.push_back(TokenJSON(t));
    WriteJSON(w, 200, out);
  }

  void CreateToken(http::ResponseWriter& w, http::Request& r) {
    Identity id = *IdentityFromContext(r);
    auto body = http::ReadJSONObject(r, kTokenLimit);
    std::string name;
    if (!body || !StringField(*body, "name", &name)) return http::WriteError(w, 400, "bad request");
    if (name.empty()) return http::WriteError(w, 400, "name required");
    auto created = svc_.CreateToken(r.ctx, id.UserID, name);
    if (!created) {
      log_.Error("create token", {{"err", created.error()}, {"user", id.Username}});
      return http::WriteError(w, 500, "create failed");
    }
    // The pair holds the plaintext first and the stored record second. This is the one answer here
    // that contains the plaintext, so the client has to keep it.
    WriteJSON(w, 201, TokenJSON(created->second, created->first));
  }

  void RevokeToken(http::ResponseWriter& w, http::Request& r) {
    Identity id = *IdentityFromContext(r);
    auto token_id = ParseID(r.PathValue("id"));
    if (!token_id) return http::WriteError(w, 400, "bad id");
    // The store gets the token ID from the path together with the caller's own user ID, which ties
    // the revocation to the owner.
    if (Error e = svc_.store().RevokeToken(r.ctx, *token_id, id.UserID)) {
      if (Error::Is(e, ErrNotFound)) return http::WriteError(w, 404, "not found");
      log_.Error("revoke token", {{"err", e}, {"user", id.Username}});
      return http::WriteError(w, 500, "revoke failed");
    }
    // Comes after the store call: dropping first would let a request in between bring the old
    // state back.
    svc_.DropUser(id.UserID);
    w.WriteHeader(204);
  }

  void ListUsers(http::ResponseWriter& w, http::Request& r) {
    auto users = svc_.store().ListUsers(r.ctx);
    if (!users) {
      log_.Error("list users", {{"err", users.error()}});
      return http::WriteError(w, 500, "lookup failed");
    }
    json out = json::array();
    // Makes one camera lookup per user, so ten users cost eleven store calls. Nothing is written
    // until the loop ends; a single failed lookup turns the whole answer into a 500 and not a
    // partial list.
    for (const User& u : *users) {
      auto cams = svc_.store().GetUserCameras(r.ctx, u.ID);
      if (!cams) {
        log_.Error("list user cameras", {{"err", cams.error()}, {"user", u.Username}});
        return http::WriteError(w, 500, "lookup failed");
      }
      out.push_back(UserJSON(u, *cams));
    }
    WriteJSON(w, 200, out);
  }

  void CreateUser(http::ResponseWriter& w, http::Request& r) {
    auto body = http::ReadJSONObject(r, kUserLimit);
    std::string user, password, role;
    if (!body || !StringField(*body, "username", &user) ||
        !StringField(*body, "password", &password) || !StringField(*body, "role", &role)) {
      return http::WriteError(w, 400, "bad request");
    }
    if (user.empty() || password.empty()) {
      return http::WriteError(w, 400, "username and password required");
    }
    // An absent role arrives here as empty text and is checked like any other, whereas UpdateUser
    // takes it as "leave unchanged".
    if (!Role{role}.Valid()) return http::WriteError(w, 400, "invalid role");
    auto hash = HashPassword(password);
    // A hashing failure is treated as a password that is not acceptable, so its message goes to
    // the client with 400.
    if (!hash) return http::WriteError(w, 400, hash.error().message());
    auto created = svc_.store().CreateUser(r.ctx, user, *hash, Role{role});
    if (!created) {
      // No lookup precedes the insert. The store itself reports the duplicate, which leaves no gap
      // in which two requests could both find the name free.
      if (Error::Is(created.error(), ErrDuplicateUser)) {
        return http::WriteError(w, 409, "user already exists");
      }
      log_.Error("create user", {{"err", created.error()}, {"user", user}});
      return http::WriteError(w, 500, "create failed");
    }
    WriteJSON(w, 201, UserJSON(*created, {}));
  }

  // Changes the role, the password or both, as two separate store writes with no rollback. A valid
  // role sent with a password that cannot be hashed is answered 400, yet the role has changed.
  void UpdateUser(http::ResponseWriter& w, http::Request& r) {
    auto id = ParseID(r.PathValue("id"));
    if (!id) return http::WriteError(w, 400, "bad id");
    auto body = http::ReadJSONObject(r, kUserLimit);
    std::string role, password;
    if (!body || !StringField(*body, "role", &role) || !StringField(*body, "password", &password)) {
      return http::WriteError(w, 400, "bad request");
    }
    if (role.empty() && password.empty()) {
      return http::WriteError(w, 400, "role or password required");
    }
    if (!role.empty()) {
      if (!Role{role}.Valid()) return http::WriteError(w, 400, "invalid role");
      if (Error e = svc_.store().UpdateUserRole(r.ctx, *id, Role{role})) {
        return StoreFailure(w, e, "update user role", *id, "update failed");
      }
      // The new role holds even when the password step below fails.
      svc_.DropUser(*id);
    }
    if (!password.empty()) {
      auto hash = HashPassword(password);
      if (!hash) return http::WriteError(w, 400, hash.error().message());
      if (Error e = svc_.store().UpdateUserPassword(r.ctx, *id, *hash)) {
        return StoreFailure(w, e, "update user password", *id, "update failed");
      }
      // Needed again after a role change in the same request, since state may have been loaded
      // between the two writes.
      svc_.DropUser(*id);
    }
    Reload(w, r, *id);
  }

  void DeleteUser(http::ResponseWriter& w, http::Request& r) {
    auto id = ParseID(r.PathValue("id"));
    if (!id) return http::WriteError(w, 400, "bad id");
    if (Error e = svc_.store().DeleteUser(r.ctx, *id)) {
      return StoreFailure(w, e, "delete user", *id, "delete failed");
    }
    svc_.DropUser(*id);
    w.WriteHeader(204);
  }

  // Replaces the whole camera list. An absent or null "cameras" member leaves cams empty, so the
  // body {} clears the list.
  void SetCameras(http::ResponseWriter& w, http::Request& r) {
    auto id = ParseID(r.PathValue("id"));
    if (!id) return http::WriteError(w, 400, "bad id");
    auto body = http::ReadJSONObject(r, kCamerasLimit);
    std::vector<std::string> cams;
    bool ok = body.has_value();
    if (ok && body->is_object() && body->contains("cameras") && !(*body)["cameras"].is_null()) {
      const auto& list = (*body)["cameras"];
      ok = list.is_array();
      // Stops at the first element that is not a string. For ["a", 5, "b"] it ends at index 1 and
      // the request is answered 400, with nothing stored.
      for (size_t i = 0; ok && i < list.size(); ++i) {
        ok = list[i].is_string();
        if (ok) cams.push_back(list[i].get<std::string>());
      }
    }
    if (!ok) return http::WriteError(w, 400, "bad request");
    // Read before the write so that an unknown ID is answered 404 without storing cameras for it.
    // The same record is used in the answer.
    auto user = svc_.store().GetUser(r.ctx, *id);
    if (!user) return StoreFailure(w, user.error(), "get user", *id, "lookup failed");
    if (Error e = svc_.store().SetUserCameras(r.ctx, *id, cams)) {
      log_.Error("set user cameras", {{"err", e}, {"user_id", *id}});
      return http::WriteError(w, 500, "update failed");
    }
    svc_.DropUserCameras(*id);
    // Read back so that the answer shows what the store holds, not what the client sent.
    auto stored = svc_.store().GetUserCameras(r.ctx, *id);
    if (!stored) {
      log_.Error("get user cameras", {{"err", stored.error()}, {"user_id", *id}});
      return http::WriteError(w, 500, "lookup failed");
    }
    WriteJSON(w, 200, UserJSON(*user, *stored));
  }

 private:
  // 404 "not found" for ErrNotFound; otherwise logged and answered 500.
  void StoreFailure(http::ResponseWriter& w, const Error& e, const char* what, int64_t id,
                    const char* answer) {
    // "what" goes only to the log and "answer" only to the client, so store errors are not shown
    // outside.
    if (Error::Is(e, ErrNotFound)) return http::WriteError(w, 404, "not found");
    log_.Error(what, {{"err", e}, {"user_id", id}});
    http::WriteError(w, 500, answer);
  }

  // Answers with the stored state after an update. A user deleted in the meantime gives 404.
  void Reload(http::ResponseWriter& w, http::Request& r, int64_t id) {
    auto user = svc_.store().GetUser(r.ctx, id);
    if (!user) return StoreFailure(w, user.error(), "get user", id, "lookup failed");
    auto cams = svc_.store().GetUserCameras(r.ctx, id);
    if (!cams) {
      log_.Error("get user cameras", {{"err", cams.error()}, {"user_id", id}});
      return http::WriteError(w, 500, "lookup failed");
    }
    WriteJSON(w, 200, UserJSON(*user, *cams));
  }

  // Must stay declared before svc_: members are initialized in declaration order, and svc_ is
  // bound to *owner_.
  std::shared_ptr<Service> owner_;
  Service& svc_;
  log::Logger log_;
};

}  // namespace

// The service must not be null, as it is dereferenced here and in the API constructor.
// BuildSurface calls this only when auth is set.
void RegisterRoutes(http::Router& router, const std::shared_ptr<Service>& service,
                    log::Logger logger) {
  auto api = std::make_shared<API>(service, std::move(logger));
  Service& svc = *service;
  // Each handler made here holds a copy of the shared pointer, so the API object lives until the
  // last of them is gone.
  auto bind = [api](void (API::*fn)(http::ResponseWriter&, http::Request&)) -> http::Handler {
    return [api, fn](http::ResponseWriter& w, http::Request& r) { ((*api).*fn)(w, r); };
  };
  Role admin = Role::Admin();
  // Login and logout have no guard: a caller has no session before the first, and the second must
  // also clear the cookie of a session that is no longer valid.
  router.Handle("POST /api/login", bind(&API::Login));
  router.Handle("POST /api/logout", bind(&API::Logout));
  router.Handle("GET /api/me", svc.Require(bind(&API::Me)));
  router.Handle("GET /api/tokens", svc.Require(bind(&API::ListTokens)));
  router.Handle("POST /api/tokens", svc.Require(bind(&API::CreateToken)));
  router.Handle("DELETE /api/tokens/{id}", svc.Require(bind(&API::RevokeToken)));
  // The user routes act on the ID in the path, which may be someone else's account, so they
  // require the admin role and not just an identity.
  router.Handle("GET /api/users", svc.RequireRole(admin, bind(&API::ListUsers)));
  router.Handle("POST /api/users", svc.RequireRole(admin, bind(&API::CreateUser)));
  router.Handle("PUT /api/users/{id}", svc.RequireRole(admin, bind(&API::UpdateUser)));
  router.Handle("DELETE /api/users/{id}", svc.RequireRole(admin, bind(&API::DeleteUser)));
  router.Handle("PUT /api/users/{id}/cameras", svc.RequireRole(admin, bind(&API::SetCameras)));
}

}  // namespace ovix::auth
