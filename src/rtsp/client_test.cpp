#include "rtsp/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "codec/params.h"
#include "domain/media.h"
#include "proc/proc.h"
#include "support/daemon.h"
#include "support/httpclient.h"
#include "support/scriptcam.h"
#include "support/tempdir.h"
#include "support/testcam.h"

namespace ovix::rtsp {
namespace {

using namespace std::chrono_literals;

TEST(RTSPURL, Parse) {
  auto u = ParseURL("rtsp://ad%40min:p%3Ass@cam.local:8554/live/main?x=1");
  ASSERT_TRUE(u.has_value()) << u.error().message();
  EXPECT_EQ(u->user, "ad@min");
  EXPECT_EQ(u->password, "p:ss");
  EXPECT_EQ(u->host, "cam.local");
  EXPECT_EQ(u->port, 8554);
  EXPECT_EQ(u->path, "/live/main?x=1");
  EXPECT_EQ(u->String(), "rtsp://cam.local:8554/live/main?x=1");
  auto v6 = ParseURL("rtsp://[fe80::1]/s");
  ASSERT_TRUE(v6.has_value());
  EXPECT_EQ(v6->host, "fe80::1");
  EXPECT_EQ(v6->port, 554);
  EXPECT_EQ(v6->Authority(), "[fe80::1]");
  for (const char* bad : {"http://x/", "rtsp://", "rtsp://h:99999/", "rtsp://h:abc/", "nonsense"}) {
    EXPECT_FALSE(ParseURL(bad).has_value()) << bad;
  }
}

struct Collected {
  std::mutex mu;
  int video_aus = 0, keyframes = 0, audio_aus = 0, lost = 0;
  int64_t first_pts = -1, last_pts = -1;
  bool ntp = false;
};

// Plays a test camera with our client for a while and counts what arrives.
void Play(const std::vector<std::string>& cam_args, bool h265, bool aac, Collected& got) {
  auto cam = ovix::testing::StartTestCamera(cam_args);
  ASSERT_FALSE(cam.url.empty()) << cam.process->Output();
  auto url = ParseURL(cam.url);
  ASSERT_TRUE(url.has_value());
  ClientOptions opts;
  opts.on_packets_lost = [&](int n) { got.lost += n; };
  auto c = Client::Start(Context::Background(), *url, opts);
  ASSERT_TRUE(c.has_value()) << c.error().message();
  auto d = (*c)->Describe(Context::Background(), *url);
  ASSERT_TRUE(d.has_value()) << d.error().message();
  ASSERT_GE(d->sdp.media.size(), 2u);
  const Format* vf = d->sdp.media[0].Find(h265 ? FormatKind::kH265 : FormatKind::kH264);
  ASSERT_NE(vf, nullptr);
  ASSERT_FALSE(vf->sps.empty());
  auto sps = h265 ? codec::ParseH265SPS(vf->sps) : codec::ParseH264SPS(vf->sps);
  ASSERT_TRUE(sps.has_value());
  EXPECT_EQ(sps->width, 320);
  EXPECT_EQ(sps->height, 240);
  const Format* af = d->sdp.media[1].Find(aac ? FormatKind::kMPEG4Audio : FormatKind::kG711);
  ASSERT_NE(af, nullptr);
  ASSERT_FALSE((*c)->Setup(Context::Background(), *d, 0));
  ASSERT_FALSE((*c)->Setup(Context::Background(), *d, 1));
  auto video = std::make_shared<VideoDepacketizer>(h265);
  (*c)->OnPacket(0, [&, video](const RTPPacket& p) {
    auto pts = (*c)->PacketPTS(0, p);
    auto aus = video->Feed(p);
    if (!aus) return;
    std::lock_guard lock(got.mu);
    for (const auto& au : *aus) {
      ++got.video_aus;
      got.keyframes += domain::IsKeyframeAccessUnit(h265 ? domain::CodecH265 : domain::CodecH264,
                                                    domain::AnnexB(au.nalus));
      if (got.first_pts < 0) got.first_pts = *pts;
      got.last_pts = *pts;
      got.ntp |= (*c)->PacketNTP(0, p).has_value();
    }
  });
  auto audio =
      std::make_shared<AACDepacketizer>(af->size_length, af->index_length, af->index_delta_length);
  (*c)->OnPacket(1, [&, audio](const RTPPacket& p) {
    std::lock_guard lock(got.mu);
    if (!aac) {
      ++got.audio_aus;
      return;
    }
    auto aus = audio->Feed(p);
    if (aus) got.audio_aus += static_cast<int>(aus->size());
  });
  ASSERT_FALSE((*c)->Play(Context::Background()));
  std::this_thread::sleep_for(3s);
  EXPECT_FALSE((*c)->Ended());
  (*c)->Close();
  EXPECT_FALSE((*c)->Wait());
}

TEST(RTSPClient, H264AndPCMAFromARealServer) {
  Collected got;
  Play({"--video", "h264", "--audio", "pcma", "--size", "320x240", "--fps", "25", "--gop", "25"},
       false, false, got);
  EXPECT_GE(got.video_aus, 40);
  EXPECT_GE(got.keyframes, 1);
  EXPECT_GE(got.audio_aus, 10);  // the payloader packs ~100 ms per packet
  EXPECT_EQ(got.lost, 0);
  EXPECT_GT(got.last_pts - got.first_pts, 90000);  // more than a second of 90 kHz time
}

TEST(RTSPClient, H265AndAACFromARealServer) {
  Collected got;
  Play({"--video", "h265", "--audio", "aac", "--size", "320x240", "--fps", "25", "--gop", "25"},
       true, true, got);
  EXPECT_GE(got.video_aus, 40);
  EXPECT_GE(got.keyframes, 1);
  EXPECT_GE(got.audio_aus, 20);
}

TEST(RTSPClient, ConnectAndDescribeFailures) {
  auto none = ParseURL("rtsp://127.0.0.1:1/x");
  auto c = Client::Start(Context::Background(), *none, {});
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().message(), "dial tcp 127.0.0.1:1: connect: connection refused");
  auto cam = ovix::testing::StartTestCamera({"--video", "h264", "--audio", "none"});
  ASSERT_FALSE(cam.url.empty());
  auto wrong = ParseURL(cam.url + "-missing");
  auto c2 = Client::Start(Context::Background(), *wrong, {});
  ASSERT_TRUE(c2.has_value());
  auto d = (*c2)->Describe(Context::Background(), *wrong);
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().message(), "404 Not Found");
}

// The reader's keep-alives and a Close() from another thread share the
// request state: every request, TEARDOWN included, carries its own CSeq and a
// Digest answer with a fresh nonce count that the camera accepts.
TEST(RTSPClient, KeepAliveAndCloseFromAnotherThreadShareRequestState) {
  auto aus = ovix::testing::EncodeAccessUnits(false, 25, 25);
  ASSERT_FALSE(aus.empty());
  ovix::testing::ScriptCam cam(
      {.sdp = "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=x\r\nt=0 0\r\nm=video 0 RTP/AVP 96\r\n"
              "a=rtpmap:96 H264/90000\r\na=control:track1\r\n",
       .access_units = aus,
       .digest_user = "admin",
       .digest_password = "s3cret",
       .digest_qop = true,
       .session_timeout_s = 2});  // keep-alives every 5 s, the shortest we send
  auto url = ParseURL("rtsp://admin:s3cret@" + cam.url().substr(7));
  ASSERT_TRUE(url.has_value());
  auto bg = Context::Background();
  auto c = Client::Start(bg, *url, {});
  ASSERT_TRUE(c.has_value()) << c.error().message();
  auto d = (*c)->Describe(bg, *url);
  ASSERT_TRUE(d.has_value()) << d.error().message();
  ASSERT_FALSE((*c)->Setup(bg, *d, 0));
  std::atomic<int> packets{0};
  (*c)->OnPacket(0, [&](const RTPPacket&) { ++packets; });
  ASSERT_FALSE((*c)->Play(bg));
  auto count = [&](std::string_view method) {
    int n = 0;
    for (const auto& r : cam.requests()) n += r.starts_with(method);
    return n;
  };
  // The first keep-alive leaves 5 s after PLAY. Nothing here looks at the
  // camera before Close: reading its record would order the reader's
  // keep-alive before Close for ThreadSanitizer and hide a race between them.
  std::this_thread::sleep_for(7s);
  std::thread closer([&] { (*c)->Close(); });
  closer.join();
  EXPECT_FALSE((*c)->Wait());
  EXPECT_GT(packets, 0);
  for (int i = 0; i < 100 && count("TEARDOWN") < 1; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(count("TEARDOWN"), 1);
  auto reqs = cam.requests();
  ASSERT_GE(reqs.size(), 2u);
  EXPECT_TRUE(reqs[reqs.size() - 2].starts_with("GET_PARAMETER")) << reqs[reqs.size() - 2];
  EXPECT_EQ(cam.unauthorized(), 1);  // the first challenge only
  auto cseqs = cam.cseqs();
  for (size_t i = 1; i < cseqs.size(); ++i) EXPECT_GT(cseqs[i], cseqs[i - 1]) << i;
}

// A TLS front (socat) for the test camera, with a certificate from a test CA.
TEST(RTSPClient, RtspsVerifiesTheCamerasCertificate) {
  ovix::testing::TempDir dir;
  auto run = [&](const std::string& cmd) {
    auto r = proc::Run(Context::WithTimeout(Context::Background(), 60s),
                       {"sh", "-c", "cd " + dir.path() + " && " + cmd});
    ASSERT_FALSE(r.err) << cmd << ": " << r.output;
  };
  run("openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj "
      "/CN=test-ca");
  run("openssl req -newkey rsa:2048 -nodes -keyout cam.key -out cam.csr -subj /CN=127.0.0.1");
  run("printf 'subjectAltName=IP:127.0.0.1' > san.ext && openssl x509 -req -in cam.csr -CA ca.pem "
      "-CAkey ca.key "
      "-CAcreateserial -out cam.pem -days 2 -extfile san.ext");
  auto cam = ovix::testing::StartTestCamera({"--video", "h264", "--audio", "none"});
  ASSERT_FALSE(cam.url.empty());
  std::string cam_port = cam.url.substr(cam.url.rfind(':') + 1);
  cam_port = cam_port.substr(0, cam_port.find('/'));
  int tls_port = ovix::testing::FreePort();
  ovix::testing::Daemon front("/usr/bin/socat",
                              {"OPENSSL-LISTEN:" + std::to_string(tls_port) +
                                   ",bind=127.0.0.1,reuseaddr,fork,verify=0,cert=" + dir.path() +
                                   "/cam.pem,key=" + dir.path() + "/cam.key",
                               "TCP:127.0.0.1:" + cam_port});
  for (int i = 0; i < 50 && !ovix::testing::Conn("127.0.0.1:" + std::to_string(tls_port)).ok();
       ++i) {
    std::this_thread::sleep_for(50ms);
  }
  auto url = ParseURL("rtsps://127.0.0.1:" + std::to_string(tls_port) + "/stream");
  ASSERT_TRUE(url.has_value());

  // Not trusted by the system's store: refused.
  auto untrusted = Client::Start(Context::Background(), *url, {});
  ASSERT_FALSE(untrusted.has_value());
  EXPECT_EQ(untrusted.error().message().rfind("tls handshake: certificate: ", 0), 0u)
      << untrusted.error().message();

  // Trusted through SSL_CERT_FILE: the session works.
  ::setenv("SSL_CERT_FILE", (dir.path() + "/ca.pem").c_str(), 1);
  auto c = Client::Start(Context::Background(), *url, {});
  ::unsetenv("SSL_CERT_FILE");
  ASSERT_TRUE(c.has_value()) << c.error().message();
  auto d = (*c)->Describe(Context::Background(), *url);
  ASSERT_TRUE(d.has_value()) << d.error().message();
  ASSERT_FALSE((*c)->Setup(Context::Background(), *d, 0));
  std::atomic<int> packets{0};
  (*c)->OnPacket(0, [&](const RTPPacket&) { ++packets; });
  ASSERT_FALSE((*c)->Play(Context::Background()));
  for (int i = 0; i < 100 && packets < 20; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_GE(packets, 20);
  (*c)->Close();
  EXPECT_FALSE((*c)->Wait());
}

}  // namespace
}  // namespace ovix::rtsp
