/*
 * Checks the SDP rewriting alone, then the whole relay over real loopback sockets. Relay chains a
 * scripted camera, a fresh proxy and a client: the request travels to the camera, its fixed reply
 * comes back through the proxy, and the camera's hang-up ends the client's read. Describe builds
 * replies whose Content-Length matches the body, so tests can compare input and output exactly.
 * The last two tests end connections by a failed dial and by Stop().
 */
#include "source/rtspproxy/proxy.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>
#include <thread>

#include "support/httpclient.h"

namespace ovix::source::rtspproxy {
namespace {

using namespace std::chrono_literals;

// A lone value and sprop-parameter-sets must keep their text. A value ends at a semicolon or line
// break, so several attributes in one body are each cut down on their own.
TEST(SanitizeSDP, KeepsTheLastOfJoinedValues) {
  struct {
    std::string in, out;
  } cases[] = {
      {"a=fmtp:96 sprop-sps=QUFB,QkJC", "a=fmtp:96 sprop-sps=QkJC"},
      {"a=fmtp:96 sprop-vps=QUFB,QkJC,Q0ND;sprop-sps=REVG",
       "a=fmtp:96 sprop-vps=Q0ND;sprop-sps=REVG"},
      {"a=fmtp:96 sprop-pps=QUFB", "a=fmtp:96 sprop-pps=QUFB"},
      {"a=fmtp:96 sprop-parameter-sets=QUFB,QkJC", "a=fmtp:96 sprop-parameter-sets=QUFB,QkJC"},
      {"sprop-sps=A,B; sprop-pps=C,D,E\r\nsprop-vps=F,G",
       "sprop-sps=B; sprop-pps=E\r\nsprop-vps=G"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(SanitizeSDP(c.in), c.out) << c.in;
}

// A camera that answers with fixed bytes and records what it was sent.
class FakeCamera {
 public:
  // The socket is listening before the constructor returns, so a proxy may dial addr() even if the
  // thread has not reached accept4 yet. One connection is served.
  explicit FakeCamera(std::string reply, bool hang_up = true)
      : reply_(std::move(reply)), hang_up_(hang_up) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(fd_, 4);
    // The port was left zero, so the kernel picked one and getsockname reads it back.
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    addr_ = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
    thread_ = std::thread([this] {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      char buf[4096];
      ssize_t n = ::recv(c, buf, sizeof buf, 0);  // the request first, like a camera
      if (n > 0) received_.append(buf, static_cast<size_t>(n));
      ::send(c, reply_.data(), reply_.size(), MSG_NOSIGNAL);
      if (hang_up_) {
        ::close(c);  // a camera that answers and hangs up ends the relay
        return;
      }
      while ((n = ::recv(c, buf, sizeof buf, 0)) > 0) received_.append(buf, static_cast<size_t>(n));
      ::close(c);
    });
  }
  // Shutting down the listening socket wakes an accept4 that nobody connected to, so the join
  // returns. With hang_up false the thread also waits for its peer to close, so the proxy must
  // have dropped the connection first.
  ~FakeCamera() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  const std::string& addr() const { return addr_; }
  // Joining first makes received_ complete and readable without a lock; the empty thread put in
  // its place leaves the destructor something to join.
  std::string received() {
    thread_.join();
    thread_ = std::thread([] {});
    return received_;
  }

 private:
  int fd_;
  std::string addr_, reply_, received_;
  bool hang_up_;
  std::thread thread_;
};

// Sends request through a fresh proxy to a camera answering reply; returns
// what the client got back (until the camera closes).
std::string Relay(const std::string& reply, const std::string& request,
                  std::string* camera_saw = nullptr) {
  FakeCamera cam(reply);
  auto sink = std::make_shared<log::MemorySink>();
  auto proxy = Proxy::New(cam.addr(), log::Logger(sink, log::Level::kDebug));
  EXPECT_TRUE(proxy.has_value());
  testing::Conn c((*proxy)->Addr());
  c.Send(request);
  std::string got = c.ReadUntilClose();
  if (camera_saw) *camera_saw = cam.received();
  (*proxy)->Stop();
  return got;
}

std::string Describe(const std::string& content_type, const std::string& sdp,
                     const std::string& eol = "\r\n") {
  return "RTSP/1.0 200 OK" + eol + "CSeq: 2" + eol + "Content-Base: rtsp://cam/stream/" + eol +
         "Content-Type: " + content_type + eol + "Content-Length: " + std::to_string(sdp.size()) +
         eol + eol + sdp;
}

TEST(Proxy, RewritesJoinedParameterSetsAndLength) {
  std::string sdp =
      "v=0\r\nm=video 0 RTP/AVP 96\r\na=fmtp:96 sprop-vps=QUFB,QkJC,Q0ND;sprop-sps=REVG\r\n";
  std::string request = "DESCRIBE rtsp://cam/stream RTSP/1.0\r\nCSeq: 2\r\n\r\n";
  std::string saw;
  std::string got = Relay(Describe("application/sdp", sdp), request, &saw);
  EXPECT_EQ(saw, request);  // the client's bytes reach the camera untouched
  std::string fixed = "v=0\r\nm=video 0 RTP/AVP 96\r\na=fmtp:96 sprop-vps=Q0ND;sprop-sps=REVG\r\n";
  // Dropping "QUFB,QkJC," removes 4 + 1 + 4 + 1 = 10 bytes, so Content-Length has to shrink by 10
  // too.
  EXPECT_EQ(fixed.size(), sdp.size() - 10);
  ASSERT_TRUE(got.starts_with("RTSP/1.0 200 OK\r\n")) << got;
  EXPECT_NE(got.find("Content-Length: " + std::to_string(fixed.size()) + "\r\n"), std::string::npos)
      << got;
  EXPECT_NE(got.find("Cseq: 2\r\n"), std::string::npos) << got;  // re-serialised in canonical form
  EXPECT_TRUE(got.ends_with("\r\n\r\n" + fixed)) << got;
}

TEST(Proxy, PassesEverythingElseByteForByte) {
  std::string sdp = "v=0\r\na=fmtp:96 sprop-vps=QUFB,QkJC\r\n";
  std::string clean = "v=0\r\na=fmtp:96 sprop-sps=QUFB\r\n";
  std::string frames;
  std::mt19937 rng(7);
  for (int ch = 0; ch < 4; ++ch) {
    // Sizes run 1000, 4000, 7000, 10000; the last, 0x2710, goes into the frame header as 0x27 then
    // 0x10, high byte first.
    std::string payload(1000 + ch * 3000, '\0');
    for (auto& b : payload) b = static_cast<char>(rng());
    frames += std::string{'$', static_cast<char>(ch), static_cast<char>(payload.size() >> 8),
                          static_cast<char>(payload.size() & 0xff)} +
              payload;
  }
  // The first case does hold joined values, yet the charset parameter on its content type keeps
  // the body from being rewritten. The odd header line shows that a response with nothing to
  // rewrite is not re-serialised.
  struct Case {
    const char* name;
    std::string reply;
  } cases[] = {
      {"charset variant", Describe("application/sdp; charset=utf-8", sdp)},
      {"no joined values, odd header line",
       "RTSP/1.0 200 OK\r\nCSeq: 3\r\nX-Odd header without colon\r\n"
       "Content-Type: application/sdp\r\nContent-Length: " +
           std::to_string(clean.size()) + "\r\n\r\n" + clean},
      {"interleaved frames", frames},
      {"frames after a response", "RTSP/1.0 200 OK\r\nCSeq: 5\r\nSession: 1234\r\n\r\n" + frames},
  };
  for (const auto& c : cases) {
    std::string got = Relay(c.reply, "PLAY x RTSP/1.0\r\n\r\n");
    EXPECT_TRUE(got == c.reply) << c.name << ": got " << got.size() << " bytes of "
                                << c.reply.size();
  }

  // Header lines that end in LF alone stay as they are; the end of the header
  // block becomes CR LF.
  std::string lf = Describe("application/sdp", clean, "\n");
  std::string want = lf;
  // The blank line grows by one byte, while Content-Length stays the same because it counts only
  // the body.
  want.replace(want.find("\n\nv=0"), 2, "\n\r\n");
  EXPECT_EQ(Relay(lf, "DESCRIBE x RTSP/1.0\r\n\r\n"), want);
}

TEST(Proxy, UnreachableCameraClosesTheClient) {
  int port = testing::FreePort();  // nothing listens there
  auto sink = std::make_shared<log::MemorySink>();
  auto proxy =
      Proxy::New("127.0.0.1:" + std::to_string(port), log::Logger(sink, log::Level::kInfo));
  ASSERT_TRUE(proxy.has_value());
  testing::Conn c((*proxy)->Addr());
  ASSERT_TRUE(c.ok());
  EXPECT_TRUE(c.WaitClosed(5000));
  // Waiting for the dial message first keeps the host check below from reading the log too early.
  EXPECT_TRUE(sink->WaitFor("msg=\"rtspproxy upstream dial\"", 2000ms)) << sink->Text();
  EXPECT_NE(sink->Text().find("host=127.0.0.1:" + std::to_string(port)), std::string::npos);
}

TEST(Proxy, StopEndsLiveConnections) {
  // Declared before the proxy, the camera is destroyed after it; its thread can finish only once
  // the proxy has closed the camera side.
  FakeCamera cam("RTSP/1.0 200 OK\r\nCSeq: 1\r\n\r\n", /*hang_up=*/false);
  auto proxy =
      Proxy::New(cam.addr(), log::Logger(std::make_shared<log::MemorySink>(), log::Level::kInfo));
  ASSERT_TRUE(proxy.has_value());
  testing::Conn c((*proxy)->Addr());
  c.Send("OPTIONS x RTSP/1.0\r\nCSeq: 1\r\n\r\n");
  // These 15 bytes prove that both legs are up, so Stop() meets a live relay and not one still
  // dialling.
  EXPECT_EQ(c.ReadSome(15), "RTSP/1.0 200 OK");
  (*proxy)->Stop();  // the camera keeps its side open; Stop must not wait for it
  EXPECT_TRUE(c.WaitClosed(2000));
  (*proxy)->Stop();
}

}  // namespace
}  // namespace ovix::source::rtspproxy
