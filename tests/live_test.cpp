// Live delivery through the real daemon and a real test camera.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "mux/box.h"
#include "proc/proc.h"
#include "support/daemon.h"
#include "support/httpclient.h"
#include "support/tempdir.h"
#include "support/testcam.h"

namespace ovix::testing {
namespace {

using namespace std::chrono_literals;

struct LiveDaemon {
  TempDir dir;
  TestCamera cam;
  std::string addr = "127.0.0.1:" + std::to_string(FreePort());
  std::unique_ptr<Daemon> d;
  explicit LiveDaemon(const std::vector<std::string>& cam_args) : cam(StartTestCamera(cam_args)) {
    std::string cfg = "server:\n  addr: \"" + addr + "\"\nstorage:\n  path: " + dir.path() +
                      "/rec\ncameras:\n  cam:\n    enabled: true\n    record: false\n"
                      "    streams:\n      - {id: main, url: \"" +
                      cam.url + "\", enabled: true}\n";
    d = std::make_unique<Daemon>(std::vector<std::string>{"-config", dir.Write("c.yaml", cfg)});
  }
  // Waits until the stream is live.
  bool Live() {
    for (int i = 0; i < 200; ++i) {
      auto r = Request(addr, "GET", "/api/cameras");
      if (r.body.find("\"Live\":true") != std::string::npos) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
};

TEST(LiveHTTP, StreamsInitThenKeyframeFragmentsThatDecode) {
  LiveDaemon ld({"--video", "h264", "--audio", "aac", "--fps", "25", "--gop", "50"});
  ASSERT_FALSE(ld.cam.url.empty());
  ASSERT_TRUE(ld.Live()) << ld.d->Output();

  auto missing = Request(ld.addr, "GET", "/stream/cam/absent");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "unknown stream \"cam/absent\"\n");

  std::string out = ld.dir.path() + "/live.mp4";
  auto r = proc::Run(Context::WithTimeout(Context::Background(), 20s),
                     {"curl", "-s", "-D", ld.dir.path() + "/headers", "--max-time", "4", "-o", out,
                      "http://" + ld.addr + "/stream/cam/main"});
  (void)r;  // curl ends with a time-out: the body never ends by itself
  std::ifstream hin(ld.dir.path() + "/headers");
  std::string headers((std::istreambuf_iterator<char>(hin)), {});
  EXPECT_NE(headers.find("Content-Type: video/mp4"), std::string::npos) << headers;
  EXPECT_NE(headers.find("Cache-Control: no-store"), std::string::npos);
  EXPECT_NE(headers.find("X-Accel-Buffering: no"), std::string::npos);

  std::ifstream in(out, std::ios::binary);
  std::string body((std::istreambuf_iterator<char>(in)), {});
  mux::BoxIterator it(body);
  mux::Box b;
  Error err;
  std::vector<std::string> types;
  std::string_view first_moof;
  while (it.Next(&b, &err)) {
    types.emplace_back(b.type);
    if (b.type == "moof" && first_moof.empty()) first_moof = b.bytes;
  }
  ASSERT_GE(types.size(), 6u);
  EXPECT_EQ(types[0], "ftyp");
  EXPECT_EQ(types[1], "moov");
  EXPECT_EQ(types[2], "moof");
  EXPECT_EQ(types[3], "mdat");
  // The first fragment starts with a keyframe: its first sample is sync.
  size_t trun = first_moof.find("trun");
  ASSERT_NE(trun, std::string_view::npos);
  mux::FieldReader tr(first_moof.substr(trun + 4));
  uint32_t flags = tr.U32() & 0xFFFFFF;
  tr.Skip(12);
  tr.U32();
  if (flags & 0x400) {
    EXPECT_EQ(tr.U32(), 0u);
  }
  // Low-latency fragments of about 100 ms: many of them in a few seconds.
  EXPECT_GE(std::count(types.begin(), types.end(), "moof"), 15);

  auto dec = proc::Run(Context::WithTimeout(Context::Background(), 60s),
                       {"ffmpeg", "-v", "error", "-i", out, "-f", "null", "-"});
  // The body was cut mid-fragment by the time-out; everything before decodes.
  EXPECT_FALSE(dec.err && dec.output.find("partial file") == std::string::npos) << dec.output;
  auto probe = proc::Run(
      Context::WithTimeout(Context::Background(), 60s),
      {"ffprobe", "-v", "error", "-show_entries", "stream=codec_name", "-of", "csv=p=0", out});
  EXPECT_NE(probe.output.find("h264"), std::string::npos) << probe.output;
  EXPECT_NE(probe.output.find("aac"), std::string::npos) << probe.output;  // AAC travels as is

  // The viewer left: its subscription ends (the stream's subscriber count drops to 0).
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i) {
    gone =
        Request(ld.addr, "GET", "/api/cameras").body.find("\"Subscribers\":0") != std::string::npos;
    if (!gone) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(gone);
  ld.d->Signal(SIGTERM);
  EXPECT_EQ(ld.d->Wait(10s), 0);
}

}  // namespace
}  // namespace ovix::testing
