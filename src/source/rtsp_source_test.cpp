/*
 * Runs RTSPSource::Start against two kinds of camera: a test camera in its own process, which can
 * be stopped by signal, and a ScriptCam that serves a given SDP and list of access units. Start
 * blocks until the session ends and returns the reason, so a test sets up the source, calls Start
 * with a Recorder and then checks what the Recorder counted. Sessions with no other end are
 * bounded by a context deadline, and ErrDeadlineExceeded is then the expected result. Log text is
 * checked where the outcome alone would not show which path was taken.
 */
#include "source/rtsp_source.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <thread>

#include "base/encoding.h"
#include "support/scriptcam.h"
#include "support/testcam.h"

namespace ovix::source {
namespace {

using namespace std::chrono_literals;

// Records the session as a subscriber sees it.
class Recorder : public domain::Subscriber {
 public:
  std::string ID() const override { return "rec"; }
  // The returned start_error decides whether the session goes on: left at its default it accepts
  // the stream, and a test that sets it refuses the stream.
  Error OnStart(const domain::StreamInfo& announced) override {
    std::lock_guard lock(mu);
    ++starts;
    info = announced;
    return start_error;
  }
  Error WritePacket(const domain::Packet& p) override {
    std::lock_guard lock(mu);
    // stops is 0 while the session runs, so this adds nothing; after OnStop it is 1 and every late
    // packet is counted.
    after_stop += stops;
    if (p.Audio) {
      ++audio;
      audio_scale = p.TimeScale;
    } else {
      ++video;
      keyframes += p.Keyframe;
      // The length 4 is given because the literal begins with NUL and would otherwise be read as
      // empty. With &= a single bad packet keeps the flag false, and a packet shorter than four
      // bytes compares unequal.
      annexb_ok &= p.Data.substr(0, 4) == std::string_view("\0\0\0\1", 4);
      // The first video packet has no predecessor to compare with. Equal times fail too, as the
      // order must be strict.
      if (video > 1) pts_increasing &= p.PTS > last_pts;
      if (video <= 3) first_pts.push_back(p.PTS);
      last_pts = p.PTS;
    }
    return {};
  }
  // The lock is released before the sleep. Held through it, a late WritePacket on another thread
  // would block instead of being counted while OnStop is still running.
  void OnStop(const Error& err) override {
    {
      std::lock_guard lock(mu);
      ++stops;
      stop_reason = err;
    }
    // Long enough for a camera at 25 fps to send more: none may arrive.
    std::this_thread::sleep_for(std::chrono::milliseconds(hold_stop_ms));
  }
  // Guards the results below, because a test may read them from another thread while Start is
  // still delivering.
  std::mutex mu;
  int starts = 0, stops = 0, video = 0, audio = 0, keyframes = 0;
  int after_stop = 0;  // packets delivered after OnStop
  int hold_stop_ms = 0;
  uint32_t audio_scale = 0;
  bool annexb_ok = true, pts_increasing = true;
  int64_t last_pts = 0;
  std::vector<int64_t> first_pts;
  domain::StreamInfo info;
  // start_error is set by the test before Start; stop_reason is filled in by OnStop.
  Error start_error, stop_reason;
};

// One camera set-up and the codecs it must be announced with. CodecUnknown as audio means that no
// audio track is expected.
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
    // At 25 fps a GOP of 25 gives one keyframe a second, so a session of a few seconds should
    // contain at least one.
    args.insert(args.end(), {"--size", "640x360", "--fps", "25", "--gop", "25"});
    auto cam = ovix::testing::StartTestCamera(args);
    ASSERT_FALSE(cam.url.empty()) << c.name;
    RTSPSource src;
    src.StreamID = "cam/main";
    src.URL = cam.url;
    src.Log = log::Logger(std::make_shared<log::MemorySink>(), log::Level::kDebug);
    Recorder rec;
    // 300 ms spans about seven frames at 25 fps, enough for a session still running to show up in
    // after_stop.
    rec.hold_stop_ms = 300;
    auto ctx = Context::WithTimeout(Context::Background(), 3s);
    Error err = src.Start(ctx, rec);
    EXPECT_TRUE(Error::Is(err, ErrDeadlineExceeded)) << c.name << ": " << err.message();
    std::lock_guard lock(rec.mu);
    EXPECT_EQ(rec.starts, 1) << c.name;
    EXPECT_EQ(rec.stops, 1) << c.name;
    EXPECT_EQ(rec.after_stop, 0) << c.name;  // the session ended before OnStop
    EXPECT_TRUE(Error::Is(rec.stop_reason, ErrDeadlineExceeded)) << c.name;
    EXPECT_EQ(rec.info.ID, "cam/main");
    EXPECT_EQ(rec.info.Codec, c.codec) << c.name;
    EXPECT_EQ(rec.info.Width, 640) << c.name;
    EXPECT_EQ(rec.info.Height, 360) << c.name;
    EXPECT_TRUE(rec.info.Valid()) << c.name;
    EXPECT_EQ(rec.info.HasAudio, c.audio != domain::CodecUnknown) << c.name;
    // 40 frames take 1.6 s at 25 fps, which leaves 1.4 s of the 3 s deadline for connecting and
    // negotiating.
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
    // Info() still reports the stream after Start has returned.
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
  // Once packets flow (not after a fixed second: a loaded machine may still
  // be in PLAY then), the camera stops answering; the socket stays open.
  std::thread stall([&] {
    // Polls for at most 200 x 50 ms = 10 s, then stops the camera whether or not video came, so
    // the thread always ends.
    for (int i = 0; i < 200; ++i) {
      {
        std::lock_guard lock(rec.mu);
        if (rec.video > 0) break;
      }
      std::this_thread::sleep_for(50ms);
    }
    cam.process->Signal(SIGSTOP);
  });
  // The 20 s deadline is only a backstop: the 1.5 s read timeout has to end the session first,
  // with its own message.
  Error err = src.Start(Context::WithTimeout(Context::Background(), 20s), rec);
  stall.join();
  // Sent after the join so that it is the last signal. Before it, the thread's SIGSTOP could still
  // follow and leave the camera process frozen.
  cam.process->Signal(SIGCONT);
  EXPECT_EQ(err.message(), "read timeout");
  EXPECT_EQ(rec.stops, 1);
  EXPECT_EQ(rec.stop_reason.message(), "read timeout");
}

// One source is reused, and each step corrects the field that the previous one failed on, so the
// order of the checks in Start is tested as well.
TEST(RTSPSource, SessionFailures) {
  RTSPSource src;
  Recorder rec;
  auto bg = Context::Background();
  EXPECT_EQ(src.Start(bg, rec).message(), "RTSPSource: StreamID required");
  src.StreamID = "cam/main";
  EXPECT_EQ(src.Start(bg, rec).message(), "RTSPSource: URL required");
  src.URL = "http://cam/x";
  EXPECT_EQ(src.Start(bg, rec).message(), "parse url: unsupported scheme \"http\"");
  // Relies on nothing listening on loopback port 1, so that the connection is refused at once.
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
  // The Recorder is shared by all the calls above, so this also shows that the failures in
  // validation, connecting and DESCRIBE gave no OnStop.
  EXPECT_EQ(rec.stops, 0);  // refused before PLAY: no OnStop
}

TEST(RTSPSource, AudioOnlyStreamHasNoVideo) {
  auto cam = ovix::testing::StartTestCamera({"--video", "none", "--audio", "pcma"});
  ASSERT_FALSE(cam.url.empty());
  RTSPSource src;
  src.StreamID = "cam/main";
  src.URL = cam.url;
  Recorder rec;
  // The context has no deadline, so Start must give up by itself once it has seen the SDP.
  EXPECT_EQ(src.Start(Context::Background(), rec).message(),
            "no H.265 or H.264 stream found in SDP");
}

// fmtp is appended directly after packetization-mode=1, so it must be empty or begin with a
// semicolon. Empty gives an SDP without parameter sets, which forces the in-band path.
std::string H264SDP(const std::string& fmtp) {
  return "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=x\r\nt=0 0\r\nm=video 0 RTP/AVP 96\r\n"
         "a=rtpmap:96 H264/90000\r\na=fmtp:96 packetization-mode=1" +
         fmtp + "\r\na=control:track1\r\n";
}

int NALType(const std::string& n, bool h265) {
  return domain::NALType(h265 ? domain::CodecH265 : domain::CodecH264, n);
}

// Points src at url as stream cam/main, logging at debug level into the
// returned sink.
std::shared_ptr<log::MemorySink> PointAt(RTSPSource& src, const std::string& url) {
  auto sink = std::make_shared<log::MemorySink>();
  src.StreamID = "cam/main";
  src.URL = url;
  src.Log = log::Logger(sink, log::Level::kDebug);
  return sink;
}

// The order of the fields matters, because callers unpack them as [vps, sps, pps]. A set that is
// not found stays empty, as vps does for H.264.
struct ParamSets {
  std::string vps, sps, pps;
};

// The parameter sets carried by an access unit.
ParamSets SetsOf(const std::vector<std::string>& au, bool h265) {
  ParamSets p;
  for (const auto& n : au) {
    int t = NALType(n, h265);
    // H.265 numbers VPS, SPS and PPS 32, 33 and 34; H.264 has no VPS and uses 7 and 8. If a type
    // is repeated, the last one is kept.
    if (h265 && t == 32) p.vps = n;
    if (t == (h265 ? 33 : 7)) p.sps = n;
    if (t == (h265 ? 34 : 8)) p.pps = n;
  }
  return p;
}

TEST(RTSPSource, InBandParameterSetsAnnounceTheStream) {
  auto aus = ovix::testing::EncodeAccessUnits(false, 50, 25);
  ASSERT_GE(aus.size(), 50u);
  // The SPS travels alone, the PPS with the IDR one frame later.
  std::vector<std::vector<std::string>> script;
  std::vector<std::string> first = aus[0];
  std::vector<std::string> sps_only, rest;
  for (const auto& n : first) (NALType(n, false) == 7 ? sps_only : rest).push_back(n);
  // The announced SPS is compared with sps_only[0] below, so the split must yield exactly one.
  ASSERT_EQ(sps_only.size(), 1u);
  script.push_back(sps_only);
  script.push_back(rest);
  // Starts at the second unit because the first is already in the script as two parts.
  script.insert(script.end(), aus.begin() + 1, aus.end());
  ovix::testing::ScriptCam cam({.sdp = H264SDP(""), .access_units = script});
  RTSPSource src;
  auto sink = PointAt(src, cam.url());
  Recorder rec;
  Error err = src.Start(Context::WithTimeout(Context::Background(), 2s), rec);
  EXPECT_TRUE(Error::Is(err, ErrDeadlineExceeded)) << err.message();
  EXPECT_EQ(rec.starts, 1);
  EXPECT_TRUE(rec.info.Valid());
  // The SPS has to be remembered across access units, since the PPS that completes the pair comes
  // in the next one.
  EXPECT_EQ(rec.info.SPS, sps_only[0]);
  EXPECT_EQ(rec.info.Width, 320);
  EXPECT_EQ(rec.info.Height, 240);
  EXPECT_GE(rec.video, 20);
  EXPECT_NE(sink->Text().find(
                "msg=\"h264 in-band parameter sets recovered\" stream=cam/main w=320 h=240"),
            std::string::npos)
      << sink->Text();
}

// A camera that sets no marker bits: each access unit is closed by the next
// one's first packet and keeps its own time, not the next one's.
TEST(RTSPSource, UnitsWithoutMarkersKeepTheirOwnTime) {
  auto aus = ovix::testing::EncodeAccessUnits(false, 25, 25);
  ovix::testing::ScriptCam cam({.sdp = H264SDP(""), .access_units = aus, .markers = false});
  RTSPSource src;
  PointAt(src, cam.url());
  Recorder rec;
  (void)src.Start(Context::WithTimeout(Context::Background(), 1s), rec);
  std::lock_guard lock(rec.mu);
  // On the 90000 Hz clock of the SDP one frame at 25 fps lasts 90000 / 25 = 3600 ticks, and the
  // first unit counts as zero.
  EXPECT_EQ(rec.first_pts, (std::vector<int64_t>{0, 3600, 7200}));
}

TEST(RTSPSource, NoParameterSetsAtAllTimesOut) {
  auto aus = ovix::testing::EncodeAccessUnits(false, 25, 25);
  // Removes SPS and PPS from every unit, not just the first, as a later keyframe could otherwise
  // supply them.
  for (auto& au : aus)
    std::erase_if(
        au, [](const std::string& n) { return NALType(n, false) == 7 || NALType(n, false) == 8; });
  ovix::testing::ScriptCam cam({.sdp = H264SDP(""), .access_units = aus});
  RTSPSource src;
  src.StreamID = "cam/main";
  src.URL = cam.url();
  // Shortened from the default 15 s, and well under the 20 s context deadline, so that the two
  // time-outs can't be confused.
  src.InBandTimeout = 1s;
  Recorder rec;
  Error err = src.Start(Context::WithTimeout(Context::Background(), 20s), rec);
  EXPECT_EQ(err.message(), "timed out waiting for in-band parameter sets");
  EXPECT_EQ(rec.starts, 0);
  // OnStop comes although OnStart never did: a subscriber must cope with being stopped before any
  // stream was announced.
  EXPECT_EQ(rec.stops, 1);
  EXPECT_EQ(rec.stop_reason.message(), "timed out waiting for in-band parameter sets");
}

TEST(RTSPSource, CommaJoinedParameterSetsGoThroughTheProxy) {
  auto aus = ovix::testing::EncodeAccessUnits(true, 50, 25);
  ASSERT_FALSE(aus.empty());
  auto [vps, sps, pps] = SetsOf(aus[0], true);
  ASSERT_FALSE(sps.empty());
  using encoding::Base64Encode;
  // sprop-sps joins a junk value and the real one with a comma. The proxy's SanitizeSDP keeps what
  // follows the last comma, so the real SPS survives; Base64 text contains neither commas nor
  // semicolons that could upset the split.
  std::string sdp =
      "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=x\r\nt=0 0\r\nm=video 0 RTP/AVP 96\r\n"
      "a=rtpmap:96 H265/90000\r\na=fmtp:96 sprop-vps=" +
      Base64Encode(vps) + ";sprop-sps=" + Base64Encode("\x42\x01junk") + "," + Base64Encode(sps) +
      ";sprop-pps=" + Base64Encode(pps) + "\r\na=control:track1\r\n";
  ovix::testing::ScriptCam cam({.sdp = sdp, .access_units = aus, .h265 = true});
  RTSPSource src;
  auto sink = PointAt(src, cam.url());
  Recorder rec;
  Error err = src.Start(Context::WithTimeout(Context::Background(), 2s), rec);
  EXPECT_TRUE(Error::Is(err, ErrDeadlineExceeded)) << err.message();
  EXPECT_EQ(rec.info.SPS, sps);  // the last of the joined values
  EXPECT_EQ(rec.info.Codec, domain::CodecH265);
  EXPECT_EQ(rec.info.Width, 320);
  EXPECT_GE(rec.video, 20);
  // Shows that the direct DESCRIBE failed and the proxy was used; the stream checks above would
  // also pass if the SDP had been accepted directly.
  EXPECT_NE(
      sink->Text().find("msg=\"rtsp describe failed with sanitizable SDP, retrying through proxy\" "
                        "stream=cam/main err=\"invalid sprop-sps\""),
      std::string::npos)
      << sink->Text();
  // rfind with position 0 tests for a prefix: the first request the camera saw was a DESCRIBE.
  EXPECT_EQ(cam.requests().front().rfind("DESCRIBE", 0), 0u);
}

TEST(RTSPSource, DigestAuthenticationAndHangUp) {
  auto aus = ovix::testing::EncodeAccessUnits(false, 25, 25);
  auto [vps, sps, pps] = SetsOf(aus[0], false);
  // In sprop-parameter-sets the comma is the normal separator between SPS and PPS, and the proxy's
  // rule does not match this name. With both sets in the SDP, no frame is spent waiting for them.
  std::string fmtp =
      ";sprop-parameter-sets=" + encoding::Base64Encode(sps) + "," + encoding::Base64Encode(pps);
  ovix::testing::ScriptCam cam({.sdp = H264SDP(fmtp),
                                .access_units = aus,
                                .digest_user = "admin",
                                .digest_password = "s3cret",
                                .hang_up_after_frames = 20});
  RTSPSource src;
  src.StreamID = "cam/main";
  // Drops the scheme so that credentials can be put between it and the host.
  std::string base = cam.url().substr(std::string("rtsp://").size());
  src.URL = "rtsp://admin:wrong@" + base;
  Recorder rec;
  EXPECT_EQ(src.Start(Context::WithTimeout(Context::Background(), 10s), rec).message(),
            "rtsp describe: 401 Unauthorized");
  src.URL = "rtsp://admin:s3cret@" + base;
  Error err = src.Start(Context::WithTimeout(Context::Background(), 10s), rec);
  EXPECT_EQ(err.message(), "EOF");  // the camera hung up after 20 frames
  // The Recorder also served the rejected session, so a count of 1 shows that the 401 caused no
  // OnStop.
  EXPECT_EQ(rec.stops, 1);
  EXPECT_EQ(rec.stop_reason.message(), "EOF");
  // Exactly 20: frames received before the hang-up are all delivered before EOF ends the session.
  EXPECT_EQ(rec.video, 20);
  // A digest answer needs the nonce from a 401, so each of the two sessions costs at least one.
  EXPECT_GE(cam.unauthorized(), 2);
}

}  // namespace
}  // namespace ovix::source
