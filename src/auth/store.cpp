/*
 * Keeps accounts, sessions, API tokens, camera rights and login failures in one SQLite database.
 * OpenSQLite applies the schema before it hands out a store, so the other methods can rely on the
 * tables being there. Each query goes through WithConn, which checks the context, leases one
 * pooled connection and runs a callback on it; One, All and Write build on that for a single row,
 * a list and a change. A write's row count then passes through Changed, where zero rows is an
 * error, or Status, where it is not. Times are stored as whole milliseconds, and 0 in a "never"
 * column reads back as the zero time.
 */
#include "auth/store.h"

#include <fmt/format.h>

#include <functional>
#include <set>

#include "base/log.h"
#include "sqlite/sqlite.h"

namespace ovix::auth {

// Returned for a missing row and also for a revoked token, so a caller can't tell those two apart.
const Error ErrNotFound = Error::New("auth: not found");
const Error ErrDuplicateUser = Error::New("auth: user already exists");
const Error ErrInvalidPassword = Error::New("auth: invalid credentials");
const Error ErrLocked = Error::New("auth: locked after too many failed logins");
const Error ErrBusy = Error::New("auth: too many password checks running");

// Admin includes viewer: a need of "viewer" is met by both roles, a need of "admin" by admin
// alone. A need with any other value is met by nobody, not even an admin, so a mistyped
// requirement denies access.
bool Role::AtLeast(const Role& need) const {
  if (need.value == "admin") return value == "admin";
  if (need.value == "viewer") return value == "viewer" || value == "admin";
  return false;
}

// Anything finer than a millisecond is cut off, so a time of 1.9996 s is stored as 1999 and does
// not compare equal to the original after a round trip.
int64_t ToMillis(Time t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

Time FromMillis(int64_t ms) { return Time(std::chrono::milliseconds(ms)); }

namespace {

// Run in this order at every open; there is no other migration.
constexpr const char* kSchema[] = {
    "CREATE TABLE IF NOT EXISTS users (\n"
    "  id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "  username TEXT NOT NULL UNIQUE,\n"
    "  password_hash TEXT NOT NULL,\n"
    "  role TEXT NOT NULL CHECK (role IN ('viewer','admin')),\n"
    "  created_at INTEGER NOT NULL,\n"
    "  last_login_at INTEGER NOT NULL DEFAULT 0\n"
    ")",
    "CREATE TABLE IF NOT EXISTS sessions (\n"
    "  id TEXT PRIMARY KEY,\n"
    "  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,\n"
    "  created_at INTEGER NOT NULL,\n"
    "  expires_at INTEGER NOT NULL,\n"
    "  last_seen_at INTEGER NOT NULL\n"
    ")",
    "CREATE INDEX IF NOT EXISTS idx_sessions_user ON sessions(user_id)",
    "CREATE INDEX IF NOT EXISTS idx_sessions_expires ON sessions(expires_at)",
    "CREATE TABLE IF NOT EXISTS tokens (\n"
    "  id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,\n"
    "  hash TEXT NOT NULL UNIQUE,\n"
    "  name TEXT NOT NULL,\n"
    "  created_at INTEGER NOT NULL,\n"
    "  last_used_at INTEGER NOT NULL DEFAULT 0,\n"
    "  revoked_at INTEGER NOT NULL DEFAULT 0\n"
    ")",
    "CREATE INDEX IF NOT EXISTS idx_tokens_user ON tokens(user_id)",
    "CREATE TABLE IF NOT EXISTS user_cameras (\n"
    "  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,\n"
    "  camera_id TEXT NOT NULL,\n"
    "  PRIMARY KEY (user_id, camera_id)\n"
    ")",
    "CREATE INDEX IF NOT EXISTS idx_user_cameras_user ON user_cameras(user_id)",
    "CREATE TABLE IF NOT EXISTS login_failures (\n"
    "  id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "  kind TEXT NOT NULL,\n"
    "  key TEXT NOT NULL,\n"
    "  at_ms INTEGER NOT NULL\n"
    ")",
    "CREATE INDEX IF NOT EXISTS idx_login_failures_lookup ON login_failures(kind, key, at_ms)",
    "CREATE INDEX IF NOT EXISTS idx_login_failures_at ON login_failures(at_ms)",
};

// "never" columns: 0 or less reads back as the zero time.
Time Never(int64_t ms) { return ms > 0 ? FromMillis(ms) : Time{}; }

// Runs before any SQL, so a bad role yields an error naming the value instead of a failed CHECK
// constraint on users.role.
Error CheckRole(const Role& role) {
  if (!role.Valid())
    return Error::New(fmt::format("auth: invalid role {}", log::Quote(role.value)));
  return {};
}

// A null context counts as one that is never cancelled.
Error Done(const ContextPtr& ctx) { return ctx && ctx->Done() ? ctx->Err() : Error(); }

// ScanUser reads these by position, so the order here and the indexes there must change together.
// FindUser also relies on there being exactly five.
constexpr const char* kUserCols = "id, username, role, created_at, last_login_at";

User ScanUser(const sqlite::Stmt& s) {
  return User{.ID = s.Int(0),
              .Username = s.Text(1),
              .Role = Role{s.Text(2)},
              .CreatedAt = FromMillis(s.Int(3)),
              .LastLoginAt = Never(s.Int(4))};
}

// The hash column is left out on purpose of the list, so a Token read back does not carry it.
// ScanToken depends on this order.
constexpr const char* kTokenCols = "id, user_id, name, created_at, last_used_at, revoked_at";

Token ScanToken(const sqlite::Stmt& s) {
  return Token{.ID = s.Int(0),
               .UserID = s.Int(1),
               .Name = s.Text(2),
               .CreatedAt = FromMillis(s.Int(3)),
               .LastUsedAt = Never(s.Int(4)),
               .RevokedAt = Never(s.Int(5))};
}

// Runs fn with a pooled connection after checking the context.
template <typename F>
auto WithConn(sqlite::Pool& db, const ContextPtr& ctx, F&& fn)
    -> decltype(fn(std::declval<sqlite::Conn&>())) {
  // The context is looked at once, before the lease; nothing here checks it again while fn runs.
  if (Error e = Done(ctx)) return Fail(e);
  auto lease = db.Get();
  if (!lease) return Fail(lease.error());
  // The lease ends when this returns, so fn's result must not refer to the connection or its
  // statements. A callback should use the connection it is given: calling another store method
  // from inside would take a second lease, outside any transaction open on the first.
  return fn(**lease);
}

// One statement that changes rows; returns the number changed.
Result<int> Exec(sqlite::Conn& c, const std::string& sql,
                 const std::function<void(sqlite::Stmt&)>& bind) {
  auto s = c.Prepare(sql);
  if (!s) return Fail(s.error());
  bind(*s);
  if (Error e = s->Run()) return Fail(e);
  // SQLite keeps this count per connection and overwrites it with the next change, so it is read
  // right after Run on the same connection.
  return c.Changes();
}

Result<int> Write(sqlite::Pool& db, const ContextPtr& ctx, const std::string& sql,
                  const std::function<void(sqlite::Stmt&)>& bind) {
  return WithConn(db, ctx, [&](sqlite::Conn& c) { return Exec(c, sql, bind); });
}

// The outcome of a write by ID: no row changed is ErrNotFound.
Error Changed(const Result<int>& n) {
  // SQLite counts rows matched by an UPDATE even if the new value equals the old one, so zero
  // means that no row fitted the WHERE clause, not that nothing differed.
  if (!n) return n.error();
  return *n == 0 ? ErrNotFound : Error();
}
// Drops the count, which makes a write that hits no row a success. The touch methods and
// DeleteSession use it because their row may already be gone.
Error Status(const Result<int>& n) { return n ? Error() : n.error(); }

// A single-row read: fn scans the row; no row is ErrNotFound.
template <typename T>
Result<T> One(sqlite::Pool& db, const ContextPtr& ctx, const std::string& sql,
              const std::function<void(sqlite::Stmt&)>& bind,
              const std::function<T(const sqlite::Stmt&)>& scan) {
  // The statement is destroyed on return, so scan has to copy what it needs. Rows after the first
  // are not looked at; the queries that come here select by a unique column or by COUNT(*).
  return WithConn(db, ctx, [&](sqlite::Conn& c) -> Result<T> {
    auto s = c.Prepare(sql);
    if (!s) return Fail(s.error());
    bind(*s);
    auto row = s->Step();
    if (!row) return Fail(row.error());
    if (!*row) return Fail(ErrNotFound);
    return scan(*s);
  });
}

// Every row of a read.
template <typename T>
Result<std::vector<T>> All(sqlite::Pool& db, const ContextPtr& ctx, const std::string& sql,
                           const std::function<void(sqlite::Stmt&)>& bind,
                           const std::function<T(const sqlite::Stmt&)>& scan) {
  return WithConn(db, ctx, [&](sqlite::Conn& c) -> Result<std::vector<T>> {
    auto s = c.Prepare(sql);
    if (!s) return Fail(s.error());
    bind(*s);
    // Unlike One, finding no row is not turned into ErrNotFound here.
    return sqlite::Rows<T>(*s, scan);
  });
}

int64_t Count(const sqlite::Stmt& s) { return s.Int(0); }
void NoArgs(sqlite::Stmt&) {}

}  // namespace

SQLiteStore::SQLiteStore(std::unique_ptr<sqlite::Pool> db) : db_(std::move(db)) {}
// The error from closing is lost here; a caller that needs it must call Close itself, after which
// the destructor calls it a second time.
SQLiteStore::~SQLiteStore() { (void)Close(); }

// MakePrivate comes before the pool is given the path, so a failure there returns with no
// connection opened. Later failures are gathered in one variable and leave through a single exit
// that closes the pool.
Result<std::unique_ptr<SQLiteStore>> SQLiteStore::OpenSQLite(const std::string& path) {
  // Password hashes and session identifiers: the owner's eyes only.
  if (Error e = sqlite::MakePrivate(path)) return Fail(Error::Wrap("open auth", e));
  auto pool = std::make_unique<sqlite::Pool>(path, sqlite::SetupWAL, 4, 4);
  Error failed;
  {
    // The inner block gives the connection back before the pool is closed or moved into the store.
    auto conn = pool->Get();
    if (!conn) {
      failed = Error::Wrap("ping auth", conn.error());
    } else {
      // IF NOT EXISTS makes a repeated open harmless, but it also means that a column added to a
      // statement here does not reach a table that already exists. The first failure stops the
      // loop; statements already applied stay, and the next open passes over them.
      for (const char* stmt : kSchema) {
        if (Error e = (*conn)->Exec(stmt)) {
          // The prefix "CREATE TABLE IF NOT EXISTS " takes 27 of the 40 characters, leaving 13 for
          // the name. Index statements have the same prefix length, so both session indexes show
          // up as "idx_sessions_" in the message.
          std::string what =
              fmt::format("apply {}", log::Quote(std::string_view(stmt).substr(0, 40)));
          failed = Error::Wrap("migrate auth", Error::Wrap(what, e));
          break;
        }
      }
    }
  }
  if (failed) {
    (void)pool->Close();
    return Fail(failed);
  }
  return std::unique_ptr<SQLiteStore>(new SQLiteStore(std::move(pool)));
}

// The pool pointer stays set after closing, and the other methods use it without a check, so none
// of them should be called after this.
Error SQLiteStore::Close() { return db_ ? db_->Close() : Error(); }

// --- Accounts -----------------------------------------------------------------

Result<int64_t> SQLiteStore::CountUsers(const ContextPtr& ctx) {
  // COUNT(*) yields a row even for an empty table, so the result is 0 there and not ErrNotFound.
  return One<int64_t>(*db_, ctx, "SELECT COUNT(*) FROM users", NoArgs, Count);
}

Result<User> SQLiteStore::CreateUser(const ContextPtr& ctx, const std::string& username,
                                     const std::string& password_hash, const Role& role) {
  if (Error e = CheckRole(role)) return Fail(e);
  // One value in milliseconds serves both the row and the returned User, so CreatedAt equals what
  // a later GetUser reads.
  int64_t now = ToMillis(std::chrono::system_clock::now());
  return WithConn(*db_, ctx, [&](sqlite::Conn& c) -> Result<User> {
    auto n = Exec(c,
                  "INSERT INTO users (username, password_hash, role, created_at) "
                  "VALUES (?, ?, ?, ?)",
                  [&](sqlite::Stmt& s) { s.Args(username, password_hash, role.value, now); });
    if (!n) {
      // The id is assigned by SQLite, which leaves username as the only column that can break
      // uniqueness.
      if (Error::Is(n.error(), sqlite::ErrUniqueViolation)) return Fail(ErrDuplicateUser);
      return Fail(n.error());
    }
    // The last row ID belongs to the connection, so it has to be read on the one that did the
    // insert. The zero LastLoginAt matches the column default of 0 as read through Never.
    return User{.ID = c.LastInsertRowID(),
                .Username = username,
                .Role = role,
                .CreatedAt = FromMillis(now),
                .LastLoginAt = Time{}};
  });
}

Result<std::pair<User, std::string>> SQLiteStore::FindUser(const ContextPtr& ctx,
                                                           const std::string& username) {
  // The hash is appended after the five user columns 0 to 4, hence index 5. It travels beside the
  // User, not in it, so code that passes the User on does not carry the hash along. The comparison
  // is SQLite's default binary one: "Ada" and "ada" are different accounts.
  return One<std::pair<User, std::string>>(
      *db_, ctx, fmt::format("SELECT {}, password_hash FROM users WHERE username = ?", kUserCols),
      [&](sqlite::Stmt& s) { s.Args(username); },
      [](const sqlite::Stmt& s) { return std::make_pair(ScanUser(s), s.Text(5)); });
}

Result<User> SQLiteStore::GetUser(const ContextPtr& ctx, int64_t id) {
  return One<User>(
      *db_, ctx, fmt::format("SELECT {} FROM users WHERE id = ?", kUserCols),
      [&](sqlite::Stmt& s) { s.Args(id); }, ScanUser);
}

Result<std::vector<User>> SQLiteStore::ListUsers(const ContextPtr& ctx) {
  return All<User>(*db_, ctx, fmt::format("SELECT {} FROM users ORDER BY username ASC", kUserCols),
                   NoArgs, ScanUser);
}

// Setting the role a user already has succeeds, since the row still counts as changed; ErrNotFound
// means the ID is unknown.
Error SQLiteStore::UpdateUserRole(const ContextPtr& ctx, int64_t id, const Role& role) {
  if (Error e = CheckRole(role)) return e;
  return Changed(Write(*db_, ctx, "UPDATE users SET role = ? WHERE id = ?",
                       [&](sqlite::Stmt& s) { s.Args(role.value, id); }));
}

Error SQLiteStore::UpdateUserPassword(const ContextPtr& ctx, int64_t id,
                                      const std::string& password_hash) {
  // The string is stored as given, so hashing must happen before the call.
  return Changed(Write(*db_, ctx, "UPDATE users SET password_hash = ? WHERE id = ?",
                       [&](sqlite::Stmt& s) { s.Args(password_hash, id); }));
}

Error SQLiteStore::TouchUserLogin(const ContextPtr& ctx, int64_t id, Time at) {
  return Status(Write(*db_, ctx, "UPDATE users SET last_login_at = ? WHERE id = ?",
                      [&](sqlite::Stmt& s) { s.Args(ToMillis(at), id); }));
}

// The schema's ON DELETE CASCADE takes the user's sessions, tokens and camera rows along, which
// SQLite does only on connections with foreign keys enabled. AUTOINCREMENT keeps the deleted ID
// from being given to a later account.
Error SQLiteStore::DeleteUser(const ContextPtr& ctx, int64_t id) {
  return Changed(
      Write(*db_, ctx, "DELETE FROM users WHERE id = ?", [&](sqlite::Stmt& s) { s.Args(id); }));
}

// --- Camera rights ------------------------------------------------------------

Result<std::vector<std::string>> SQLiteStore::GetUserCameras(const ContextPtr& ctx,
                                                             int64_t user_id) {
  // An unknown user and a user without cameras look the same here: neither is reported as
  // ErrNotFound.
  return All<std::string>(
      *db_, ctx, "SELECT camera_id FROM user_cameras WHERE user_id = ? ORDER BY camera_id ASC",
      [&](sqlite::Stmt& s) { s.Args(user_id); }, [](const sqlite::Stmt& s) { return s.Text(0); });
}

Error SQLiteStore::SetUserCameras(const ContextPtr& ctx, int64_t user_id,
                                  const std::vector<std::string>& camera_ids) {
  return Status(WithConn(*db_, ctx, [&](sqlite::Conn& c) -> Result<int> {
    // Replaces the whole set: old rows go and new ones come in one transaction, so readers don't
    // see a user with half the rights. The statements use Exec on this connection because Write
    // would lease another one, outside the transaction. An empty list clears all rights.
    auto tx = sqlite::Tx::Begin(c);
    if (!tx) return Fail(tx.error());
    auto del = Exec(c, "DELETE FROM user_cameras WHERE user_id = ?",
                    [&](sqlite::Stmt& s) { s.Args(user_id); });
    if (!del) return del;
    std::set<std::string, std::less<>> seen;
    for (const std::string& cam : camera_ids) {
      // Given "b", "", "b", "a", only "b" and "a" are inserted. A repeated ID would otherwise
      // break the primary key and undo the whole replacement.
      if (cam.empty() || !seen.insert(cam).second) continue;
      auto ins = Exec(c, "INSERT INTO user_cameras (user_id, camera_id) VALUES (?, ?)",
                      [&](sqlite::Stmt& s) { s.Args(user_id, cam); });
      if (!ins) return ins;  // the transaction rolls back
    }
    if (Error e = tx->Commit()) return Fail(e);
    // A placeholder count, which Status discards.
    return 0;
  }));
}

// --- Sessions -----------------------------------------------------------------

Error SQLiteStore::CreateSession(const ContextPtr& ctx, const Session& sess) {
  return Status(Write(*db_, ctx,
                      "INSERT INTO sessions (id, user_id, created_at, expires_at, last_seen_at) "
                      "VALUES (?, ?, ?, ?, ?)",
                      [&](sqlite::Stmt& s) {
                        s.Args(sess.ID, sess.UserID, ToMillis(sess.CreatedAt),
                               ToMillis(sess.ExpiresAt), ToMillis(sess.LastSeenAt));
                      }));
}

// Expiry is not checked: a session past ExpiresAt is still returned until it is purged, so the
// caller must compare the time.
Result<Session> SQLiteStore::GetSession(const ContextPtr& ctx, const std::string& id) {
  return One<Session>(
      *db_, ctx,
      "SELECT id, user_id, created_at, expires_at, last_seen_at FROM sessions WHERE id = ?",
      [&](sqlite::Stmt& s) { s.Args(id); },
      [](const sqlite::Stmt& s) {
        return Session{.ID = s.Text(0),
                       .UserID = s.Int(1),
                       .CreatedAt = FromMillis(s.Int(2)),
                       .ExpiresAt = FromMillis(s.Int(3)),
                       .LastSeenAt = FromMillis(s.Int(4))};
      });
}

// Only last_seen_at moves; expires_at is unchanged, so activity alone does not extend a session.
Error SQLiteStore::TouchSession(const ContextPtr& ctx, const std::string& id, Time at) {
  return Status(Write(*db_, ctx, "UPDATE sessions SET last_seen_at = ? WHERE id = ?",
                      [&](sqlite::Stmt& s) { s.Args(ToMillis(at), id); }));
}

// Deleting an unknown or already deleted session succeeds, so logging out twice is no error.
Error SQLiteStore::DeleteSession(const ContextPtr& ctx, const std::string& id) {
  return Status(
      Write(*db_, ctx, "DELETE FROM sessions WHERE id = ?", [&](sqlite::Stmt& s) { s.Args(id); }));
}

// The bound is strict: with now at 5000 ms, a session expiring at 4999 is deleted and one expiring
// at 5000 stays.
Result<int64_t> SQLiteStore::PurgeExpiredSessions(const ContextPtr& ctx, Time now) {
  auto n = Write(*db_, ctx, "DELETE FROM sessions WHERE expires_at < ?",
                 [&](sqlite::Stmt& s) { s.Args(ToMillis(now)); });
  if (!n) return Fail(n.error());
  return *n;
}

// --- Login failures -----------------------------------------------------------

Error SQLiteStore::RecordLoginFailure(const ContextPtr& ctx, const std::string& kind,
                                      const std::string& key, Time at) {
  // Each failure is its own row, which lets the count be taken over any time window later.
  auto n = Write(*db_, ctx, "INSERT INTO login_failures (kind, key, at_ms) VALUES (?, ?, ?)",
                 [&](sqlite::Stmt& s) { s.Args(kind, key, ToMillis(at)); });
  return n ? Error() : Error::Wrap("auth: record login failure", n.error());
}

Result<int64_t> SQLiteStore::CountLoginFailures(const ContextPtr& ctx, const std::string& kind,
                                                const std::string& key, Time since) {
  // The bound is inclusive: with failures at 1000, 2000 and 3000 ms and since at 2000, the count
  // is 2. Kind and key must both match, so equal keys of different kinds are counted apart.
  auto n = One<int64_t>(
      *db_, ctx, "SELECT COUNT(*) FROM login_failures WHERE kind = ? AND key = ? AND at_ms >= ?",
      [&](sqlite::Stmt& s) { s.Args(kind, key, ToMillis(since)); }, Count);
  if (!n) return Fail(Error::Wrap("auth: count login failures", n.error()));
  return *n;
}

Error SQLiteStore::ClearLoginFailures(const ContextPtr& ctx, const std::string& kind,
                                      const std::string& key) {
  auto n = Write(*db_, ctx, "DELETE FROM login_failures WHERE kind = ? AND key = ?",
                 [&](sqlite::Stmt& s) { s.Args(kind, key); });
  return n ? Error() : Error::Wrap("auth: clear login failures", n.error());
}

// Strictly older rows go, for every kind and key. This complements the inclusive bound in
// CountLoginFailures: pruning at the instant used as since removes nothing that count would
// include.
Result<int64_t> SQLiteStore::PruneLoginFailures(const ContextPtr& ctx, Time before) {
  auto n = Write(*db_, ctx, "DELETE FROM login_failures WHERE at_ms < ?",
                 [&](sqlite::Stmt& s) { s.Args(ToMillis(before)); });
  if (!n) return Fail(Error::Wrap("auth: prune login failures", n.error()));
  return *n;
}

// --- API tokens ---------------------------------------------------------------

Result<Token> SQLiteStore::CreateToken(const ContextPtr& ctx, int64_t user_id,
                                       const std::string& name, const std::string& hash) {
  int64_t now = ToMillis(std::chrono::system_clock::now());
  return WithConn(*db_, ctx, [&](sqlite::Conn& c) -> Result<Token> {
    auto n = Exec(c, "INSERT INTO tokens (user_id, hash, name, created_at) VALUES (?, ?, ?, ?)",
                  [&](sqlite::Stmt& s) { s.Args(user_id, hash, name, now); });
    if (!n) {
      if (Error::Is(n.error(), sqlite::ErrUniqueViolation)) {
        // The hash is the only unique column the caller supplies, so this violation means the same
        // hash is already stored, even if that token is revoked.
        return Fail(Error::New("auth: token hash collision"));
      }
      return Fail(n.error());
    }
    return Token{.ID = c.LastInsertRowID(),
                 .UserID = user_id,
                 .Name = name,
                 .CreatedAt = FromMillis(now),
                 .LastUsedAt = Time{},
                 .RevokedAt = Time{}};
  });
}

Result<Token> SQLiteStore::FindTokenByHash(const ContextPtr& ctx, const std::string& hash) {
  auto tok = One<Token>(
      *db_, ctx, fmt::format("SELECT {} FROM tokens WHERE hash = ?", kTokenCols),
      [&](sqlite::Stmt& s) { s.Args(hash); }, ScanToken);
  // A revoked token can never authenticate.
  if (tok && tok->RevokedAt != Time{}) return Fail(ErrNotFound);
  return tok;
}

// Revoked tokens are listed too. The ID breaks ties between tokens created in the same
// millisecond, newest first.
Result<std::vector<Token>> SQLiteStore::ListTokens(const ContextPtr& ctx, int64_t user_id) {
  return All<Token>(
      *db_, ctx,
      fmt::format("SELECT {} FROM tokens WHERE user_id = ? ORDER BY created_at DESC, id DESC",
                  kTokenCols),
      [&](sqlite::Stmt& s) { s.Args(user_id); }, ScanToken);
}

Error SQLiteStore::RevokeToken(const ContextPtr& ctx, int64_t token_id, int64_t user_id) {
  // Say user 3 owns token 7. The first call updates one row; a second updates none but counts 1,
  // so it also succeeds and the first revocation time is kept. The same call for user 4 gets 0
  // from both statements and becomes ErrNotFound, as for a token that does not exist.
  return Changed(WithConn(*db_, ctx, [&](sqlite::Conn& c) -> Result<int> {
    auto n = Exec(c,
                  "UPDATE tokens SET revoked_at = ? WHERE id = ? AND user_id = ? AND "
                  "revoked_at = 0",
                  [&](sqlite::Stmt& s) {
                    s.Args(ToMillis(std::chrono::system_clock::now()), token_id, user_id);
                  });
    if (!n || *n > 0) return n;
    // Nothing changed: either no such token of this owner, or already revoked.
    auto s = c.Prepare("SELECT COUNT(*) FROM tokens WHERE id = ? AND user_id = ?");
    if (!s) return Fail(s.error());
    s->Args(token_id, user_id);
    auto row = s->Step();
    if (!row) return Fail(row.error());
    // Stands in for the changed count, so that Changed treats an already revoked token as success.
    // COUNT(*) always gives a row, so only a failed step needs checking.
    return static_cast<int>(s->Int(0));
  }));
}

// Success does not prove that the token exists, and a revoked one is updated as well.
Error SQLiteStore::TouchTokenLastUsed(const ContextPtr& ctx, int64_t token_id, Time at) {
  return Status(Write(*db_, ctx, "UPDATE tokens SET last_used_at = ? WHERE id = ?",
                      [&](sqlite::Stmt& s) { s.Args(ToMillis(at), token_id); }));
}

}  // namespace ovix::auth
