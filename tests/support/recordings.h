// Looking at what the daemon recorded, from outside: the index rows of a
// root, one segment decoded by ffmpeg/ffprobe, and a small tmpfs to record
// into. Header-only: only the tests that link the storage and process
// modules include it.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "proc/proc.h"
#include "storage/index.h"

namespace ovix::testing {

// The segment rows of root's index, oldest first, through a connection of
// our own (as a second process reads them).
inline std::vector<storage::Segment> Rows(const std::string& root) {
  auto idx = storage::Index::Open(
      root + "/index.db", log::Logger(std::make_shared<log::MemorySink>(), log::Level::kInfo));
  EXPECT_TRUE(idx.has_value()) << idx.error().message();
  if (!idx) return {};
  auto rows = (*idx)->OldestGlobal(Context::Background(), 100000);
  EXPECT_TRUE(rows.has_value()) << rows.error().message();
  return rows ? *rows : std::vector<storage::Segment>{};
}

struct Probe {
  std::string error;  // decoder complaints ("" when clean)
  int frames = 0;     // video frames read
  double duration = 0;
  double span = 0;  // seconds from the first video packet's DTS to the end of the last
  std::set<std::string> codecs;
};

// Decodes init + segment with ffmpeg and reads it back with ffprobe.
inline Probe Decode(const std::string& init, const std::string& segment) {
  using namespace std::chrono_literals;
  Probe p;
  std::string input = "concat:" + init + "|" + segment;
  auto ctx = Context::WithTimeout(Context::Background(), 120s);
  auto dec = proc::Run(ctx, {"ffmpeg", "-v", "error", "-i", input, "-f", "null", "-"});
  p.error = dec.err ? dec.err.message() + " " + dec.output : dec.output;
  auto pr = proc::Run(
      ctx, {"ffprobe", "-v", "error", "-count_frames", "-show_entries",
            "stream=codec_type,codec_name,nb_read_frames:format=duration", "-of", "default=nw=1",
            input});
  std::istringstream lines(pr.output);
  bool video = false;
  for (std::string l; std::getline(lines, l);) {
    if (l.starts_with("codec_name=")) p.codecs.insert(l.substr(11));
    if (l.starts_with("codec_type=")) video = l == "codec_type=video";
    if (l.starts_with("nb_read_frames=") && video) p.frames = std::atoi(l.c_str() + 15);
    if (l.starts_with("duration=")) p.duration = std::atof(l.c_str() + 9);
  }
  auto packets = proc::Run(ctx, {"ffprobe", "-v", "error", "-select_streams", "v", "-show_entries",
                                 "packet=dts_time,duration_time", "-of", "csv=p=0", input});
  double first = -1, end = 0;
  std::istringstream rows(packets.output);
  for (std::string l; std::getline(rows, l);) {
    size_t comma = l.find(',');
    if (comma == std::string::npos) continue;
    double dts = std::atof(l.c_str()), dur = std::atof(l.c_str() + comma + 1);
    if (first < 0) first = dts;
    end = std::max(end, dts + dur);
  }
  if (first >= 0) p.span = end - first;
  return p;
}

// A small tmpfs mounted for the test (root only); unmounted when done.
class SmallFS {
 public:
  SmallFS(const std::string& dir, const std::string& size) : dir_(dir) {
    using namespace std::chrono_literals;
    std::filesystem::create_directories(dir);
    auto r = proc::Run(Context::WithTimeout(Context::Background(), 10s),
                       {"mount", "-t", "tmpfs", "-o", "size=" + size, "tmpfs", dir});
    mounted_ = !r.err;
  }
  ~SmallFS() {
    using namespace std::chrono_literals;
    if (mounted_) {
      (void)proc::Run(Context::WithTimeout(Context::Background(), 10s), {"umount", "-l", dir_});
    }
  }
  bool mounted() const { return mounted_; }
  bool Resize(const std::string& size) {
    using namespace std::chrono_literals;
    return !proc::Run(Context::WithTimeout(Context::Background(), 10s),
                      {"mount", "-o", "remount,size=" + size, dir_})
                .err;
  }

 private:
  std::string dir_;
  bool mounted_ = false;
};

}  // namespace ovix::testing
