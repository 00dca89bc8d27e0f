// Cost of authenticating one request: session cookie and bearer token, with
// the identity cache warm (a map lookup) and with it disabled (every request
// reads the account database), the per-camera check, and one bcrypt
// verification at cost 10.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>

#include "auth/credentials.h"
#include "auth/service.h"

namespace ovix::auth {
namespace {

// Sets up one database in a temporary directory and measures request checks against it through two
// services. Both services share the store and the key and differ only in their cache setting, so
// the cookie and token issued through the warm one are presented to the cold one as well. F()
// builds the fixture on its first call, which each benchmark using it makes before its timed loop,
// so accounts, hashing and login stay out of the figures.
struct Fixture {
  std::string dir;
  std::shared_ptr<Store> store;
  std::shared_ptr<Service> warm, cold;
  std::string cookie, token;
  User viewer;

  Fixture() {
    char tmpl[] = "/tmp/ovix-auth-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    store = std::shared_ptr<Store>(std::move(*SQLiteStore::OpenSQLite(dir + "/auth.db")));
    std::string key(32, 'k');
    warm = std::move(*Service::New(store, key, {}));
    ServiceOptions no_cache;
    // The negative lifetime turns the identity cache off for this service; the warm one keeps the
    // default options.
    no_cache.CacheTTL = std::chrono::milliseconds(-1);
    cold = std::move(*Service::New(store, key, {}, no_cache));
    // A few hundred other accounts and sessions so lookups are not trivial.
    auto ctx = Context::Background();
    // Hashed once and shared by all 301 accounts, because bcrypt is slow by design and a hash per
    // account would dominate the set-up.
    std::string hash = *HashPassword("bench-password");
    for (int i = 0; i < 300; ++i) {
      User u = *store->CreateUser(ctx, "user" + std::to_string(i), hash, Role::Viewer());
      (void)store->CreateSession(
          ctx, Session{*GenerateSessionID(), u.ID, std::chrono::system_clock::now(),
                       std::chrono::system_clock::now() + kDefaultSessionTTL,
                       std::chrono::system_clock::now()});
    }
    viewer = *store->CreateUser(ctx, "viewer", hash, Role::Viewer());
    (void)store->SetUserCameras(ctx, viewer.ID, {"cam1", "cam3"});
    cookie = warm->LoginFrom(ctx, "viewer", "bench-password", "")->first;
    token = warm->CreateToken(ctx, viewer.ID, "bench")->first;
  }
  ~Fixture() {
    // The services were handed the shared store, so they go first; the store's own reference
    // follows, and only then is the directory with the database removed.
    warm.reset();
    cold.reset();
    store.reset();
    std::filesystem::remove_all(dir);
  }
};

Fixture& F() {
  // Built on first use and destroyed at program exit. A run filtered to the bcrypt benchmark never
  // builds it.
  static Fixture f;
  return f;
}

http::Request WithHeader(const std::string& name, const std::string& value) {
  http::Request r;
  r.ctx = Context::Background();
  r.remote_addr = "192.168.1.10:50000";
  r.header.Add(name, value);
  return r;
}

// The caller builds the request once, so the loop times authentication without the cost of making
// headers.
void Authenticate(benchmark::State& state, Service& svc, const http::Request& r) {
  for (auto _ : state) {
    auto id = svc.Authenticate(r);
    if (!id) state.SkipWithError("not authenticated");
    benchmark::DoNotOptimize(id);
  }
}

void BM_CookieWarmCache(benchmark::State& state) {
  Authenticate(state, *F().warm, WithHeader("Cookie", "ovix_session=" + F().cookie));
}
void BM_BearerWarmCache(benchmark::State& state) {
  Authenticate(state, *F().warm, WithHeader("Authorization", "Bearer " + F().token));
}
void BM_CookieColdCache(benchmark::State& state) {
  Authenticate(state, *F().cold, WithHeader("Cookie", "ovix_session=" + F().cookie));
}
void BM_BearerColdCache(benchmark::State& state) {
  Authenticate(state, *F().cold, WithHeader("Authorization", "Bearer " + F().token));
}

void BM_CameraCheckWarmCache(benchmark::State& state) {
  // The identity is filled in by hand, so no authentication is timed; cam3 is one of the two
  // cameras granted to this user.
  Identity id{F().viewer.ID, "viewer", Role::Viewer(), "cookie"};
  auto ctx = Context::Background();
  for (auto _ : state) benchmark::DoNotOptimize(F().warm->CanAccessCamera(ctx, id, "cam3"));
}

void BM_BcryptVerifyCost10(benchmark::State& state) {
  std::string hash = *HashPassword("bench-password");
  for (auto _ : state) benchmark::DoNotOptimize(VerifyPassword(hash, "bench-password"));
}

BENCHMARK(BM_CookieWarmCache);
BENCHMARK(BM_BearerWarmCache);
BENCHMARK(BM_CookieColdCache)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BearerColdCache)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CameraCheckWarmCache);
BENCHMARK(BM_BcryptVerifyCost10)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ovix::auth

BENCHMARK_MAIN();
