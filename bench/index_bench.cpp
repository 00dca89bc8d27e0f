// QuerySegments on a full-size index: 16 cameras x 90 days of 20 s segments
// (6.2 million rows), built once into a file and reused. Prints p50/p95/p99
// per query shape; asserts nothing.
//
//   index_bench [DIR]   (default: build/bench-data)
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "storage/index.h"

using namespace ovix;
namespace fs = std::filesystem;

namespace {

// Builds the database when its file does not exist, then times 400 queries for each of four time
// ranges and prints percentiles. Build and the range functions work from the same constants, which
// keeps the bounded ranges inside the stored period. Rows are written through a raw SQLite
// connection, while the queries go through storage::Index as in the daemon.
constexpr int kCameras = 16;
constexpr int64_t kDays = 90;
constexpr int64_t kSegMS = 20000;
constexpr int64_t kDayMS = 86400000;
constexpr int64_t kT0 = 1757000000000;  // September 2025

// Fills the table with one transaction and a single prepared insert; the
// index's own schema is created first so the layout is the daemon's.
void Build(const std::string& path) {
  {
    // The inner scope destroys this Index before the raw connection below opens the same file.
    auto idx = storage::Index::Open(path, log::Logger(std::make_shared<log::MemorySink>(),
                                                      log::Level::kInfo));
    if (!idx) {
      std::fprintf(stderr, "open: %s\n", idx.error().message().c_str());
      std::exit(1);
    }
  }
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  // Without syncs and with one transaction around all rows, the bulk insert avoids a disk flush
  // per row.
  sqlite3_exec(db, "PRAGMA synchronous=OFF; BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO segments (camera, stream, start_ms, end_ms, duration_ms, path, "
                     "size_bytes, codec, init_hash, seek_points) VALUES (?,?,?,?,?,?,?,?,?,?)",
                     -1, &st, nullptr);
  // Encoded once and bound to every row, so each row carries a seek blob without repeating the
  // encoding millions of times.
  std::string seek = storage::EncodeSeekPoints(
      {{0, 0}, {2000, 500000}, {4000, 1000000}, {6000, 1500000}, {8000, 2000000},
       {10000, 2500000}, {12000, 3000000}, {14000, 3500000}, {16000, 4000000}, {18000, 4500000}});
  // Segments per camera: 90 * 86400000 / 20000 = 388800, which over 16 cameras gives 6220800 rows.
  int64_t n = kDays * kDayMS / kSegMS;
  for (int64_t i = 0; i < n; ++i) {
    int64_t start = kT0 + i * kSegMS;
    for (int c = 0; c < kCameras; ++c) {
      std::string cam = "cam" + std::to_string(c + 1);
      std::string p = "/srv/rec/" + cam + "/main/2025/09/04/12/" + std::to_string(start) +
                      "000000.m4s";
      // SQLITE_TRANSIENT makes SQLite copy the strings built in this iteration; the literals and
      // the seek blob outlive the statement and are bound without a copy.
      sqlite3_bind_text(st, 1, cam.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(st, 2, "main", -1, SQLITE_STATIC);
      // Cameras are staggered by 37 ms, so cam16 starts 555 ms after cam1. Each segment lasts
      // 19960 ms, which leaves a 40 ms gap before the camera's next one.
      sqlite3_bind_int64(st, 3, start + c * 37);
      sqlite3_bind_int64(st, 4, start + c * 37 + 19960);
      sqlite3_bind_int64(st, 5, 19960);
      sqlite3_bind_text(st, 6, p.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int64(st, 7, 5000000);
      sqlite3_bind_text(st, 8, "h264", -1, SQLITE_STATIC);
      sqlite3_bind_text(st, 9, "0123456789abcdef", -1, SQLITE_STATIC);
      sqlite3_bind_blob(st, 10, seek.data(), static_cast<int>(seek.size()), SQLITE_STATIC);
      sqlite3_step(st);
      // A stepped statement has to be reset before it can take new bindings and run again.
      sqlite3_reset(st);
    }
  }
  sqlite3_finalize(st);
  // ANALYZE stores the table statistics that SQLite's query planner uses when it chooses an index.
  sqlite3_exec(db, "COMMIT; ANALYZE", nullptr, nullptr, nullptr);
  sqlite3_close(db);
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir = argc > 1 ? argv[1] : "build/bench-data";
  fs::create_directories(dir);
  std::string path = dir + "/index-6m.db";
  // Only the file's existence is checked, so after a change to the constants or to Build the old
  // file must be deleted for the change to show.
  if (!fs::exists(path)) {
    auto t0 = std::chrono::steady_clock::now();
    std::printf("building %s (16 cameras x 90 days of 20 s segments)...\n", path.c_str());
    std::fflush(stdout);
    Build(path);
    std::printf("built in %.0f s, %.0f MB\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(),
                static_cast<double>(fs::file_size(path)) / 1e6);
  }
  auto idx = storage::Index::Open(path, log::Logger(std::make_shared<log::MemorySink>(),
                                                    log::Level::kInfo));
  if (!idx) {
    std::fprintf(stderr, "open: %s\n", idx.error().message().c_str());
    return 1;
  }
  auto ctx = Context::Background();
  int64_t end = kT0 + kDays * kDayMS;
  // The fixed seed repeats the same sequence of ranges and cameras on every run, which keeps runs
  // comparable. Both draw from this one generator, so reordering the shapes changes the queries.
  std::mt19937_64 rng(7);
  struct Shape {
    const char* name;
    std::function<std::pair<int64_t, int64_t>()> range;
  };
  Shape shapes[] = {
      {"last hour", [&] { return std::make_pair(end - 3600000, end); }},
      {"random hour", [&] {
         // The hour is subtracted from the span before the draw so that the whole window ends
         // within the stored days.
         int64_t from = kT0 + static_cast<int64_t>(rng() % (kDays * kDayMS - 3600000));
         return std::make_pair(from, from + 3600000);
       }},
      {"random day", [&] {
         int64_t from = kT0 + static_cast<int64_t>(rng() % ((kDays - 1) * kDayMS));
         return std::make_pair(from, from + kDayMS);
       }},
      {"open end, last 10 min", [&] { return std::make_pair(end - 600000, int64_t{1} << 62); }},
  };
  for (auto& s : shapes) {
    std::vector<double> us;
    size_t rows = 0;
    for (int i = 0; i < 400; ++i) {
      // Range and camera name are chosen before the clock starts; only the query itself is timed.
      auto [from, to] = s.range();
      std::string cam = "cam" + std::to_string(1 + rng() % kCameras);
      auto t0 = std::chrono::steady_clock::now();
      auto r = (*idx)->QuerySegments(ctx, cam, "main", from, to);
      us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0)
                       .count());
      if (!r) {
        std::fprintf(stderr, "query: %s\n", r.error().message().c_str());
        return 1;
      }
      rows += r->size();
    }
    std::sort(us.begin(), us.end());
    // With 400 sorted samples the percentiles are the entries at 200, 380 and 396; rows/query is a
    // mean, rounded down.
    std::printf("QuerySegments %-22s rows/query %5zu  p50 %7.0f us  p95 %7.0f us  p99 %7.0f us\n",
                s.name, rows / us.size(), us[us.size() / 2], us[us.size() * 95 / 100],
                us[us.size() * 99 / 100]);
  }
  return 0;
}
