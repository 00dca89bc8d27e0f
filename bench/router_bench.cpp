// Cost of one routing decision against the daemon's full route table.
#include <benchmark/benchmark.h>

#include "http/router.h"

namespace {

// The size and mix of this table are part of what is measured. Some patterns overlap, such as
// /api/snapshot/stream with /api/snapshot/{cam}, or vod.m3u8 with {file} under /hls, so a lookup
// has to choose between a literal and a placeholder.
const char* kRoutes[] = {
    "GET /api/cameras",
    "GET /api/config",
    "GET /api/version",
    "GET /api/update",
    "GET /api/recordings/{cam}/{stream}",
    "GET /api/recordings/{cam}/{stream}/seekpoint",
    "GET /api/thumbnails/{cam}/{stream}",
    "GET /api/events/{cam}",
    "GET /api/snapshot/stream",
    "GET /api/snapshot/{cam}/latest.jpg",
    "GET /api/snapshot/{cam}",
    "GET /api/download/{cam}/{stream}",
    "GET /stream/{cam}/{stream}",
    "GET /api/cameras/{cam}/recording",
    "PUT /api/cameras/{cam}/recording",
    "PUT /api/cameras/order",
    "GET /api/stats",
    "GET /api/stats/stream",
    "GET /api/stats/recent-thumbnails",
    "POST /api/debug/clientlog",
    "GET /debug/pprof/",
    "GET /api/groups",
    "GET /api/groups/{id}",
    "POST /api/groups",
    "PUT /api/groups/{id}",
    "DELETE /api/groups/{id}",
    "POST /api/timelapse",
    "GET /api/jobs/{id}",
    "GET /api/jobs/{id}/result",
    "GET /api/admin/config",
    "GET /api/admin/config/raw",
    "PUT /api/admin/config",
    "GET /api/admin/config/history",
    "GET /api/admin/config/history/{file}",
    "POST /api/admin/storage/reindex",
    "POST /api/admin/storage/quarantine",
    "POST /api/admin/restart",
    "GET /rec/{cam}/{stream}/init/{file}",
    "GET /rec/segment/{id}",
    "GET /rec/segmentav/{id}",
    "GET /rec/segmentaudio/{id}",
    "GET /rec/thumb/{id}",
    "GET /playback/{cam}/{stream}",
    "GET /hls/{cam}/{stream}/vod.m3u8",
    "GET /hls/{cam}/{stream}/{file}",
    "GET /mse/{stream...}",
    "GET /audio/{stream...}",
    "POST /api/login",
    "POST /api/logout",
    "GET /api/me",
    "GET /api/tokens",
    "POST /api/tokens",
    "DELETE /api/tokens/{id}",
    "GET /api/users",
    "POST /api/users",
    "PUT /api/users/{id}",
    "DELETE /api/users/{id}",
    "PUT /api/users/{id}/cameras",
    "GET /playback",
    "GET /",
};

ovix::http::Router& Table() {
  // Built on the first call and shared by all the benchmarks after that. It is never deleted, so
  // it stays valid until the process ends.
  static ovix::http::Router* r = [] {
    auto* router = new ovix::http::Router();
    // The handlers do nothing: the benchmarks only look routes up and never call what they find.
    for (const char* p : kRoutes) router->Handle(p, [](auto&, auto&) {});
    return router;
  }();
  return *r;
}

void BM_Route(benchmark::State& state, const char* method, const char* path) {
  // Fetched before the loop, so registering the routes is not timed.
  auto& r = Table();
  for (auto _ : state) {
    auto m = r.Find(method, path);
    // Keeps the compiler from dropping a lookup whose result is otherwise unused.
    benchmark::DoNotOptimize(m);
  }
}

// A path with no placeholder.
BENCHMARK_CAPTURE(BM_Route, version, "GET", "/api/version");
// A literal prefix and one placeholder, next to the similar segmentav and segmentaudio routes.
BENCHMARK_CAPTURE(BM_Route, segment, "GET", "/rec/segment/123456");
// Two placeholders and a file name, which also has to be told apart from vod.m3u8.
BENCHMARK_CAPTURE(BM_Route, hls, "GET", "/hls/front/main/seg-42.m4s");
// The rest-of-path form {stream...}, here given two segments.
BENCHMARK_CAPTURE(BM_Route, mse, "GET", "/mse/front/main");
// No entry names /vendor, which leaves "GET /" as the only pattern that could take it.
BENCHMARK_CAPTURE(BM_Route, static_file, "GET", "/vendor/preact.mjs");
// The path is in the table, but only for GET, so this times a lookup that fails on the method.
BENCHMARK_CAPTURE(BM_Route, not_allowed, "DELETE", "/api/cameras");

}  // namespace

BENCHMARK_MAIN();
