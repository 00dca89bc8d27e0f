#include "source/rtsp_source.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <thread>

#include "support/testcam.h"

namespace ovix::source {
namespace {

using namespace std::chrono_literals;

// Records the session as a subscriber sees it.
class Recorder : public domain::Subscriber {
 public:
  std::string ID() const override { return "rec"; }
  Error OnStart(const domain::StreamInfo& announced) override {
    std::lock_guard lock(mu);
    ++starts;
    info = announced;
    return start_error;
  }
  Error WritePacket(const domain::Packet& p) override {
    std::lock_guard lock(mu);
    if (p.Audio) {
      ++audio;
      audio_scale = p.TimeScale;
    } else {
      ++video;
      keyframes += p.Keyframe;
      annexb_ok &= p.Data.substr(0, 4) == std::string_view("\0\0\0\1", 4);
      if (video > 1) pts_increasing &= p.PTS > last_pts;
      last_pts = p.PTS;
    }
    return {};
  }
  void OnStop(const Error& err) override {
    std::lock_guard lock(mu);
    ++stops;
    stop_reason = err;
  }
  std::mutex mu;
  int starts = 0, stops = 0, video = 0, audio = 0, keyframes = 0;
  uint32_t audio_scale = 0;
  bool annexb_ok = true, pts_increasing = true;
  int64_t last_pts = 0;
  domain::StreamInfo info;
  Error start_error, stop_reason;
};

struct Case {
  const char* name;
  std::vector<std::string> cam;
  domain::Codec codec;
  domain::Codec audio;
};

TEST(RTSPSource, NegotiatesAndDeliversFromARealCamera) {
  Case cases[] = {
      {"h264 + pcma", {"--video", "h264", "--audio", "pcma"}, domain::CodecH264, domain::CodecPCMA},
      {"h265 + aac", {"--video", "h265", "--audio", "aac"}, domain::CodecH265, domain::CodecAAC},
      {"h264 only",
       {"--video", "h264", "--audio", "none"},
       domain::CodecH264,
       domain::CodecUnknown},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.cam;
    args.insert(args.end(), {"--size", "640x360", "--fps", "25", "--gop", "25"});
    auto cam = ovix::testing::StartTestCamera(args);
    ASSERT_FALSE(cam.url.empty()) << c.name;
    RTSPSource src;
    src.StreamID = "cam/main";
    src.URL = cam.url;
    src.Log = log::Logger(std::make_shared<log::MemorySink>(), log::Level::kDebug);
    Recorder rec;
    auto ctx = Context::WithTimeout(Context::Background(), 3s);
    Error err = src.Start(ctx, rec);
    EXPECT_TRUE(Error::Is(err, ErrDeadlineExceeded)) << c.name << ": " << err.message();
    std::lock_guard lock(rec.mu);
    EXPECT_EQ(rec.starts, 1) << c.name;
    EXPECT_EQ(rec.stops, 1) << c.name;
    EXPECT_TRUE(Error::Is(rec.stop_reason, ErrDeadlineExceeded)) << c.name;
    EXPECT_EQ(rec.info.ID, "cam/main");
    EXPECT_EQ(rec.info.Codec, c.codec) << c.name;
    EXPECT_EQ(rec.info.Width, 640) << c.name;
    EXPECT_EQ(rec.info.Height, 360) << c.name;
    EXPECT_TRUE(rec.info.Valid()) << c.name;
    EXPECT_EQ(rec.info.HasAudio, c.audio != domain::CodecUnknown) << c.name;
    EXPECT_GE(rec.video, 40) << c.name;
    EXPECT_GE(rec.keyframes, 1) << c.name;
    EXPECT_TRUE(rec.annexb_ok) << c.name;
    EXPECT_TRUE(rec.pts_increasing) << c.name;
    if (c.audio == domain::CodecPCMA) {
      EXPECT_EQ(rec.info.AudioCodec, domain::CodecPCMA);
      EXPECT_EQ(rec.info.AudioTimeScale, 8000u);
      EXPECT_EQ(rec.info.AudioChannels, 1);
      EXPECT_TRUE(rec.info.AudioConfig.empty());
      EXPECT_GT(rec.audio, 0);
    }
    if (c.audio == domain::CodecAAC) {
      EXPECT_EQ(rec.info.AudioCodec, domain::CodecAAC);
      EXPECT_EQ(rec.info.AudioTimeScale, 16000u);
      EXPECT_EQ(rec.info.AudioConfig, std::string("\x14\x08", 2));
      EXPECT_GT(rec.audio, 0);
      EXPECT_EQ(rec.audio_scale, 16000u);
    }
    EXPECT_EQ(src.Info().Width, 640);
  }
}

TEST(RTSPSource, StalledCameraEndsWithReadTimeout) {
  auto cam = ovix::testing::StartTestCamera({"--video", "h264", "--audio", "none"});
  ASSERT_FALSE(cam.url.empty());
  RTSPSource src;
  src.StreamID = "cam/main";
  src.URL = cam.url;
  src.ReadTimeout = 1500ms;
  Recorder rec;
  std::thread stall([&] {
    std::this_thread::sleep_for(1s);
    cam.process->Signal(SIGSTOP);  // the camera stops answering, the socket stays open
  });
  Error err = src.Start(Context::WithTimeout(Context::Background(), 20s), rec);
  stall.join();
  cam.process->Signal(SIGCONT);
  EXPECT_EQ(err.message(), "read timeout");
  EXPECT_EQ(rec.stops, 1);
  EXPECT_EQ(rec.stop_reason.message(), "read timeout");
}

TEST(RTSPSource, SessionFailures) {
  RTSPSource src;
  Recorder rec;
  auto bg = Context::Background();
  EXPECT_EQ(src.Start(bg, rec).message(), "RTSPSource: StreamID required");
  src.StreamID = "cam/main";
  EXPECT_EQ(src.Start(bg, rec).message(), "RTSPSource: URL required");
  src.URL = "http://cam/x";
  EXPECT_EQ(src.Start(bg, rec).message(), "parse url: unsupported scheme \"http\"");
  src.URL = "rtsp://127.0.0.1:1/x";
  EXPECT_EQ(src.Start(bg, rec).message(),
            "rtsp connect: dial tcp 127.0.0.1:1: connect: connection refused");

  auto cam = ovix::testing::StartTestCamera({"--video", "h264", "--audio", "none"});
  ASSERT_FALSE(cam.url.empty());
  src.URL = cam.url + "-nope";
  EXPECT_EQ(src.Start(bg, rec).message(), "rtsp describe: 404 Not Found");
  src.URL = cam.url;
  rec.start_error = Error::New("no room");
  EXPECT_EQ(src.Start(bg, rec).message(), "subscriber OnStart: no room");
  EXPECT_EQ(rec.stops, 0);  // refused before PLAY: no OnStop
}

TEST(RTSPSource, AudioOnlyStreamHasNoVideo) {
  auto cam = ovix::testing::StartTestCamera({"--video", "none", "--audio", "pcma"});
  ASSERT_FALSE(cam.url.empty());
  RTSPSource src;
  src.StreamID = "cam/main";
  src.URL = cam.url;
  Recorder rec;
  EXPECT_EQ(src.Start(Context::Background(), rec).message(),
            "no H.265 or H.264 stream found in SDP");
}

}  // namespace
}  // namespace ovix::source
