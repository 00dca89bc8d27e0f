/*
 * Runs SQLiteStore against a real database file in a temporary directory, mostly writing through
 * one method and reading back through another. The StoreTest fixture opens a fresh store for each
 * test, and raw row counts go through a second SQLite connection that bypasses the store. The
 * AuthStoreOpen tests manage their own directories because opening itself is what they check: file
 * modes and error texts. An Error is true when it holds a failure, so ASSERT_FALSE around a store
 * call means the call succeeded.
 */
#include "auth/store.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "support/tempdir.h"

namespace ovix::auth {
namespace {

using namespace std::chrono_literals;

class StoreTest : public ::testing::Test {
 protected:
  // A fatal failure here makes the framework skip the test body, so the tests can use store_
  // without a null check.
  void SetUp() override {
    auto s = SQLiteStore::OpenSQLite(path_);
    ASSERT_TRUE(s) << s.error().message();
    store_ = std::move(*s);
  }
  // ASSERT macros need a void function, so a failed creation is recorded with EXPECT and an empty
  // User with ID 0 is returned.
  User MakeUser(const std::string& name, const std::string& role = "viewer") {
    auto u = store_->CreateUser(ctx_, name, "$2b$10$hash-of-" + name, Role{role});
    EXPECT_TRUE(u) << (u ? "" : u.error().message());
    return u ? *u : User{};
  }
  // Reads over its own connection and so sees committed rows only. The table name is pasted into
  // the SQL because a bound parameter cannot stand for an identifier.
  int64_t Rows(const std::string& table) {
    sqlite3* db = nullptr;
    sqlite3_open(path_.c_str(), &db);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, ("SELECT COUNT(*) FROM " + table).c_str(), -1, &st, nullptr);
    sqlite3_step(st);
    int64_t n = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
    sqlite3_close(db);
    return n;
  }

  // Members are built in this order and destroyed in reverse: path_ needs dir_, and the store must
  // be closed before its directory is removed.
  ovix::testing::TempDir dir_;
  std::string path_ = dir_.path() + "/auth.db";
  ContextPtr ctx_ = Context::Background();
  std::unique_ptr<SQLiteStore> store_;
};

TEST_F(StoreTest, AccountsRoundTripAndReopenKeepsRows) {
  User a = MakeUser("alice", "admin");
  User b = MakeUser("Bob");
  EXPECT_GT(a.ID, 0);
  EXPECT_NE(a.ID, b.ID);
  EXPECT_EQ(a.LastLoginAt, Time{});  // never logged in

  auto found = store_->FindUser(ctx_, "alice");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->first.ID, a.ID);
  EXPECT_EQ(found->first.Role, Role::Admin());
  // This equality needs CreateUser to return the time at the precision the file keeps, not a finer
  // clock reading.
  EXPECT_EQ(found->first.CreatedAt, a.CreatedAt);
  EXPECT_EQ(found->second, "$2b$10$hash-of-alice");
  // Names compare exactly.
  EXPECT_TRUE(Error::Is(store_->FindUser(ctx_, "bob").error(), ErrNotFound));
  EXPECT_TRUE(Error::Is(store_->GetUser(ctx_, 999).error(), ErrNotFound));

  auto dup = store_->CreateUser(ctx_, "alice", "x", Role::Viewer());
  EXPECT_TRUE(Error::Is(dup.error(), ErrDuplicateUser));

  // Both CreateUser and UpdateUserRole check the role, and the message quotes it so that an empty
  // one is still visible.
  auto bad = store_->CreateUser(ctx_, "carol", "x", Role{"root"});
  EXPECT_EQ(bad.error().message(), "auth: invalid role \"root\"");
  EXPECT_EQ(store_->UpdateUserRole(ctx_, a.ID, Role{""}).message(), "auth: invalid role \"\"");

  // The trailing 123 ms shows, after the reopen below, that fractions of a second survive storage.
  Time login = FromMillis(1'700'000'000'123);
  EXPECT_FALSE(store_->TouchUserLogin(ctx_, b.ID, login));
  EXPECT_FALSE(store_->TouchUserLogin(ctx_, 999, login));  // missing row: not an error
  EXPECT_FALSE(store_->UpdateUserRole(ctx_, b.ID, Role::Admin()));
  EXPECT_FALSE(store_->UpdateUserPassword(ctx_, b.ID, "new-hash"));
  // Unlike the login touch, changing the role or password of a missing account is reported, since
  // the caller asked for a change that did not happen.
  EXPECT_TRUE(Error::Is(store_->UpdateUserRole(ctx_, 999, Role::Admin()), ErrNotFound));
  EXPECT_TRUE(Error::Is(store_->UpdateUserPassword(ctx_, 999, "h"), ErrNotFound));

  // Reopening runs the schema again and loses nothing.
  ASSERT_FALSE(store_->Close());
  // store_ still owns the closed store, so its destructor runs after an explicit Close.
  auto again = SQLiteStore::OpenSQLite(path_);
  ASSERT_TRUE(again);
  auto users = (*again)->ListUsers(ctx_);
  ASSERT_TRUE(users);
  ASSERT_EQ(users->size(), 2u);
  // Byte order puts "Bob" before "alice" because 'B' is 0x42 and 'a' is 0x61.
  EXPECT_EQ((*users)[0].Username, "Bob");  // ordered by name (byte order)
  EXPECT_EQ((*users)[0].LastLoginAt, login);
  EXPECT_EQ((*users)[0].Role, Role::Admin());
  EXPECT_EQ((*again)->FindUser(ctx_, "Bob")->second, "new-hash");
  // Two rows also show that the refused duplicate and the refused "carol" left nothing behind.
  EXPECT_EQ(*(*again)->CountUsers(ctx_), 2);
}

TEST_F(StoreTest, DeletingAnAccountCascades) {
  User a = MakeUser("alice");
  User b = MakeUser("bob");
  // Both accounts get the same kinds of rows, so a count of 1 afterwards proves that one set went
  // and the other stayed.
  for (const User& u : {a, b}) {
    ASSERT_FALSE(store_->SetUserCameras(ctx_, u.ID, {"cam1"}));
    // Times start one second after the epoch because Time{} itself means "never".
    ASSERT_FALSE(store_->CreateSession(
        ctx_, Session{"s-" + u.Username, u.ID, Time{} + 1s, Time{} + 100s, Time{} + 1s}));
    ASSERT_TRUE(store_->CreateToken(ctx_, u.ID, "t", "digest-" + u.Username));
  }
  ASSERT_FALSE(store_->DeleteUser(ctx_, a.ID));
  EXPECT_TRUE(Error::Is(store_->DeleteUser(ctx_, a.ID), ErrNotFound));
  // Raw counts would reveal orphaned rows. SQLite has foreign keys off by default on each
  // connection, so a foreign-key cascade depends on the connection that runs the delete having
  // them on.
  EXPECT_EQ(Rows("sessions"), 1);
  EXPECT_EQ(Rows("tokens"), 1);
  EXPECT_EQ(Rows("user_cameras"), 1);
  EXPECT_TRUE(Error::Is(store_->GetSession(ctx_, "s-alice").error(), ErrNotFound));
  // This session expired 100 s after the epoch and is still returned: GetSession does not judge
  // expiry, so the caller has to.
  EXPECT_TRUE(store_->GetSession(ctx_, "s-bob"));
}

TEST_F(StoreTest, CameraListsReplaceWholeAndSkipBlanksAndRepeats) {
  User a = MakeUser("alice");
  EXPECT_TRUE(store_->GetUserCameras(ctx_, a.ID)->empty());
  // Four inputs become two rows: the blank is dropped, the second "b" adds nothing, and reading
  // returns "a" before "b" despite the input order.
  ASSERT_FALSE(store_->SetUserCameras(ctx_, a.ID, {"b", "a", "", "b"}));
  EXPECT_EQ(*store_->GetUserCameras(ctx_, a.ID), (std::vector<std::string>{"a", "b"}));
  ASSERT_FALSE(store_->SetUserCameras(ctx_, a.ID, {"c"}));
  EXPECT_EQ(*store_->GetUserCameras(ctx_, a.ID), (std::vector<std::string>{"c"}));
  // A failing insert (no such account: the foreign key refuses it) rolls the
  // whole replacement back.
  EXPECT_TRUE(store_->SetUserCameras(ctx_, 999, {"x"}));
  // By the interface's rule an empty list lifts the restriction; it does not deny every camera.
  ASSERT_FALSE(store_->SetUserCameras(ctx_, a.ID, {}));
  EXPECT_TRUE(store_->GetUserCameras(ctx_, a.ID)->empty());
}

TEST_F(StoreTest, SessionsTouchDeleteAndPurge) {
  User a = MakeUser("alice");
  // The expiries lie 10, 20 and 30 s after t0, so a purge at t0 + 20 s meets one below, one at and
  // one above its bound.
  Time t0 = FromMillis(1'000'000);
  ASSERT_FALSE(store_->CreateSession(ctx_, Session{"old", a.ID, t0, t0 + 10s, t0}));
  ASSERT_FALSE(store_->CreateSession(ctx_, Session{"edge", a.ID, t0, t0 + 20s, t0}));
  ASSERT_FALSE(store_->CreateSession(ctx_, Session{"new", a.ID, t0, t0 + 30s, t0}));
  // Both survivors were last seen before the purge time, which shows that the purge goes by
  // ExpiresAt and not by LastSeenAt.
  ASSERT_FALSE(store_->TouchSession(ctx_, "new", t0 + 5s));
  EXPECT_EQ(store_->GetSession(ctx_, "new")->LastSeenAt, t0 + 5s);
  // Strictly before now: the session expiring exactly now stays.
  EXPECT_EQ(*store_->PurgeExpiredSessions(ctx_, t0 + 20s), 1);
  EXPECT_TRUE(store_->GetSession(ctx_, "edge"));
  EXPECT_FALSE(store_->DeleteSession(ctx_, "edge"));
  EXPECT_FALSE(store_->DeleteSession(ctx_, "edge"));  // absent: not an error
  EXPECT_EQ(Rows("sessions"), 1);
}

TEST_F(StoreTest, LoginFailuresCountFromSinceInclusive) {
  Time t0 = FromMillis(5'000'000);
  ASSERT_FALSE(store_->RecordLoginFailure(ctx_, "user", "alice", t0));
  ASSERT_FALSE(store_->RecordLoginFailure(ctx_, "user", "alice", t0 + 1s));
  ASSERT_FALSE(store_->RecordLoginFailure(ctx_, "ip", "10.0.0.1", t0 + 1s));
  EXPECT_EQ(*store_->CountLoginFailures(ctx_, "user", "alice", t0), 2);
  // One millisecond past t0 drops the first failure and keeps the one at t0 + 1 s.
  EXPECT_EQ(*store_->CountLoginFailures(ctx_, "user", "alice", t0 + 1ms), 1);
  // The kind is part of the lookup, so "alice" under "ip" matches nothing.
  EXPECT_EQ(*store_->CountLoginFailures(ctx_, "ip", "alice", t0), 0);
  EXPECT_EQ(*store_->PruneLoginFailures(ctx_, t0), 0);  // at the bound: kept
  EXPECT_EQ(*store_->PruneLoginFailures(ctx_, t0 + 1ms), 1);
  ASSERT_FALSE(store_->ClearLoginFailures(ctx_, "user", "alice"));
  EXPECT_EQ(*store_->CountLoginFailures(ctx_, "user", "alice", t0), 0);
  EXPECT_EQ(*store_->CountLoginFailures(ctx_, "ip", "10.0.0.1", t0), 1);
}

TEST_F(StoreTest, TokensRevokeOnceAndOnlyByTheirOwner) {
  User a = MakeUser("alice");
  User b = MakeUser("bob");
  auto t1 = store_->CreateToken(ctx_, a.ID, "laptop", "d1");
  ASSERT_TRUE(t1);
  EXPECT_EQ(t1->Name, "laptop");
  EXPECT_EQ(t1->LastUsedAt, Time{});
  // Digests are unique across accounts, not per account, because FindTokenByHash gets nothing but
  // the digest to identify a token.
  EXPECT_EQ(store_->CreateToken(ctx_, b.ID, "x", "d1").error().message(),
            "auth: token hash collision");
  std::this_thread::sleep_for(2ms);  // distinct creation times order the list
  auto t2 = store_->CreateToken(ctx_, a.ID, "phone", "d2");
  ASSERT_TRUE(t2);

  ASSERT_FALSE(store_->TouchTokenLastUsed(ctx_, t1->ID, FromMillis(42'000)));
  auto found = store_->FindTokenByHash(ctx_, "d1");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->ID, t1->ID);
  EXPECT_EQ(found->LastUsedAt, FromMillis(42'000));

  // Another account's token gives the same error as an unknown one, so the answer does not reveal
  // that the token exists.
  EXPECT_TRUE(Error::Is(store_->RevokeToken(ctx_, t1->ID, b.ID), ErrNotFound));
  EXPECT_TRUE(Error::Is(store_->RevokeToken(ctx_, 999, a.ID), ErrNotFound));
  ASSERT_FALSE(store_->RevokeToken(ctx_, t1->ID, a.ID));
  EXPECT_TRUE(Error::Is(store_->FindTokenByHash(ctx_, "d1").error(), ErrNotFound));
  // The list is newest first, so back() is t1, the older token.
  Time first = store_->ListTokens(ctx_, a.ID)->back().RevokedAt;
  EXPECT_NE(first, Time{});
  // Without the pause a rewritten revocation time could fall in the same millisecond and go
  // unnoticed.
  std::this_thread::sleep_for(2ms);
  ASSERT_FALSE(store_->RevokeToken(ctx_, t1->ID, a.ID));  // again: success, time kept

  auto list = store_->ListTokens(ctx_, a.ID);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].Name, "phone");  // newest first, revoked ones included
  EXPECT_EQ((*list)[0].RevokedAt, Time{});
  EXPECT_EQ((*list)[1].RevokedAt, first);
  // The refused duplicate digest left no row for bob.
  EXPECT_TRUE(store_->ListTokens(ctx_, b.ID)->empty());
}

// Password hashes and session identifiers: the file and its companions are
// the owner's only, when made and when an older, readable file is reopened.
TEST(AuthStoreOpen, DatabaseAndCompanionsAreOwnerOnly) {
  ovix::testing::TempDir dir;
  std::string path = dir.path() + "/auth.db";
  // With a fixed umask of 022 an ordinary create would be readable by others, so the result does
  // not depend on a stricter umask of whoever runs the test.
  mode_t old_umask = ::umask(022);
  // Returns the permission bits of the database and its two companions. A missing file counts as
  // 0, which differs from 0600 and so fails the comparison.
  auto modes = [&] {
    std::vector<unsigned> out;
    for (const char* suffix : {"", "-wal", "-shm"}) {
      struct stat st {};
      out.push_back(::stat((path + suffix).c_str(), &st) == 0 ? st.st_mode & 0777 : 0);
    }
    return out;
  };
  const std::vector<unsigned> kPrivate = {0600, 0600, 0600};
  {
    auto s = SQLiteStore::OpenSQLite(path);
    ASSERT_TRUE(s) << s.error().message();
    ASSERT_TRUE((*s)->CreateUser(Context::Background(), "a", "$2b$10$x", Role::Viewer()));
    // Checked while the store is open, since SQLite normally deletes both companions when the last
    // connection closes.
    EXPECT_EQ(modes(), kPrivate);
  }
  // Left readable by an older version; the companions of an unclean stop too.
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  for (const char* f : {"-wal", "-shm"}) {
    // The clean close above removed the companions, so they are made again by hand.
    std::ofstream((path + f).c_str());  // empty: valid for SQLite
    ASSERT_EQ(::chmod((path + f).c_str(), 0644), 0);
  }
  ASSERT_EQ(modes(), (std::vector<unsigned>{0644, 0644, 0644}));
  auto again = SQLiteStore::OpenSQLite(path);
  ::umask(old_umask);
  ASSERT_TRUE(again) << again.error().message();
  // A write brings the companions into use before their modes are read.
  ASSERT_TRUE((*again)->CreateUser(Context::Background(), "b", "$2b$10$x", Role::Viewer()));
  EXPECT_EQ(modes(), kPrivate);
}

TEST(AuthStoreOpen, FailuresNameTheirStep) {
  ovix::testing::TempDir dir;
  // A directory in place of the file cannot be opened.
  auto s = SQLiteStore::OpenSQLite(dir.path());
  ASSERT_FALSE(s);
  // The rest of the message is SQLite's own wording, so the prefix alone is compared.
  EXPECT_TRUE(s.error().message().starts_with("open auth: open " + dir.path() + ": "))
      << s.error().message();

  // A table of the same name but another shape makes an index statement fail.
  std::string path = dir.path() + "/auth.db";
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  // A CREATE TABLE IF NOT EXISTS passes over this table whatever its columns, so the mismatch
  // surfaces at the index on user_id.
  sqlite3_exec(db, "CREATE TABLE sessions (x)", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  auto m = SQLiteStore::OpenSQLite(path);
  ASSERT_FALSE(m);
  // The quoted statement stops after 40 characters, before it is complete, which keeps the error
  // short.
  EXPECT_EQ(m.error().message(),
            "migrate auth: apply \"CREATE INDEX IF NOT EXISTS idx_sessions_\": no such column: "
            "user_id");
}

}  // namespace
}  // namespace ovix::auth
