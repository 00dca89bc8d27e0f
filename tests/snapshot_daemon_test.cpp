// Snapshots through the real daemon and real test cameras: live pictures of
// an H.264 and an H.265 camera, a vendor camera's own still (and the keyframe
// path when its answer is no JPEG), the event stream, a picture at a point in
// time checked against ffmpeg, and the recorded fall-back of latest.jpg.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "proc/proc.h"
#include "snapshot/recent.h"
#include "support/daemon.h"
#include "support/httpclient.h"
#include "support/isapicam.h"
#include "support/readuntil.h"
#include "support/recordings.h"
#include "support/tempdir.h"
#include "support/testcam.h"

namespace ovix::testing {
namespace {

using namespace std::chrono_literals;

std::string WriteTemp(const TempDir& dir, const std::string& name, const std::string& bytes) {
  return dir.Write(name, bytes);
}

// Width and height of a picture, by ffprobe ("" when it does not decode).
std::string Size(const TempDir& dir, const std::string& jpeg) {
  static int n = 0;
  const std::string p = WriteTemp(dir, "probe" + std::to_string(n++) + ".jpg", jpeg);
  auto r = proc::Run(Context::WithTimeout(Context::Background(), 20s),
                     {"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                      "stream=width,height", "-of", "csv=p=0", p});
  if (r.err) return "";
  std::string out = r.output;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// Polls GET target until pred accepts the answer or the time is up.
Response PollUntil(const std::string& addr, const std::string& target,
                   const std::function<bool(const Response&)>& pred,
                   std::chrono::seconds limit = 40s) {
  Response r;
  for (auto end = std::chrono::steady_clock::now() + limit;
       std::chrono::steady_clock::now() < end;) {
    r = Request(addr, "GET", target);
    if (pred(r)) return r;
    std::this_thread::sleep_for(250ms);
  }
  return r;
}

std::string Config(const std::string& addr, const std::string& root, const std::string& h264,
                   const std::string& h265, const std::string& vendor_host, int vendor_port) {
  return "server:\n  addr: \"" + addr + "\"\nstorage:\n  path: " + root +
         "\n  segment_seconds: 2\ncameras:\n"
         "  a:\n    enabled: true\n    streams:\n      - {id: sub, url: \"" +
         h264 + "\", enabled: true}\n" +
         "  b:\n    enabled: true\n    streams:\n      - {id: main, url: \"" + h265 +
         "\", enabled: true}\n" +
         "  v:\n    enabled: true\n    vendor: hikvision\n    event_host: \"" + vendor_host +
         "\"\n    streams:\n      - {id: sub, url: \"rtsp://admin:secret@127.0.0.1:" +
         std::to_string(vendor_port) + "/Streaming/Channels/102\", enabled: true}\n";
}

TEST(SnapshotDaemon, LiveVendorEventStreamPointInTimeAndFallback) {
  // One test camera per daemon stream: two sessions starting together on
  // one shared test pipeline have been seen to stall it on a loaded machine.
  TestCamera h264 = StartTestCamera({"--video", "h264", "--audio", "none", "--size", "960x540"});
  TestCamera h265 = StartTestCamera({"--video", "h265", "--audio", "none", "--size", "960x540"});
  TestCamera hik = StartTestCamera({"--video", "h264", "--audio", "none", "--size", "960x540",
                                    "--path", "/Streaming/Channels/102"});
  ASSERT_FALSE(h264.url.empty() || h265.url.empty() || hik.url.empty());
  const int hik_port = std::stoi(hik.url.substr(hik.url.rfind(':') + 1));
  IsapiCam vendor;
  TempDir dir;
  const std::string root = dir.path() + "/rec";
  const std::string addr = "127.0.0.1:" + std::to_string(FreePort());
  const std::string cfg =
      dir.Write("config.yaml", Config(addr, root, h264.url, h265.url, vendor.host(), hik_port));
  auto d = std::make_unique<Daemon>(std::vector<std::string>{"-config", cfg});
  ASSERT_TRUE(d->WaitForOutput("msg=\"ovixd listening\"")) << d->Output();
  EXPECT_TRUE(d->WaitForOutput("msg=\"vendor snapshot enabled\" cameras=1"));

  // Live pictures of both codecs, scaled to 640 wide, within two passes.
  for (const char* cam : {"a", "b"}) {
    SCOPED_TRACE(cam);
    auto r =
        PollUntil(addr, std::string("/api/snapshot/") + cam + "/latest.jpg", [](const Response& x) {
          return x.status == 200 && x.Header("Cache-Control") == "no-store";
        });
    ASSERT_EQ(r.status, 200) << r.body << d->Output();
    EXPECT_EQ(r.Header("Content-Type"), "image/jpeg");
    EXPECT_EQ(Size(dir, r.body), "640,360");
  }
  // The vendor camera: the camera's own still.
  auto v = PollUntil(addr, "/api/snapshot/v/latest.jpg", [&](const Response& x) {
    return x.status == 200 && x.body == vendor.Jpeg(1, 2);
  });
  EXPECT_EQ(v.body, vendor.Jpeg(1, 2)) << d->Output();
  // Its answer turns into an HTML page: the keyframe path takes over.
  vendor.SetPictureAnswer(200, "text/html", "<html>busy</html>");
  v = PollUntil(addr, "/api/snapshot/v/latest.jpg", [&](const Response& x) {
    return x.status == 200 && x.body != vendor.Jpeg(1, 2) && x.body.starts_with("\xFF\xD8\xFF");
  });
  EXPECT_EQ(Size(dir, v.body), "640,360") << d->Output();

  // The event stream: a picture of each camera, with a URL that fetches it.
  {
    Conn c(addr);
    ASSERT_TRUE(c.Send("GET /api/snapshot/stream?cams=a,b HTTP/1.1\r\nHost: x\r\n\r\n"));
    // Both events whole (their data lines ended).
    const std::string got = ReadUntil(c, [](const std::string& g) {
      for (const char* cam : {"a", "b"}) {
        auto at = g.find(std::string("/api/snapshot/") + cam + "/latest.jpg?t=");
        if (at == std::string::npos || g.find("\"}\n", at) == std::string::npos) return false;
      }
      return true;
    });
    for (const char* cam : {"a", "b"}) {
      SCOPED_TRACE(cam);
      const std::string key =
          std::string("event: snapshot\ndata: {\"cam\":\"") + cam + "\",\"generated_ms\":";
      auto at = got.find(key);
      ASSERT_NE(at, std::string::npos) << got;
      auto url_at = got.find("\"url\":\"", at) + 7;
      const std::string url = got.substr(url_at, got.find('"', url_at) - url_at);
      EXPECT_TRUE(url.starts_with(std::string("/api/snapshot/") + cam + "/latest.jpg?t=")) << url;
      auto img = Request(addr, "GET", url);
      EXPECT_EQ(img.status, 200);
      EXPECT_EQ(img.Header("Content-Type"), "image/jpeg");
    }
  }

  // The live pictures of a recording camera are kept as recent thumbnails
  // and served by their (negative) ids.
  {
    auto stats = PollUntil(addr, "/api/stats/recent-thumbnails", [](const Response& x) {
      return x.status == 200 &&
             nlohmann::json::parse(x.body)["last_capture_ms_by_camera"].contains("a");
    });
    ASSERT_EQ(stats.status, 200);
    const int64_t ms = nlohmann::json::parse(stats.body)["last_capture_ms_by_camera"]["a"];
    const int64_t id = snapshot::RecentThumbs::ID("a", ms);
    EXPECT_LT(id, 0);
    auto thumb = Request(addr, "GET", "/rec/thumb/" + std::to_string(id) + ".jpg");
    ASSERT_EQ(thumb.status, 200) << thumb.body << id << " " << stats.body;
    EXPECT_EQ(thumb.Header("Content-Type"), "image/jpeg");
    EXPECT_EQ(Size(dir, thumb.body), "640,360");
    EXPECT_EQ(Request(addr, "GET", "/rec/thumb/" + std::to_string(id - 1)).status, 404);
  }

  // A picture at a point in time of b's recording, the same as ffmpeg makes
  // of that segment; the second request comes from the cache.
  std::vector<storage::Segment> rows;
  for (int i = 0; i < 200 && rows.empty(); i++) {
    for (auto& s : Rows(root)) {
      if (s.Camera == "b" && s.DurationMS >= 1500) rows.push_back(s);
    }
    if (rows.empty()) std::this_thread::sleep_for(200ms);
  }
  ASSERT_FALSE(rows.empty()) << d->Output();
  const storage::Segment seg = rows.front();
  // The cache is bounded: a full one (2000 pictures of a day ago) loses its
  // oldest to the new picture; a temporary a crash left long ago goes, one
  // being written now stays.
  const std::string cache = root + "/snapshots/";
  std::filesystem::create_directories(cache);
  const auto day_ago = std::filesystem::file_time_type::clock::now() - std::chrono::hours(24);
  for (int i = 0; i < 2000; i++) {
    const std::string f = cache + "z.main.1." + std::to_string(i) + "-0ms.jpg";
    std::ofstream(f) << "\xFF\xD8\xFF";
    std::filesystem::last_write_time(f, day_ago + std::chrono::seconds(i));
  }
  std::ofstream(cache + ".old.tmp.jpg") << "x";
  std::filesystem::last_write_time(cache + ".old.tmp.jpg", day_ago);
  std::ofstream(cache + ".new.tmp.jpg") << "x";
  const std::string at = std::to_string(seg.StartMS + 1234);
  auto pic = Request(addr, "GET", "/api/snapshot/b?at=" + at);
  ASSERT_EQ(pic.status, 200) << pic.body;
  {
    int pictures = 0;
    for (const auto& e : std::filesystem::directory_iterator(cache)) {
      pictures += e.is_regular_file() && e.path().string().ends_with("ms.jpg") &&
                  !e.path().filename().string().starts_with(".");
    }
    EXPECT_EQ(pictures, 2000);
    EXPECT_FALSE(std::filesystem::exists(cache + "z.main.1.0-0ms.jpg"));
    EXPECT_TRUE(std::filesystem::exists(cache + "z.main.1.1999-0ms.jpg"));
    EXPECT_FALSE(std::filesystem::exists(cache + ".old.tmp.jpg"));
    EXPECT_TRUE(std::filesystem::exists(cache + ".new.tmp.jpg"));
  }
  EXPECT_EQ(pic.Header("Cache-Control"), "public, max-age=604800, immutable");
  auto init = Request(addr, "GET", "/rec/b/main/init/" + seg.InitHash + ".mp4");
  ASSERT_EQ(init.status, 200);
  const std::string init_path = dir.Write("init.mp4", init.body);
  const std::string want_path = dir.path() + "/want.jpg";
  ASSERT_FALSE(proc::RunTool(Context::WithTimeout(Context::Background(), 30s),
                             {.args = {"-ss", "1.000", "-i", "concat:" + init_path + "|" + seg.Path,
                                       "-frames:v", "1", "-q:v", "4", want_path}}));
  std::ifstream want_in(want_path, std::ios::binary);
  const std::string want((std::istreambuf_iterator<char>(want_in)),
                         std::istreambuf_iterator<char>());
  EXPECT_EQ(pic.body, want);
  const std::string cached = root + "/snapshots/b.main." + std::to_string(seg.StartMS) + "." +
                             std::to_string(seg.ID) + "-1000ms.jpg";
  ASSERT_TRUE(std::filesystem::exists(cached));
  const auto mtime = std::filesystem::last_write_time(cached);
  auto again = Request(addr, "GET", "/api/snapshot/b?at=" + std::to_string(seg.StartMS + 1400));
  EXPECT_EQ(again.body, pic.body);
  EXPECT_EQ(std::filesystem::last_write_time(cached), mtime);

  // b offline and its live pictures gone: latest.jpg falls back to the
  // newest recorded segment.
  d->Signal(SIGTERM);
  ASSERT_EQ(d->Wait(), 0) << d->Output();
  h265.process.reset();
  std::filesystem::remove_all(root + "/snapshots/live");
  d = std::make_unique<Daemon>(std::vector<std::string>{"-config", cfg});
  ASSERT_TRUE(d->WaitForOutput("msg=\"ovixd listening\"")) << d->Output();
  auto fallback = PollUntil(addr, "/api/snapshot/b/latest.jpg",
                            [](const Response& x) { return x.status != 0; });
  EXPECT_EQ(fallback.status, 200) << fallback.body << d->Output();
  EXPECT_EQ(fallback.Header("Cache-Control"), "public, max-age=2");
  EXPECT_EQ(Size(dir, fallback.body), "960,540");
  d->Signal(SIGTERM);
  EXPECT_EQ(d->Wait(), 0) << d->Output();
}

}  // namespace
}  // namespace ovix::testing
