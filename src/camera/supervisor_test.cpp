// The stream supervisor against hostile cameras, with the real RTSP source:
// a session that cannot make progress ends on its own, the end is logged, and
// the supervisor connects again.
#include <gtest/gtest.h>

#include <thread>

#include "base/encoding.h"
#include "camera/manager.h"
#include "source/rtsp_source.h"
#include "support/scriptcam.h"

namespace ovix::camera {
namespace {

using namespace std::chrono_literals;
using ovix::testing::ScriptCam;
using AfterPlay = ovix::testing::ScriptCamOptions::AfterPlay;

// Builds the session description the scripted camera offers, taking SPS and PPS from the first
// encoded access unit so that the advertised parameter sets belong to the video it sends. Other
// NAL units are passed over. Payload type 96 must be the same in the m=, rtpmap and fmtp lines,
// which refer to each other by it.
std::string SDPWithParameterSets(const std::vector<std::string>& first_au) {
  std::string sets;
  for (const auto& n : first_au) {
    int type = domain::NALType(domain::CodecH264, n);
    // The comma goes before every set but the first, so an SPS and a PPS come out as SPS,PPS.
    if (type == domain::kH264SPS || type == domain::kH264PPS) sets += (sets.empty() ? "" : ",") + encoding::Base64Encode(n);
  }
  return "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=x\r\nt=0 0\r\nm=video 0 RTP/AVP 96\r\n"
         "a=rtpmap:96 H264/90000\r\na=fmtp:96 packetization-mode=1;sprop-parameter-sets=" +
         sets + "\r\na=control:track1\r\n";
}

TEST(Supervisor, HostileCameraSessionsEndAreLoggedAndReconnect) {
  auto aus = ovix::testing::EncodeAccessUnits(false, 25, 25);
  ASSERT_FALSE(aus.empty());
  struct Case {
    const char* name;
    AfterPlay after_play;
    std::string log;  // the line that says why the session ended
  } cases[] = {
      {"random bytes after PLAY", AfterPlay::kGarbage,
       "msg=\"stream supervisor restarting\" cam=cam stream=main err=\"response header too "
       "large\""},
      {"a byte every 300 ms", AfterPlay::kDribble, "msg=\"rtsp read timeout\" stream=cam/main"},
  };
  for (const auto& c : cases) {
    // Each case gets its own camera, sink and manager, so requests and log lines of one case
    // cannot satisfy the checks of the next.
    ScriptCam cam({.sdp = SDPWithParameterSets(aus[0]),
                   .access_units = aus,
                   .after_play = c.after_play,
                   .dribble_ms = 300});
    auto cfg = config::Parse("cameras:\n  cam: {enabled: true, streams: [{id: main, url: \"" +
                             cam.url() + "\", enabled: true}]}\n");
    ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
    auto sink = std::make_shared<log::MemorySink>();
    // The factory builds the real source itself in order to shorten ReadTimeout. StreamID becomes
    // cam/main, the form the expected timeout line looks for.
    Manager m(log::Logger(sink, log::Level::kInfo),
              [](const std::string& id, const std::string& stream, const config::StreamConfig& sc,
                 const log::Logger& logger) -> std::unique_ptr<domain::PacketSource> {
                auto src = std::make_unique<source::RTSPSource>();
                src->StreamID = id + "/" + stream;
                src->URL = sc.url;
                src->Log = logger;
                // Five dribbled bytes fit in this time, at 300 ms each. A timeout that started
                // afresh with each byte would not end such a session.
                src->ReadTimeout = 1500ms;
                return src;
              });
    ASSERT_FALSE(m.LoadFromConfig(&*cfg)) << c.name;
    m.Start(Context::Background());
    // Counts the PLAY requests the camera has seen; the second one shows that the supervisor
    // connected again.
    auto plays = [&] {
      int n = 0;
      for (const auto& r : cam.requests()) n += r.starts_with("PLAY");
      return n;
    };
    // Back-off is 1 s after the first failure: a second PLAY follows quickly.
    for (int i = 0; i < 400 && plays() < 2; ++i) std::this_thread::sleep_for(50ms);
    m.Stop();
    // The wait above gives up after 400 rounds of 50 ms, 20 s of sleep in all, so reaching this
    // line does not yet prove a reconnect.
    EXPECT_GE(plays(), 2) << c.name;
    std::string log = sink->Text();
    EXPECT_NE(log.find(c.log), std::string::npos) << c.name << "\n" << log;
    // In the timeout case c.log is the source's own line, so the supervisor's restart line needs
    // this separate check.
    EXPECT_NE(log.find("msg=\"stream supervisor restarting\" cam=cam stream=main"),
              std::string::npos)
        << c.name << "\n"
        << log;
  }
}

// A camera that offers RTP over UDP only answers SETUP with 461: the log says
// the camera refused RTP over TCP, and the camera list shows why the stream
// is not live, with the time of the failure.
TEST(Supervisor, CameraThatRefusesTCPShowsWhyInTheLogAndTheList) {
  auto aus = ovix::testing::EncodeAccessUnits(false, 25, 25);
  ASSERT_FALSE(aus.empty());
  ScriptCam cam({.sdp = SDPWithParameterSets(aus[0]), .access_units = aus, .udp_only = true});
  auto cfg = config::Parse("cameras:\n  cam: {enabled: true, streams: [{id: main, url: \"" +
                           cam.url() + "\", enabled: true}]}\n");
  ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
  auto sink = std::make_shared<log::MemorySink>();
  Manager m(log::Logger(sink, log::Level::kInfo), DefaultSourceFactory());
  ASSERT_FALSE(m.LoadFromConfig(&*cfg));
  // Wall-clock milliseconds taken before Start, so that LastErrorMS can be compared with it
  // directly.
  const int64_t before = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
  m.Start(Context::Background());
  auto status = [&] { return m.List().at(0).Streams.at(0); };
  for (int i = 0; i < 400 && status().LastError.empty(); ++i) std::this_thread::sleep_for(50ms);
  // Copied before Stop, so the checks describe the stream while the supervisor still runs.
  StreamStatus st = status();
  m.Stop();
  EXPECT_FALSE(st.Live);
  EXPECT_NE(st.LastError.find("camera refused RTP over TCP"), std::string::npos) << st.LastError;
  EXPECT_NE(st.LastError.find("461 Unsupported transport"), std::string::npos) << st.LastError;
  EXPECT_GE(st.LastErrorMS, before);
  EXPECT_NE(sink->Text().find("camera refused RTP over TCP"), std::string::npos) << sink->Text();
  std::string json = ListJSON(m.List());
  EXPECT_NE(json.find("\"LastError\":\"") , std::string::npos) << json;
  EXPECT_NE(json.find("\"LastErrorMS\":"), std::string::npos) << json;
}

}  // namespace
}  // namespace ovix::camera
