// The account store: accounts, browser sessions, API tokens, per-account
// camera lists and the failed-login log, in one SQLite file of their own
// (auth.db). Every operation is one statement (one transaction for a camera
// list); caching, lock-out and session rules live in the Service.
//
// Thread-safety: every method may be called from any number of threads; the
// connections are pooled, WAL lets readers run beside a writer and a writer
// waits up to 5 s for another.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace ovix::sqlite {
class Pool;
}

namespace ovix::auth {

using Time = std::chrono::system_clock::time_point;  // Time{} means "never"

// Error values, compared by identity.
extern const Error ErrNotFound;         // "auth: not found"
extern const Error ErrDuplicateUser;    // "auth: user already exists"
extern const Error ErrInvalidPassword;  // "auth: invalid credentials"
extern const Error ErrLocked;           // "auth: locked after too many failed logins"
extern const Error ErrBusy;             // "auth: too many password checks running"

// An account role: exactly "viewer" or "admin" are valid.
struct Role {
  std::string value;
  static Role Viewer() { return {"viewer"}; }
  static Role Admin() { return {"admin"}; }
  bool Valid() const { return value == "viewer" || value == "admin"; }
  // admin needs admin; viewer is met by viewer and admin; anything else never.
  bool AtLeast(const Role& need) const;
  bool operator==(const Role&) const = default;
};

struct User {
  int64_t ID = 0;
  std::string Username;
  auth::Role Role;
  Time CreatedAt;
  Time LastLoginAt;  // Time{} = never
};

struct Session {
  std::string ID;
  int64_t UserID = 0;
  Time CreatedAt;
  Time ExpiresAt;
  Time LastSeenAt;
};

struct Token {
  int64_t ID = 0;
  int64_t UserID = 0;
  std::string Name;
  Time CreatedAt;
  Time LastUsedAt;  // Time{} = never used
  Time RevokedAt;   // Time{} = active
};

int64_t ToMillis(Time t);
Time FromMillis(int64_t ms);

class Store {
 public:
  virtual ~Store() = default;

  // Accounts.
  virtual Result<int64_t> CountUsers(const ContextPtr& ctx) = 0;
  virtual Result<User> CreateUser(const ContextPtr& ctx, const std::string& username,
                                  const std::string& password_hash, const Role& role) = 0;
  // The account and its password hash; ErrNotFound when no name matches exactly.
  virtual Result<std::pair<User, std::string>> FindUser(const ContextPtr& ctx,
                                                        const std::string& username) = 0;
  virtual Result<User> GetUser(const ContextPtr& ctx, int64_t id) = 0;
  virtual Result<std::vector<User>> ListUsers(const ContextPtr& ctx) = 0;
  virtual Error UpdateUserRole(const ContextPtr& ctx, int64_t id, const Role& role) = 0;
  virtual Error UpdateUserPassword(const ContextPtr& ctx, int64_t id,
                                   const std::string& password_hash) = 0;
  virtual Error TouchUserLogin(const ContextPtr& ctx, int64_t id, Time at) = 0;
  virtual Error DeleteUser(const ContextPtr& ctx, int64_t id) = 0;

  // Camera rights (an empty list means no restriction).
  virtual Result<std::vector<std::string>> GetUserCameras(const ContextPtr& ctx,
                                                          int64_t user_id) = 0;
  virtual Error SetUserCameras(const ContextPtr& ctx, int64_t user_id,
                               const std::vector<std::string>& camera_ids) = 0;

  // Sessions.
  virtual Error CreateSession(const ContextPtr& ctx, const Session& s) = 0;
  virtual Result<Session> GetSession(const ContextPtr& ctx, const std::string& id) = 0;
  virtual Error TouchSession(const ContextPtr& ctx, const std::string& id, Time at) = 0;
  virtual Error DeleteSession(const ContextPtr& ctx, const std::string& id) = 0;
  virtual Result<int64_t> PurgeExpiredSessions(const ContextPtr& ctx, Time now) = 0;

  // Login failures; kind is "user" (key: the name), "ip" (key: the client
  // address) or "user_ip" (key: both, see the Service).
  virtual Error RecordLoginFailure(const ContextPtr& ctx, const std::string& kind,
                                   const std::string& key, Time at) = 0;
  virtual Result<int64_t> CountLoginFailures(const ContextPtr& ctx, const std::string& kind,
                                             const std::string& key, Time since) = 0;
  virtual Error ClearLoginFailures(const ContextPtr& ctx, const std::string& kind,
                                   const std::string& key) = 0;
  virtual Result<int64_t> PruneLoginFailures(const ContextPtr& ctx, Time before) = 0;

  // API tokens, stored by the digest of their plaintext only.
  virtual Result<Token> CreateToken(const ContextPtr& ctx, int64_t user_id, const std::string& name,
                                    const std::string& hash) = 0;
  // ErrNotFound for an unknown or revoked token.
  virtual Result<Token> FindTokenByHash(const ContextPtr& ctx, const std::string& hash) = 0;
  virtual Result<std::vector<Token>> ListTokens(const ContextPtr& ctx, int64_t user_id) = 0;
  virtual Error RevokeToken(const ContextPtr& ctx, int64_t token_id, int64_t user_id) = 0;
  virtual Error TouchTokenLastUsed(const ContextPtr& ctx, int64_t token_id, Time at) = 0;

  virtual Error Close() = 0;
};

class SQLiteStore : public Store {
 public:
  // Opens (creating when missing) the database and its schema.
  static Result<std::unique_ptr<SQLiteStore>> OpenSQLite(const std::string& path);
  ~SQLiteStore() override;

  Result<int64_t> CountUsers(const ContextPtr& ctx) override;
  Result<User> CreateUser(const ContextPtr& ctx, const std::string& username,
                          const std::string& password_hash, const Role& role) override;
  Result<std::pair<User, std::string>> FindUser(const ContextPtr& ctx,
                                                const std::string& username) override;
  Result<User> GetUser(const ContextPtr& ctx, int64_t id) override;
  Result<std::vector<User>> ListUsers(const ContextPtr& ctx) override;
  Error UpdateUserRole(const ContextPtr& ctx, int64_t id, const Role& role) override;
  Error UpdateUserPassword(const ContextPtr& ctx, int64_t id,
                           const std::string& password_hash) override;
  Error TouchUserLogin(const ContextPtr& ctx, int64_t id, Time at) override;
  Error DeleteUser(const ContextPtr& ctx, int64_t id) override;
  Result<std::vector<std::string>> GetUserCameras(const ContextPtr& ctx, int64_t user_id) override;
  Error SetUserCameras(const ContextPtr& ctx, int64_t user_id,
                       const std::vector<std::string>& camera_ids) override;
  Error CreateSession(const ContextPtr& ctx, const Session& s) override;
  Result<Session> GetSession(const ContextPtr& ctx, const std::string& id) override;
  Error TouchSession(const ContextPtr& ctx, const std::string& id, Time at) override;
  Error DeleteSession(const ContextPtr& ctx, const std::string& id) override;
  Result<int64_t> PurgeExpiredSessions(const ContextPtr& ctx, Time now) override;
  Error RecordLoginFailure(const ContextPtr& ctx, const std::string& kind, const std::string& key,
                           Time at) override;
  Result<int64_t> CountLoginFailures(const ContextPtr& ctx, const std::string& kind,
                                     const std::string& key, Time since) override;
  Error ClearLoginFailures(const ContextPtr& ctx, const std::string& kind,
                           const std::string& key) override;
  Result<int64_t> PruneLoginFailures(const ContextPtr& ctx, Time before) override;
  Result<Token> CreateToken(const ContextPtr& ctx, int64_t user_id, const std::string& name,
                            const std::string& hash) override;
  Result<Token> FindTokenByHash(const ContextPtr& ctx, const std::string& hash) override;
  Result<std::vector<Token>> ListTokens(const ContextPtr& ctx, int64_t user_id) override;
  Error RevokeToken(const ContextPtr& ctx, int64_t token_id, int64_t user_id) override;
  Error TouchTokenLastUsed(const ContextPtr& ctx, int64_t token_id, Time at) override;
  Error Close() override;

 private:
  explicit SQLiteStore(std::unique_ptr<sqlite::Pool> db);
  std::unique_ptr<sqlite::Pool> db_;
};

}  // namespace ovix::auth
