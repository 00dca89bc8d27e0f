// Sessions against cameras that stall, trickle or send nonsense: each must end
// (or carry on) on its own terms, promptly, and say why.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "base/encoding.h"
#include "source/rtsp_source.h"
#include "support/scriptcam.h"

namespace ovix::source {
namespace {

using namespace std::chrono_literals;
using ovix::testing::ScriptCam;
using ovix::testing::ScriptCamOptions;
using AfterPlay = ScriptCamOptions::AfterPlay;

class Counter : public domain::Subscriber {
 public:
  std::string ID() const override { return "counter"; }
  Error OnStart(const domain::StreamInfo&) override {
    ++starts;
    return {};
  }
  Error WritePacket(const domain::Packet&) override {
    ++packets;
    return {};
  }
  void OnStop(const Error&) override { ++stops; }
  std::atomic<int> starts{0}, packets{0}, stops{0};
};

// An H.264 SDP, with the parameter sets of aus[0] unless `in_band`.
std::string SDPFor(const std::vector<std::vector<std::string>>& aus, bool in_band) {
  std::string sps, pps;
  for (const auto& n : aus.at(0)) {
    if (domain::NALType(domain::CodecH264, n) == domain::kH264SPS) sps = n;
    if (domain::NALType(domain::CodecH264, n) == domain::kH264PPS) pps = n;
  }
  std::string fmtp = "packetization-mode=1";
  if (!in_band) {
    fmtp +=
        ";sprop-parameter-sets=" + encoding::Base64Encode(sps) + "," + encoding::Base64Encode(pps);
  }
  return "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=x\r\nt=0 0\r\nm=video 0 RTP/AVP 96\r\n"
         "a=rtpmap:96 H264/90000\r\na=fmtp:96 " +
         fmtp + "\r\na=control:track1\r\n";
}

const std::vector<std::vector<std::string>>& Frames() {
  static const auto* aus = new auto(ovix::testing::EncodeAccessUnits(false, 25, 25));
  return *aus;
}

// A loopback listener whose accept queue is full: a connect to it is neither
// accepted nor refused, it waits (the kernel drops the SYNs).
class FullListener {
 public:
  FullListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(fd_, 0);
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    filler_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::connect(filler_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  }
  ~FullListener() {
    ::close(filler_);
    ::close(fd_);
  }
  std::string url() const { return "rtsp://127.0.0.1:" + std::to_string(port_) + "/stream"; }

 private:
  int fd_ = -1, filler_ = -1, port_ = 0;
};

// Shutdown must not wait for a step that a camera leaves hanging: whichever
// step the session is in, cancelling its context ends it at once with the
// context's error, though the read time-out is a minute.
TEST(HostileCamera, CancellationEndsEveryStepAtOnce) {
  FullListener full;
  struct Case {
    const char* step;
    ScriptCamOptions cam;
    std::string url;  // empty: the scripted camera's
    bool on_stop;     // the session reached PLAY
  } cases[] = {
      {"connect", {}, full.url(), false},
      {"describe", {.sdp = SDPFor(Frames(), false), .silent_on = "DESCRIBE"}, "", false},
      {"setup", {.sdp = SDPFor(Frames(), false), .silent_on = "SETUP"}, "", false},
      {"play", {.sdp = SDPFor(Frames(), false), .silent_on = "PLAY"}, "", true},
      {"in-band wait",
       {.sdp = SDPFor(Frames(), true), .access_units = {{std::string("\x41\x9a", 2)}}},
       "",
       true},
  };
  for (const auto& c : cases) {
    ScriptCam cam(c.cam);
    RTSPSource src;
    src.StreamID = "cam/main";
    src.URL = c.url.empty() ? cam.url() : c.url;
    src.ReadTimeout = 60s;
    src.InBandTimeout = 60s;
    Counter sub;
    auto ctx = Context::WithCancel(Context::Background());
    std::thread cancel([&] {
      std::this_thread::sleep_for(500ms);
      ctx->Cancel();
    });
    auto t0 = Clock::now();
    Error err = src.Start(ctx, sub);
    auto took = Clock::now() - t0;
    cancel.join();
    EXPECT_TRUE(Error::Is(err, ErrCanceled)) << c.step << ": " << err.message();
    EXPECT_LT(took, 30s) << c.step;  // far below the read time-out
    EXPECT_EQ(sub.stops, c.on_stop ? 1 : 0) << c.step;
  }
}

// A camera that trickles one byte of a valid frame every 300 ms never
// completes a packet: the session ends with the read time-out, logged with
// what was pending, though bytes kept arriving.
TEST(HostileCamera, DribblingCameraEndsWithReadTimeout) {
  ScriptCam cam({.sdp = SDPFor(Frames(), false),
                 .access_units = Frames(),
                 .after_play = AfterPlay::kDribble,
                 .dribble_ms = 300});
  RTSPSource src;
  auto sink = std::make_shared<log::MemorySink>();
  src.StreamID = "cam/main";
  src.URL = cam.url();
  src.Log = log::Logger(sink, log::Level::kInfo);
  src.ReadTimeout = 2s;
  Counter sub;
  Error err = src.Start(Context::WithTimeout(Context::Background(), 60s), sub);
  EXPECT_EQ(err.message(), "read timeout");
  EXPECT_EQ(sub.stops, 1);
  EXPECT_EQ(sub.packets, 0);
  std::string log = sink->Text();
  EXPECT_NE(log.find("level=WARN msg=\"rtsp read timeout\" stream=cam/main host=127.0.0.1:" +
                     std::to_string(cam.port()) + " timeout=2s partial="),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("partial=0"), std::string::npos) << log;
}

// A camera whose answer to DESCRIBE trickles in is just as stalled.
TEST(HostileCamera, DribblingAnswerEndsWithReadTimeout) {
  // A raw server: accept, then answer one byte at a time, for ever.
  int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ::listen(lfd, 4);
  socklen_t len = sizeof sa;
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&sa), &len);
  std::atomic<bool> stop{false};
  std::thread server([&] {
    int fd = ::accept(lfd, nullptr, nullptr);
    if (fd < 0) return;
    const std::string answer = "RTSP/1.0 200 OK\r\nCSeq: 1\r\nContent-Length: 10\r\n\r\n";
    for (size_t i = 0; !stop; i = (i + 1) % answer.size()) {
      if (::send(fd, answer.data() + i, 1, MSG_NOSIGNAL) != 1) break;
      std::this_thread::sleep_for(300ms);
    }
    ::close(fd);
  });
  RTSPSource src;
  src.StreamID = "cam/main";
  src.URL = "rtsp://127.0.0.1:" + std::to_string(ntohs(sa.sin_port)) + "/stream";
  src.ReadTimeout = 2s;
  Counter sub;
  Error err = src.Start(Context::WithTimeout(Context::Background(), 60s), sub);
  stop = true;
  ::shutdown(lfd, SHUT_RDWR);
  server.join();
  ::close(lfd);
  EXPECT_EQ(err.message(), "rtsp describe: read timeout");
}

// Well-framed RTP with random insides is the camera's business: the session
// carries on (a malformed packet never ends it) and counts decode errors.
TEST(HostileCamera, RandomRTPKeepsTheSessionAndCountsErrors) {
  ScriptCam cam({.sdp = SDPFor(Frames(), false), .after_play = AfterPlay::kRandomRTP});
  RTSPSource src;
  src.StreamID = "hostile/random-rtp";
  src.URL = cam.url();
  src.Log = log::Logger(std::make_shared<log::MemorySink>(), log::Level::kInfo);
  src.ReadTimeout = 1s;
  Counter sub;
  Error err = src.Start(Context::WithTimeout(Context::Background(), 3s), sub);
  EXPECT_TRUE(Error::Is(err, ErrDeadlineExceeded)) << err.message();
  EXPECT_EQ(sub.starts, 1);
  EXPECT_EQ(sub.stops, 1);
  int64_t errors = 0;
  for (const auto& s : NetworkSamples()) {
    if (s.StreamID == "hostile/random-rtp") errors = s.DecodeErrors;
  }
  EXPECT_GT(errors, 0);
}

}  // namespace
}  // namespace ovix::source
