// Continuous recording through the real daemon and real test cameras, with
// ffprobe/ffmpeg judging the files and the index read back from disk.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "mux/box.h"
#include "proc/proc.h"
#include "storage/index.h"
#include "storage/store.h"
#include "support/daemon.h"
#include "support/httpclient.h"
#include "support/recordings.h"
#include "support/tempdir.h"
#include "support/testcam.h"

namespace ovix::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Cam {
  std::string id;
  TestCamera cam;
};

// The pieces are pasted in unescaped, so ids, paths and URLs must be plain YAML text. Each camera
// gets a single stream called main, the name the tests later pass to InitPath.
std::string ConfigFor(const std::string& addr, const std::string& root, int segment_seconds,
                      const std::vector<std::pair<std::string, std::string>>& cams) {
  std::string cfg = "server:\n  addr: \"" + addr + "\"\nstorage:\n  path: " + root +
                    "\n  segment_seconds: " + std::to_string(segment_seconds) + "\ncameras:\n";
  for (const auto& [id, url] : cams) {
    cfg += "  " + id + ":\n    enabled: true\n    streams:\n      - {id: main, url: \"" + url +
           "\", enabled: true}\n";
  }
  return cfg;
}

// An intact database yields the single row "ok"; problem rows are run together in the result. A
// failed open leaves the result empty, so a comparison with "ok" fails then too. Opening read-only
// keeps the check from creating a missing database.
std::string QuickCheck(const std::string& db_path) {
  sqlite3* db = nullptr;
  std::string out;
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_exec(
        db, "PRAGMA quick_check",
        [](void* o, int, char** v, char**) {
          *static_cast<std::string*>(o) += v[0] ? v[0] : "";
          // A non-zero return would make sqlite3_exec stop at this row.
          return 0;
        },
        &out, nullptr);
  }
  // SQLite usually hands back a handle even when the open fails, so the close stands outside the
  // if; closing a null handle does nothing.
  sqlite3_close(db);
  return out;
}

// Every seek point is the offset of a moof (the first of the segment at 0).
void ExpectSeekPoints(const storage::Segment& s) {
  std::ifstream in(s.Path, std::ios::binary);
  std::string data((std::istreambuf_iterator<char>(in)), {});
  ASSERT_FALSE(s.SeekPoints.empty()) << s.Path;
  EXPECT_EQ(s.SeekPoints[0], (storage::SeekPoint{0, 0})) << s.Path;
  for (const auto& sp : s.SeekPoints) {
    // Guards the substr below, which throws if its start lies past the end of the data. A failed
    // ASSERT leaves this helper but not the test that called it.
    ASSERT_LT(static_cast<size_t>(sp.Offset) + 8, data.size());
    // An MP4 box starts with a four-byte size and then its four-byte type, hence the offset plus
    // 4.
    EXPECT_EQ(data.substr(static_cast<size_t>(sp.Offset) + 4, 4), "moof") << s.Path;
  }
}

// The recording's files (the thumbnail staging area is not part of it).
std::vector<std::string> FilesUnder(const std::string& root, const std::string& suffix) {
  std::vector<std::string> out;
  // Directory iteration has no fixed order, so callers should test for membership or emptiness,
  // not position.
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    std::string p = e.path().string();
    if (p.find("/.thumbsrc/") != std::string::npos) continue;
    if (e.is_regular_file() && p.ends_with(suffix)) out.push_back(p);
  }
  return out;
}

TEST(Recording, TwoCamerasRecordDecodableTwentySecondSegments) {
  std::vector<Cam> cams;
  // A GOP of 50 at 25 fps gives a keyframe every 2 s, which the duration and seek point checks
  // below build on. The two cameras differ in video codec and in where audio ends up: a sidecar
  // for pcma, the segment itself for aac.
  cams.push_back({"pcma", StartTestCamera({"--video", "h264", "--audio", "pcma", "--fps", "25",
                                           "--gop", "50", "--size", "640x360"})});
  cams.push_back({"aac", StartTestCamera({"--video", "h265", "--audio", "aac", "--fps", "25",
                                          "--gop", "50", "--size", "640x360"})});
  for (const auto& c : cams) ASSERT_FALSE(c.cam.url.empty());
  TempDir dir;
  std::string root = dir.path() + "/rec";
  std::string addr = "127.0.0.1:" + std::to_string(FreePort());
  Daemon d({"-config", dir.Write("c.yaml", ConfigFor(addr, root, 20,
                                                     {{cams[0].id, cams[0].cam.url},
                                                      {cams[1].id, cams[1].cam.url}}))});
  ASSERT_TRUE(d.WaitForOutput("msg=\"recorder started\"", 20s)) << d.Output();
  std::this_thread::sleep_for(70s);
  d.Signal(SIGTERM);
  // The index is read after the daemon has exited, because the last segment is closed during the
  // stop.
  ASSERT_EQ(d.Wait(20s), 0) << d.Output();

  auto rows = Rows(root);
  std::map<std::string, std::vector<storage::Segment>> by_cam;
  // Grouping keeps the order of Rows within each camera; the check of neighbouring segments below
  // needs that to be time order.
  for (const auto& r : rows) by_cam[r.Camera].push_back(r);
  ASSERT_EQ(by_cam.size(), 2u);
  for (auto& [cam, segs] : by_cam) {
    // 70 s: three full segments and the one closed at the stop.
    ASSERT_GE(segs.size(), 3u) << cam;
    ASSERT_LE(segs.size(), 5u) << cam;
    for (size_t i = 0; i < segs.size(); ++i) {
      const auto& s = segs[i];
      SCOPED_TRACE(s.Path);
      // The last segment is cut short by the stop, so its length is not checked.
      if (i + 1 < segs.size()) {
        EXPECT_GE(s.DurationMS, 19000);  // rolled at the first keyframe after 20 s
        // With keyframes 2 s apart, a roll falls between 20 and 22 s; the bounds add a second on
        // either side.
        EXPECT_LE(s.DurationMS, 23000);
      }
      EXPECT_EQ(s.Stream, "main");
      EXPECT_EQ(s.Codec, cam == "pcma" ? "h264" : "h265");
      EXPECT_EQ(s.SizeBytes, static_cast<int64_t>(fs::file_size(s.Path)));
      EXPECT_EQ(s.EndMS - s.StartMS, s.DurationMS);
      auto parsed = storage::ParseSegmentPath(root, s.Path);
      ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
      EXPECT_EQ(parsed->Camera, cam);
      std::string init = storage::InitPath(root, cam, "main", s.InitHash);
      ASSERT_TRUE(fs::exists(init));
      // A segment holds fragments without the codec setup, so it is decoded together with the init
      // file its row names.
      Probe p = Decode(init, s.Path);
      EXPECT_EQ(p.error, "");
      // One frame lasts 1000 / 25 = 40 ms, so a 20000 ms segment should give about 500 frames.
      EXPECT_NEAR(p.frames, s.DurationMS / 40.0, 3);  // 25 fps
      ExpectSeekPoints(s);
      // Integer division rounds down: 20000 ms asks for at least 10 points, a 9500 ms tail for 4.
      EXPECT_GE(s.SeekPoints.size(), s.DurationMS / 2000);  // a keyframe every 2 s
      if (cam == "pcma") {
        EXPECT_EQ(s.AudioCodec, "pcma");
        EXPECT_EQ(s.AudioPath, storage::SidecarPath(s.Path, "pcma"));
        // 8000 bytes of A-law per second, give or take the packet edges.
        EXPECT_NEAR(static_cast<double>(fs::file_size(s.AudioPath)), s.DurationMS * 8.0, 4000);
        EXPECT_TRUE(p.codecs.count("h264"));
      } else {
        EXPECT_EQ(s.AudioPath, "");
        // ffprobe calls H.265 "hevc", while the index row says "h265".
        EXPECT_TRUE(p.codecs.count("hevc"));
        EXPECT_TRUE(p.codecs.count("aac"));  // audio inside the segment
      }
      if (i > 0) {
        // Consecutive segments follow each other closely (wall-clock starts).
        EXPECT_NEAR(static_cast<double>(s.StartMS - segs[i - 1].EndMS), 0, 1500);
      }
    }
  }
  EXPECT_TRUE(FilesUnder(root, ".tmp").empty());
}

TEST(Recording, KillNineLosesAtMostTheOpenSegment) {
  auto cam = StartTestCamera(
      {"--video", "h264", "--audio", "pcma", "--fps", "25", "--gop", "25", "--size", "640x360"});
  ASSERT_FALSE(cam.url.empty());
  TempDir dir;
  std::string root = dir.path() + "/rec";
  std::string addr = "127.0.0.1:" + std::to_string(FreePort());
  std::string cfg = dir.Write("c.yaml", ConfigFor(addr, root, 3, {{"cam", cam.url}}));
  // Files left open by earlier rounds' kills may still be on disk; remembering them lets each
  // round count its own leftover alone.
  std::set<std::string> unindexed_before;
  for (int round = 0; round < 3; ++round) {
    std::chrono::system_clock::time_point killed;
    SCOPED_TRACE("round " + std::to_string(round));
    {
      Daemon d({"-config", cfg});
      ASSERT_TRUE(d.WaitForOutput("msg=\"recorder started\"", 20s)) << d.Output();
      // Kill mid-segment: a little over two segments in.
      std::this_thread::sleep_for(std::chrono::milliseconds(7500 + round * 700));
      d.Signal(SIGKILL);
      // Taken before the wait, so that the time the process needs to go away does not count as
      // recording time.
      killed = std::chrono::system_clock::now();
      d.Wait(5s);
      // From the second round on, this start opened an index whose last writer was killed, and
      // must not have judged it corrupt.
      EXPECT_EQ(d.Output().find("segment index corrupt"), std::string::npos) << d.Output();
    }
    EXPECT_EQ(QuickCheck(root + "/index.db"), "ok");
    auto rows = Rows(root);
    ASSERT_FALSE(rows.empty());
    std::set<std::string> indexed;
    for (const auto& s : rows) {
      indexed.insert(s.Path);
      ASSERT_TRUE(fs::exists(s.Path)) << s.Path;
      EXPECT_EQ(s.SizeBytes, static_cast<int64_t>(fs::file_size(s.Path))) << s.Path;
    }
    // Only the newest rows: earlier rounds' rows were checked already.
    for (size_t i = rows.size() >= 2 ? rows.size() - 2 : 0; i < rows.size(); ++i) {
      Probe p = Decode(storage::InitPath(root, "cam", "main", rows[i].InitHash), rows[i].Path);
      EXPECT_EQ(p.error, "") << rows[i].Path;
    }
    // The segment that was open is on disk and not indexed; it holds whole
    // fragments up to the last one written.
    std::vector<std::string> unindexed;
    for (const auto& f : FilesUnder(root, ".m4s")) {
      if (!indexed.count(f) && !unindexed_before.count(f)) unindexed.push_back(f);
    }
    ASSERT_EQ(unindexed.size(), 1u);
    unindexed_before.insert(unindexed[0]);
    auto parsed = storage::ParseSegmentPath(root, unindexed[0]);
    ASSERT_TRUE(parsed.has_value());
    double kept = 0;
    // The kill can come before the first fragment is written; an empty file is accepted and counts
    // as 0 s kept.
    if (fs::file_size(unindexed[0]) > 0) {
      // An unindexed file has no row to name its init file, so the newest row's is used; this
      // holds as long as the camera's stream parameters stay the same.
      Probe p = Decode(storage::InitPath(root, "cam", "main", rows.back().InitHash), unindexed[0]);
      EXPECT_EQ(p.error, "") << unindexed[0];
      kept = p.frames / 25.0;
    }
    // The start comes from the file's path. The figure is printed for the reader and not asserted.
    double open_for = std::chrono::duration<double>(killed - parsed->Start).count();
    std::printf("crash %d: the open segment kept %.2f s of media; it was open about %.2f s\n",
                round, kept, open_for);
    EXPECT_TRUE(FilesUnder(root, ".tmp").empty());
  }
}

TEST(Recording, CorruptIndexIsQuarantinedAndRecordingGoesOn) {
  auto cam = StartTestCamera({"--video", "h264", "--audio", "none", "--fps", "25", "--gop", "25"});
  ASSERT_FALSE(cam.url.empty());
  TempDir dir;
  std::string root = dir.path() + "/rec";
  fs::create_directories(root);
  {
    // The inner block closes the stream, so all 16384 bytes are in the file before the daemon
    // opens it. They lack the header a SQLite database begins with.
    std::ofstream garbage(root + "/index.db", std::ios::binary);
    garbage << std::string(16384, '\x6b');
  }
  std::string addr = "127.0.0.1:" + std::to_string(FreePort());
  Daemon d({"-config", dir.Write("c.yaml", ConfigFor(addr, root, 2, {{"cam", cam.url}}))});
  ASSERT_TRUE(d.WaitForOutput("msg=\"segment index corrupt; quarantining and recreating\"", 20s))
      << d.Output();
  ASSERT_TRUE(d.WaitForOutput("msg=\"recorder started\"", 20s)) << d.Output();
  // Room for about three 2 s segments, of which at least two must be in the recreated index.
  std::this_thread::sleep_for(6s);
  d.Signal(SIGTERM);
  ASSERT_EQ(d.Wait(20s), 0);
  bool quarantined = false;
  for (const auto& e : fs::directory_iterator(root)) {
    if (e.path().filename().string().starts_with("index.db.corrupt-")) {
      quarantined = true;
      EXPECT_EQ(fs::file_size(e.path()), 16384u);  // moved aside, never deleted
    }
  }
  EXPECT_TRUE(quarantined);
  EXPECT_GE(Rows(root).size(), 2u);
}

TEST(Recording, FullRootIsRetriedAndNothingRecordedIsDamaged) {
  TempDir dir;
  std::string root = dir.path() + "/rec";
  SmallFS small(root, "3m");
  if (!small.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
  // Noise at 2000 kbit/s is about 250 kB a second, so the 3 MiB file system fills in roughly 12 s,
  // well inside the 60 s wait below.
  auto cam = StartTestCamera({"--video", "h264", "--audio", "pcma", "--fps", "25", "--gop", "25",
                              "--bitrate", "2000", "--pattern", "snow"});
  ASSERT_FALSE(cam.url.empty());
  std::string addr = "127.0.0.1:" + std::to_string(FreePort());
  // The index lives elsewhere, as on a box with a separate system disk.
  std::string cfg = ConfigFor(addr, root, 2, {{"cam", cam.url}});
  // Replacing zero characters inserts the line ahead of segment_seconds, inside the storage
  // section. If ConfigFor stopped writing that key with this indent, find would return npos and
  // replace would throw.
  cfg.replace(cfg.find("  segment_seconds"), 0, "  index_path: " + dir.path() + "/state\n");
  Daemon d({"-config", dir.Write("c.yaml", cfg)});
  ASSERT_TRUE(d.WaitForOutput("msg=\"segment write failed; retrying at next keyframe\"", 60s))
      << d.Output();
  std::this_thread::sleep_for(3s);  // a few keyframes against the full disk
  ASSERT_TRUE(small.Resize("64m"));
  ASSERT_TRUE(d.WaitForOutput("msg=\"segment writing resumed\"", 20s)) << d.Output();
  // Read once the message has been seen, so the segment that resumed writing may have started a
  // little earlier; the count below allows 3000 ms for that.
  auto resumed = std::chrono::system_clock::now();
  std::this_thread::sleep_for(6s);
  d.Signal(SIGTERM);
  ASSERT_EQ(d.Wait(20s), 0) << d.Output();
  // A full disk is a condition the recorder has to ride out, so it must not be logged as an error.
  EXPECT_EQ(d.Output().find("level=ERROR"), std::string::npos) << d.Output();

  // Rows come from the separate index directory, while segments and init files are still looked up
  // under root.
  auto rows = Rows(dir.path() + "/state");
  ASSERT_GE(rows.size(), 2u);
  int after = 0;
  for (const auto& s : rows) {
    SCOPED_TRACE(s.Path);
    ASSERT_TRUE(fs::exists(s.Path));
    EXPECT_EQ(s.SizeBytes, static_cast<int64_t>(fs::file_size(s.Path)));
    Probe p = Decode(storage::InitPath(root, "cam", "main", s.InitHash), s.Path);
    EXPECT_EQ(p.error, "");
    // A write cut off by the full disk must not leave a row for a segment without pictures.
    EXPECT_GT(p.frames, 0);
    if (s.StartMS >=
        std::chrono::duration_cast<std::chrono::milliseconds>(resumed.time_since_epoch()).count() -
            3000) {
      ++after;
    }
  }
  EXPECT_GE(after, 2);  // recording went on once space returned
  EXPECT_TRUE(FilesUnder(root, ".tmp").empty());
}

}  // namespace
}  // namespace ovix::testing
