// Retention through the real daemon: a small file system recorded into by a
// real camera until its free-space floor is reached.
#include "storage/retention.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/statvfs.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "proc/proc.h"
#include "storage/index.h"
#include "support/daemon.h"
#include "support/files.h"
#include "support/httpclient.h"
#include "support/recordings.h"
#include "support/tempdir.h"
#include "support/testcam.h"

namespace ovix::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

int64_t FreeBytes(const std::string& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return -1;
  return static_cast<int64_t>(st.f_bavail) * static_cast<int64_t>(st.f_frsize);
}

// A default installation (no limits configured) on a 64 MiB file system:
// the emergency floor (a tenth of it here) applies, the oldest segments are
// overwritten when free space falls below it, recording never stops, and
// every segment left in the index decodes.
TEST(Retention, EmergencyFloorOverwritesTheOldestAndRecordingGoesOn) {
  TempDir dir;
  std::string root = dir.path() + "/rec";
  SmallFS small(root, "64m");
  if (!small.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
  const int64_t fs_bytes = 64 * (int64_t{1} << 20);
  const int64_t floor = storage::EmergencyFloor(fs_bytes);
  ASSERT_EQ(floor, fs_bytes / 10);

  // Noise at 500 kbit/s: about 3.7 MB a minute. Free space starts 1.5 MiB
  // above the floor, so the first run (at start) has nothing to do and the
  // second (a minute later) finds the floor crossed by about 2 MiB, with
  // several MiB still free for recording.
  auto cam = StartTestCamera({"--video", "h264", "--fps", "25", "--gop", "25", "--size", "320x240",
                              "--bitrate", "500", "--pattern", "snow"});
  ASSERT_FALSE(cam.url.empty());
  {
    int64_t filler = FreeBytes(root) - floor - (int64_t{3} << 19);
    ASSERT_GT(filler, 0);
    std::ofstream out(root + "/filler", std::ios::binary);
    std::string mib(1 << 20, 'x');
    for (int64_t left = filler; left > 0; left -= static_cast<int64_t>(mib.size())) {
      out.write(mib.data(), static_cast<std::streamsize>(std::min<int64_t>(left, mib.size())));
    }
  }
  std::string addr = "127.0.0.1:" + std::to_string(FreePort());
  std::string cfg =
      dir.Write("ovixd.yaml", "server:\n  addr: \"" + addr + "\"\nstorage:\n  path: " + root +
                                  "\n  segment_seconds: 2\n"
                                  // A single-stream camera would stage its
                                  // one stream a second time for thumbnails.
                                  "thumbnails:\n  streams: []\n"
                                  "cameras:\n  cam1:\n"
                                  "    enabled: true\n    streams:\n      - {id: "
                                  "main, url: \"" +
                                  cam.url + "\", enabled: true}\n");
  Daemon d({"-config", cfg});
  ASSERT_TRUE(d.WaitForOutput("retention: free-space floor", 15s)) << d.Output();
  EXPECT_NE(d.Output().find("floor_bytes=" + std::to_string(floor)), std::string::npos)
      << d.Output();
  EXPECT_NE(d.Output().find("source=\"emergency default\""), std::string::npos) << d.Output();
  ASSERT_TRUE(d.WaitForOutput("retention: evicted segments", 100s)) << d.Output();
  const int64_t evicted_at = NowMS();
  EXPECT_NE(d.Output().find("root=" + root), std::string::npos) << d.Output();
  std::this_thread::sleep_for(8s);  // recording goes on after the eviction
  // The summary says what is kept and which floor is in force.
  auto sum = Request(addr, "GET", "/api/storage");
  ASSERT_EQ(sum.status, 200) << sum.body;
  auto j = nlohmann::json::parse(sum.body);
  ASSERT_EQ(j["roots"].size(), 1u);
  EXPECT_EQ(j["roots"][0]["floor_bytes"], floor);
  EXPECT_EQ(j["roots"][0]["floor"], "emergency default");
  ASSERT_EQ(j["cameras"].size(), 1u);
  EXPECT_EQ(j["cameras"][0]["camera"], "cam1");
  EXPECT_EQ(j["cameras"][0]["limited_by"], "free_space");
  EXPECT_GT(j["cameras"][0]["bytes_per_day"].get<int64_t>(), 0);
  d.Signal(SIGTERM);
  ASSERT_EQ(d.Wait(15s), 0) << d.Output();
  EXPECT_EQ(d.Output().find("segment write failed"), std::string::npos) << d.Output();
  EXPECT_GT(FreeBytes(root), 0);

  auto rows = Rows(root);
  ASSERT_FALSE(rows.empty());
  // The oldest footage went: the first segment left starts well after the
  // recording began, and segments kept arriving after the eviction.
  int after = 0;
  for (const auto& s : rows) after += s.StartMS > evicted_at ? 1 : 0;
  EXPECT_GE(after, 2);
  std::set<std::string> indexed;
  for (const auto& s : rows) {
    indexed.insert(s.Path);
    std::string init = root + "/cam1/main/init/" + s.InitHash + ".mp4";
    auto ctx = Context::WithTimeout(Context::Background(), 60s);
    auto dec = proc::Run(
        ctx, {"ffmpeg", "-v", "error", "-i", "concat:" + init + "|" + s.Path, "-f", "null", "-"});
    EXPECT_FALSE(dec.err) << s.Path << ": " << dec.output;
    EXPECT_EQ(dec.output, "") << s.Path;
  }
  // Deleted segments are gone from disk as well as from the index.
  int on_disk = 0;
  for (const auto& e : fs::recursive_directory_iterator(root + "/cam1/main")) {
    if (e.path().extension() == ".m4s") {
      ++on_disk;
      EXPECT_TRUE(indexed.count(e.path().string())) << e.path();
    }
  }
  EXPECT_EQ(on_disk, static_cast<int>(rows.size()));
}

}  // namespace
}  // namespace ovix::testing
