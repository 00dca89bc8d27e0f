// Timeline thumbnails and the seek point query through the real daemon: a
// camera with a main and a sub stream, sheets for main cut from sub.
#include <gtest/gtest.h>
#include <signal.h>

#include <cmath>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "proc/proc.h"
#include "support/daemon.h"
#include "support/httpclient.h"
#include "support/tempdir.h"
#include "support/testcam.h"

namespace ovix::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;

// Runs ffprobe with the caller's options, the input last, and returns what it printed. A failed
// run is only an EXPECT, so the caller still gets a string back and carries on. Trailing newlines
// are cut so the result can be compared with plain text such as "480x180".
std::string Probe(const std::string& input, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"ffprobe", "-v", "error"};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back(input);
  auto r = proc::Run(Context::WithTimeout(Context::Background(), 60s), argv);
  EXPECT_FALSE(r.err) << input << ": " << r.output;
  std::string out = r.output;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// The first video packet's presentation time in seconds.
double FirstPTS(const std::string& input) {
  // "%+#1" stops reading after one packet, so the output is a single number rather than a list for
  // the whole input.
  std::string out = Probe(input, {"-select_streams", "v", "-read_intervals", "%+#1",
                                  "-show_entries", "packet=pts_time", "-of", "csv=p=0"});
  // atof gives 0 for empty output, so a failed probe reads as time 0; the EXPECT in Probe is what
  // reports it.
  return std::atof(out.c_str());
}

TEST(ThumbsDaemon, SheetsForMainAreCutFromSubAndSeekPointsLandOnKeyframes) {
  // 25 fps with a GOP of 25 puts a keyframe at every second on both cameras; the seek point bounds
  // below rest on that. The two sizes differ.
  auto main_cam = StartTestCamera(
      {"--video", "h264", "--audio", "none", "--fps", "25", "--gop", "25", "--size", "640x360"});
  auto sub_cam = StartTestCamera(
      {"--video", "h264", "--audio", "none", "--fps", "25", "--gop", "25", "--size", "320x180"});
  ASSERT_FALSE(main_cam.url.empty() || sub_cam.url.empty());
  TempDir dir;
  const std::string root = dir.path() + "/rec";
  const std::string addr = "127.0.0.1:" + std::to_string(FreePort());
  const std::string cfg = "server:\n  addr: \"" + addr + "\"\nstorage:\n  path: " + root +
                          "\n  segment_seconds: 5\n"
                          "thumbnails:\n  cell_width: 160\n  cell_height: 90\n"
                          "cameras:\n  cam:\n    enabled: true\n    streams:\n"
                          "      - {id: main, url: \"" +
                          main_cam.url + "\", enabled: true}\n      - {id: sub, url: \"" +
                          sub_cam.url + "\", enabled: true}\n";
  // Taken before the daemon starts, so nothing it records should be older. It bounds the sheets'
  // start times and, less an hour, gives an instant without a recording.
  const int64_t began = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
  Daemon d({"-config", dir.Write("c.yaml", cfg)});
  ASSERT_TRUE(d.WaitForOutput("msg=\"ovixd listening\"", 20s)) << d.Output();
  ASSERT_TRUE(d.WaitForOutput(
      "msg=\"thumbnail source recorder started\" component=thumbsource cam=cam src=sub "
      "display=main",
      20s))
      << d.Output();

  // Sheets for main (none for sub, which is not a display stream).
  json sheets;
  // Polls for up to about 45 s, since a sheet can only come after its segment of about 5 s is
  // complete.
  for (int i = 0; i < 90; i++) {
    auto r = Request(addr, "GET", "/api/thumbnails/cam/main");
    ASSERT_EQ(r.status, 200) << r.body;
    sheets = json::array();
    for (auto& t : json::parse(r.body)) {
      // Only entries with a positive id count as sheets here; their ids are fetched from
      // /rec/thumb/ below.
      if (t["id"].get<int64_t>() > 0) sheets.push_back(t);
    }
    if (sheets.size() >= 2) break;
    std::this_thread::sleep_for(500ms);
  }
  ASSERT_GE(sheets.size(), 2u) << d.Output();
  for (auto& t : sheets) {
    SCOPED_TRACE(t.dump());
    const int64_t duration = t["duration_ms"], cells = t["cells"];
    EXPECT_EQ(t["end_ms"].get<int64_t>() - t["start_ms"].get<int64_t>(), duration);
    EXPECT_GT(duration, 4000);
    EXPECT_LT(duration, 8000);
    // One cell per started second, in a grid as near square as fits: 5040 ms gives 6 cells,
    // ceil(sqrt(6)) = 3 columns and (6 + 3 - 1) / 3 = 2 rows, so the JPEG must measure 480x180.
    EXPECT_EQ(cells, static_cast<int64_t>(std::ceil(duration / 1000.0)));
    const int64_t cols = static_cast<int64_t>(std::ceil(std::sqrt(static_cast<double>(cells))));
    EXPECT_EQ(t["cells_w"], cols);
    EXPECT_EQ(t["cells_h"], (cells + cols - 1) / cols);
    EXPECT_EQ(t["cell_w"], 160);
    EXPECT_EQ(t["ms_per_cell"], 1000);
    EXPECT_GE(t["start_ms"].get<int64_t>(), began - 1000);
    auto img = Request(addr, "GET", "/rec/thumb/" + t["id"].dump());
    ASSERT_EQ(img.status, 200);
    EXPECT_EQ(img.Header("Content-Type"), "image/jpeg");
    std::string file = dir.Write("sheet.jpg", img.body);
    EXPECT_EQ(Probe(file, {"-show_entries", "stream=width,height", "-of", "csv=p=0:s=x"}),
              std::to_string(160 * cols) + "x" + std::to_string(90 * ((cells + cols - 1) / cols)));
  }
  auto sub = Request(addr, "GET", "/api/thumbnails/cam/sub");
  for (auto& t : json::parse(sub.body)) EXPECT_LT(t["id"].get<int64_t>(), 0) << sub.body;
  // The staging segments of finished sheets are gone: at most the one being
  // written and one waiting for the worker remain.
  int staged = 0;
  for (auto& e : fs::recursive_directory_iterator(root + "/.thumbsrc")) {
    if (e.path().extension() == ".m4s") {
      staged++;
      // A staged segment under any other path would mean the frames were not taken from sub.
      EXPECT_NE(e.path().string().find("/.thumbsrc/cam/sub/"), std::string::npos) << e.path();
    }
  }
  EXPECT_LE(staged, 2);

  // Seek points: the segment fetched from range_start starts at keyframe_ms.
  json list, segs;
  for (int i = 0; i < 60 && segs.size() < 2; i++) {
    if (i > 0) std::this_thread::sleep_for(500ms);
    list = json::parse(Request(addr, "GET", "/api/recordings/cam/main").body);
    segs = json::array();
    for (auto& s : list) {
      if (s.contains("seekable")) segs.push_back(s);  // closed and indexed
    }
  }
  ASSERT_GE(segs.size(), 2u) << list.dump();
  int checked = 0;
  for (size_t i = 0; i < segs.size() && checked < 2; i++) {
    const auto& s = segs[i];
    const int64_t start = s["start_ms"], end = s["end_ms"];
    // The first millisecond, a point past the middle and the last millisecond, as end_ms is
    // exclusive. In a 5000 ms segment these are 0, 2800 and 4999 ms in; 2800 falls between two
    // keyframes.
    for (int64_t at : {start, start + (end - start) / 2 + 300, end - 1}) {
      auto r = Request(addr, "GET", "/api/recordings/cam/main/seekpoint?at=" + std::to_string(at));
      ASSERT_EQ(r.status, 200) << r.body;
      auto sp = json::parse(r.body);
      // The segment holding the instant: this one, or the one before when
      // their spans overlap (a segment starts when its keyframe arrived, its
      // predecessor ends by media time).
      const json& seg = sp["segment"];
      ASSERT_TRUE(seg["id"] == s["id"] || (i > 0 && seg["id"] == segs[i - 1]["id"])) << r.body;
      // From here on the checks use the returned segment, not s, because the answer may be the
      // predecessor.
      const int64_t seg_start = seg["start_ms"];
      ASSERT_LE(seg_start, at);
      ASSERT_LT(at, seg["end_ms"].get<int64_t>());
      const int64_t key = sp["keyframe_ms"], offset = sp["range_start"];
      EXPECT_LE(key, at);
      // One keyframe interval plus 100 ms of slack: an answer one keyframe too early fails.
      EXPECT_GT(key, at - 1100);  // a keyframe every second
      const std::string id = seg["id"].dump();
      auto init = Request(addr, "GET",
                          "/rec/cam/main/init/" + seg["init_hash"].get<std::string>() + ".mp4");
      ASSERT_EQ(init.status, 200);
      auto whole = Request(addr, "GET", "/rec/segment/" + id);
      auto tail = Request(addr, "GET", "/rec/segment/" + id,
                          {{"Range", "bytes=" + std::to_string(offset) + "-"}});
      // A 200 would carry the whole segment, and the comparison of tail with whole would mean
      // nothing.
      ASSERT_EQ(tail.status, 206);
      std::string i_path = dir.Write("init.mp4", init.body);
      std::string w_path = dir.Write("whole.m4s", whole.body);
      std::string t_path = dir.Write("tail.m4s", tail.body);
      // The media segments lack the codec setup, so the init bytes are joined in front of each
      // before probing.
      const double first = FirstPTS("concat:" + i_path + "|" + w_path);
      const double from = FirstPTS("concat:" + i_path + "|" + t_path);
      // Subtracting the two first timestamps cancels the stream's own time base offset. With a
      // keyframe 2000 ms into the segment, the difference must be 2.0 s within 45 ms, just over
      // one 40 ms frame.
      EXPECT_NEAR((from - first) * 1000.0, static_cast<double>(key - seg_start), 45) << at;
      // Decodes the tail and discards the pictures. With "-v error" a clean decode prints nothing,
      // whereas a range starting off a keyframe would give errors about missing references.
      auto dec = proc::Run(
          Context::WithTimeout(Context::Background(), 60s),
          {"ffmpeg", "-v", "error", "-i", "concat:" + i_path + "|" + t_path, "-f", "null", "-"});
      EXPECT_FALSE(dec.err) << dec.output;
      EXPECT_EQ(dec.output, "");
    }
    checked++;
  }
  // An instant before all recordings must give 404, not the nearest segment.
  EXPECT_EQ(Request(addr, "GET",
                    "/api/recordings/cam/main/seekpoint?at=" + std::to_string(began - 3600000))
                .status,
            404);

  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait(20s), 0) << d.Output();
}

}  // namespace
}  // namespace ovix::testing
