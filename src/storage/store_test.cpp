/*
 * Checks the exact file names and their parsing, the choice of root for each camera, the single
 * write of init files, and the lease and live-segment rules. The store tests work in a temporary
 * directory and replace the free-space measure or backdate a start time, so results do not depend
 * on the disk or on sleeping. Steps within a test build on each other, since placements, leases
 * and live entries persist in the store.
 */
#include "storage/store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "support/tempdir.h"

namespace ovix::storage {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

log::Logger Quiet() { return log::Logger(std::make_shared<log::MemorySink>(), log::Level::kInfo); }

WallTime At(int64_t unix_ns) {
  return WallTime(
      std::chrono::duration_cast<WallTime::duration>(std::chrono::nanoseconds(unix_ns)));
}

TEST(Layout, PathsAndTheirParsing) {
  // SegmentPath uses local time, so the expected hour needs a fixed zone. tzset makes the change
  // take effect, as localtime_r need not reread TZ itself; the setting stays for the rest of the
  // process.
  setenv("TZ", "UTC", 1);
  tzset();
  WallTime t = At(1765791296123456789);  // 2025-12-15 09:34:56.123456789 UTC
  EXPECT_EQ(SegmentPath("/r", "cam1", "main", t),
            "/r/cam1/main/2025/12/15/09/1765791296123456789.m4s");
  EXPECT_EQ(InitPath("/r", "cam1", "main", "0123456789abcdef"),
            "/r/cam1/main/init/0123456789abcdef.mp4");
  EXPECT_EQ(ScrubThumbPath("/r", "cam1", "sub", 1765791296123),
            "/r/cam1/sub/scrub/1765791296123.jpg");
  EXPECT_EQ(ThumbStagingSegmentPath("/r", "cam1", "sub", t),
            "/r/.thumbsrc/cam1/sub/1765791296123456789.m4s");
  for (auto [codec, ext] : std::vector<std::pair<std::string, std::string>>{
           {"pcma", ".alaw"}, {"pcmu", ".ulaw"}, {"aac", ".aac"}, {"opus", ".audio"}}) {
    EXPECT_EQ(SidecarPath("/r/c/s/1.m4s", codec), "/r/c/s/1" + ext);
    // "opus" has no extension of its own, so the way back from ".audio" is checked separately.
    if (codec != "opus") {
      EXPECT_EQ(SidecarCodec(ext), codec);
    }
  }
  EXPECT_EQ(SidecarCodec(".audio"), "");
  EXPECT_EQ(InitHash("abc"), "ba7816bf8f01cfea");  // SHA-256("abc")

  auto ok = ParseSegmentPath("/r", "/r/cam1/main/2025/12/15/09/1765791296123456789.m4s");
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ(ok->Camera, "cam1");
  EXPECT_EQ(ok->Stream, "main");
  EXPECT_EQ(ok->Start, t);
  // Relative to the working directory, like the root.
  auto rel = ParseSegmentPath("data", "data/c/s/2000/01/01/00/-5.m4s");
  ASSERT_TRUE(rel.has_value()) << rel.error().message();
  EXPECT_EQ(rel->Start, At(-5));
  struct {
    const char* path;
    const char* want;
  } bad[] = {
      {"/r/cam1/main/x.m4s", "path: wrong depth for a segment"},
      {"/r/c/s/2025/12/15/09/1.mp4", "path: missing .m4s suffix"},
      {"/r/c/s/2025/12/15/09/12a.m4s", "path: bad unix-ns: "},
      {"/r/c/s/2025/12/15/09/99999999999999999999.m4s", "path: bad unix-ns: "},
      {"/elsewhere/c/s/2025/12/15/09/1.m4s", "path: wrong depth for a segment"},
  };
  for (const auto& c : bad) {
    auto r = ParseSegmentPath("/r", c.path);
    ASSERT_FALSE(r.has_value()) << c.path;
    EXPECT_TRUE(r.error().message().starts_with(c.want)) << c.path << ": " << r.error().message();
  }
}

TEST(Store, OpenPlacesCamerasOnRoots) {
  ovix::testing::TempDir dir;
  config::StorageConfig none;
  none.path.clear();
  EXPECT_EQ(Store::Open(none, Quiet()).error().message(), "storage: Path or Paths required");

  config::StorageConfig cfg;
  // One name is a string prefix of the other, so a root match without the slash check would
  // confuse them.
  std::string a = dir.path() + "/data", b = dir.path() + "/data2";
  cfg.paths = {a, b};
  auto s = Store::Open(cfg, Quiet());
  ASSERT_TRUE(s.has_value()) << s.error().message();
  Store& st = **s;
  EXPECT_TRUE(fs::exists(a + "/index.db"));  // the first root holds the index
  EXPECT_EQ(st.Root(), a);
  // The lambda holds this map by reference, so later edits change what the store measures. A root
  // without an entry counts as one that cannot be measured.
  std::map<std::string, int64_t> free = {{a, 100}, {b, 100}};
  st.SetFreeFn([&](const std::string& p) -> Result<int64_t> {
    if (!free.count(p)) return Fail("statfs " + p + ": no such file or directory");
    return free.at(p);
  });
  auto ctx = Context::Background();
  EXPECT_EQ(*st.CameraRoot(ctx, "tie"), a);  // equal space: the earlier root
  free[b] = 200;
  EXPECT_EQ(*st.CameraRoot(ctx, "tie"), a);  // cached for the store's life
  // This is the first request for the camera, so it sees the new figures, 100 against 200.
  EXPECT_EQ(*st.CameraRoot(ctx, "roomy"), b);
  // History wins over free space; /data2 is not under /data.
  Segment seg{.Camera = "hist",
              .Stream = "sub",
              .StartMS = 5,
              .EndMS = 6,
              .Path = b + "/hist/sub/x.m4s",
              .Codec = "h264",
              .InitHash = "h"};
  // Only the index row matters here; no file exists at that path.
  ASSERT_FALSE(st.index().InsertSegment(ctx, &seg));
  free[a] = 1000;
  // The first root now has 1000 free against 200, yet the indexed segment keeps the camera on the
  // second.
  EXPECT_EQ(*st.CameraRoot(ctx, "hist"), b);
  free.clear();
  // The camera has to be a new one, because a cached placement would be returned without
  // measuring.
  EXPECT_EQ(st.CameraRoot(ctx, "nowhere").error().message(), "storage: no available root");

  // Init lookup and the init beside a segment.
  ASSERT_FALSE(WriteInitIfAbsent(b, "c", "s", "h1", "init"));
  EXPECT_EQ(st.FindInit("c", "s", "h1"), std::make_pair(b + "/c/s/init/h1.mp4", true));
  EXPECT_FALSE(st.FindInit("c", "s", "h2").second);
  EXPECT_EQ(st.SegmentInitPath(b + "/c/s/2025/1.m4s", "c", "s", "h"), b + "/c/s/init/h.mp4");
  // The added "x" makes a sibling directory outside both roots, so the init path falls back to the
  // first root.
  EXPECT_EQ(st.SegmentInitPath(b + "x/c/s/1.m4s", "c", "s", "h"), a + "/c/s/init/h.mp4");
  EXPECT_GT(*Store::FreeSpace(a), 0);
  // The static function asks the file system directly and ignores SetFreeFn.
  EXPECT_FALSE(Store::FreeSpace(dir.path() + "/absent").has_value());
}

TEST(Store, InitWrittenOnceUnderRace) {
  ovix::testing::TempDir dir;
  std::string bytes(100000, 'i');
  std::vector<std::jthread> writers;
  std::atomic<int> failures{0};
  for (int i = 0; i < 8; ++i) {
    writers.emplace_back([&] {
      // An Error converts to true on failure, so the counter stays at zero when all eight writers
      // succeed, whoever renames last.
      if (WriteInitIfAbsent(dir.path(), "cam", "main", "abcd", bytes)) ++failures;
    });
  }
  // Destroying the jthreads joins them, so the count and the directory are final before they are
  // checked.
  writers.clear();
  EXPECT_EQ(failures, 0);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path() + "/cam/main/init")) {
    names.push_back(e.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"abcd.mp4"});  // no temporary left behind
  EXPECT_EQ(fs::file_size(dir.path() + "/cam/main/init/abcd.mp4"), bytes.size());
  // Present: nothing is rewritten.
  ASSERT_FALSE(WriteInitIfAbsent(dir.path(), "cam", "main", "abcd", "other"));
  EXPECT_EQ(fs::file_size(dir.path() + "/cam/main/init/abcd.mp4"), bytes.size());
}

TEST(Store, LeasesAndLiveSegments) {
  ovix::testing::TempDir dir;
  config::StorageConfig cfg;
  cfg.path = dir.path();
  auto s = Store::Open(cfg, Quiet());
  ASSERT_TRUE(s.has_value());
  Store& st = **s;
  EXPECT_TRUE(st.AcquireSegment(7));
  // Two leases on one id take two releases before eviction may begin.
  EXPECT_TRUE(st.AcquireSegment(7));
  EXPECT_FALSE(st.BeginEvict(7));  // readers hold it
  st.ReleaseSegment(7);
  EXPECT_FALSE(st.BeginEvict(7));
  st.ReleaseSegment(7);
  // The entry is already gone, so this extra release cannot push the count below zero and cancel
  // out a later lease.
  st.ReleaseSegment(7);  // harmless
  EXPECT_TRUE(st.BeginEvict(7));
  EXPECT_FALSE(st.AcquireSegment(7));  // being deleted
  st.EndEvict(7);
  EXPECT_TRUE(st.AcquireSegment(7));

  int64_t elapsed = 0;
  auto now = std::chrono::system_clock::now();
  int64_t start_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  st.SetLive("cam/main/recorder",
             LiveSegment{.Camera = "cam",
                         .Stream = "main",
                         .StartMS = start_ms,
                         .Codec = "h264",
                         .InitHash = "h",
                         .startWall = now,
                         .startMono = std::chrono::steady_clock::now() - 1500ms,
                         .elapsedMS = [&] { return elapsed; }});
  // No media time yet: the wall-clock time since the segment opened.
  auto snap = st.LiveSnapshot("cam", "main", 0, start_ms + 10000, start_ms);
  ASSERT_EQ(snap.size(), 1u);
  EXPECT_EQ(snap[0].ID, 0);
  EXPECT_GE(snap[0].EndMS - start_ms, 1500);
  EXPECT_LT(snap[0].EndMS - start_ms, 60000);
  // The callback reads this variable by reference, so media time now takes over from the clock and
  // the end is exactly start_ms + 4000.
  elapsed = 4000;
  snap = st.LiveSnapshot("cam", "main", start_ms + 4000, start_ms + 4000, start_ms);
  ASSERT_EQ(snap.size(), 1u);  // both ends inclusive
  EXPECT_EQ(snap[0].DurationMS, 4000);
  // One millisecond past the end no longer overlaps.
  EXPECT_TRUE(st.LiveSnapshot("cam", "main", start_ms + 4001, start_ms + 9000, start_ms).empty());
  EXPECT_TRUE(st.LiveSnapshot("cam", "sub", 0, start_ms + 9000, start_ms).empty());
  st.ClearLive("cam/main/recorder");
  EXPECT_TRUE(st.LiveSnapshot("cam", "main", 0, start_ms + 9000, start_ms).empty());
}

}  // namespace
}  // namespace ovix::storage
