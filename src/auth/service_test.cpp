/*
 * Drives the authentication code at three levels: the credential helpers on their own, the service
 * over a real SQLite file, and the account routes over real HTTP connections. A fixture supplies a
 * clock that moves only when a test moves it, so expiry, cache and lock-out limits are checked to
 * the millisecond without waiting. The clock also calls an optional hook, which lets a test act in
 * the middle of a login. Tests often change the store directly, behind the service, to tell a
 * cached answer from a fresh one. The HTTP fixture builds on the service fixture and serves from
 * its own thread, so whatever a handler shares with a test must bear use from two threads.
 */
#include "auth/service.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "auth/api.h"
#include "auth/credentials.h"
#include "base/encoding.h"
#include "base/files.h"
#include "support/httpclient.h"
#include "support/tempdir.h"

namespace ovix::auth {
namespace {

using namespace std::chrono_literals;
using ovix::testing::TempDir;

// Exactly the 32 bytes the service asks for; the construction test passes 31 to hit the refusal.
const std::string kKey(32, 'k');

// --- Credentials ----------------------------------------------------------

TEST(Credentials, SecretFileIsCreatedOnceWithMode0600) {
  // Neither "state" nor "sub" exists in the new directory, so the first call must create the
  // parents as well as the file.
  TempDir dir;
  std::string path = dir.path() + "/state/sub/auth_secret";
  auto key = LoadOrCreateSecret(path);
  ASSERT_TRUE(key) << key.error().message();
  EXPECT_EQ(key->size(), 32u);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file-type bits that stat also returns, leaving the permission bits.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(*LoadOrCreateSecret(path), *key);  // read back, not replaced

  std::string longer = dir.Write("long", std::string(40, 'x'));
  EXPECT_EQ(*LoadOrCreateSecret(longer), std::string(40, 'x'));  // used whole
  // One byte under the minimum. The file exists, so it has to be refused with its path and size,
  // not replaced by a new secret.
  std::string shorter = dir.Write("short", std::string(31, 'x'));
  EXPECT_EQ(LoadOrCreateSecret(shorter).error().message(),
            "auth: secret at " + shorter + " too short (31 bytes)");
}

TEST(Credentials, CookieVerificationRefusesEveryTampering) {
  // 32 bytes are 256 bits, which take 43 characters of unpadded base64url (256 / 6 rounded up).
  // The cookie is such an id, a dot and a signature of the same length, 87 characters in all.
  std::string sid = *GenerateSessionID();
  ASSERT_EQ(sid.size(), 43u);
  std::string good = SignCookieValue(sid, kKey);
  ASSERT_EQ(good.size(), 43u + 1 + 43);
  EXPECT_EQ(*VerifyCookieValue(good, kKey), sid);

  std::string other_id = good;
  // The swap stays inside the base64url alphabet, so the cookie is still well formed and only the
  // signature comparison can refuse it.
  other_id[0] = other_id[0] == 'A' ? 'B' : 'A';
  std::string other_sig = good;
  // Not the last character: its two low bits are padding the decoder ignores.
  char& flip = other_sig[other_sig.size() - 10];
  flip = flip == 'A' ? 'B' : 'A';
  // The expected text tells which stage refuses. A shortened signature still decodes (50
  // characters leave 6 after the dot) and fails as a mismatch; an empty id, an empty signature or
  // a missing dot is malformed; characters outside the alphabet fail in decoding, before any
  // comparison.
  struct Case {
    std::string value, key, err;
  } cases[] = {
      {other_id, kKey, "auth: cookie signature mismatch"},
      {other_sig, kKey, "auth: cookie signature mismatch"},
      {good.substr(0, good.size() - 4), kKey, "auth: cookie signature mismatch"},
      {good.substr(0, 50), kKey, "auth: cookie signature mismatch"},
      {good, std::string(32, 'z'), "auth: cookie signature mismatch"},
      {sid, kKey, "auth: malformed cookie"},
      {sid + ".", kKey, "auth: malformed cookie"},
      {"." + good.substr(44), kKey, "auth: malformed cookie"},
      {sid + ".not*base64", kKey, "auth: malformed cookie signature"},
  };
  for (const auto& c : cases) {
    auto r = VerifyCookieValue(c.value, c.key);
    ASSERT_FALSE(r) << c.value;
    EXPECT_EQ(r.error().message(), c.err) << c.value;
  }
}

TEST(Credentials, PasswordsAndGeneratedSecrets) {
  auto hash = HashPassword("correct horse");
  ASSERT_TRUE(hash) << hash.error().message();
  EXPECT_TRUE(hash->starts_with("$2b$10$")) << *hash;
  EXPECT_EQ(hash->size(), 60u);
  // An Error tests true when it holds a failure, so EXPECT_FALSE here means that the password
  // matched. The same reading applies to the store calls checked this way below.
  EXPECT_FALSE(VerifyPassword(*hash, "correct horse"));
  EXPECT_TRUE(Error::Is(VerifyPassword(*hash, "correct horsE"), ErrInvalidPassword));
  // "correct horse" is 13 bytes; the explicit length 15 keeps the NUL and the x after it. Code
  // that treated the password as a C string would stop at the NUL and accept it.
  EXPECT_TRUE(
      Error::Is(VerifyPassword(*hash, std::string("correct horse\0x", 15)), ErrInvalidPassword));
  // A standard hash made by another implementation (PHP's documented example,
  // $2y$ variant) verifies.
  EXPECT_FALSE(VerifyPassword("$2y$10$.vGA1O9wmRjrwAVXD98HNOgsNpDczlqm3Jq7KnEd1rVAGv3Fykk1a",
                              "rasmuslerdorf"));
  EXPECT_EQ(VerifyPassword("not a hash", "password").message(), "bcrypt: not a bcrypt hash");
  // Only bcrypt: a valid MD5-crypt hash of the same password is refused.
  EXPECT_EQ(VerifyPassword("$1$nr6ZJsEj$WtipiUAf2dx5fNMys.14f.", "password").message(),
            "bcrypt: not a bcrypt hash");

  // Seven characters, one short of the minimum.
  EXPECT_EQ(HashPassword("seven77").error().message(), "password too short: need ≥8 chars");
  // bcrypt takes at most 72 bytes of a password. Refusing the 73rd keeps two long passwords that
  // differ only after that point from being interchangeable.
  EXPECT_EQ(HashPassword(std::string(73, 'a')).error().message(),
            "bcrypt: password length exceeds 72 bytes");

  std::string pw = *GeneratePassword();
  EXPECT_EQ(pw.size(), 22u);
  EXPECT_EQ(GenerateTokenSecret()->size(), 32u);
  // A second call must give another value, which rules out a constant or a generator that starts
  // from the same state each time.
  EXPECT_NE(*GeneratePassword(), pw);
  // The digest is 43 characters of unpadded base64url, so it holds 32 bytes. The last check
  // excludes the characters of the standard alphabet and its padding.
  std::string digest = HashToken("ovixt_abc");
  EXPECT_EQ(digest.size(), 43u);
  EXPECT_TRUE(encoding::Base64URLDecode(digest));
  EXPECT_EQ(digest.find_first_of("+/="), std::string::npos);
}

// --- Service ----------------------------------------------------------------

// A service over a real store with a clock the test moves.
class ServiceTest : public ::testing::Test {
 protected:
  // Tailscale off and the default cache lifetime; a test that needs other settings calls Make
  // again.
  void SetUp() override { Make({}); }
  // Builds a service on the fixture's database file. A later call reopens the same file, so
  // accounts and tokens made before it are still there under the new settings. A ttl of 0 selects
  // the service's 8 s and a negative one turns caching off. A failed ASSERT in here leaves Make,
  // not the test that called it.
  void Make(TailscaleConfig ts, std::chrono::milliseconds ttl = 0ms) {
    svc_.reset();
    auto store = SQLiteStore::OpenSQLite(dir_.path() + "/auth.db");
    ASSERT_TRUE(store) << store.error().message();
    store_ = std::shared_ptr<Store>(std::move(*store));
    ServiceOptions o;
    o.Now = [this] {
      // Tests step into a login here: it reads the clock for its lock check,
      // then for its outcome (the failure's time, or the new session's start
      // with its password-check permit held).
      if (clock_hook_) clock_hook_(++clock_reads_);
      // Read after the hook has returned, so a hook that blocks holds the login at this point.
      return now_.load();
    };
    o.Tailscale = std::move(ts);
    o.CacheTTL = ttl;
    // Debug level puts even the reasons for refused credentials into the sink, which gives the
    // later searches for leaked passwords and tokens the fullest log to look through.
    auto svc = Service::New(store_, kKey, log::Logger(sink_, log::Level::kDebug), std::move(o));
    ASSERT_TRUE(svc) << svc.error().message();
    svc_ = std::move(*svc);
  }
  // Goes straight to the store, past the service, and hashes with real bcrypt, so the account can
  // log in with pw. The role is any string here; it is not checked first.
  User AddUser(const std::string& name, const std::string& role, const std::string& pw) {
    auto u = store_->CreateUser(ctx_, name, *HashPassword(pw), Role{role});
    EXPECT_TRUE(u);
    return *u;
  }
  // The peer defaults to a loopback address with a port. That matters for the proxy header, which
  // counts only from loopback; tests of other peers pass their own.
  http::Request Req(std::vector<std::pair<std::string, std::string>> headers,
                    std::string peer = "127.0.0.1:5000") {
    http::Request r;
    r.ctx = ctx_;
    r.remote_addr = std::move(peer);
    for (auto& [k, v] : headers) r.header.Add(k, v);
    return r;
  }
  // Another cookie comes first, so the session cookie has to be found by its name and not by its
  // position.
  std::optional<Identity> WithCookie(const std::string& value) {
    return svc_->Authenticate(Req({{"Cookie", "a=b; ovix_session=" + value}}));
  }
  std::optional<Identity> WithBearer(const std::string& header) {
    return svc_->Authenticate(Req({{"Authorization", header}}));
  }
  // A load followed by a store, not one atomic step: only the test's own thread may move the
  // clock, though other threads may read it meanwhile.
  void Advance(std::chrono::milliseconds d) { now_ = now_.load() + d; }

  TempDir dir_;
  ContextPtr ctx_ = Context::Background();
  // Atomic because guessing threads and server threads read the time while the test runs.
  std::atomic<Time> now_{std::chrono::system_clock::now()};
  std::function<void(int)> clock_hook_;  // set while no login runs
  // Counts only while a hook is set. Tests set it to 0 before the login they step into, so that
  // read 1 is the lock check and read 2 the outcome.
  std::atomic<int> clock_reads_{0};
  std::shared_ptr<log::MemorySink> sink_ = std::make_shared<log::MemorySink>();
  std::shared_ptr<Store> store_;
  // Declared last and so destroyed first: the service's clock function uses the fixture's now_ and
  // clock_hook_ through a captured pointer.
  std::shared_ptr<Service> svc_;
};

// No key or store problem may surface later at a request; both are reported by New, which then
// hands out no service.
TEST_F(ServiceTest, ConstructionRefusesMissingStoreAndShortKey) {
  EXPECT_EQ(Service::New(nullptr, kKey, {}).error().message(), "auth: store is nil");
  EXPECT_EQ(Service::New(store_, std::string(31, 'k'), {}).error().message(),
            "auth: key too short (31 bytes; need ≥32)");
}

TEST_F(ServiceTest, SessionCookieAuthenticatesUntilItsExpiryInstant) {
  User u = AddUser("alice", "viewer", "alice-password");
  auto login = svc_->LoginFrom(ctx_, "alice", "alice-password", "10.0.0.9");
  ASSERT_TRUE(login) << login.error().message();
  EXPECT_EQ(login->second.ID, u.ID);
  std::string cookie = login->first;
  // The part before the dot is the session's key in the store, which lets the test read and evict
  // the session behind the cookie.
  std::string sid = cookie.substr(0, cookie.find('.'));

  auto id = WithCookie(cookie);
  ASSERT_TRUE(id);
  EXPECT_EQ(id->UserID, u.ID);
  EXPECT_EQ(id->Username, "alice");
  EXPECT_EQ(id->Source, "cookie");
  // AddUser sets no login time, so a value here was written by the login.
  EXPECT_NE(store_->GetUser(ctx_, u.ID)->LastLoginAt, Time{});

  // Tampered or foreign cookies are refused.
  std::string tampered = cookie;
  tampered[3] = tampered[3] == 'x' ? 'y' : 'x';
  EXPECT_FALSE(WithCookie(tampered));
  EXPECT_FALSE(WithCookie(cookie.substr(0, cookie.size() - 1)));
  // The id belongs to a live session, but it is signed with another key: knowing an id is not
  // enough.
  EXPECT_FALSE(WithCookie(SignCookieValue(sid, std::string(32, 'o'))));
  // A signed cookie for a session that does not exist.
  EXPECT_FALSE(WithCookie(SignCookieValue(*GenerateSessionID(), kKey)));

  // Last seen is refreshed only after five minutes of use.
  Time created = store_->GetSession(ctx_, sid)->LastSeenAt;
  // Six minutes are past the five-minute refresh interval. Dropping the session from the cache
  // forces the next request to the store, where the refresh happens, whatever the cache lifetime
  // is.
  Advance(6min);
  svc_->DropSession(sid);
  ASSERT_TRUE(WithCookie(cookie));
  // Compared in milliseconds, since the test clock starts from the system clock and may carry
  // finer digits than the stored time.
  EXPECT_EQ(ToMillis(store_->GetSession(ctx_, sid)->LastSeenAt), ToMillis(now_.load()));
  EXPECT_NE(created, now_.load());

  // Exactly at its expiry instant the session is over, and deleted.
  now_ = store_->GetSession(ctx_, sid)->ExpiresAt;
  // The instant itself counts as expired, not just the time after it. The request that finds this
  // removes the row, without waiting for PurgeExpired.
  EXPECT_FALSE(WithCookie(cookie));
  EXPECT_TRUE(Error::Is(store_->GetSession(ctx_, sid).error(), ErrNotFound));
}

TEST_F(ServiceTest, BearerTokensAndTheirScheme) {
  User u = AddUser("alice", "admin", "alice-password");
  User other = AddUser("bob", "viewer", "bob-password");
  auto tok = svc_->CreateToken(ctx_, u.ID, "ci");
  ASSERT_TRUE(tok);
  const std::string& plain = tok->first;
  EXPECT_TRUE(plain.starts_with("ovixt_"));
  // Six characters of prefix and a 32-character secret.
  EXPECT_EQ(plain.size(), 6u + 32);
  // Only the digest is stored.
  EXPECT_TRUE(store_->FindTokenByHash(ctx_, HashToken(plain)));
  // Looking up the plaintext finds nothing, so a copy of the database does not contain usable
  // tokens.
  EXPECT_FALSE(store_->FindTokenByHash(ctx_, plain));

  auto id = WithBearer("Bearer " + plain);
  ASSERT_TRUE(id);
  EXPECT_EQ(id->Source, "bearer");
  EXPECT_EQ(id->Role, Role::Admin());
  EXPECT_NE(store_->ListTokens(ctx_, u.ID)->front().LastUsedAt, Time{});
  // Extra spaces around the token are tolerated, while the scheme word must match in case, as the
  // next line shows.
  EXPECT_TRUE(WithBearer("Bearer    " + plain + "  "));
  EXPECT_FALSE(WithBearer("bearer " + plain));
  EXPECT_FALSE(WithBearer("Bearer " + plain.substr(6)));  // without the prefix
  // Prefix and length are right but no such token was issued, so the refusal comes from the lookup
  // and not from the shape.
  EXPECT_FALSE(WithBearer("Bearer ovixt_" + std::string(32, 'A')));

  // A broken cookie does not stop a valid token.
  auto both = svc_->Authenticate(
      Req({{"Cookie", "ovix_session=junk.junk"}, {"Authorization", "Bearer " + plain}}));
  ASSERT_TRUE(both);
  EXPECT_EQ(both->Source, "bearer");

  // Another account cannot revoke it; its owner can, effective at once.
  EXPECT_TRUE(Error::Is(store_->RevokeToken(ctx_, tok->second.ID, other.ID), ErrNotFound));
  ASSERT_TRUE(WithBearer("Bearer " + plain));  // cached now
  // The store knows nothing of the service's cache. Without the DropUser that follows, the
  // identity cached one line above would keep the token working for up to 8 s.
  ASSERT_FALSE(store_->RevokeToken(ctx_, tok->second.ID, u.ID));
  svc_->DropUser(u.ID);
  EXPECT_FALSE(WithBearer("Bearer " + plain));
}

// Clients that sign in on every connection (RTSP): a password under the
// login lock-out, or a token as the password (only its owner's name or none).
TEST_F(ServiceTest, CredentialsWithoutASession) {
  User alice = AddUser("alice", "viewer", "alice-password");
  AddUser("bob", "viewer", "bob-password");
  auto tok = svc_->CreateToken(ctx_, alice.ID, "player");
  ASSERT_TRUE(tok);
  struct Case {
    std::string user, password;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"alice", "alice-password", true},
      {"alice", tok->first, true},
      {"", tok->first, true},
      {"bob", tok->first, false},  // another's token
      {"alice", "wrong", false},
      {"nobody", "alice-password", false},
  };
  // The refused rows give each name at most one failure and the address at most three, below the
  // limits of 3 and 10. Every refusal is therefore about the credential itself and not a lock.
  for (const auto& c : cases) {
    auto id = svc_->CheckCredentials(ctx_, c.user, c.password, "10.0.0.7");
    EXPECT_EQ(id.has_value(), c.ok) << c.user << " " << c.password;
    if (id) {
      EXPECT_EQ(id->UserID, alice.ID);
    } else {
      EXPECT_TRUE(Error::Is(id.error(), ErrInvalidPassword)) << id.error().message();
    }
  }
  // The login lock-out counts these failures too.
  for (int i = 0; i < 3; ++i) (void)svc_->CheckCredentials(ctx_, "bob", "wrong", "10.0.0.8");
  // The password is right this time; the three failures before it from the same address are what
  // refuse it.
  auto locked = svc_->CheckCredentials(ctx_, "bob", "bob-password", "10.0.0.8");
  ASSERT_FALSE(locked);
  EXPECT_TRUE(Error::Is(locked.error(), ErrLocked));
}

TEST_F(ServiceTest, CacheServesUntilItsLifetimeAndEvictionsActAtOnce) {
  User u = AddUser("alice", "viewer", "alice-password");
  auto tok = svc_->CreateToken(ctx_, u.ID, "t");
  // This request puts the identity into the cache; the checks below measure its age from here.
  ASSERT_TRUE(WithBearer("Bearer " + tok->first));
  // Deleted behind the service's back: still served from the cache ...
  ASSERT_FALSE(store_->RevokeToken(ctx_, tok->second.ID, u.ID));
  // Seven seconds is inside the 8 s lifetime. The hit that follows must not extend it: after two
  // more seconds the entry is nine seconds old, although it was used two seconds ago, and it has
  // to be gone.
  Advance(7s);
  EXPECT_TRUE(WithBearer("Bearer " + tok->first));
  // ... for at most its lifetime.
  Advance(2s);
  EXPECT_FALSE(WithBearer("Bearer " + tok->first));

  // A role change is seen at the next request after DropUser.
  auto tok2 = svc_->CreateToken(ctx_, u.ID, "t2");
  ASSERT_EQ(WithBearer("Bearer " + tok2->first)->Role, Role::Viewer());
  ASSERT_FALSE(store_->UpdateUserRole(ctx_, u.ID, Role::Admin()));
  // Still the old role: the store was changed directly and the cached identity answers.
  EXPECT_EQ(WithBearer("Bearer " + tok2->first)->Role, Role::Viewer());
  svc_->DropUser(u.ID);
  EXPECT_EQ(WithBearer("Bearer " + tok2->first)->Role, Role::Admin());

  // With the cache disabled every request reads the store.
  Make({}, -1ms);
  // Make reopened the same file, so the token from the earlier service still works. If this
  // request were cached, the deletion on the next line would go unnoticed by the one after it.
  ASSERT_TRUE(WithBearer("Bearer " + tok2->first));
  ASSERT_FALSE(store_->DeleteUser(ctx_, u.ID));
  EXPECT_FALSE(WithBearer("Bearer " + tok2->first));
}

TEST_F(ServiceTest, LockOutPerNameAndAddressSparesAddressesThatDidNotFail) {
  AddUser("alice", "viewer", "alice-password");
  // The failures fall at minutes 0, 1 and 2, and the clock ends at minute 3. All three are then
  // inside the five-minute window, which is the limit for one name from one address.
  for (int i = 0; i < 3; ++i) {
    auto r = svc_->LoginFrom(ctx_, "alice", "wrong-password", "10.0.0.1");
    EXPECT_TRUE(Error::Is(r.error(), ErrInvalidPassword));
    Advance(1min);
  }
  // Locked for the address that guessed, even with the right password, and
  // the refused attempt is not recorded ...
  auto locked = svc_->LoginFrom(ctx_, "alice", "alice-password", "10.0.0.1");
  EXPECT_TRUE(Error::Is(locked.error(), ErrLocked));
  // Time{} as the start counts every stored failure, whatever its age. Had the refused attempt
  // been recorded it would be 4, and a client that kept trying would push its own lock further
  // ahead.
  EXPECT_EQ(*store_->CountLoginFailures(ctx_, "user", "alice", Time{}), 3);
  // ... but not for an address that never failed.
  ASSERT_TRUE(svc_->LoginFrom(ctx_, "alice", "alice-password", "10.0.0.2"));
  EXPECT_TRUE(
      Error::Is(svc_->LoginFrom(ctx_, "alice", "alice-password", "10.0.0.1").error(), ErrLocked));
  // Once the first failure is more than five minutes old the lock lifts and
  // the success clears that address's counts; the name's count over all
  // addresses stays for its window.
  Advance(2min + 1ms);
  // The clock is now at 5 min 1 ms: the failure from minute 0 has left the window and two remain,
  // under the limit of three.
  ASSERT_TRUE(svc_->LoginFrom(ctx_, "alice", "alice-password", "10.0.0.1"));
  EXPECT_EQ(*store_->CountLoginFailures(ctx_, "ip", "10.0.0.1", Time{}), 0);
  // If a success cleared this count too, an account's owner logging in would keep resetting the
  // ceiling on guesses spread over many addresses.
  EXPECT_EQ(*store_->CountLoginFailures(ctx_, "user", "alice", Time{}), 3);

  // Without a client address the name itself is the key.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(svc_->LoginFrom(ctx_, "bob", "x-password", "").error());
  // No account "bob" exists in this test, so a name that belongs to nobody locks like a real one
  // and the lock gives nothing away.
  EXPECT_TRUE(Error::Is(svc_->LoginFrom(ctx_, "bob", "x-password", "").error(), ErrLocked));

  // Unknown names count too; with a per-address limit of 2, two names from
  // one address lock that address for everyone.
  svc_->MaxFailuresPerIP = 2;
  EXPECT_TRUE(Error::Is(svc_->LoginFrom(ctx_, "nobody", "x-password", "10.1.1.1").error(),
                        ErrInvalidPassword));
  // Second failure from 10.1.1.1. Alice has failed only once from there, far from her own limit,
  // so the refusal that follows can come only from the address count of 2.
  EXPECT_TRUE(Error::Is(svc_->LoginFrom(ctx_, "alice", "x-password", "10.1.1.1").error(),
                        ErrInvalidPassword));
  EXPECT_TRUE(
      Error::Is(svc_->LoginFrom(ctx_, "alice", "alice-password", "10.1.1.1").error(), ErrLocked));
  ASSERT_TRUE(svc_->LoginFrom(ctx_, "alice", "alice-password", "10.1.1.2"));

  // The purge keeps what is inside the window.
  svc_->MaxFailuresPerIP = 0;
  ASSERT_TRUE(svc_->LoginFrom(ctx_, "carol", "x-password", "10.2.2.2").error());
  // Exactly five minutes old still counts as inside the window, so the first purge keeps the row;
  // one millisecond later the second purge removes it.
  Advance(5min);
  ASSERT_FALSE(svc_->PurgeExpired(ctx_));
  EXPECT_EQ(*store_->CountLoginFailures(ctx_, "user", "carol", Time{}), 1);
  Advance(1ms);
  ASSERT_FALSE(svc_->PurgeExpired(ctx_));
  EXPECT_EQ(*store_->CountLoginFailures(ctx_, "user", "carol", Time{}), 0);
}

// Forty guesses at once, in three shapes: each limit lets through no more
// failures than it allows (attempts being checked count against it), and the
// right password is refused afterwards from where the limit applies.
TEST_F(ServiceTest, ParallelGuessesCannotOutrunTheLock) {
  AddUser("alice", "viewer", "alice-password");
  struct Case {
    const char* what;
    std::function<std::pair<std::string, std::string>(int)> attempt;  // name, address
    int limit;
    std::pair<std::string, std::string> then_refused;
  } cases[] = {
      {"one name from one address",
       [](int) {
         return std::pair{"alice", "10.0.0.1"};
       },
       kDefaultLockoutMax,
       {"alice", "10.0.0.1"}},
      {"many names from one address",
       [](int i) {
         return std::pair{"guess" + std::to_string(i), "10.0.0.2"};
       },
       kDefaultLockoutMaxPerIP,
       {"alice", "10.0.0.2"}},
      {"one name from many addresses",
       [](int i) {
         return std::pair{"alice", "10.1.0." + std::to_string(i)};
       },
       kDefaultLockoutCeiling,
       {"alice", "10.2.0.1"}},
  };
  svc_->MaxConcurrentPasswordChecks = 64;  // the lock alone must hold
  for (const Case& c : cases) {
    // A starting gate: each thread reports ready and spins until all forty have, so the attempts
    // overlap instead of running one after another. i is captured by value because the loop goes
    // on changing it while threads start.
    std::atomic<int> ready{0}, invalid{0}, locked{0};
    std::vector<std::thread> guessers;
    for (int i = 0; i < 40; ++i) {
      guessers.emplace_back([&, i] {
        auto [name, addr] = c.attempt(i);
        ++ready;
        while (ready.load() < 40) std::this_thread::yield();
        auto r = svc_->LoginFrom(ctx_, name, "wrong-password", addr);
        if (Error::Is(r.error(), ErrInvalidPassword)) ++invalid;
        if (Error::Is(r.error(), ErrLocked)) ++locked;
      });
    }
    for (auto& t : guessers) t.join();
    // Exact, not just an upper bound. An admitted attempt holds its place until it is recorded as
    // a failure, and every password here is wrong, so the admitted attempts fill the limit and all
    // later ones are locked out.
    EXPECT_EQ(invalid.load(), c.limit) << c.what;
    // Any other error, such as ErrBusy, would be in neither counter and make the sum fall short.
    // With 64 checks allowed and 40 threads it cannot occur.
    EXPECT_EQ(invalid.load() + locked.load(), 40) << c.what;
    auto [name, addr] = c.then_refused;
    EXPECT_TRUE(Error::Is(svc_->LoginFrom(ctx_, name, "alice-password", addr).error(), ErrLocked))
        << c.what;
    // Moves every failure of this case out of the window; alice and the counts of her name are
    // shared between the cases.
    Advance(5min + 1ms);  // the next case starts clean
  }
}

// A client that hangs up while its password is checked (the server then
// cancels the request's context) still has its failure counted.
TEST_F(ServiceTest, AFailureCountsWhenTheClientHangsUpDuringItsCheck) {
  AddUser("alice", "viewer", "alice-password");
  for (int i = 0; i < 3; ++i) {
    // A context of its own for each attempt, so cancelling it leaves ctx_ usable for the checks at
    // the end.
    ContextPtr req = Context::WithCancel(ctx_);
    // Starts the count again so that read 2 is this attempt's outcome and not a later read of the
    // previous one.
    clock_reads_ = 0;
    clock_hook_ = [&](int read) {
      if (read == 2) req->Cancel();  // checked, not yet recorded
    };
    auto r = svc_->LoginFrom(req, "alice", "wrong-password", "10.0.0.1");
    clock_hook_ = nullptr;
    EXPECT_TRUE(Error::Is(r.error(), ErrInvalidPassword)) << i;
  }
  // A failure written under the cancelled request context would be lost and the count would be 0:
  // hanging up early would then buy unlimited guesses.
  EXPECT_EQ(*store_->CountLoginFailures(ctx_, "user", "alice", Time{}), 3);
  EXPECT_TRUE(
      Error::Is(svc_->LoginFrom(ctx_, "alice", "alice-password", "10.0.0.1").error(), ErrLocked));
}

// A locked address hammering the login takes no password-check permit, so
// everybody else's logins still run, even with a single permit.
TEST_F(ServiceTest, ALockedGuesserCannotCrowdOutOtherLogins) {
  AddUser("alice", "viewer", "alice-password");
  svc_->MaxConcurrentPasswordChecks = 1;
  // Locks alice for 10.0.0.1. The clock does not move in this test, so the lock holds to the end.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(svc_->LoginFrom(ctx_, "alice", "wrong-password", "10.0.0.1").error());
  }
  std::atomic<bool> stop{false};
  std::atomic<int> locked{0}, other{0};
  std::vector<std::thread> hammers;
  for (int i = 0; i < 4; ++i) {
    // Any answer but ErrLocked goes to other, ErrBusy included, which would mean that the refused
    // attempt had reached for a permit before the lock was checked.
    hammers.emplace_back([&] {
      while (!stop.load()) {
        auto r = svc_->LoginFrom(ctx_, "alice", "wrong-password", "10.0.0.1");
        (Error::Is(r.error(), ErrLocked) ? locked : other)++;
      }
    });
  }
  while (locked.load() + other.load() < 10) std::this_thread::yield();
  // Failures are reported with EXPECT and not ASSERT: returning here would destroy threads that
  // have not been joined, which ends the whole test program. The name's total of three failures is
  // below the ceiling of 20, so the second address may log in.
  for (int i = 0; i < 5; ++i) {
    auto r = svc_->LoginFrom(ctx_, "alice", "alice-password", "10.0.0.2");
    EXPECT_TRUE(r) << i << ": " << r.error().message();
  }
  stop = true;
  for (auto& t : hammers) t.join();
  EXPECT_EQ(other.load(), 0);
}

TEST_F(ServiceTest, LoginTimeDoesNotRevealWhetherANameExists) {
  // Seven wrong passwords per name would pass the default limit of three, and a locked answer
  // skips the comparison being timed. The ceiling of 20 stays on and is not reached.
  svc_->MaxFailuresPerUser = 0;
  AddUser("alice", "viewer", "alice-password");
  auto time_login = [&](const std::string& name) {
    // Real elapsed time; the service's own clock stands still during the test.
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(
        Error::Is(svc_->LoginFrom(ctx_, name, "wrong-password", "").error(), ErrInvalidPassword));
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  };
  // Alternating samples, so a busy machine slows both alike.
  std::vector<double> known_ms, unknown_ms;
  for (int i = 0; i < 7; ++i) {
    known_ms.push_back(time_login("alice"));
    unknown_ms.push_back(time_login("nobody"));
  }
  std::sort(known_ms.begin(), known_ms.end());
  std::sort(unknown_ms.begin(), unknown_ms.end());
  // The middle of seven sorted samples, so up to three unusually slow runs do not move the result.
  double known = known_ms[3], unknown = unknown_ms[3];
  // Both run one bcrypt comparison at cost 10; without it an unknown name
  // answers about a hundred times faster.
  EXPECT_GT(unknown, known * 0.5) << "known " << known << " ms, unknown " << unknown << " ms";
  // The band from half to double allows for noise in both directions: an unknown name must be
  // neither noticeably faster nor slower.
  EXPECT_LT(unknown, known * 2.0) << "known " << known << " ms, unknown " << unknown << " ms";
}

TEST_F(ServiceTest, CameraRights) {
  User admin = AddUser("root", "admin", "root-password");
  User all = AddUser("all", "viewer", "all-password");
  User one = AddUser("one", "viewer", "one-password");
  // A list limits a viewer to the cameras in it. The account "all" gets no list, which means every
  // camera, not none.
  ASSERT_FALSE(store_->SetUserCameras(ctx_, one.ID, {"cam1"}));
  ASSERT_FALSE(store_->SetUserCameras(ctx_, admin.ID, {"cam1"}));  // admins ignore lists
  // Builds the identity by hand, so camera rights are tested without a login. The role comes from
  // this identity, while the list is found by the user id.
  auto can = [&](const User& u, const std::string& cam) {
    return *svc_->CanAccessCamera(ctx_, Identity{u.ID, u.Username, u.Role, "cookie"}, cam);
  };
  EXPECT_TRUE(can(admin, "cam2"));
  EXPECT_TRUE(can(all, "cam1"));
  EXPECT_TRUE(can(all, "cam2"));
  EXPECT_TRUE(can(one, "cam1"));
  EXPECT_FALSE(can(one, "cam2"));
  // Camera names are compared with their case.
  EXPECT_FALSE(can(one, "CAM1"));

  // The list is cached; dropping it makes a replacement visible at once.
  ASSERT_FALSE(store_->SetUserCameras(ctx_, one.ID, {"cam2"}));
  // The old list is still cached, so access that the store has already withdrawn is granted until
  // the eviction.
  EXPECT_TRUE(can(one, "cam1"));
  svc_->DropUserCameras(one.ID);
  EXPECT_FALSE(can(one, "cam1"));
  EXPECT_TRUE(can(one, "cam2"));

  // The authorizer handlers consult.
  CameraAuthorizer authz = svc_->Authorizer();
  http::Request r = Req({});
  EXPECT_EQ(authz(r, "cam1").message(), "forbidden");  // no identity
  // Attaches the identity directly, in place of the Require guard. Before this call the same
  // request was refused with the same text, so a handler's answer does not tell a missing identity
  // from a missing right.
  WithIdentity(r, Identity{one.ID, one.Username, one.Role, "cookie"});
  EXPECT_EQ(authz(r, "cam1").message(), "forbidden");
  EXPECT_FALSE(authz(r, "cam2"));
}

TEST_F(ServiceTest, TailscaleHeaderOnlyFromLoopback) {
  // An empty UserHeader selects "Tailscale-User-Login", the header the requests below send.
  Make(TailscaleConfig{.Enabled = true, .UserHeader = "", .AutoCreate = true});
  auto id = svc_->Authenticate(Req({{"Tailscale-User-Login", "dana@example.com"}}));
  ASSERT_TRUE(id);
  EXPECT_EQ(id->Source, "tailscale");
  // Accounts made from the header start with the lower role.
  EXPECT_EQ(id->Role, Role::Viewer());
  auto created = store_->FindUser(ctx_, "dana@example.com");
  ASSERT_TRUE(created);
  EXPECT_EQ(created->first.ID, id->UserID);
  // The same trust for IPv6 loopback, written in brackets with a port. The account exists by now,
  // so this request finds it instead of creating it.
  EXPECT_TRUE(svc_->Authenticate(Req({{"Tailscale-User-Login", "dana@example.com"}}, "[::1]:80")));
  // From any other peer the header is ignored, forwarded addresses included.
  EXPECT_FALSE(svc_->Authenticate(
      Req({{"Tailscale-User-Login", "dana@example.com"}, {"X-Forwarded-For", "127.0.0.1"}},
          "192.168.1.20:5000")));

  // A page's first burst of requests all get in, with one account made.
  std::vector<std::thread> burst;
  std::atomic<int> in{0};
  // Several of these requests can find no "finn" account at the same moment and all try to create
  // it. Names are unique, so the ones that lose the race must still end up with the winner's
  // account.
  for (int i = 0; i < 8; ++i) {
    burst.emplace_back([&] {
      if (svc_->Authenticate(Req({{"Tailscale-User-Login", "finn@example.com"}}))) ++in;
    });
  }
  for (auto& t : burst) t.join();
  EXPECT_EQ(in.load(), 8);
  // One for dana and one for finn; a duplicate from the burst would make it more.
  EXPECT_EQ(*store_->CountUsers(ctx_), 2);

  // Without auto-create an unknown name is not authenticated.
  Make(TailscaleConfig{.Enabled = true, .UserHeader = "X-User", .AutoCreate = false});
  EXPECT_FALSE(svc_->Authenticate(Req({{"X-User", "erin"}})));
  EXPECT_TRUE(Error::Is(store_->FindUser(ctx_, "erin").error(), ErrNotFound));
  // Dana's account is still in the reopened database, so the header is enough without auto-create.
  // Only making accounts is switched off, not signing in.
  EXPECT_TRUE(svc_->Authenticate(Req({{"X-User", "dana@example.com"}})));
  // Disabled: the header means nothing.
  Make({});
  EXPECT_FALSE(svc_->Authenticate(Req({{"Tailscale-User-Login", "dana@example.com"}})));
}

TEST_F(ServiceTest, BootstrapOnlyOnAnEmptyStore) {
  auto first = svc_->BootstrapAdminIfEmpty(ctx_);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_TRUE(first->Created);
  EXPECT_EQ(first->Username, "admin");
  EXPECT_EQ(first->Password.size(), 22u);
  // The returned plaintext is the one chance to learn the password, so it is proved by logging in
  // with it.
  auto login = svc_->LoginFrom(ctx_, "admin", first->Password, "");
  ASSERT_TRUE(login);
  EXPECT_EQ(login->second.Role, Role::Admin());
  // Any account at all stops the bootstrap, so calling it at every start neither adds an admin nor
  // changes a password.
  auto second = svc_->BootstrapAdminIfEmpty(ctx_);
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->Created);
  EXPECT_EQ(*store_->CountUsers(ctx_), 1);
}

// --- Account HTTP API -------------------------------------------------------

class APITest : public ServiceTest {
 protected:
  // The base fixture runs first because the routes need its service. The catch-all route answers
  // 404 for paths that the account routes do not claim.
  void SetUp() override {
    ServiceTest::SetUp();
    router_ = std::make_unique<http::Router>();
    RegisterRoutes(*router_, svc_, log::Logger(sink_, log::Level::kDebug));
    router_->Handle("GET /", [](http::ResponseWriter& w, http::Request&) { http::NotFound(w); });
    http::ServerOptions o;
    // Port 0 lets the system pick a free port, so test programs can run side by side. The real
    // address is known only after Listen.
    o.addr = "127.0.0.1:0";
    server_ = std::make_unique<http::Server>(
        o, [this](http::ResponseWriter& w, http::Request& r) { router_->ServeHTTP(w, r); });
    // Listening starts before the serving thread does, so a connection made right after SetUp
    // waits in the queue instead of being refused.
    ASSERT_FALSE(server_->Listen());
    addr_ = server_->Addr();
    serve_ = std::thread([this] { (void)server_->Serve(); });
  }
  // Close makes Serve return and has to come before the join, which would otherwise wait forever.
  void TearDown() override {
    server_->Close();
    serve_.join();
  }
  // Chooses the header by the credential's prefix: "ovixt_" goes out as a bearer token, anything
  // else that is not empty as the session cookie, and an empty one leaves the request anonymous.
  ovix::testing::Response Call(const std::string& method, const std::string& target,
                               const std::string& cred = "", const std::string& body = "") {
    std::vector<std::pair<std::string, std::string>> h;
    if (cred.starts_with("ovixt_"))
      h.emplace_back("Authorization", "Bearer " + cred);
    else if (!cred.empty())
      h.emplace_back("Cookie", "ovix_session=" + cred);
    if (!body.empty()) h.emplace_back("Content-Type", "application/json");
    return ovix::testing::Request(addr_, method, target, h, body);
  }
  // Logs in and returns the cookie value.
  std::string Login(const std::string& user, const std::string& pw) {
    auto r =
        Call("POST", "/api/login", "", nlohmann::json{{"username", user}, {"password", pw}}.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    std::string set = r.Header("Set-Cookie");
    // In "ovix_session=VALUE; Path=/..." the first '=' is at index 12, so the value starts at 13
    // and runs up to the first ';'.
    auto start = set.find('=') + 1;
    return set.substr(start, set.find(';') - start);
  }
  // Exceptions are off: a body that is not JSON, such as a plain-text error, gives a discarded
  // value, and the comparison that follows fails instead of the parse throwing.
  static nlohmann::json J(const ovix::testing::Response& r) {
    return nlohmann::json::parse(r.body, nullptr, false);
  }

  // The server's handler calls through this pointer, so the router is declared before the server
  // and destroyed after it.
  std::unique_ptr<http::Router> router_;
  std::unique_ptr<http::Server> server_;
  std::string addr_;
  std::thread serve_;
};

TEST_F(APITest, LoginLogoutAndMe) {
  AddUser("alice", "viewer", "alice-password");
  auto anon = Call("GET", "/api/me");
  EXPECT_EQ(anon.status, 401);
  EXPECT_EQ(anon.body, "unauthorized\n");
  EXPECT_EQ(anon.Header("Content-Type"), "text/plain; charset=utf-8");

  auto unknown = Call("POST", "/api/login", "", R"({"username":"nobody","password":"whatever1"})");
  // Alice's one real failure so far, below the three that lock, so her login further down still
  // succeeds.
  auto wrong = Call("POST", "/api/login", "", R"({"username":"alice","password":"whatever1"})");
  EXPECT_EQ(unknown.status, 401);
  EXPECT_EQ(unknown.body, "invalid credentials\n");
  // One text for both, so the answer does not say whether the name exists.
  EXPECT_EQ(wrong.body, unknown.body);

  // Wrong types and broken JSON get one answer, missing or empty fields another. The unknown
  // member "extra" is ignored: its row fails for the empty name, not as a bad request.
  struct Bad {
    std::string body, answer;
  } bad[] = {
      {"{", "bad request\n"},
      {R"(["alice"])", "bad request\n"},
      {R"({"username":5,"password":"x"})", "bad request\n"},
      {std::string(16385, ' '), "bad request\n"},
      {R"({"username":"alice"})", "username and password required\n"},
      {R"({"username":"","password":"alice-password","extra":1})",
       "username and password required\n"},
  };
  for (const auto& b : bad) {
    auto r = Call("POST", "/api/login", "", b.body);
    EXPECT_EQ(r.status, 400) << b.body.substr(0, 40);
    EXPECT_EQ(r.body, b.answer) << b.body.substr(0, 40);
  }

  auto ok = Call("POST", "/api/login", "", R"({"username":"alice","password":"alice-password"})");
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.Header("Content-Type"), "application/json");
  std::string set = ok.Header("Set-Cookie");
  EXPECT_TRUE(set.starts_with("ovix_session=")) << set;
  EXPECT_NE(set.find("; Path=/; Expires="), std::string::npos) << set;
  EXPECT_NE(set.find(" GMT; HttpOnly; SameSite=Lax"), std::string::npos) << set;
  EXPECT_EQ(set.find("Secure"), std::string::npos);
  EXPECT_EQ(set.find("Max-Age"), std::string::npos);
  // The login answers with the same object as /api/me, as the comparison below checks, so a page
  // needs no second request to learn who logged in.
  auto me_login = J(ok);
  EXPECT_EQ(me_login["username"], "alice");
  EXPECT_EQ(me_login["role"], "viewer");
  EXPECT_EQ(me_login["source"], "cookie");

  std::string cookie = Login("alice", "alice-password");
  auto me = Call("GET", "/api/me", cookie);
  ASSERT_EQ(me.status, 200);
  EXPECT_EQ(J(me), me_login);
  // Checked on the raw text because the parsed object sorts its keys and would hide a change of
  // order.
  EXPECT_TRUE(me.body.starts_with(R"({"user_id":)")) << me.body;  // keys in their order

  auto out = Call("POST", "/api/logout", cookie);
  EXPECT_EQ(out.status, 204);
  EXPECT_EQ(out.Header("Set-Cookie"),
            "ovix_session=; Path=/; Expires=Thu, 01 Jan 1970 00:00:00 GMT; Max-Age=0; HttpOnly; "
            "SameSite=Lax");
  // Sends the old value again although the client was told to forget it: logging out ends the
  // session in the store and not just in the browser.
  EXPECT_EQ(Call("GET", "/api/me", cookie).status, 401);
  // Logging out without a session is no error and still sends the header that clears the cookie,
  // which helps a client left with a stale one.
  auto anon_out = Call("POST", "/api/logout");
  EXPECT_EQ(anon_out.status, 204);
  EXPECT_TRUE(anon_out.HasHeader("Set-Cookie"));

  // Locked after three failures: even the right password is 429.
  for (int i = 0; i < 3; ++i) {
    Call("POST", "/api/login", "", R"({"username":"alice","password":"nope-nope"})");
  }
  auto locked =
      Call("POST", "/api/login", "", R"({"username":"alice","password":"alice-password"})");
  EXPECT_EQ(locked.status, 429);
  EXPECT_EQ(locked.body, "too many attempts; try again later\n");

  // The password never reaches the log.
  EXPECT_EQ(sink_->Text().find("alice-password"), std::string::npos);
}

TEST_F(APITest, LoginsBeyondTheRunningPasswordChecksAreRefusedAtOnce) {
  AddUser("alice", "viewer", "alice-password");
  svc_->MaxConcurrentPasswordChecks = 1;
  const std::string body = R"({"username":"alice","password":"alice-password"})";
  std::atomic<bool> held{false}, release{false};
  clock_reads_ = 0;
  // Runs on the server's thread. Read 2 belongs to the first login, which stops here with its
  // permit held; later reads have higher numbers and pass straight through, so the second login is
  // not held up by the hook.
  clock_hook_ = [&](int read) {
    if (read != 2) return;  // the first login's session start
    held = true;
    while (!release.load()) std::this_thread::sleep_for(1ms);
  };
  // A plain int is enough: the thread writes it and the test reads it only after the join.
  int first_status = 0;
  std::thread first([&] { first_status = Call("POST", "/api/login", "", body).status; });
  // Gives up after about ten seconds, so a login that never gets this far fails the check instead
  // of hanging the run. The check is an EXPECT because the thread must still be released and
  // joined.
  for (int i = 0; i < 10000 && !held.load(); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(held.load());
  // The one permit is taken: the next login is answered without waiting.
  auto busy = Call("POST", "/api/login", "", body);
  // Set only after the second answer has arrived, which proves that the answer did not depend on
  // the permit being freed.
  release = true;
  first.join();
  // The hook is an ordinary function object without a lock, so it is cleared only once no request
  // can be reading it.
  clock_hook_ = nullptr;
  EXPECT_EQ(busy.status, 429);
  EXPECT_EQ(busy.body, "too many attempts; try again later\n");
  EXPECT_EQ(first_status, 200);
  // A refused login is no failure, and the permit came back.
  EXPECT_EQ(*store_->CountLoginFailures(ctx_, "user", "alice", Time{}), 0);
  EXPECT_EQ(Call("POST", "/api/login", "", body).status, 200);
}

TEST_F(APITest, StoreFailuresAreAnonymousOr500NeverTheirText) {
  User u = AddUser("alice", "viewer", "alice-password");
  // Not used before the store closes: a cached identity would otherwise still authenticate the
  // request below.
  auto tok = svc_->CreateToken(ctx_, u.ID, "t");
  ASSERT_TRUE(tok);
  ASSERT_FALSE(store_->Close());
  // Authentication that cannot read the store is no authentication.
  auto me = Call("GET", "/api/me", tok->first);
  EXPECT_EQ(me.status, 401);
  EXPECT_EQ(me.body, "unauthorized\n");
  auto login =
      Call("POST", "/api/login", "", R"({"username":"alice","password":"alice-password"})");
  // Unlike a request's identity, a login reports that something broke, but in fixed words; the log
  // keeps the record.
  EXPECT_EQ(login.status, 500);
  EXPECT_EQ(login.body, "login failed\n");
  EXPECT_NE(sink_->Text().find("msg=\"login failed\""), std::string::npos) << sink_->Text();
}

TEST_F(APITest, SecureCookiesCarryTheSecureAttribute) {
  AddUser("alice", "viewer", "alice-password");
  // Set after the routes were registered, so the setting has to be read at each login and not
  // copied at registration.
  svc_->SecureCookies = true;
  auto ok = Call("POST", "/api/login", "", R"({"username":"alice","password":"alice-password"})");
  EXPECT_NE(ok.Header("Set-Cookie").find("; HttpOnly; Secure; SameSite=Lax"), std::string::npos);
}

TEST_F(APITest, TokensOfTheCaller) {
  User alice = AddUser("alice", "viewer", "alice-password");
  AddUser("bob", "viewer", "bob-password");
  std::string cookie = Login("alice", "alice-password");
  std::string bob = Login("bob", "bob-password");

  // An empty list is an empty array, not null.
  EXPECT_EQ(Call("GET", "/api/tokens", cookie).body, "[]\n");
  EXPECT_EQ(Call("POST", "/api/tokens", cookie, R"({"name":""})").body, "name required\n");
  EXPECT_EQ(Call("POST", "/api/tokens", cookie, R"({"name":[1]})").body, "bad request\n");
  auto created = Call("POST", "/api/tokens", cookie, R"({"name":"nas"})");
  ASSERT_EQ(created.status, 201) << created.body;
  auto tok = J(created);
  std::string plain = tok["plaintext"];
  EXPECT_TRUE(plain.starts_with("ovixt_"));
  EXPECT_EQ(tok["name"], "nas");
  // Zero stands for "never" in the time fields, here not yet used and not revoked.
  EXPECT_EQ(tok["last_used_ms"], 0);
  EXPECT_EQ(tok["revoked_ms"], 0);
  int64_t id = tok["id"];

  // The token authenticates as its owner.
  auto me = J(Call("GET", "/api/me", plain));
  EXPECT_EQ(me["user_id"], alice.ID);
  EXPECT_EQ(me["source"], "bearer");

  auto list = J(Call("GET", "/api/tokens", cookie));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_FALSE(list[0].contains("plaintext"));
  EXPECT_EQ(list[0]["revoked_ms"], 0);

  std::string path = "/api/tokens/" + std::to_string(id);
  EXPECT_EQ(Call("DELETE", "/api/tokens/x1", cookie).body, "bad id\n");
  // Answers 404 and not 403, so a caller cannot find out which token ids exist for other accounts.
  auto foreign = Call("DELETE", path, bob);
  EXPECT_EQ(foreign.status, 404);
  EXPECT_EQ(foreign.body, "not found\n");
  // The /api/me call above cached this token's identity and the clock has not moved since. The 401
  // that follows therefore needs the handler to evict the cache as well as update the store.
  EXPECT_EQ(Call("DELETE", path, cookie).status, 204);
  // Revoked: the very next request with it is unauthenticated.
  EXPECT_EQ(Call("GET", "/api/me", plain).status, 401);
  // Revoking again succeeds too, so a client may repeat the request after a lost answer.
  EXPECT_EQ(Call("DELETE", path, cookie).status, 204);
  list = J(Call("GET", "/api/tokens", cookie));
  // A revoked token stays in its owner's list, marked with the time, instead of disappearing.
  EXPECT_GT(list[0]["revoked_ms"].get<int64_t>(), 0);
  EXPECT_EQ(sink_->Text().find(plain), std::string::npos);
}

TEST_F(APITest, AccountAdministration) {
  AddUser("root", "admin", "root-password");
  AddUser("vera", "viewer", "vera-password");
  std::string admin = Login("root", "root-password");
  std::string viewer = Login("vera", "vera-password");

  // A known caller with too low a role gets 403; without any credential the next request gets 401.
  auto denied = Call("GET", "/api/users", viewer);
  EXPECT_EQ(denied.status, 403);
  EXPECT_EQ(denied.body, "forbidden\n");
  EXPECT_EQ(Call("GET", "/api/users").status, 401);

  // The first row has a valid name and password but no role, and the role is what the answer
  // names. Rows three and four have a valid role and fail on the password. None may leave an
  // account behind: the list further down has exactly three.
  struct Bad {
    std::string body;
    int status;
    std::string answer;
  } bad[] = {
      {R"({"username":"x","password":"long-enough"})", 400, "invalid role\n"},
      {R"({"username":"x","password":"long-enough","role":"root"})", 400, "invalid role\n"},
      {R"({"username":"x","role":"viewer"})", 400, "username and password required\n"},
      {R"({"username":"x","password":"short","role":"viewer"})", 400,
       "password too short: need ≥8 chars\n"},
      {R"({"username":"vera","password":"long-enough","role":"viewer"})", 409,
       "user already exists\n"},
      {"nope", 400, "bad request\n"},
  };
  for (const auto& b : bad) {
    auto r = Call("POST", "/api/users", admin, b.body);
    EXPECT_EQ(r.status, b.status) << b.body;
    EXPECT_EQ(r.body, b.answer) << b.body;
  }

  auto created = Call("POST", "/api/users", admin,
                      R"({"username":"nina","password":"nina-password","role":"viewer"})");
  ASSERT_EQ(created.status, 201) << created.body;
  auto nina = J(created);
  EXPECT_EQ(nina["cameras"], nlohmann::json::array());
  EXPECT_EQ(nina["last_login_ms"], 0);
  std::string path = "/api/users/" + std::to_string(nina["id"].get<int64_t>());

  // Camera list: repeats and blanks skipped, sorted; empty removes limits.
  auto cams = Call("PUT", path + "/cameras", admin, R"({"cameras":["cam2","","cam1","cam2"]})");
  ASSERT_EQ(cams.status, 200) << cams.body;
  EXPECT_EQ(J(cams)["cameras"], (nlohmann::json{"cam1", "cam2"}));
  // The account is looked up even when the list is empty, so an unknown id is not taken for a
  // successful clearing.
  EXPECT_EQ(Call("PUT", "/api/users/999/cameras", admin, R"({"cameras":[]})").status, 404);
  EXPECT_EQ(Call("PUT", path + "/cameras", admin, R"({"cameras":"cam1"})").status, 400);
  auto listed = J(Call("GET", "/api/users", admin));
  // Sorted by name: nina was created last and comes first, before root and vera.
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0]["username"], "nina");
  EXPECT_EQ(listed[0]["cameras"], (nlohmann::json{"cam1", "cam2"}));
  EXPECT_EQ(listed[1]["username"], "root");
  // A missing "cameras" member counts as an empty list and so lifts the limits, rather than
  // leaving them as they were.
  EXPECT_EQ(J(Call("PUT", path + "/cameras", admin, "{}"))["cameras"], nlohmann::json::array());

  // The role changes first and stays changed when the password is refused.
  std::string nina_cookie = Login("nina", "nina-password");
  // Also puts nina's viewer identity into the cache, which makes the later request with the same
  // cookie a test of the eviction.
  EXPECT_EQ(Call("GET", "/api/users", nina_cookie).status, 403);
  // The two changes are separate steps, not a transaction: a 400 here does not mean that nothing
  // changed. The 200 from the admin route with nina's own cookie shows that the new role took
  // effect.
  auto half = Call("PUT", path, admin, R"({"role":"admin","password":"five5"})");
  EXPECT_EQ(half.status, 400);
  EXPECT_EQ(half.body, "password too short: need ≥8 chars\n");
  EXPECT_EQ(Call("GET", "/api/users", nina_cookie).status, 200);  // seen at once

  EXPECT_EQ(Call("PUT", path, admin, "{}").body, "role or password required\n");
  EXPECT_EQ(Call("PUT", path, admin, R"({"role":"boss"})").body, "invalid role\n");
  EXPECT_EQ(Call("PUT", "/api/users/abc", admin, R"({"role":"viewer"})").body, "bad id\n");
  EXPECT_EQ(Call("PUT", "/api/users/999", admin, R"({"role":"viewer"})").status, 404);
  auto changed = Call("PUT", path, admin, R"({"role":"viewer","password":"new-password"})");
  ASSERT_EQ(changed.status, 200) << changed.body;
  EXPECT_EQ(J(changed)["role"], "viewer");
  EXPECT_GT(J(changed)["last_login_ms"].get<int64_t>(), 0);
  // Existing sessions stay valid; the new password logs in.
  EXPECT_EQ(Call("GET", "/api/me", nina_cookie).status, 200);
  // Login checks for status 200 itself, so its return value is not needed.
  Login("nina", "new-password");

  EXPECT_EQ(Call("DELETE", path, admin).status, 204);
  // The cookie's signature is still valid and its identity was cached moments ago, so the deletion
  // has to remove the session and evict the cache too.
  EXPECT_EQ(Call("GET", "/api/me", nina_cookie).status, 401);  // sessions went with it
  // Deleting a missing account is 404, unlike revoking a token twice, because no row is left to
  // find.
  EXPECT_EQ(Call("DELETE", path, admin).status, 404);
  EXPECT_EQ(sink_->Text().find("nina-password"), std::string::npos);
  EXPECT_EQ(sink_->Text().find("new-password"), std::string::npos);
}

}  // namespace
}  // namespace ovix::auth
