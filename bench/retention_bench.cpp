// Retention on the full-size index (16 cameras x 90 days of 20 s segments,
// 6.2 million rows, the file index_bench builds): a run that evicts one day
// of the 16 cameras, by total cap and by age, while a recorder-like thread
// inserts a segment every 20 ms and times each insert; then an idle run
// (limits set, nothing to evict) and the storage summary. The evicted rows
// are put back afterwards, so the file stays reusable. Segment files are not
// on disk (their removal is a failed unlink each); what is measured is the
// index work. Prints figures; asserts nothing.
//
//   retention_bench [DIR]   (default: build/bench-data; run index_bench first)
#include <sqlite3.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <vector>

#include "storage/retention.h"
#include "storage/store.h"

using namespace ovix;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int64_t kT0 = 1757000000000;  // as index_bench
constexpr int64_t kDayMS = 86400000;
constexpr int64_t kDays = 90;

double CPUSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Inserts a segment every 20 ms (a farm of cameras closing segments) and
// keeps the latency of each insert.
class Inserter {
 public:
  explicit Inserter(storage::Index& idx) : idx_(idx) {
    thread_ = std::thread([this] {
      int64_t n = 0;
      while (!stop_) {
        storage::Segment s{.Camera = "cam" + std::to_string(1 + n % 16),
                           .Stream = "main",
                           .StartMS = kT0 + kDays * kDayMS + n * 20,
                           .EndMS = kT0 + kDays * kDayMS + n * 20 + 19960,
                           .Path = "/srv/rec/bench-insert/" + std::to_string(n) + ".m4s",
                           .SizeBytes = 5000000,
                           .Codec = "h264",
                           .InitHash = "0123456789abcdef"};
        auto t0 = Clock::now();
        if (Error e = idx_.InsertSegment(ctx_, &s)) {
          std::fprintf(stderr, "insert: %s\n", e.message().c_str());
        }
        lat_us_.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        ids_.push_back(s.ID);
        ++n;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
  }
  // Stops, removes what it inserted, returns the latencies.
  std::vector<double> Finish() {
    stop_ = true;
    thread_.join();
    (void)idx_.DeleteSegmentsByIDs(ctx_, ids_);
    std::sort(lat_us_.begin(), lat_us_.end());
    return lat_us_;
  }

 private:
  storage::Index& idx_;
  ContextPtr ctx_ = Context::Background();
  std::atomic<bool> stop_{false};
  std::vector<double> lat_us_;
  std::vector<int64_t> ids_;
  std::thread thread_;
};

// Copies of the rows a run will delete, to put back afterwards.
void SaveOldestDay(const std::string& db_path) {
  sqlite3* db = nullptr;
  sqlite3_open(db_path.c_str(), &db);
  std::string sql =
      "DROP TABLE IF EXISTS bench_saved; CREATE TABLE bench_saved AS SELECT * FROM segments "
      "WHERE start_ms < " +
      std::to_string(kT0 + 2 * kDayMS);
  sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
  sqlite3_close(db);
}

void RestoreOldestDay(const std::string& db_path) {
  sqlite3* db = nullptr;
  sqlite3_open(db_path.c_str(), &db);
  sqlite3_exec(db,
               "INSERT OR IGNORE INTO segments SELECT * FROM bench_saved; DROP TABLE bench_saved",
               nullptr, nullptr, nullptr);
  sqlite3_close(db);
}

struct RunFigures {
  double wall_ms = 0, cpu_ms = 0;
  int64_t evicted = 0;
  double writer_max_ms = 0;
  std::vector<double> insert_us;
};

int64_t Rows(storage::Index& idx) {
  int64_t n = 0;
  if (auto u = idx.StreamUsages(Context::Background())) {
    for (const auto& s : *u) n += s.Count;
  }
  return n;
}

RunFigures Evict(storage::Store& store, storage::Retention& r) {
  auto& idx = store.index();
  const int64_t before = Rows(idx);
  int64_t write_max_before = idx.Metrics().WriteMaxNS;
  Inserter ins(idx);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  double cpu0 = CPUSeconds();
  auto t0 = Clock::now();
  (void)r.Enforce(Context::Background());
  RunFigures f;
  f.wall_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  f.cpu_ms = (CPUSeconds() - cpu0) * 1000;
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  f.insert_us = ins.Finish();
  f.evicted = before - Rows(idx);
  f.writer_max_ms = static_cast<double>(std::max(idx.Metrics().WriteMaxNS, write_max_before)) / 1e6;
  return f;
}

void Print(const char* name, const RunFigures& f) {
  const auto& l = f.insert_us;
  std::printf(
      "%-28s evicted %6lld rows in %7.0f ms (CPU %6.0f ms); longest index write %5.1f ms; "
      "concurrent inserts: %zu, p50 %5.0f us, p99 %6.0f us, max %6.0f us\n",
      name, static_cast<long long>(f.evicted), f.wall_ms, f.cpu_ms, f.writer_max_ms, l.size(),
      l.empty() ? 0 : l[l.size() / 2], l.empty() ? 0 : l[l.size() * 99 / 100],
      l.empty() ? 0 : l.back());
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir = argc > 1 ? argv[1] : "build/bench-data";
  std::string built = dir + "/index-6m.db";
  if (!fs::exists(built)) {
    std::fprintf(stderr, "%s missing: run index_bench first\n", built.c_str());
    return 1;
  }
  // The store opens <root>/index.db: a hard link to the built file.
  std::string root = dir + "/retention";
  fs::create_directories(root);
  std::string db = root + "/index.db";
  if (!fs::exists(db)) fs::create_hard_link(built, db);
  auto logger = log::Logger(std::make_shared<log::MemorySink>(), log::Level::kInfo);

  config::StorageConfig cfg;
  cfg.path = root;
  auto opened = storage::Store::Open(cfg, logger);  // the first open fills the usage table
  if (!opened) {
    std::fprintf(stderr, "open: %s\n", opened.error().message().c_str());
    return 1;
  }
  std::shared_ptr<storage::Store> store = std::move(*opened);
  auto usage = store->index().TotalUsage(Context::Background());
  const int64_t day_bytes = int64_t{16} * (kDayMS / 20000) * 5000000;
  const auto now = storage::WallTime(std::chrono::milliseconds(kT0 + kDays * kDayMS));

  auto make = [&](config::StorageConfig c) {
    static std::vector<std::shared_ptr<storage::Store>> keep;
    auto s = storage::Store::Open(c, logger);
    keep.push_back(std::move(*s));
    auto r = std::make_unique<storage::Retention>(keep.back(), logger);
    r->Now = [now] { return now; };
    return std::make_pair(keep.back(), std::move(r));
  };
  store.reset();

  {
    SaveOldestDay(db);
    config::StorageConfig c = cfg;
    c.total_gb = (*usage - day_bytes) >> 30;
    auto [s, r] = make(c);
    Print("one day by total cap", Evict(*s, *r));
  }
  RestoreOldestDay(db);
  {
    SaveOldestDay(db);
    auto [s, r] = make(cfg);
    r->CameraRetention = [](const std::string&) {
      return std::chrono::milliseconds((kDays - 1) * kDayMS);
    };
    Print("one day by age (per camera)", Evict(*s, *r));
  }
  RestoreOldestDay(db);
  {
    config::StorageConfig c = cfg;
    c.per_camera_gb = 1 << 20;
    c.total_gb = 1 << 30;
    auto [s, r] = make(c);
    r->CameraRetention = [](const std::string&) { return std::chrono::milliseconds(365 * kDayMS); };
    (void)r->Enforce(Context::Background());  // warm
    const int runs = 50;
    double cpu0 = CPUSeconds();
    auto t0 = Clock::now();
    for (int i = 0; i < runs; ++i) (void)r->Enforce(Context::Background());
    std::printf("idle run (caps, floor, 365-day age; nothing to evict): %.2f ms wall, %.2f ms CPU\n",
                std::chrono::duration<double, std::milli>(Clock::now() - t0).count() / runs,
                (CPUSeconds() - cpu0) * 1000 / runs);
    // GET /api/storage: the summary of the 16 cameras, computed (the first
    // call) and then served again within its 5 s.
    t0 = Clock::now();
    (void)r->Summary(Context::Background(), nullptr);
    auto t1 = Clock::now();
    (void)r->Summary(Context::Background(), nullptr);
    std::printf("storage summary (16 cameras): %.1f ms computed, %.3f ms reused\n",
                std::chrono::duration<double, std::milli>(t1 - t0).count(),
                std::chrono::duration<double, std::milli>(Clock::now() - t1).count());
  }
  return 0;
}
