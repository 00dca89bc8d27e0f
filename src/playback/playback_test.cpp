// The playback handler over a real index and loopback HTTP: the two caches'
// rules (counted as index reads), the listing, coverage, the VOD playlist
// text, bad input, leases and missing files, and the shared derived-file
// builds with a scripted ffmpeg.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "http/router.h"
#include "playback/handler.h"
#include "proc/proc.h"
#include "storage/store.h"
#include "storage/testmedia.h"
#include "support/httpclient.h"
#include "support/tempdir.h"

namespace ovix::playback {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Request;
using testing::Response;

// One day in milliseconds, the unit of the timestamps here. kT0 is exactly 20336 of these days, so
// hour and day boundaries can be written as whole offsets from it.
constexpr int64_t kDay = 86400000;
constexpr int64_t kT0 = 1757030400000;  // a UTC midnight

// Creates missing parent directories first, and an existing file is replaced, which lets a test
// overwrite the filler content that Add wrote. The temporary stream closes at the end of the
// statement, so the data can be read as soon as this returns.
void WriteFile(const std::string& path, const std::string& data) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

// Each test gets its own directory, store and HTTP server. The handler is called either directly,
// to count index reads, or through the loopback server, to see status, headers and body. Make may
// be called again in mid-test: the store stays, so rows added before remain visible to the new
// handler.
class Playback : public ::testing::Test {
 protected:
  void SetUp() override {
    config::StorageConfig cfg;
    // The recording root lies inside the temporary directory, so the index and the segment files
    // of one test are separate from those of another.
    cfg.paths = {dir_.path() + "/rec"};
    auto s = storage::Store::Open(cfg, log::Logger(sink_, log::Level::kDebug));
    ASSERT_TRUE(s.has_value()) << s.error().message();
    store_ = std::shared_ptr<storage::Store>(std::move(*s));
    Make({});
  }
  // Close makes the blocking Serve call return, and only then can the join finish. Both guards
  // matter, because this also runs at the start of the first Make, before there is a server or a
  // thread.
  void TearDown() override {
    if (server_) server_->Close();
    if (serve_.joinable()) serve_.join();
  }

  // (Re)creates the handler, serving it on loopback.
  void Make(CameraAuthorizer authz, Options opts = {}) {
    // The old server must be stopped first: assigning to serve_ while it is still joinable would
    // terminate the process.
    TearDown();
    handler_ = std::make_shared<PlaybackHandler>(store_, log::Logger(sink_, log::Level::kDebug),
                                                 std::move(authz), opts);
    // The clock reads now_ on every call, so a test can move time without building a new handler.
    // now_ is atomic because server threads read it while the test thread changes it.
    handler_->now = [this] { return now_.load(); };
    // The two recent-frame hooks reach the handler only here, so a test has to set recent_ or
    // recent_list_ before it calls Make.
    handler_->recent_thumbs = recent_;
    handler_->recent_list = recent_list_;
    router_ = std::make_shared<http::Router>();
    RegisterRoutes(*router_, {}, handler_);
    http::ServerOptions so;
    // Port 0 lets the system pick a free port. The real address is therefore known only after
    // Listen, which is why addr_ is read from the server below.
    so.addr = "127.0.0.1:0";
    server_ = std::make_unique<http::Server>(so, router_->AsHandler());
    // An Error converts to true when it holds a failure, so ASSERT_FALSE means success. Listening
    // before the thread starts means a request sent right after Make finds an open socket.
    ASSERT_FALSE(server_->Listen());
    addr_ = server_->Addr();
    serve_ = std::thread([this] { (void)server_->Serve(); });
  }

  // Inserts a row (and its file with `bytes` of content) for cam/main.
  storage::Segment Add(const std::string& cam, int64_t start, int64_t dur,
                       const std::string& hash = "abc123", const std::string& audio = "") {
    // The row and its files are made to agree: the path follows from the start time, the end from
    // start plus duration, and the size from the bytes really written. Tests that need them to
    // differ change one side afterwards.
    storage::Segment s;
    s.Camera = cam;
    s.Stream = "main";
    s.StartMS = start;
    s.DurationMS = dur;
    s.EndMS = start + dur;
    s.Path = storage::SegmentPath(store_->Root(), cam, "main",
                                  storage::WallTime(std::chrono::milliseconds(start)));
    s.Codec = "h264";
    s.InitHash = hash;
    // The length depends on the start time, so segments tend to differ in size. For kT0 the
    // remainder is 89, giving a file of 1089 bytes.
    std::string data(1000 + static_cast<size_t>(start % 97), 'x');
    WriteFile(s.Path, data);
    s.SizeBytes = static_cast<int64_t>(data.size());
    // With an audio codec named, a sidecar file is written next to the segment and recorded in the
    // row. Left empty, the row has no audio at all, which the derived-file routes treat
    // differently.
    if (!audio.empty()) {
      s.AudioCodec = audio;
      s.AudioPath = storage::SidecarPath(s.Path, audio);
      WriteFile(s.AudioPath, std::string(8000, '\x55'));
    }
    // A single seek point at time 0 and byte 0 is enough for the listing to mark the row as
    // seekable.
    s.SeekPoints = {{0, 0}};
    // The row is passed by pointer so that the ID it is given comes back in s, and the tests build
    // their URLs from it. EXPECT is used because ASSERT can only appear in functions returning
    // void.
    EXPECT_FALSE(store_->index().InsertSegment(Context::Background(), &s));
    return s;
  }
  // The counter keeps growing over the life of the store, so tests take it before and after a step
  // and compare the difference.
  int64_t Reads() const { return store_->index().Metrics().ReadOps; }
  // Sets a row's size as the recorder or recovery would have.
  void SetSize(int64_t id, int64_t size) {
    // A separate connection to the same database file changes the row behind the store's back. The
    // segment file itself is not touched.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(store_->index().path().c_str(), &db), SQLITE_OK);
    std::string sql = "UPDATE segments SET size_bytes = " + std::to_string(size) +
                      " WHERE id = " + std::to_string(id);
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  }
  // The status is checked but a mismatch does not stop the test. The body is returned either way,
  // so callers can also compare error texts.
  std::string Get(const std::string& target, int want = 200) {
    auto r = Request(addr_, "GET", target);
    EXPECT_EQ(r.status, want) << target << ": " << r.body;
    return r.body;
  }

  // Declared first and so destroyed last: the directory outlives the store, handler and server
  // that use files in it.
  testing::TempDir dir_;
  std::shared_ptr<log::MemorySink> sink_ = std::make_shared<log::MemorySink>();
  std::shared_ptr<storage::Store> store_;
  std::shared_ptr<PlaybackHandler> handler_;
  std::shared_ptr<http::Router> router_;
  std::unique_ptr<http::Server> server_;
  std::thread serve_;
  std::string addr_;
  // The clock starts ten days after kT0, which makes ranges near kT0 historic. Near-live behaviour
  // needs a range close to this value.
  std::atomic<int64_t> now_{kT0 + 10 * kDay};
  RecentThumbLookup recent_;  // applied by Make
  RecentThumbLister recent_list_;
};

// The cost in index reads shows which path a query took: 2 for a range that is not cacheable, 1
// for a cacheable range that had to be loaded, 0 for one served from a cached window.
TEST_F(Playback, WindowCacheFollowsItsRules) {
  auto ctx = Context::Background();
  // Ten segments of 20 s, one at the start of each hour from kT0.
  for (int i = 0; i < 10; ++i) Add("cam", kT0 + i * 3600000, 20000);
  // Returns the number of index reads one query caused. This works because nothing else reads the
  // index meanwhile.
  auto query = [&](int64_t from, int64_t to) {
    int64_t before = Reads();
    auto r = handler_->QuerySegmentsCached(ctx, "cam", "main", from, to);
    EXPECT_TRUE(r.has_value());
    return Reads() - before;
  };
  // Not cacheable (a count, then the rows): the whole history, from == to,
  // negative from, longer than 36 h.
  EXPECT_EQ(query(0, INT64_MAX), 2);
  // Each uncacheable range is asked twice. The second call would cost 0 if the first had been
  // stored.
  EXPECT_EQ(query(0, INT64_MAX), 2);
  EXPECT_EQ(query(kT0, kT0), 2);
  EXPECT_EQ(query(kT0, kT0), 2);
  EXPECT_EQ(query(-5, kT0), 2);
  EXPECT_EQ(query(-5, kT0), 2);
  // 36 hours are 129600000 ms, so this range is one millisecond over the limit.
  EXPECT_EQ(query(kT0, kT0 + 129600001), 2);
  EXPECT_EQ(query(kT0, kT0 + 129600001), 2);
  // Exactly 36 h is cached (widened to whole hours: [T0, T0 + 37 h]).
  EXPECT_EQ(query(kT0 + 1, kT0 + 1 + 129600000), 1);
  EXPECT_EQ(query(kT0 + 1, kT0 + 1 + 129600000), 0);
  // Served from that window: any range inside it.
  EXPECT_EQ(query(kT0 + 3600000, kT0 + 7200000), 0);
  // A range ending exactly at an hour (here a day) boundary is widened to it, not past it.
  EXPECT_EQ(query(kT0 + 5 * kDay + 10, kT0 + 6 * kDay), 1);
  // A different start in the same hour still falls in the cached window, which runs from day 5 to
  // day 6. One millisecond past day 6, as in the next query, widens the end to the following hour,
  // outside that window, and costs a read.
  EXPECT_EQ(query(kT0 + 5 * kDay + 20, kT0 + 6 * kDay), 0);
  EXPECT_EQ(query(kT0 + 5 * kDay + 20, kT0 + 6 * kDay + 1), 1);

  // Near live: two requests within 2 s hit the index once, a third after
  // 2 s again; a historic range inside a near-live window is served from it,
  // a near-live request never from a historic window.
  int64_t now = now_;
  // The local now stays fixed while now_ advances, so the same range is asked again at ages of
  // 1500 ms (still fresh) and 2100 ms (expired).
  EXPECT_EQ(query(now - 60000, now), 1);
  now_ += 1500;
  EXPECT_EQ(query(now - 60000, now), 0);
  // now lies on an hour boundary, so the window loaded above starts a full hour before it. This
  // range begins 50 minutes before now and therefore fits inside.
  EXPECT_EQ(query(now - 3000000, now - 2000000), 0);  // historic, inside the near-live window
  now_ += 600;
  EXPECT_EQ(query(now - 60000, now), 1);
  const int64_t day8 = kT0 + 8 * kDay;
  EXPECT_EQ(query(day8 + 1000, day8 + 5000), 1);  // historic window
  EXPECT_EQ(query(day8 + 2000, day8 + 4000), 0);
  // The clock is moved back two days, so a range ending at day8 + 4000 is only one second old. The
  // window cached for it as history must not answer, hence the read below.
  now_ = day8 + 5000;  // the same range is near live now
  EXPECT_EQ(query(day8 + 2000, day8 + 4000), 1);

  // Rows come back overlapping the request, not the widened range.
  auto rows =
      handler_->QuerySegmentsCached(ctx, "cam", "main", kT0 + 3600000 + 19000, kT0 + 2 * 3600000);
  ASSERT_TRUE(rows.has_value());
  // The first segment ends 1 s after the start of the request, and the second begins exactly at
  // its end. Both count as overlapping, so a row touching the upper bound is included.
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].StartMS, kT0 + 3600000);
  EXPECT_EQ((*rows)[1].StartMS, kT0 + 2 * 3600000);
}

// The row is removed from the index without telling the handler, so a later hit can only come from
// the cache. ForgetSegmentID is what makes the handler notice.
TEST_F(Playback, IDCacheKeepsRowsUntilForgottenOrExpired) {
  auto ctx = Context::Background();
  auto s = Add("cam", kT0, 20000);
  // The outer value() unwraps the result of the lookup. The inner optional says whether the row
  // exists, so a missing row is not an error.
  ASSERT_TRUE(handler_->SegmentByIDCached(ctx, s.ID).value().has_value());
  auto deleted = store_->index().DeleteSegmentsByIDs(ctx, {s.ID});
  ASSERT_TRUE(deleted.has_value());
  int64_t before = Reads();
  EXPECT_TRUE(handler_->SegmentByIDCached(ctx, s.ID).value().has_value());  // cached copy
  EXPECT_EQ(Reads(), before);
  handler_->ForgetSegmentID(s.ID);
  EXPECT_FALSE(handler_->SegmentByIDCached(ctx, s.ID).value().has_value());
  // Nothing is cached for a missing row; an expired entry is read again.
  auto t = Add("cam", kT0 + 30000, 20000);
  ASSERT_TRUE(handler_->SegmentByIDCached(ctx, t.ID).value().has_value());
  // Entries are good for ten minutes, 600000 ms. This step goes one millisecond beyond that, and
  // the row must cost exactly one read again.
  now_ += 600001;
  before = Reads();
  ASSERT_TRUE(handler_->SegmentByIDCached(ctx, t.ID).value().has_value());
  EXPECT_EQ(Reads(), before + 1);
}

// The segment being written has no row yet. The handler takes it from the store's live entry and
// appends it after the indexed rows.
TEST_F(Playback, ListingHoldsIndexedRowsThenTheSegmentBeingWritten) {
  auto a = Add("cam", kT0, 20000);
  auto b = Add("cam", kT0 + 20000, 20000);
  storage::LiveSegment live;
  live.Camera = "cam";
  live.Stream = "main";
  live.StartMS = kT0 + 40000;
  live.Codec = "h264";
  live.InitHash = "abc123";
  // The elapsed time is a function, so the end is worked out when the listing is asked for: start
  // kT0 + 40000 plus 7000 gives the kT0 + 47000 expected below.
  live.elapsedMS = [] { return int64_t{7000}; };
  store_->SetLive("rec1", live);
  auto j = nlohmann::json::parse(Get("/api/recordings/cam/main?from=" + std::to_string(kT0) +
                                     "&to=" + std::to_string(kT0 + 60000)));
  ASSERT_EQ(j.size(), 3u);
  // Both sides pass through the JSON parser, which sorts keys. The comparison therefore covers the
  // exact set of fields and their values, but not the order in which they are sent.
  EXPECT_EQ(j[0].dump(),
            nlohmann::json::parse(R"({"id":)" + std::to_string(a.ID) +
                                  R"(,"cam":"cam","stream":"main","start_ms":1757030400000,)"
                                  R"("end_ms":1757030420000,"duration_ms":20000,"size_bytes":)" +
                                  std::to_string(a.SizeBytes) +
                                  R"(,"codec":"h264","init_hash":"abc123","seekable":true})")
                .dump());
  EXPECT_EQ(j[1]["id"], b.ID);
  // Id 0 marks an entry that has no row in the index, so it cannot be fetched by id.
  EXPECT_EQ(j[2]["id"], 0);
  EXPECT_EQ(j[2]["size_bytes"], 0);
  EXPECT_EQ(j[2]["end_ms"], kT0 + 47000);
  EXPECT_FALSE(j[2].contains("seekable"));
  // A camera without recordings gets an empty JSON array, not null and not a 404.
  EXPECT_EQ(Get("/api/recordings/other/main"), "[]\n");
}

TEST_F(Playback, ListingsTooLargeForOneAnswerAreRefused) {
  // 50,001 rows (11.6 days of 20 s segments) in one range, in one
  // transaction of our own.
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(store_->index().path().c_str(), &db), SQLITE_OK);
    // The recursive query counts i from 0 to 50000, which gives 50001 rows. One transaction keeps
    // the insert fast. The paths name no real files, which is fine because the listing answers
    // from the rows alone.
    std::string sql =
        "BEGIN; WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 50000) "
        "INSERT INTO segments (camera, stream, start_ms, end_ms, duration_ms, path, size_bytes, "
        "codec, init_hash) SELECT 'big', 'main', " +
        std::to_string(kT0) + " + i * 20000, " + std::to_string(kT0) +
        " + i * 20000 + 20000, 20000, '/nonexistent/' || i, 1, 'h264', 'abc' FROM n; COMMIT;";
    // sqlite3_exec sets this only on failure. Freeing it afterwards is correct in both cases,
    // since sqlite3_free accepts null.
    char* err = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
    sqlite3_free(err);
    sqlite3_close(db);
  }
  // The listing and the playlist share one limit and one message.
  const std::string msg =
      "range holds more than 50000 segments; narrow it or ask for its coverage\n";
  EXPECT_EQ(Get("/api/recordings/big/main", 400), msg);
  EXPECT_EQ(Get("/hls/big/main/vod.m3u8", 400), msg);
  // One row fewer in range is answered.
  auto j = nlohmann::json::parse(
      Get("/api/recordings/big/main?from=0&to=" + std::to_string(kT0 + 50000LL * 20000 - 1)));
  // The range ends one millisecond before the last row starts, so rows 0 to 49999 remain: exactly
  // the limit, which is still allowed.
  EXPECT_EQ(j.size(), 50000u);
  // A refused range is the client's mistake and must not show up as a server error in the log.
  EXPECT_EQ(sink_->Text().find("level=ERROR"), std::string::npos);
}

TEST_F(Playback, BadInputGetsClearAnswersAndNoErrorLines) {
  Add("cam", kT0, 20000);
  // Each case is target, status and exact body. An id that does not parse or overflows 64 bits is
  // a 400, while a well-formed id without a row, even 0 or -3, is a 404. A start after the end
  // gives an empty listing but a 400 for coverage. The playback start at kT0 + 20001 is one
  // millisecond past the only segment's end, so nothing follows it.
  const std::vector<std::tuple<std::string, int, std::string>> cases = {
      {"/api/recordings/ca.m/main", 400, "invalid camera or stream identifier\n"},
      {"/api/recordings/cam/m%C3%A4in", 400, "invalid camera or stream identifier\n"},
      {"/api/recordings/cam%5C1/main", 400, "invalid camera or stream identifier\n"},
      {"/api/recordings/cam/main?from=abc", 400, "invalid from\n"},
      {"/api/recordings/cam/main?to=1e3", 400, "invalid to\n"},
      {"/api/recordings/cam/main?from=99999999999999999999", 400, "invalid from\n"},
      {"/api/recordings/cam/main?from=5&to=1", 200, "[]\n"},
      {"/api/recordings/cam/main/coverage?from=5&to=1", 400, "from after to\n"},
      {"/api/recordings/cam/main/coverage?gap_ms=-1", 400, "invalid gap_ms\n"},
      {"/api/recordings/cam/main/coverage?gap_ms=x", 400, "invalid gap_ms\n"},
      {"/rec/segment/abc", 400, "invalid segment id\n"},
      {"/rec/segment/99999999999999999999", 400, "invalid segment id\n"},
      {"/rec/segment/424242", 404, "404 page not found\n"},
      {"/rec/segment/0", 404, "404 page not found\n"},
      {"/rec/segment/-3", 404, "404 page not found\n"},
      {"/rec/segmentav/424242", 404, "404 page not found\n"},
      {"/rec/segmentaudio/x", 400, "invalid segment id\n"},
      {"/rec/cam/main/init/abc123.txt", 400, "init filename must end in .mp4\n"},
      {"/rec/cam/main/init/.mp4", 400, "invalid identifier\n"},
      {"/rec/cam/main/init/ab-c.mp4", 400, "invalid identifier\n"},
      {"/rec/cam/main/init/..%2F..%2Findex.db.mp4", 400, "invalid identifier\n"},
      {"/rec/cam/main/init/ffff.mp4", 404, "404 page not found\n"},
      {"/rec/ca.m/main/init/abc123.mp4", 400, "invalid identifier\n"},
      {"/hls/cam/main/vod.m3u8?from=x", 400, "invalid from\n"},
      {"/hls/cam/main/vod.m3u8?from=1&to=2", 404, "404 page not found\n"},
      {"/playback/cam/main?start=soon", 400, "invalid start\n"},
      {"/playback/cam/main?start=" + std::to_string(kT0 + 20001), 404, "404 page not found\n"},
      {"/playback/x_y/main", 404, "404 page not found\n"},
  };
  for (const auto& [target, status, body] : cases) {
    auto r = Request(addr_, "GET", target);
    EXPECT_EQ(r.status, status) << target;
    EXPECT_EQ(r.body, body) << target;
  }
  // The init file is named by hash only: nothing else is reachable.
  WriteFile(storage::InitPath(store_->Root(), "cam", "main", "abc123"), "init");
  // The same hash name gave 200 only once the file existed; the valid but unknown name ffff above
  // gave 404. The content belongs to its hash, so the answer can be cached for a year as
  // immutable.
  auto init = Request(addr_, "GET", "/rec/cam/main/init/abc123.mp4");
  EXPECT_EQ(init.status, 200);
  EXPECT_EQ(init.body, "init");
  EXPECT_EQ(init.Header("Cache-Control"), "public, max-age=31536000, immutable");
  EXPECT_EQ(sink_->Text().find("level=ERROR"), std::string::npos) << sink_->Text();
}

TEST_F(Playback, SegmentsAreServedWithRangesAndGoneFilesAnswer404) {
  // This segment is 1089 bytes long. The open range from 500 must yield the last 589 bytes with a
  // 206, and an offset of 1099 lies beyond the end and yields 416.
  auto s = Add("cam", kT0, 20000);
  std::ifstream in(s.Path, std::ios::binary);
  std::string data((std::istreambuf_iterator<char>(in)), {});
  auto full = Request(addr_, "GET", "/rec/segment/" + std::to_string(s.ID));
  EXPECT_EQ(full.status, 200);
  EXPECT_EQ(full.body, data);
  EXPECT_EQ(full.Header("Content-Type"), "video/mp4");
  EXPECT_EQ(full.Header("Cache-Control"), "public, max-age=86400");
  auto part =
      Request(addr_, "GET", "/rec/segment/" + std::to_string(s.ID), {{"Range", "bytes=500-"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, data.substr(500));
  auto past = Request(addr_, "GET", "/rec/segment/" + std::to_string(s.ID),
                      {{"Range", "bytes=" + std::to_string(data.size() + 10) + "-"}});
  EXPECT_EQ(past.status, 416);

  // Being evicted: the lease is refused, the segment is missing.
  ASSERT_TRUE(store_->BeginEvict(s.ID));
  EXPECT_EQ(Request(addr_, "GET", "/rec/segment/" + std::to_string(s.ID)).status, 404);
  // The eviction mark has to be cleared here. Otherwise the 404 below would come from the refused
  // lease rather than from the deleted file.
  store_->EndEvict(s.ID);
  // Deleted from disk while the row is cached: 404 once, and the id is
  // looked up in the index again afterwards.
  fs::remove(s.Path);
  EXPECT_EQ(Request(addr_, "GET", "/rec/segment/" + std::to_string(s.ID)).status, 404);
  int64_t before = Reads();
  EXPECT_EQ(Request(addr_, "GET", "/rec/segment/" + std::to_string(s.ID)).status, 404);
  // The row is still in the index, so the lookup succeeds once more and costs one read. Had the
  // failed request left the row cached, the count would not move.
  EXPECT_EQ(Reads(), before + 1);
}

// The URL of a segment names only its id. The camera has to come from the row, and the authorizer
// is asked about that camera, here cam2, whatever the client claims.
TEST_F(Playback, AnotherCamerasSegmentIsForbidden) {
  Make([](const http::Request& r, const std::string& cam) {
    return r.header.Get("X-Cam") == cam ? Error() : Error::New("forbidden");
  });
  // Adding after Make works because the new handler uses the same store.
  auto s = Add("cam2", kT0, 20000);
  auto r = Request(addr_, "GET", "/rec/segment/" + std::to_string(s.ID), {{"X-Cam", "cam1"}});
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, "forbidden\n");
  EXPECT_EQ(
      Request(addr_, "GET", "/rec/segment/" + std::to_string(s.ID), {{"X-Cam", "cam2"}}).status,
      200);
  // The playlist route names the camera in its path and applies the same check.
  EXPECT_EQ(Request(addr_, "GET", "/hls/cam2/main/vod.m3u8", {{"X-Cam", "cam1"}}).status, 403);
}

// Negative ids stand for recent frames found through the hook, positive ids for sheets in the
// index. Both are authorized by the camera that owns the picture, since the URL holds no camera
// name.
TEST_F(Playback, ThumbnailsFromTheIndexAndRecentFramesAreServed) {
  const std::string recent = dir_.Write("recent.jpg", "\xFF\xD8\xFF-recent");
  // The path is captured by value because the hook runs later, on server threads.
  recent_ = [recent](int64_t id) -> std::optional<RecentThumb> {
    if (id == -77) return RecentThumb{"cam1", recent};
    return std::nullopt;
  };
  // This call also hands recent_ to the handler, so it must come after the assignment above.
  Make([](const http::Request& r, const std::string& cam) {
    return r.header.Get("X-Cam") == cam ? Error() : Error::New("forbidden");
  });
  // Two sheets in the index: one with its file, one whose file is gone.
  const std::string sheet = dir_.Write("sheet.jpg", "\xFF\xD8\xFF-sheet");
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(store_->index().path().c_str(), &db), SQLITE_OK);
  const std::string rows =
      "INSERT INTO thumbnails (id, camera, stream, start_ms, end_ms, duration_ms, path, cells, "
      "cells_w, cells_h, cell_w, cell_h, ms_per_cell) VALUES "
      "(5, 'cam1', 'main', 1, 2, 1, '" +
      sheet +
      "', 1, 1, 1, 160, 90, 1000), "
      "(6, 'cam1', 'main', 1, 2, 1, '" +
      dir_.path() + "/gone.jpg', 1, 1, 1, 160, 90, 1000)";
  // Sheet 6 has a row but no file, to show that a vanished file is answered like an unknown id.
  ASSERT_EQ(sqlite3_exec(db, rows.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);

  // The .jpg suffix is optional. On its own it leaves an empty id, which is a bad id and not a
  // missing one. A recent frame may be cached for 30 s, an indexed sheet for 604800 s, which is
  // seven days.
  struct Case {
    std::string target, cam;
    int status;
    std::string body, cache;
  } cases[] = {
      {"/rec/thumb/-77", "cam1", 200, "\xFF\xD8\xFF-recent", "private, max-age=30"},
      {"/rec/thumb/-77.jpg", "cam1", 200, "\xFF\xD8\xFF-recent", "private, max-age=30"},
      {"/rec/thumb/-77", "cam2", 403, "forbidden\n", ""},
      {"/rec/thumb/-78", "cam1", 404, "404 page not found\n", ""},
      {"/rec/thumb/5.jpg", "cam1", 200, "\xFF\xD8\xFF-sheet", "private, max-age=604800, immutable"},
      {"/rec/thumb/5", "cam2", 403, "forbidden\n", ""},
      {"/rec/thumb/6", "cam1", 404, "404 page not found\n", ""},
      {"/rec/thumb/7", "cam1", 404, "404 page not found\n", ""},
      {"/rec/thumb/abc", "cam1", 400, "bad id\n", ""},
      {"/rec/thumb/99999999999999999999", "cam1", 400, "bad id\n", ""},
      {"/rec/thumb/.jpg", "cam1", 400, "bad id\n", ""},
  };
  for (const auto& c : cases) {
    auto r = Request(addr_, "GET", c.target, {{"X-Cam", c.cam}});
    EXPECT_EQ(r.status, c.status) << c.target << " as " << c.cam;
    EXPECT_EQ(r.body, c.body) << c.target;
    // Content type and cache lifetime are compared for pictures only; the empty cache value in the
    // other cases is not checked.
    if (c.status == 200) {
      EXPECT_EQ(r.Header("Content-Type"), "image/jpeg");
      EXPECT_EQ(r.Header("Cache-Control"), c.cache);
    }
  }
  EXPECT_EQ(sink_->Text().find("level=ERROR"), std::string::npos) << sink_->Text();
}

TEST_F(Playback, SeekPointsSheetListsAndEventsAnswerTheTimelinesQueries) {
  // A: 6 s with keyframes at 0, 2 and 4 s; B right after it, 4 s, no seek points.
  storage::Segment a = Add("cam1", kT0, 6000);
  // Built by hand because Add always stores a seek point, and this segment must have none.
  storage::Segment b;
  b.Camera = "cam1";
  b.Stream = "main";
  b.StartMS = kT0 + 6000;
  b.DurationMS = 4000;
  b.EndMS = kT0 + 10000;
  b.Path = dir_.Write("b.m4s", "x");
  b.Codec = "h264";
  b.InitHash = "abc123";
  ASSERT_FALSE(store_->index().InsertSegment(Context::Background(), &b));
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(store_->index().path().c_str(), &db), SQLITE_OK);
    // Each pair is a time from the segment's start and a byte offset in its file. These points
    // replace the single one written by Add.
    std::string points = storage::EncodeSeekPoints({{0, 0}, {2000, 500}, {4000, 900}});
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "UPDATE segments SET seek_points = ? WHERE id = ?", -1, &st,
                                 nullptr),
              SQLITE_OK);
    // The points are bound as a blob because they may contain zero bytes. SQLITE_TRANSIENT makes
    // SQLite take its own copy of the buffer.
    sqlite3_bind_blob(st, 1, points.data(), static_cast<int>(points.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(st, 2, a.ID);
    EXPECT_EQ(sqlite3_step(st), SQLITE_DONE);
    // The statement must be finalized before the close, which would otherwise fail as busy.
    sqlite3_finalize(st);
    sqlite3_close(db);
  }
  // The answer is the last keyframe at or before the asked time: 3500 ms into A falls back to the
  // one at 2000 ms, byte 500. At kT0 + 6000 both segments touch and the later one wins. Without
  // seek points the segment's start and byte 0 are given, and the exact end of the last segment
  // still counts as inside.
  struct Case {
    std::string at;
    int status;
    int64_t segment, keyframe, range;  // for 200
    std::string error;
  } cases[] = {
      {std::to_string(kT0), 200, a.ID, kT0, 0, ""},
      {std::to_string(kT0 + 3500), 200, a.ID, kT0 + 2000, 500, ""},
      {std::to_string(kT0 + 5999), 200, a.ID, kT0 + 4000, 900, ""},
      {std::to_string(kT0 + 6000), 200, b.ID, kT0 + 6000, 0, ""},   // B starts there
      {std::to_string(kT0 + 10000), 200, b.ID, kT0 + 6000, 0, ""},  // the end of the last
      {std::to_string(kT0 - 1), 404, 0, 0, 0, "404 page not found\n"},
      {std::to_string(kT0 + 10001), 404, 0, 0, 0, "404 page not found\n"},
      {"", 400, 0, 0, 0, "invalid at\n"},
      {"x1", 400, 0, 0, 0, "invalid at\n"},
      {"-5", 400, 0, 0, 0, "invalid at\n"},
  };
  for (const auto& c : cases) {
    std::string body = Get("/api/recordings/cam1/main/seekpoint?at=" + c.at, c.status);
    // Error bodies are plain text, so they are compared here and never reach the JSON parser.
    if (c.status != 200) {
      EXPECT_EQ(body, c.error) << c.at;
      continue;
    }
    auto j = nlohmann::json::parse(body);
    EXPECT_EQ(j["segment"]["id"], c.segment) << c.at;
    EXPECT_EQ(j["keyframe_ms"], c.keyframe) << c.at;
    EXPECT_EQ(j["range_start"], c.range) << c.at;
    // Seekable only with seek points; keys in their order.
    EXPECT_EQ(j["segment"].contains("seekable"), c.segment == a.ID) << c.at;
    // Key order is checked on the raw text because parsing would sort the keys.
    EXPECT_TRUE(body.starts_with("{\"segment\":{\"id\":")) << body;
    EXPECT_LT(body.find("\"keyframe_ms\""), body.find("\"range_start\""));
  }
  EXPECT_EQ(Get("/api/recordings/c.m/main/seekpoint?at=1", 400),
            "invalid camera or stream identifier\n");

  // Sheets of the index merged with recent frames, by start then id.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(store_->index().path().c_str(), &db), SQLITE_OK);
  // Sheets 5 and 6 follow each other directly. Sheet 7 belongs to another stream and must not
  // appear in the lists for main.
  const std::string rows = fmt::format(
      "INSERT INTO thumbnails (id, camera, stream, start_ms, end_ms, duration_ms, path, cells, "
      "cells_w, cells_h, cell_w, cell_h, ms_per_cell) VALUES "
      "(5, 'cam1', 'main', {0}, {1}, 20000, '/x/5.jpg', 20, 5, 4, 480, 270, 1000), "
      "(6, 'cam1', 'main', {1}, {2}, 20000, '/x/6.jpg', 20, 5, 4, 480, 270, 1000), "
      "(7, 'cam1', 'sub', {0}, {1}, 20000, '/x/7.jpg', 20, 5, 4, 480, 270, 1000)",
      kT0 + 1000, kT0 + 21000, kT0 + 41000);
  ASSERT_EQ(sqlite3_exec(db, rows.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  // Two single frames, at 3500 and 50000 ms after kT0, each standing for 2500 ms to either side.
  // Their ids are the negated offsets, -3500 and -50000, so the expected lists below are easy to
  // read.
  recent_list_ = [](const std::string& cam, const std::string&, int64_t from, int64_t to) {
    std::vector<RecentThumb> out;
    for (int64_t t : {kT0 + 3500, kT0 + 50000}) {
      // The frame's span overlaps the asked range, with both bounds included. The first frame
      // covers kT0 + 1000 to kT0 + 6000.
      if (cam == "cam1" && t + 2500 >= from && to >= t - 2500) {
        out.push_back({cam, "/x/r.jpg", -(t - kT0), t});
      }
    }
    return out;
  };
  // The lister only takes effect through a new handler.
  Make({});
  auto r = Request(addr_, "GET", "/api/thumbnails/cam1/main");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Cache-Control"), "no-store");
  // Only the first two entries are spelled out; the rest is taken from the response itself, from
  // id 6 on. Both start at kT0 + 1000, so the smaller id, -3500, has to come first.
  EXPECT_EQ(
      r.body,
      fmt::format("[{{\"id\":-3500,\"start_ms\":{},\"end_ms\":{},\"duration_ms\":5000,"
                  "\"cells\":1,\"cells_w\":1,\"cells_h\":1,\"cell_w\":640,\"cell_h\":360,"
                  "\"ms_per_cell\":5000}},"
                  "{{\"id\":5,\"start_ms\":{},\"end_ms\":{},\"duration_ms\":20000,\"cells\":20,"
                  "\"cells_w\":5,\"cells_h\":4,\"cell_w\":480,\"cell_h\":270,"
                  "\"ms_per_cell\":1000}},",
                  kT0 + 1000, kT0 + 6000, kT0 + 1000, kT0 + 21000) +
          r.body.substr(r.body.find("{\"id\":6,")));
  // Returns just the ids in the order received, so one comparison checks both the selection and
  // the sorting.
  auto ids = [&](const std::string& q) {
    std::vector<int64_t> out;
    for (auto& e : nlohmann::json::parse(Get("/api/thumbnails/cam1/main" + q))) {
      out.push_back(e["id"]);
    }
    return out;
  };
  // The second frame begins at kT0 + 47500, after sheet 6 at kT0 + 21000, so it comes last in
  // spite of having the smallest id.
  EXPECT_EQ(ids(""), (std::vector<int64_t>{-3500, 5, 6, -50000}));
  // Sheet 5 ends at kT0 + 21000, before this range, and sheet 6 spans it completely.
  EXPECT_EQ(ids(fmt::format("?from={}&to={}", kT0 + 22000, kT0 + 30000)), std::vector<int64_t>{6});
  EXPECT_EQ(ids(fmt::format("?from={}", kT0 + 42000)), std::vector<int64_t>{-50000});
  EXPECT_EQ(Get("/api/thumbnails/cam1/main?from=x", 400), "invalid from\n");
  EXPECT_EQ(Get("/api/thumbnails/cam1/main?to=1.5", 400), "invalid to\n");
  EXPECT_EQ(Get("/api/thumbnails/cam..1/main", 400), "bad cam or stream\n");

  // Events of one camera, of one exact type when asked.
  for (auto [cam, at, type] : {std::tuple{"cam1", kT0 + 100, "VMD"},
                               {"cam1", kT0 + 200, "tamper"},
                               {"cam1", kT0 + 300, "VMD"},
                               {"cam2", kT0 + 150, "VMD"}}) {
    storage::Event e{.Camera = cam,
                     .Channel = 1,
                     .TimeMS = at,
                     .EventType = type,
                     .Active = true,
                     .Raw = "<raw/>"};
    ASSERT_FALSE(store_->index().InsertEvent(Context::Background(), &e));
  }
  // Only the first event fits: the tamper event has another type, the second VMD event at 300 is
  // past the upper bound, and the last belongs to cam2.
  r = Request(addr_, "GET", fmt::format("/api/events/cam1?type=VMD&to={}", kT0 + 250));
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Cache-Control"), "no-store");
  EXPECT_EQ(r.body, fmt::format("[{{\"id\":1,\"time_ms\":{},\"channel\":1,\"event_type\":\"VMD\","
                                "\"active\":true}}]\n",
                                kT0 + 100));
  EXPECT_EQ(nlohmann::json::parse(Get("/api/events/cam1")).size(), 3u);
  // An empty type means no filter, the same as leaving it out.
  EXPECT_EQ(nlohmann::json::parse(Get("/api/events/cam1?type=")).size(), 3u);
  // The events at 200 and 300 remain; the one at 100 lies before the lower bound.
  EXPECT_EQ(nlohmann::json::parse(Get(fmt::format("/api/events/cam1?from={}", kT0 + 150))).size(),
            2u);
  // The type is matched with its case, so this finds nothing and is still a valid request.
  EXPECT_EQ(Get("/api/events/cam1?type=vmd"), "[]\n");
  EXPECT_EQ(Get("/api/events/cam1?from=-", 400), "invalid from\n");
  EXPECT_EQ(Get("/api/events/c%20m", 400), "bad cam\n");

  // A range with more rows than one answer may hold is refused, not loaded.
  ASSERT_EQ(sqlite3_open(store_->index().path().c_str(), &db), SQLITE_OK);
  // Both counters run from 1 to 50001, one row over the limit in each table. A single sqlite3_exec
  // call runs the two statements in turn.
  const std::string bulk = fmt::format(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 50001) "
      "INSERT INTO thumbnails (camera, stream, start_ms, end_ms, duration_ms, path, cells, "
      "cells_w, cells_h, cell_w, cell_h, ms_per_cell) SELECT 'cam3', 'main', {0} + i, {0} + i + 1, "
      "1, 'x', 1, 1, 1, 1, 1, 1 FROM n; "
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 50001) "
      "INSERT INTO events (camera, channel, time_ms, event_type, active, raw) "
      "SELECT 'cam3', 1, {0} + i, 'VMD', 1, '' FROM n",
      kT0);
  ASSERT_EQ(sqlite3_exec(db, bulk.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
      << sqlite3_errmsg(db);
  sqlite3_close(db);
  EXPECT_EQ(Get("/api/thumbnails/cam3/main", 400),
            "range holds more than 50000 thumbnail sheets; narrow it\n");
  EXPECT_EQ(Get("/api/events/cam3", 400), "range holds more than 50000 events; narrow it\n");
  // Row i starts at kT0 + i, so this bound leaves out only the last one and the remaining 50000
  // are answered. The events below follow the same sum.
  EXPECT_EQ(nlohmann::json::parse(Get(fmt::format("/api/thumbnails/cam3/main?to={}", kT0 + 50000)))
                .size(),
            50000u);
  EXPECT_EQ(nlohmann::json::parse(Get(fmt::format("/api/events/cam3?to={}", kT0 + 50000))).size(),
            50000u);
  EXPECT_EQ(sink_->Text().find("level=ERROR"), std::string::npos) << sink_->Text();
}

TEST(VODPlaylist, MatchesTheTextClientsExpect) {
  // The init map is written at the start and again when the hash changes, then preceded by a
  // discontinuity mark. Segments 41 and 42 share hash A and need neither between them.
  EXPECT_EQ(VODPlaylist("front", "main", {{41, "A", 20000}, {42, "A", 20000}, {43, "B", 12500}}),
            "#EXTM3U\n#EXT-X-VERSION:9\n#EXT-X-INDEPENDENT-SEGMENTS\n#EXT-X-TARGETDURATION:20\n"
            "#EXT-X-MEDIA-SEQUENCE:0\n#EXT-X-PLAYLIST-TYPE:VOD\n"
            "#EXT-X-MAP:URI=\"/rec/front/main/init/A.mp4\"\n#EXTINF:20.00000,\n/rec/segment/41\n"
            "#EXTINF:20.00000,\n/rec/segment/42\n#EXT-X-DISCONTINUITY\n"
            "#EXT-X-MAP:URI=\"/rec/front/main/init/B.mp4\"\n#EXTINF:12.50000,\n/rec/segment/43\n"
            "#EXT-X-ENDLIST\n");
  // A segment without a duration is listed as one second, so neither the entry nor the target
  // duration is zero.
  std::string zero = VODPlaylist("c", "s", {{1, "A", 0}});
  EXPECT_NE(zero.find("#EXT-X-TARGETDURATION:1\n"), std::string::npos);
  EXPECT_NE(zero.find("#EXTINF:1.00000,\n"), std::string::npos);
  // The target duration is rounded up: 20.001 s becomes 21, because no segment may be longer than
  // the target says.
  EXPECT_NE(VODPlaylist("c", "s", {{1, "A", 20001}}).find("#EXT-X-TARGETDURATION:21\n"),
            std::string::npos);
}

TEST(MergeRanges, ClosesGapsShorterThanTheLimit) {
  // The gaps between neighbours are 0, 5, 10 and 3. Two ranges lie wholly inside the one before
  // them, and merging must keep the longer end, as with 50 to 60 inside 40 to 100.
  const std::vector<Range> in = {{0, 10},   {10, 20}, {25, 30},  {26, 28},
                                 {40, 100}, {50, 60}, {103, 110}};
  EXPECT_EQ(MergeRanges(in, 0), (std::vector<Range>{{0, 20}, {25, 30}, {40, 100}, {103, 110}}));
  // A gap equal to the limit stays open: the 5 between 20 and 25 remains, while the 3 between 100
  // and 103 is closed.
  EXPECT_EQ(MergeRanges(in, 5), (std::vector<Range>{{0, 20}, {25, 30}, {40, 110}}));
  EXPECT_EQ(MergeRanges(in, 10), (std::vector<Range>{{0, 30}, {40, 110}}));
  // One more than the largest gap joins everything. With the limit at 10, the gap from 30 to 40
  // was still open.
  EXPECT_EQ(MergeRanges(in, 11), (std::vector<Range>{{0, 110}}));
  EXPECT_TRUE(MergeRanges({}, 10).empty());
}

TEST_F(Playback, CoverageMergesDaysAndTheLiveSegment) {
  // Three days of 20 s segments with 200 ms gaps, a 2 h hole, one segment
  // across midnight, and the segment being written.
  int64_t last_end = 0;
  // A step of 20200 ms leaves 200 ms after each 20 s segment. Starting an hour before kT0, the
  // 179th segment begins at kT0 - 4400 and so runs across midnight.
  for (int64_t t = kT0 - 3600000; t < kT0 + 2 * kDay; t += 20200) {
    // Skipped segments leave the one hole that is too long to be merged.
    if (t > kT0 + 5 * 3600000 && t < kT0 + 7 * 3600000) continue;
    last_end = Add("cam", t, 20000).EndMS;
  }
  storage::LiveSegment live;
  live.Camera = "cam";
  live.Stream = "main";
  // The live segment starts 100 ms after the last row and has run for 5000 ms. It thus extends the
  // final range to last_end + 5100 when gaps below 1000 ms are merged.
  live.StartMS = last_end + 100;
  live.elapsedMS = [] { return int64_t{5000}; };
  store_->SetLive("rec1", live);
  // Puts the clock just after the live segment's current end, so the newest day is near live.
  now_ = last_end + 6000;
  auto cov = [&](int64_t from, int64_t to, int64_t gap) {
    auto r = handler_->CoverageRanges(Context::Background(), "cam", "main", from, to, gap);
    EXPECT_TRUE(r.has_value());
    return r ? *r : std::vector<Range>{};
  };
  auto all = cov(0, INT64_MAX, 1000);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].StartMS, kT0 - 3600000);
  EXPECT_GE(all[1].StartMS, kT0 + 7 * 3600000);
  EXPECT_EQ(all[1].EndMS, last_end + 5100);  // joined by the live segment
  // Clipped to the request; with gap 0 every 200 ms gap stays open.
  auto clipped = cov(kT0 + 1000, kT0 + 60000, 1000);
  EXPECT_EQ(clipped, (std::vector<Range>{{kT0 + 1000, kT0 + 60000}}));
  // About 178 segments fall in this hour. With a limit of 0 each stays a range of its own, so a
  // merge by mistake would drop the count sharply.
  EXPECT_GT(cov(kT0, kT0 + 3600000, 0).size(), 100u);
  // From the cache the second time: no index reads.
  int64_t before = Reads();
  auto again = cov(0, kT0 + kDay - 1, 1000);
  // The day data was cached by the first call over the whole history. What is still read on each
  // request is the extent of the recordings.
  EXPECT_EQ(Reads(), before + 3);  // oldest, newest, longest span
  auto body =
      nlohmann::json::parse(Get("/api/recordings/cam/main/coverage?from=" + std::to_string(kT0) +
                                "&to=" + std::to_string(kT0 + 10 * 3600000) + "&gap_ms=1000"));
  ASSERT_EQ(body["ranges"].size(), 2u);
  // The segment across midnight begins before the request, so its range is cut to start exactly at
  // kT0.
  EXPECT_EQ(body["ranges"][0][0], kT0);
  EXPECT_EQ(body["ranges"][1][1], kT0 + 10 * 3600000);
  EXPECT_EQ(body["gap_ms"], 1000);
}

// The stream joins segments in time order for as long as they share one init hash. Gaps of any
// length are left out of the output timeline, and the first segment with another hash ends it.
TEST_F(Playback, ContinuousStreamCrossesGapsAndStopsAtAnInitChange) {
  // Three real segments of one encoding (2 s each), the third 200 days after
  // the second, then one with other parameters.
  auto enc = storage::testmedia::Encode(false, 150, 25);
  auto a = storage::testmedia::Mux(enc, 0, 50);
  auto b = storage::testmedia::Mux(enc, 50, 100);
  auto c = storage::testmedia::Mux(enc, 100, 150);
  // The three parts come from one encoding and share these parameters, so a single init file
  // serves them all.
  const std::string hash = storage::InitHash(a.init);
  ASSERT_FALSE(storage::WriteInitIfAbsent(store_->Root(), "cam", "main", hash, a.init));
  const std::vector<std::pair<int64_t, const storage::testmedia::Muxed*>> parts = {
      {kT0, &a}, {kT0 + 2000, &b}, {kT0 + 200 * kDay, &c}};
  for (const auto& [start, m] : parts) {
    // Add creates the row with filler content. The file is then replaced with real media and the
    // row's size is set to match.
    auto s = Add("cam", start, 2000, hash);
    // The second as a crash leaves it: its row counts the whole fragments, a
    // torn one follows in the file.
    std::string bytes = m->bytes;
    // The extra 100 bytes lie beyond the size in the row. The handler must stop at that size,
    // otherwise the torn fragment would break the output that is probed below.
    if (m == &b) bytes += m->bytes.substr(0, 100);
    WriteFile(s.Path, bytes);
    SetSize(s.ID, static_cast<int64_t>(m->bytes.size()));
  }
  Add("cam", kT0 + 200 * kDay + 2000, 2000, "0ther");
  int64_t before = Reads();
  auto r = Request(addr_, "GET", "/playback/cam/main?start=" + std::to_string(kT0 + 500));
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Type"), "video/mp4");
  EXPECT_EQ(r.Header("Cache-Control"), "no-store");
  // Finding the next segment must be a lookup for the next row. Stepping through 200 days in small
  // windows would take far more than 20 reads.
  EXPECT_LT(Reads() - before, 20);  // the 200 days were jumped, not walked
  std::string file = dir_.path() + "/stream.mp4";
  WriteFile(file, r.body);
  // All 150 frames, one continuous timeline.
  auto probe = proc::Run(Context::WithTimeout(Context::Background(), 60s),
                         {"ffprobe", "-v", "error", "-select_streams", "v", "-show_entries",
                          "packet=dts", "-of", "csv=p=0", file});
  ASSERT_FALSE(probe.err) << probe.output;
  std::istringstream lines(probe.output);
  int n = 0;
  int64_t last = -1;
  // Decode times must rise strictly from packet to packet, also across the joins. A timestamp
  // starting over in a new segment would fail here.
  for (std::string l; std::getline(lines, l);) {
    int64_t dts = std::stoll(l);
    EXPECT_GT(dts, last) << n;
    last = dts;
    ++n;
  }
  // Three parts of 50 frames each. The request began 500 ms into the first one, so the count also
  // shows that playback starts with that whole segment.
  EXPECT_EQ(n, 150);
  // Counting packets does not prove that they decode, so the file is also run through a decoder.
  EXPECT_EQ(storage::testmedia::DecodedFrames(file, "/dev/null"), 150);
}

TEST_F(Playback, AClientThatStopsReadingIsCutOffAndOthersStream) {
  // A stall limit of one second keeps the wait short.
  Make({}, Options{.stream_stall = 1s});
  // Sixty real segments back to back: far more than the socket buffers hold.
  auto enc = storage::testmedia::Encode(false, 50, 25);
  auto m = storage::testmedia::Mux(enc, 0, 50);
  const std::string hash = storage::InitHash(m.init);
  ASSERT_FALSE(storage::WriteInitIfAbsent(store_->Root(), "cam", "main", hash, m.init));
  std::string big;
  while (big.size() < (4u << 20)) big += m.bytes;  // each segment 4 MiB of fragments
  // Six segments of at least 4 MiB each give more than 24 MiB in total. The rows are set to the
  // real file sizes, since the stream sends only as many bytes as the row states.
  for (int i = 0; i < 6; ++i) {
    auto seg = Add("cam", kT0 + i * 2000, 2000, hash);
    WriteFile(seg.Path, big);
    SetSize(seg.ID, static_cast<int64_t>(big.size()));
  }
  testing::Conn stalled(addr_);
  // A small receive buffer fills quickly once the client stops reading, so the server's write
  // blocks early.
  int small = 4096;
  ::setsockopt(stalled.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  // The request is sent by hand and its answer is never read, which is what makes the client
  // stall.
  ASSERT_TRUE(stalled.Send("GET /playback/cam/main?start=" + std::to_string(kT0) +
                           " HTTP/1.1\r\nHost: x\r\n\r\n"));
  // The server gives up on it: the write that cannot finish is abandoned
  // and the connection shut.
  EXPECT_TRUE(sink_->WaitFor("context deadline exceeded", 20s)) << sink_->Text();
  // Meanwhile another client gets the whole stream.
  auto r = Request(addr_, "GET", "/playback/cam/main?start=" + std::to_string(kT0));
  EXPECT_EQ(r.status, 200);
  // The init data is sent once, followed by every segment in full, so the length proves that the
  // second client was not cut short.
  EXPECT_EQ(r.body.size(), m.init.size() + 6 * big.size());
}

// An ffmpeg stand-in: counts its runs, takes a while, writes its last
// argument.
std::string FakeFFmpeg(const std::string& dir, const std::string& body = "") {
  std::string path = dir + "/ffmpeg";
  // The script logs its run first, so failed runs count too. The half second of sleep gives other
  // requests time to arrive during a run. The body comes before the output is written, so an exit
  // in it leaves no file. The loop ends with the last argument in out.
  WriteFile(path, "#!/bin/sh\necho run >> " + dir + "/runs\nsleep 0.5\n" + body +
                      "for a; do out=\"$a\"; done\nprintf derived > \"$out\"\n");
  ::chmod(path.c_str(), 0755);
  return path;
}

// Counts the lines the script has appended. Before the first run the file does not exist, the read
// fails at once and the result is 0.
int Runs(const std::string& dir) {
  std::ifstream in(dir + "/runs");
  int n = 0;
  for (std::string l; std::getline(in, l);) ++n;
  return n;
}

TEST_F(Playback, DerivedFilesAreBuiltOnceAndWarmedByHead) {
  Make({}, Options{.ffmpeg = FakeFFmpeg(dir_.path())});
  auto s = Add("cam", kT0, 20000, "abc123", "pcma");
  std::string id = std::to_string(s.ID);
  // Four concurrent requests for the merged file share one run.
  std::vector<std::thread> ts;
  // Counted from four threads at once, so it has to be atomic. A request counts only when both
  // status and content are right.
  std::atomic<int> ok{0};
  for (int i = 0; i < 4; ++i) {
    ts.emplace_back([&] {
      auto r = Request(addr_, "GET", "/rec/segmentav/" + id);
      if (r.status == 200 && r.body == "derived") ++ok;
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok, 4);
  EXPECT_EQ(Runs(dir_.path()), 1);
  // HEAD starts a preparation (202), a second HEAD while it runs starts none
  // (204); the GET afterwards is served from the cache.
  auto h1 = Request(addr_, "HEAD", "/rec/segmentaudio/" + id);
  auto h2 = Request(addr_, "HEAD", "/rec/segmentaudio/" + id);
  EXPECT_EQ(h1.status, 202);
  // This relies on the half second the script takes: the second HEAD arrives while the first
  // preparation is still running.
  EXPECT_EQ(h2.status, 204);
  EXPECT_EQ(h1.Header("Cache-Control"), "public, max-age=60");
  // The preparation runs in the background, so the count is only final once it is idle. The total
  // of 2 is one run for the merged file and one for the audio.
  handler_->WaitWarmIdle();
  EXPECT_EQ(Runs(dir_.path()), 2);
  auto got = Request(addr_, "GET", "/rec/segmentaudio/" + id);
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.Header("Content-Type"), "audio/mp4");
  EXPECT_EQ(Runs(dir_.path()), 2);
  // A newer sidecar makes the derived files stale.
  struct timespec later[2] = {{0, UTIME_NOW}, {0, UTIME_NOW}};
  // The pause makes sure the sidecar's new modification time is later than that of the derived
  // file, on which the staleness check depends.
  std::this_thread::sleep_for(20ms);
  ::utimensat(AT_FDCWD, s.AudioPath.c_str(), later, 0);
  EXPECT_EQ(Request(addr_, "GET", "/rec/segmentaudio/" + id).status, 200);
  EXPECT_EQ(Runs(dir_.path()), 3);
  // Nothing half-made is left in the cache directory.
  for (const auto& e : fs::directory_iterator(handler_->CacheDir())) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".tmp")) << e.path();
  }
}

TEST_F(Playback, RequestDrivenTranscodesAreBounded) {
  // One ffmpeg at a time; a second request waits 200 ms for the slot and
  // is told to come back, while the first is served.
  Make({},
       Options{.ffmpeg = FakeFFmpeg(dir_.path()), .max_transcodes = 1, .transcode_wait = 200ms});
  // Two different segments are needed: requests for the same one would share a run instead of
  // competing for the slot.
  auto a = Add("cam", kT0, 20000, "abc123", "pcma");
  auto b = Add("cam", kT0 + 30000, 20000, "abc123", "pcma");
  // Declared outside the thread that fills it, and read only after the join.
  Response first;
  std::thread t([&] { first = Request(addr_, "GET", "/rec/segmentav/" + std::to_string(a.ID)); });
  while (Runs(dir_.path()) == 0) std::this_thread::sleep_for(10ms);
  // The loop above waits until the script has logged its start, so the only slot is taken. The run
  // lasts 500 ms and the wait is 200 ms, so this request gives up first.
  auto second = Request(addr_, "GET", "/rec/segmentav/" + std::to_string(b.ID));
  t.join();
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(second.status, 503);
  EXPECT_EQ(second.body, "transcoder busy\n");
  EXPECT_EQ(second.Header("Retry-After"), "5");
  // The refused request never started ffmpeg.
  EXPECT_EQ(Runs(dir_.path()), 1);
  // With the slot free again it is served.
  EXPECT_EQ(Request(addr_, "GET", "/rec/segmentav/" + std::to_string(b.ID)).status, 200);
}

TEST_F(Playback, FailedOrUnsupportedTranscodesAnswer500AndLeaveNothing) {
  // The script prints to stderr and exits with 3 before it writes any output.
  Make({}, Options{.ffmpeg = FakeFFmpeg(dir_.path(), "echo broken >&2\nexit 3\n")});
  auto s = Add("cam", kT0, 20000, "abc123", "pcma");
  auto r = Request(addr_, "GET", "/rec/segmentav/" + std::to_string(s.ID));
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "transcode failed\n");
  EXPECT_NE(sink_->Text().find("broken"), std::string::npos);  // the detail is logged
  // A failed run must not leave a partial or temporary file, which a later request might take for
  // a finished one.
  EXPECT_TRUE(fs::is_empty(handler_->CacheDir()));
  // The sidecar exists, but its codec is not one the handler converts, so both routes fail alike.
  auto odd = Add("cam", kT0 + 30000, 20000, "abc123", "aac");
  for (const char* route : {"/rec/segmentav/", "/rec/segmentaudio/"}) {
    auto x = Request(addr_, "GET", route + std::to_string(odd.ID));
    EXPECT_EQ(x.status, 500) << route;
  }
  // Without a sidecar: the plain segment, and no audio.
  auto plain = Add("cam", kT0 + 60000, 20000);
  EXPECT_EQ(Request(addr_, "GET", "/rec/segmentav/" + std::to_string(plain.ID)).status, 200);
  EXPECT_EQ(Request(addr_, "GET", "/rec/segmentaudio/" + std::to_string(plain.ID)).status, 404);
}

}  // namespace
}  // namespace ovix::playback
