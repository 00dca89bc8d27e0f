// A daemon killed while a segment is open: the next start indexes what the
// segment holds, and the recovered segment plays.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <set>
#include <sstream>
#include <thread>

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

std::string Config(const std::string& addr, const std::string& root, const std::string& url) {
  return "server:\n  addr: \"" + addr + "\"\nstorage:\n  path: " + root +
         "\n  segment_seconds: 3\ncameras:\n  cam:\n    enabled: true\n    streams:\n"
         "      - {id: main, url: \"" +
         url + "\", enabled: true}\n";
}

// The newest segment file (by its start in the name) and its size.
std::pair<std::string, int64_t> NewestSegment(const std::string& root) {
  std::string best;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::string p = it->path().string();
    // Recordings only: not init files, nor the thumbnails' staging segments
    // under the hidden .thumbsrc.
    if (!p.ends_with(".m4s") || p.find("/init/") != std::string::npos ||
        p.find("/.", root.size()) != std::string::npos) {
      continue;
    }
    if (best.empty() || it->path().filename().string() > fs::path(best).filename().string()) {
      best = p;
    }
  }
  if (best.empty()) return {"", 0};
  auto size = fs::file_size(best, ec);
  return {best, ec ? 0 : static_cast<int64_t>(size)};
}

TEST(Crash, OpenSegmentOfAKilledDaemonIsRecoveredAtTheNextStart) {
  auto cam = StartTestCamera(
      {"--video", "h264", "--audio", "pcma", "--fps", "25", "--gop", "25", "--size", "640x360"});
  ASSERT_FALSE(cam.url.empty());
  TempDir dir;
  std::string root = dir.path() + "/rec";
  std::string cfg =
      dir.Write("c.yaml", Config("127.0.0.1:" + std::to_string(FreePort()), root, cam.url));

  std::string leftover;
  int64_t size_at_kill = 0;
  {
    Daemon d({"-config", cfg});
    ASSERT_TRUE(d.WaitForOutput("msg=\"recorder started\"", 20s)) << d.Output();
    // Kill once a segment after the first has a fragment on disk and is well
    // short of its 3 s (fragments are cut at the keyframes, one a second), so
    // it is open when the daemon dies.
    auto give_up = std::chrono::steady_clock::now() + 40s;
    std::string first;
    for (;;) {
      ASSERT_LT(std::chrono::steady_clock::now(), give_up) << d.Output();
      auto [path, size] = NewestSegment(root);
      if (first.empty()) first = path;
      if (!path.empty() && path != first && size > 0) {
        auto parsed = storage::ParseSegmentPath(root, path);
        ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
        auto age = std::chrono::system_clock::now() - parsed->Start;
        if (age >= 1200ms && age <= 2200ms) {
          d.Signal(SIGKILL);
          leftover = path;
          break;
        }
      }
      std::this_thread::sleep_for(20ms);
    }
    d.Wait(5s);
    size_at_kill = static_cast<int64_t>(fs::file_size(leftover));
  }
  for (const auto& r : Rows(root)) ASSERT_NE(r.Path, leftover) << "indexed before the restart";

  Daemon d({"-config", cfg});
  ASSERT_TRUE(d.WaitForOutput("msg=\"recovered segment\" path=" + leftover + " duration=", 20s))
      << d.Output();
  ASSERT_TRUE(d.WaitForOutput("msg=\"recorder started\"", 20s)) << d.Output();
  // The recovery ran before the camera started.
  EXPECT_LT(d.Output().find("msg=\"recovered segment\""),
            d.Output().find("msg=\"recorder started\""));
  d.Signal(SIGTERM);
  ASSERT_EQ(d.Wait(20s), 0) << d.Output();
  EXPECT_EQ(d.Output().find("segment left unindexed"), std::string::npos) << d.Output();

  const storage::Segment* row = nullptr;
  auto rows = Rows(root);
  for (const auto& r : rows) {
    if (r.Path == leftover) row = &r;
  }
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->SizeBytes, static_cast<int64_t>(fs::file_size(leftover)));
  EXPECT_LE(row->SizeBytes, size_at_kill);
  EXPECT_EQ(row->Codec, "h264");
  EXPECT_EQ(row->AudioCodec, "pcma");
  EXPECT_EQ(row->AudioPath, storage::SidecarPath(leftover, "pcma"));
  auto parsed = storage::ParseSegmentPath(root, leftover);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(row->StartMS,
            std::chrono::duration_cast<std::chrono::milliseconds>(parsed->Start.time_since_epoch())
                .count());
  EXPECT_EQ(row->EndMS - row->StartMS, row->DurationMS);
  // At least one whole second-long fragment, and no more than the segment
  // was open.
  EXPECT_GE(row->DurationMS, 900);
  EXPECT_LE(row->DurationMS, 2300);
  ASSERT_FALSE(row->SeekPoints.empty());
  EXPECT_EQ(row->SeekPoints[0], (storage::SeekPoint{0, 0}));

  // The logged duration is the row's.
  std::string out = d.Output();
  size_t at = out.find("msg=\"recovered segment\" path=" + leftover + " duration=");
  ASSERT_NE(at, std::string::npos);
  std::string logged = out.substr(at, out.find('\n', at) - at);
  std::string want = log::FormatDuration(std::chrono::milliseconds(row->DurationMS));
  EXPECT_NE(logged.find(" duration=" + want + " "), std::string::npos) << logged;

  Probe p = Decode(storage::InitPath(root, "cam", "main", row->InitHash), leftover);
  std::printf("recovered %lld ms (%zu seek points); ffprobe: %d frames spanning %.3f s\n",
              static_cast<long long>(row->DurationMS), row->SeekPoints.size(), p.frames, p.span);
  EXPECT_EQ(p.error, "");
  EXPECT_NEAR(p.frames, row->DurationMS / 40.0, 2);  // 25 fps
  EXPECT_NEAR(p.span * 1000, static_cast<double>(row->DurationMS), 100);
}

// index.db deleted under the running daemon: noticed within a minute,
// logged at error level, reopened and rebuilt from the files, and the
// segments written afterwards land in the new index.
TEST(Crash, IndexDeletedUnderTheRunningDaemonIsRebuilt) {
  auto cam =
      StartTestCamera({"--video", "h264", "--fps", "25", "--gop", "25", "--size", "320x240"});
  ASSERT_FALSE(cam.url.empty());
  TempDir dir;
  std::string root = dir.path() + "/rec";
  std::string addr = "127.0.0.1:" + std::to_string(FreePort());
  std::string cfg = dir.Write("c.yaml", Config(addr, root, cam.url));
  Daemon d({"-config", cfg});
  ASSERT_TRUE(d.WaitForOutput("ovixd listening", 15s)) << d.Output();
  // A few segments indexed, then the index goes.
  for (int i = 0; i < 100 && Rows(root).size() < 2; ++i) std::this_thread::sleep_for(200ms);
  ASSERT_GE(Rows(root).size(), 2u) << d.Output();
  for (const char* f : {"/index.db", "/index.db-wal", "/index.db-shm"}) fs::remove(root + f);
  ASSERT_TRUE(d.WaitForOutput("index file replaced or removed", 45s)) << d.Output();
  ASSERT_TRUE(d.WaitForOutput("index rebuilt from segment files", 30s)) << d.Output();
  std::this_thread::sleep_for(7s);  // two more segments close
  d.Signal(SIGTERM);
  ASSERT_EQ(d.Wait(15s), 0) << d.Output();
  EXPECT_NE(d.Output().find("level=ERROR msg=\"index file replaced or removed"), std::string::npos);
  // Every segment file on disk has its row: those from before the loss and
  // those closed after it.
  std::set<std::string> indexed;
  for (const auto& r : Rows(root)) indexed.insert(r.Path);
  int files = 0;
  for (const auto& e : fs::recursive_directory_iterator(root + "/cam/main")) {
    std::string p = e.path().string();
    if (!p.ends_with(".m4s")) continue;
    ++files;
    EXPECT_TRUE(indexed.count(p)) << p << "\n" << d.Output();
  }
  EXPECT_GE(files, 4);
  EXPECT_EQ(indexed.size(), static_cast<size_t>(files));
}

// index.db lost while the daemon is stopped, on a disk below its floor: the
// next start rebuilds every row from the files in the background (the
// floor waits for it meanwhile: see the retention unit tests).
TEST(Crash, IndexLostWhileStoppedIsRebuiltAtStart) {
  auto cam =
      StartTestCamera({"--video", "h264", "--fps", "25", "--gop", "25", "--size", "320x240"});
  ASSERT_FALSE(cam.url.empty());
  TempDir dir;
  std::string root = dir.path() + "/rec";
  std::string addr = "127.0.0.1:" + std::to_string(FreePort());
  // A floor above any free space: the floor rule is always short.
  std::string cfg = Config(addr, root, cam.url);
  cfg.replace(cfg.find("  segment_seconds"), 0, "  min_free_gb: 1000000\n");
  std::string cfg_path = dir.Write("c.yaml", cfg);
  {
    Daemon d({"-config", cfg_path});
    // Rows exist and the floor evicts (the segments it deletes go), so stop
    // once a few files are there.
    ASSERT_TRUE(d.WaitForOutput("ovixd listening", 15s)) << d.Output();
    for (int i = 0; i < 100 && Rows(root).size() < 3; ++i) std::this_thread::sleep_for(200ms);
    d.Signal(SIGTERM);
    ASSERT_EQ(d.Wait(15s), 0) << d.Output();
  }
  // Files that the floor has not yet taken, then the index goes.
  std::set<std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(root + "/cam/main")) {
    if (e.path().extension() == ".m4s") files.insert(e.path().string());
  }
  ASSERT_FALSE(files.empty());
  for (const char* f : {"/index.db", "/index.db-wal", "/index.db-shm"}) fs::remove(root + f);
  {
    Daemon d({"-config", cfg_path});
    ASSERT_TRUE(d.WaitForOutput("index rebuilt from segment files", 30s)) << d.Output();
    d.Signal(SIGTERM);
    ASSERT_EQ(d.Wait(15s), 0) << d.Output();
    std::string out = d.Output();
    EXPECT_NE(out.find("rebuilding it in the background"), std::string::npos) << out;
    // Until the rebuild completed the floor evicted nothing.
    size_t rebuilt = out.find("index rebuilt from segment files");
    size_t evicted = out.find("retention: evicted segments");
    EXPECT_TRUE(evicted == std::string::npos || evicted > rebuilt) << out;
  }
  EXPECT_FALSE(fs::exists(root + "/index.db.rebuild"));
  // Every file that was there when the index went has its row (or was
  // evicted after the rebuild: then file and row are both gone).
  std::set<std::string> indexed;
  for (const auto& r : Rows(root)) indexed.insert(r.Path);
  for (const auto& f : files) {
    if (fs::exists(f)) {
      EXPECT_TRUE(indexed.count(f)) << f;
    }
  }
}

}  // namespace
}  // namespace ovix::testing
