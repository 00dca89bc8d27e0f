// Playback over HTTP on loopback against the full-size index (16 cameras x
// 90 days of 20 s segments, 6.2 million rows, the file index_bench builds):
// the listing of random 1 h windows, the coverage of random 30-day windows
// and the time to first byte of a segment file, each with the handler's
// caches cold and warm. One keep-alive connection, one request at a time.
//
// The indexed rows point at files that do not exist; for the segment figures
// a sample of rows is pointed at real files written under DIR for the run
// and put back afterwards (also at the start of a run, should an earlier one
// have died half-way), so the index file stays reusable. Prints figures;
// asserts nothing.
//
//   playback_bench [DIR]   (default: build/bench-data; run index_bench first)
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sqlite3.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "http/router.h"
#include "http/server.h"
#include "playback/handler.h"
#include "storage/store.h"

using namespace ovix;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kCameras = 16;
constexpr int64_t kT0 = 1757000000000;  // as index_bench
constexpr int64_t kDayMS = 86400000;
constexpr int64_t kDays = 90;
constexpr int64_t kHourMS = 3600000;
constexpr int kSampleSegments = 200;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void Report(const std::string& what, std::vector<double> v, const std::string& extra = "") {
  if (v.empty()) {
    std::printf("%s: no samples\n", what.c_str());
    return;
  }
  std::sort(v.begin(), v.end());
  std::printf("%s: p50 %.2f ms, p95 %.2f ms, p99 %.2f ms, max %.2f ms (%zu requests%s)\n",
              what.c_str(), v[v.size() / 2], v[v.size() * 95 / 100], v[v.size() * 99 / 100],
              v.back(), v.size(), extra.c_str());
}

// A keep-alive HTTP/1.1 client on one socket: sends a GET, reads the head,
// then the Content-Length body.
class Client {
 public:
  explicit Client(const std::string& addr) {
    auto colon = addr.rfind(':');
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(std::atoi(addr.c_str() + colon + 1)));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      std::perror("connect");
      std::exit(1);
    }
  }
  ~Client() { ::close(fd_); }

  struct Result {
    int status = 0;
    double head_ms = 0;  // request sent -> whole head received
    double total_ms = 0;
    size_t body_bytes = 0;
    std::string body;  // kept when asked
  };

  Result Get(const std::string& target, bool keep_body = false) {
    std::string req = "GET " + target + " HTTP/1.1\r\nHost: bench\r\n\r\n";
    Result r;
    auto t0 = Clock::now();
    if (::send(fd_, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
      Die("send");
    }
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) Fill();
    r.head_ms = Ms(Clock::now() - t0);
    std::string head = buf_.substr(0, end);
    buf_.erase(0, end + 4);
    r.status = std::atoi(head.c_str() + head.find(' ') + 1);
    size_t cl = 0;
    for (size_t pos = head.find("\r\n"); pos != std::string::npos;) {
      size_t e = head.find("\r\n", pos + 2);
      std::string line = head.substr(pos + 2, e == std::string::npos ? e : e - pos - 2);
      if (strncasecmp(line.c_str(), "content-length:", 15) == 0) cl = std::stoull(line.substr(15));
      if (strncasecmp(line.c_str(), "transfer-encoding:", 18) == 0) Die("chunked answer");
      pos = e;
    }
    // The body is counted, not kept, unless asked for: segment files are
    // megabytes.
    size_t got = 0;
    for (;;) {
      size_t take = std::min(cl - got, buf_.size());
      if (keep_body) r.body.append(buf_, 0, take);
      buf_.erase(0, take);
      got += take;
      if (got == cl) break;
      Fill();
    }
    r.total_ms = Ms(Clock::now() - t0);
    r.body_bytes = cl;
    return r;
  }

 private:
  [[noreturn]] void Die(const char* what) {
    std::fprintf(stderr, "client: %s failed\n", what);
    std::exit(1);
  }
  void Fill() {
    char tmp[1 << 16];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) Die("recv");
    buf_.append(tmp, static_cast<size_t>(n));
  }
  int fd_ = -1;
  std::string buf_;
};

void Exec(sqlite3* db, const std::string& sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    std::fprintf(stderr, "sqlite: %s: %s\n", sql.c_str(), err ? err : "?");
    std::exit(1);
  }
}

// Puts back the paths of rows an earlier run pointed at bench files.
void RestorePaths(const std::string& db_path) {
  sqlite3* db = nullptr;
  sqlite3_open(db_path.c_str(), &db);
  Exec(db,
       "CREATE TABLE IF NOT EXISTS bench_playback_saved (id INTEGER PRIMARY KEY, path TEXT); "
       "BEGIN; UPDATE segments SET path = (SELECT path FROM bench_playback_saved s WHERE s.id = "
       "segments.id) WHERE id IN (SELECT id FROM bench_playback_saved); "
       "DROP TABLE bench_playback_saved; COMMIT");
  sqlite3_close(db);
}

// Points n random rows at files written under files_dir (2-5 MB each) and
// returns their ids; the old paths are saved first, in the same file.
std::vector<int64_t> PointRowsAtFiles(const std::string& db_path, const std::string& files_dir,
                                      int n, std::mt19937_64& rng) {
  fs::create_directories(files_dir);
  sqlite3* db = nullptr;
  sqlite3_open(db_path.c_str(), &db);
  int64_t lo = 0, hi = 0;
  {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "SELECT min(id), max(id) FROM segments", -1, &st, nullptr);
    if (sqlite3_step(st) == SQLITE_ROW) {
      lo = sqlite3_column_int64(st, 0);
      hi = sqlite3_column_int64(st, 1);
    }
    sqlite3_finalize(st);
  }
  std::set<int64_t> picked;
  sqlite3_stmt* exists = nullptr;
  sqlite3_prepare_v2(db, "SELECT 1 FROM segments WHERE id = ?", -1, &exists, nullptr);
  while (static_cast<int>(picked.size()) < n && hi > lo) {
    int64_t id = lo + static_cast<int64_t>(rng() % static_cast<uint64_t>(hi - lo + 1));
    sqlite3_bind_int64(exists, 1, id);
    if (sqlite3_step(exists) == SQLITE_ROW) picked.insert(id);
    sqlite3_reset(exists);
  }
  sqlite3_finalize(exists);

  Exec(db, "CREATE TABLE bench_playback_saved (id INTEGER PRIMARY KEY, path TEXT); BEGIN");
  sqlite3_stmt* save = nullptr;
  sqlite3_stmt* point = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO bench_playback_saved SELECT id, path FROM segments WHERE id = ?",
                     -1, &save, nullptr);
  sqlite3_prepare_v2(db, "UPDATE segments SET path = ? WHERE id = ?", -1, &point, nullptr);
  std::string bytes(5 << 20, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(rng());
  std::vector<int64_t> ids(picked.begin(), picked.end());
  for (int64_t id : ids) {
    std::string path = files_dir + "/" + std::to_string(id) + ".m4s";
    size_t size = (2u << 20) + rng() % (3u << 20);
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(size));
    sqlite3_bind_int64(save, 1, id);
    sqlite3_step(save);
    sqlite3_reset(save);
    sqlite3_bind_text(point, 1, path.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(point, 2, id);
    sqlite3_step(point);
    sqlite3_reset(point);
  }
  sqlite3_finalize(save);
  sqlite3_finalize(point);
  Exec(db, "COMMIT");
  sqlite3_close(db);
  return ids;
}

std::string Cam(int i) { return "cam" + std::to_string(i + 1); }

// One sheet row per segment (as the thumbnail worker makes them), added to
// the built index the first time.
void EnsureSheets(const std::string& db_path) {
  sqlite3* db = nullptr;
  if (sqlite3_open(db_path.c_str(), &db) != SQLITE_OK) {
    std::fprintf(stderr, "open %s failed\n", db_path.c_str());
    std::exit(1);
  }
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "SELECT count(*) FROM thumbnails", -1, &st, nullptr);
  int64_t have = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int64(st, 0) : 0;
  sqlite3_finalize(st);
  if (have == 0) {
    std::fprintf(stderr, "adding one sheet row per segment (once)...\n");
    Exec(db,
         "INSERT INTO thumbnails (camera, stream, start_ms, end_ms, duration_ms, path, cells, "
         "cells_w, cells_h, cell_w, cell_h, ms_per_cell) SELECT camera, stream, start_ms, end_ms, "
         "duration_ms, 'sheet.jpg', 20, 5, 4, 480, 270, 1000 FROM segments");
  }
  sqlite3_close(db);
}

std::string ListTarget(int cam, int64_t from, int64_t to) {
  return "/api/recordings/" + Cam(cam) + "/main?from=" + std::to_string(from) +
         "&to=" + std::to_string(to);
}

std::string CoverageTarget(int cam, int64_t from, int64_t to) {
  return "/api/recordings/" + Cam(cam) + "/main/coverage?from=" + std::to_string(from) +
         "&to=" + std::to_string(to) + "&gap_ms=2000";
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
  std::string root = fs::absolute(dir + "/playback").string();
  fs::create_directories(root);
  std::string db = root + "/index.db";
  if (!fs::exists(db)) fs::create_hard_link(built, db);
  RestorePaths(db);
  std::mt19937_64 rng(11);
  std::string files_dir = root + "/segfiles";
  auto seg_ids = PointRowsAtFiles(db, files_dir, kSampleSegments, rng);

  auto logger = log::Logger(std::make_shared<log::MemorySink>(), log::Level::kInfo);
  config::StorageConfig cfg;
  cfg.path = root;
  auto opened = storage::Store::Open(cfg, logger);
  if (!opened) {
    std::fprintf(stderr, "open: %s\n", opened.error().message().c_str());
    return 1;
  }
  std::shared_ptr<storage::Store> store = std::move(*opened);

  // Each phase that wants cold caches gets a fresh handler behind a fresh
  // router; the server routes through whichever is current (one request at
  // a time, so no lock).
  std::shared_ptr<playback::PlaybackHandler> handler;
  std::unique_ptr<http::Router> router;
  auto fresh = [&] {
    router.reset();
    handler = std::make_shared<playback::PlaybackHandler>(store, logger, nullptr);
    router = std::make_unique<http::Router>();
    playback::RegisterRoutes(*router, {}, handler);
  };
  fresh();
  http::ServerOptions opts;
  opts.addr = "127.0.0.1:0";
  opts.logger = logger;
  http::Server server(opts,
                      [&](http::ResponseWriter& w, http::Request& r) { router->ServeHTTP(w, r); });
  if (Error e = server.Listen()) {
    std::fprintf(stderr, "listen: %s\n", e.message().c_str());
    return 1;
  }
  std::thread serve([&] { (void)server.Serve(); });
  Client client(server.Addr());

  auto check = [](const Client::Result& r, const std::string& target) {
    if (r.status != 200) {
      std::fprintf(stderr, "GET %s: status %d\n", target.c_str(), r.status);
      std::exit(1);
    }
  };
  auto random_hour = [&](int64_t day_lo, int64_t days) {
    return day_lo + static_cast<int64_t>(rng() % static_cast<uint64_t>(days * kDayMS - kHourMS));
  };

  // 1. Listing of random 1 h windows.
  {
    std::vector<double> all;
    size_t bytes = 0, rows = 0;
    for (int i = 0; i < 2000; ++i) {
      int cam = static_cast<int>(rng() % kCameras);
      int64_t from = random_hour(kT0, kDays);
      auto t = ListTarget(cam, from, from + kHourMS);
      auto r = client.Get(t, i < 20);
      check(r, t);
      all.push_back(r.total_ms);
      bytes += r.body_bytes;
      if (i < 20) rows += static_cast<size_t>(std::count(r.body.begin(), r.body.end(), '{'));
    }
    Report("listing 1h window, random camera and hour (mostly cold)", all,
           ", " + std::to_string(rows / 20) + " rows, " +
               std::to_string(bytes / all.size() / 1024) + " KiB each");

    // First request of an hour vs. one the cache holds (historic windows
    // are widened to whole hours): a fresh handler, each camera-hour read
    // once cold, then asked again.
    fresh();
    std::vector<double> cold, warm;
    std::vector<std::vector<int64_t>> recent(kCameras);  // hours each camera read last
    std::set<std::pair<int, int64_t>> touched;
    while (cold.size() < 600) {
      int cam = static_cast<int>(rng() % kCameras);
      int64_t from = random_hour(kT0, kDays);
      if (!touched.insert({cam, from}).second) continue;
      auto t = ListTarget(cam, from, from + kHourMS);
      auto r = client.Get(t);
      check(r, t);
      cold.push_back(r.total_ms);
      auto& rec = recent[static_cast<size_t>(cam)];
      rec.push_back(from);
      if (rec.size() > 4) rec.erase(rec.begin());  // the cache keeps 8 windows a stream
    }
    for (int i = 0; i < 2000; ++i) {
      int cam = static_cast<int>(rng() % kCameras);
      const auto& rec = recent[static_cast<size_t>(cam)];
      if (rec.empty()) continue;
      int64_t from = rec[rng() % rec.size()];
      auto t = ListTarget(cam, from, from + kHourMS);
      auto r = client.Get(t);
      check(r, t);
      warm.push_back(r.total_ms);
    }
    Report("listing 1h window, cold (first request of that hour)", cold);
    Report("listing 1h window, warm (an hour the cache holds)", warm);
  }

  // 2. Coverage of random 30-day windows.
  {
    std::vector<double> cold, warm;
    for (int i = 0; i < 60; ++i) {
      fresh();
      int cam = static_cast<int>(rng() % kCameras);
      int64_t from = kT0 + static_cast<int64_t>(rng() % ((kDays - 30) * kDayMS));
      auto t = CoverageTarget(cam, from, from + 30 * kDayMS);
      auto r = client.Get(t);
      check(r, t);
      cold.push_back(r.total_ms);
    }
    Report("coverage 30-day window, first request (every day read from the index)", cold);
    fresh();
    for (int cam = 0; cam < kCameras; ++cam) {  // every camera-day into the cache
      for (int64_t from = kT0 - kDayMS; from < kT0 + kDays * kDayMS; from += 30 * kDayMS) {
        auto t = CoverageTarget(cam, from, from + 30 * kDayMS);
        check(client.Get(t), t);
      }
    }
    size_t bytes = 0;
    for (int i = 0; i < 1000; ++i) {
      int cam = static_cast<int>(rng() % kCameras);
      int64_t from = kT0 + static_cast<int64_t>(rng() % ((kDays - 30) * kDayMS));
      auto t = CoverageTarget(cam, from, from + 30 * kDayMS);
      auto r = client.Get(t);
      check(r, t);
      warm.push_back(r.total_ms);
      bytes += r.body_bytes;
    }
    Report("coverage 30-day window, repeated (days cached)", warm,
           ", " + std::to_string(bytes / warm.size()) + " B each");
  }

  // 3. Time to first byte of a segment file (2-5 MB, in the page cache):
  // the first request of an id (row read from the index) and a repeat.
  {
    fresh();
    std::vector<double> first, again, total;
    for (int pass = 0; pass < 2; ++pass) {
      std::shuffle(seg_ids.begin(), seg_ids.end(), rng);
      for (int64_t id : seg_ids) {
        auto t = "/rec/segment/" + std::to_string(id);
        auto r = client.Get(t);
        check(r, t);
        (pass == 0 ? first : again).push_back(r.head_ms);
        total.push_back(r.total_ms);
      }
    }
    Report("segment TTFB, first request of an id", first);
    Report("segment TTFB, repeated", again);
    Report("segment whole 2-5 MB body", total);
  }

  // 4. The timeline's point queries: the seek point at a random instant,
  // and the sheets of a random 1 h window (one sheet per segment, 180 rows).
  {
    EnsureSheets(db);
    fresh();
    std::vector<double> seek, thumbs;
    size_t gaps = 0;
    for (int i = 0; i < 3000; ++i) {
      int cam = static_cast<int>(rng() % kCameras);
      int64_t at = kT0 + static_cast<int64_t>(rng() % static_cast<uint64_t>(kDays * kDayMS));
      auto t = "/api/recordings/" + Cam(cam) + "/main/seekpoint?at=" + std::to_string(at);
      auto r = client.Get(t);
      if (r.status == 404) {
        gaps++;  // an instant in a gap between segments
      } else {
        check(r, t);
      }
      seek.push_back(r.total_ms);
    }
    size_t bytes = 0;
    for (int i = 0; i < 2000; ++i) {
      int cam = static_cast<int>(rng() % kCameras);
      int64_t from = random_hour(kT0, kDays);
      auto t = "/api/thumbnails/" + Cam(cam) + "/main?from=" + std::to_string(from) +
               "&to=" + std::to_string(from + kHourMS);
      auto r = client.Get(t);
      check(r, t);
      thumbs.push_back(r.total_ms);
      bytes += r.body_bytes;
    }
    Report("seek point at a random instant", seek,
           ", " + std::to_string(gaps) + " of them in a gap (404)");
    Report("thumbnail sheets of a random 1h window", thumbs,
           ", " + std::to_string(bytes / thumbs.size() / 1024) + " KiB each");
  }

  server.Close();
  serve.join();
  handler.reset();
  router.reset();
  store.reset();
  RestorePaths(db);
  fs::remove_all(files_dir);
  return 0;
}
