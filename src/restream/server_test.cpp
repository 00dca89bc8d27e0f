/*
 * Runs the restream server on loopback against looped real video: a feeder thread publishes at 25
 * pictures a second, and clients either play the result or send hand-written requests. A test
 * starts the server on a free port, puts the publishers into the shared map by key, and only then
 * connects, so the map is complete before the first lookup. Playing clients count access units,
 * while bare sockets can stall, stay silent or send nonsense. Most waits are bounded polling,
 * because the server works on its own threads, and several tests lower its limits so that timeouts
 * show within seconds.
 */
#include "restream/server.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include "base/encoding.h"
#include "base/net.h"
#include "proc/proc.h"
#include "rtsp/client.h"
#include "rtsp/sdp.h"
#include "support/scriptcam.h"

namespace ovix::restream {
namespace {

using namespace std::chrono_literals;

// A stream fed in real time (25 fps) from a short real encoding, looped.
class Feed {
 public:
  // stoi stops at the first character that is not a digit, so "320x240" gives 320, and the text
  // after the x gives 240. The thread starts last, once the description and the publisher it uses
  // exist.
  explicit Feed(bool h265, const std::string& key = "cam/main", const std::string& size = "320x240",
                const std::string& bitrate = "") {
    aus_ = testing::EncodeAccessUnits(h265, 50, 25, size, bitrate);
    domain::StreamInfo info{.ID = key,
                            .Codec = h265 ? domain::CodecH265 : domain::CodecH264,
                            .Width = std::stoi(size),
                            .Height = std::stoi(size.substr(size.find('x') + 1)),
                            .TimeScale = 90000};
    const domain::Codec codec = info.Codec;
    for (const auto& n : aus_.empty() ? std::vector<std::string>{} : aus_[0]) {
      int t = domain::NALType(codec, n);
      if (h265 && t == domain::kH265VPS) info.VPS = n;
      if ((h265 && t == domain::kH265SPS) || (!h265 && t == domain::kH264SPS)) info.SPS = n;
      if ((h265 && t == domain::kH265PPS) || (!h265 && t == domain::kH264PPS)) info.PPS = n;
    }
    pub = std::make_shared<stream::Publisher>(info, log::Logger());
    thread_ = std::thread([this, codec, key] {
      auto next = std::chrono::steady_clock::now();
      // The index i goes on counting while the access units repeat, so timestamps keep rising
      // across the loop and clients see one endless stream. With 50 units, i = 50 sends unit 0
      // again, stamped 180000 and not 0.
      for (int64_t i = 0; !stop_.load(); ++i) {
        const auto& au = aus_[static_cast<size_t>(i) % aus_.size()];
        std::string data = domain::AnnexB(au);
        // At 90000 ticks and 25 pictures a second one picture lasts 3600 ticks, so i = 25 is
        // stamped 90000, one second in. PTS equals DTS, whatever order the encoder chose.
        pub->Publish(domain::Packet{.StreamID = key,
                                    .Codec = codec,
                                    .Data = data,
                                    .PTS = i * 3600,
                                    .DTS = i * 3600,
                                    .TimeScale = 90000,
                                    .Keyframe = domain::IsKeyframeAccessUnit(codec, data)});
        // Each wake-up is set from the one before, not from the current time, so the time spent
        // publishing does not add up and the feed keeps its pace.
        next += 40ms;
        std::this_thread::sleep_until(next);
      }
    });
  }
  ~Feed() {
    stop_.store(true);
    thread_.join();
    pub->Close();
  }
  std::shared_ptr<stream::Publisher> pub;

 private:
  std::vector<std::vector<std::string>> aus_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Hands the server the publishers a test has put into the map. The lookup takes no lock, so the
// map is filled before the first client connects. An unknown key gives null, which the 404 case
// relies on.
class Streams : public delivery::PublisherProvider {
 public:
  std::map<std::string, std::shared_ptr<stream::Publisher>> pubs;
  std::shared_ptr<stream::Publisher> Publisher(std::string_view key) const override {
    auto it = pubs.find(std::string(key));
    return it == pubs.end() ? nullptr : it->second;
  }
};

struct Running {
  std::shared_ptr<Streams> streams = std::make_shared<Streams>();
  std::unique_ptr<Server> server;
  std::string addr;
  explicit Running(Options o = {}) {
    // Port 0 lets the kernel choose a free port, so tests do not collide with a running daemon.
    // The real port is known only after Start, hence addr is read from the server then.
    o.Addr = "127.0.0.1:0";
    server = std::make_unique<Server>(o, streams, log::Logger());
    Error e = server->Start(Context::Background());
    EXPECT_FALSE(e) << e.message();
    addr = server->Addr();
  }
  std::string URL(const std::string& path, const std::string& cred = "") const {
    return "rtsp://" + cred + addr + path;
  }
};

// Plays a URL with our own client; counts access units until stopped.
struct Player {
  std::unique_ptr<rtsp::VideoDepacketizer> depack;  // used by the client's thread
  std::unique_ptr<rtsp::Client> client;
  std::atomic<int> units{0};
  std::string error;
  // Close has to run here, not in the member's own destructor: it joins the reader thread, whose
  // callback still uses units, and units is declared after client and so would be destroyed before
  // it.
  ~Player() {
    if (client) client->Close();
  }

  // Goes through the whole session: connect, describe, set up medium 0, hook the packets, play. A
  // failing step leaves its text in error, so tests check error before they count units.
  Player(const std::string& url) {
    auto u = rtsp::ParseURL(url);
    auto ctx = Context::WithTimeout(Context::Background(), 10s);
    auto c = rtsp::Client::Start(ctx, *u, {});
    if (!c) {
      error = c.error().message();
      return;
    }
    client = std::move(*c);
    auto d = client->Describe(ctx, *u);
    if (!d) {
      error = d.error().message();
      return;
    }
    depack = std::make_unique<rtsp::VideoDepacketizer>(
        d->sdp.media[0].Find(rtsp::FormatKind::kH265) != nullptr);
    if (Error e = client->Setup(ctx, *d, 0)) {
      error = e.message();
      return;
    }
    // Set after Setup, which replaces the track together with its callback, and before Play, which
    // starts the thread that calls it. units is atomic because the test reads it from another
    // thread.
    client->OnPacket(0, [this](const rtsp::RTPPacket& p) {
      auto out = depack->Feed(p);
      if (out) units += static_cast<int>(out->size());
    });
    if (Error e = client->Play(ctx)) error = e.message();
  }
  // Looks up to 200 times, 50 ms apart, so it gives up after about 10 s. n is a total since the
  // start: to see one more second of video, a test passes the current count plus 25.
  bool WaitUnits(int n) {
    for (int i = 0; i < 200 && units.load() < n; ++i) std::this_thread::sleep_for(50ms);
    return units.load() >= n;
  }
};

// One raw exchange on a connection: the answer's head (and body).
struct Raw {
  int fd = -1;
  explicit Raw(const std::string& addr) {
    auto [host, port] = net::SplitHostPort(addr, "");
    auto r = net::DialTCP(Context::WithTimeout(Context::Background(), 5s), host, port);
    if (r) fd = *r;
  }
  ~Raw() {
    if (fd >= 0) ::close(fd);
  }
  void Send(std::string_view s) const { (void)!::send(fd, s.data(), s.size(), MSG_NOSIGNAL); }
  // The next answer, "" when the connection closes first (within wait).
  std::string Answer(Duration wait = 5s) const {
    std::string in;
    auto until = std::chrono::steady_clock::now() + wait;
    for (;;) {
      // An answer is complete once the blank line and the announced body are in: a blank line
      // starting at 100 with Content-Length 200 needs 100 + 4 + 200 = 304 bytes.
      size_t end = in.find("\r\n\r\n");
      if (end != std::string::npos) {
        size_t body = 0;
        if (auto at = in.find("Content-Length: "); at != std::string::npos && at < end) {
          body = std::stoul(in.substr(at + 16));
        }
        // Bytes past this answer are dropped with the buffer, so a test sends its next request
        // only after it has the last answer. Media that follows a PLAY answer is lost the same
        // way.
        if (in.size() >= end + 4 + body) return in.substr(0, end + 4 + body);
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return in;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return in;
      char buf[4096];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return in;
      in.append(buf, static_cast<size_t>(n));
    }
  }
  // True when the server closes the connection within wait (what it still
  // sends is read and dropped).
  bool Closed(Duration wait) const {
    auto until = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < until) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[65536];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      // Zero is an orderly close and a negative result an error such as a reset. Both count, since
      // closing a socket with unread input can reset the connection.
      if (n <= 0) return true;
    }
    return false;
  }
};

std::string Status(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

// A refused path gives no value, which value_or turns into "", so one table covers both outcomes.
// "/a./b" fails for its dot alone, "//main" and "/front/" for an empty part; the leading slash is
// optional.
TEST(StreamKeyFromPath, TwoPartsWithoutDots) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/front/main", "front/main"},
      {"front/main", "front/main"},
      {"/front", ""},
      {"/a/b/c", ""},
      {"/a./b", ""},
      {"/a/b.c", ""},
      {"//main", ""},
      {"/front/", ""},
      {"", ""},
  };
  for (const auto& [path, want] : cases) {
    auto got = StreamKeyFromPath(path);
    EXPECT_EQ(got.value_or(""), want) << path;
  }
}

TEST(DescriptionFromStreamInfo, ParameterSetsTravelAndOtherCodecsAreRefused) {
  const std::string sps("\x67\x4d\x40\x1e\xda\x02\x80\xbf", 8), pps("\x68\xef\x3c\x80", 4);
  auto text = DescriptionFromStreamInfo(
      {.ID = "a/b", .Codec = domain::CodecH264, .TimeScale = 90000, .SPS = sps, .PPS = pps});
  ASSERT_TRUE(text.has_value());
  auto sdp = rtsp::ParseSDP(*text);
  ASSERT_TRUE(sdp.has_value());
  ASSERT_EQ(sdp->media.size(), 1u);
  const rtsp::Format* f = sdp->media[0].Find(rtsp::FormatKind::kH264);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->payload_type, 96);
  EXPECT_EQ(f->sps, sps);
  EXPECT_EQ(f->pps, pps);
  EXPECT_EQ(f->packetization_mode, 1);
  // profile-level-id is the three SPS bytes after the NAL header, in hex: 4d, 40 and 1e here.
  EXPECT_NE(text->find("profile-level-id=4d401e"), std::string::npos);

  auto mjpeg = DescriptionFromStreamInfo({.ID = "a/b", .Codec = domain::CodecPCMA});
  ASSERT_FALSE(mjpeg.has_value());
  EXPECT_EQ(mjpeg.error().message(),
            "unsupported restream codec " + std::string(domain::String(domain::CodecPCMA)));
}

// Real clients for ten seconds each, on H.264 and H.265, all at once: ffmpeg
// decodes without a complaint, GStreamer's rtspsrc takes 260 pictures (10.4 s), our
// own client assembles access units throughout.
TEST(Restream, RealClientsPlayH264AndH265) {
  Running r;
  Feed h264(false, "a/main"), h265(true, "b/main");
  r.streams->pubs = {{"a/main", h264.pub}, {"b/main", h265.pub}};
  auto run = [](std::vector<std::string> argv) {
    // launch::async starts the run at once. The default policy may put it off until get(), and the
    // clients would then play one after another.
    return std::async(std::launch::async, [argv] {
      return proc::Run(Context::WithTimeout(Context::Background(), 60s), argv);
    });
  };
  auto ffmpeg = [&](const std::string& path) {
    return run({"ffmpeg", "-v", "error", "-rtsp_transport", "tcp", "-i", r.URL(path), "-t", "10",
                "-f", "null", "-"});
  };
  auto gst = [&](const std::string& path, const std::string& depay) {
    return run({"gst-launch-1.0", "-q", "rtspsrc", "location=" + r.URL(path), "protocols=tcp", "!",
                depay, "!", "fakesink", "num-buffers=260"});
  };
  auto fa = ffmpeg("/a/main"), fb = ffmpeg("/b/main");
  auto ga = gst("/a/main", "rtph264depay"), gb = gst("/b/main", "rtph265depay");
  Player pa(r.URL("/a/main")), pb(r.URL("/b/main"));
  EXPECT_EQ(pa.error, "");
  EXPECT_EQ(pb.error, "");
  std::this_thread::sleep_for(10s);
  // Ten seconds at 25 pictures a second make about 250 units; 200 leaves room for the wait for a
  // keyframe and a busy machine.
  EXPECT_GE(pa.units.load(), 200);
  EXPECT_GE(pb.units.load(), 200);
  for (auto* f : {&fa, &fb}) {
    auto res = f->get();
    EXPECT_FALSE(res.err) << res.err.message() << res.output;
    // Only the decoders' complaints count (the null muxer notes the feed's
    // made-up B-frame times).
    EXPECT_EQ(res.output.find("[h264"), std::string::npos) << res.output;
    EXPECT_EQ(res.output.find("[hevc"), std::string::npos) << res.output;
  }
  for (auto* g : {&ga, &gb}) {
    auto res = g->get();
    EXPECT_FALSE(res.err) << res.err.message() << res.output;
  }
  auto probe = proc::Run(Context::WithTimeout(Context::Background(), 30s),
                         {"ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-show_entries",
                          "stream=codec_name,width,height", "-of", "csv=p=0", r.URL("/b/main")});
  EXPECT_EQ(probe.output, "hevc,320,240\n");
}

// However many clients play a stream, its publisher sees one subscriber;
// the last one leaving ends it. A client that stops reading is dropped and
// the others go on.
TEST(Restream, OneSubscriptionForManyClientsAndASlowOneIsDropped) {
  Options o;
  // Both limits are far below the defaults of 4 MiB and 10 s, so the client that stops reading
  // meets one of them within the 15 s allowed below.
  o.MaxQueued = 256 * 1024;
  o.WriteStall = 2s;
  Running r(o);
  Feed feed(false, "cam/main", "1280x720", "4M");  // fills buffers fast
  r.streams->pubs = {{"cam/main", feed.pub}};
  std::vector<std::unique_ptr<Player>> players;
  for (int i = 0; i < 20; ++i) {
    players.push_back(std::make_unique<Player>(r.URL("/cam/main")));
    ASSERT_EQ(players.back()->error, "") << i;
  }
  for (auto& p : players) EXPECT_TRUE(p->WaitUnits(25));
  EXPECT_EQ(feed.pub->Stats().Subscribers, 1);
  EXPECT_EQ(r.server->Streams(), 1u);

  // The slow one: plays and then never reads.
  Raw slow(r.addr);
  // A small receive buffer keeps the TCP window small, so data backs up into the server soon
  // instead of collecting in this socket.
  int small = 4096;
  ::setsockopt(slow.fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  slow.Send("DESCRIBE rtsp://" + r.addr + "/cam/main RTSP/1.0\r\nCSeq: 1\r\n\r\n");
  ASSERT_EQ(Status(slow.Answer()), "RTSP/1.0 200 OK");
  slow.Send("SETUP rtsp://" + r.addr +
            "/cam/main/trackID=0 RTSP/1.0\r\nCSeq: 2\r\nTransport: "
            "RTP/AVP/TCP;unicast;interleaved=0-1\r\n\r\n");
  std::string setup = slow.Answer();
  ASSERT_EQ(Status(setup), "RTSP/1.0 200 OK") << setup;
  std::string session = setup.substr(setup.find("Session: ") + 9, 16);
  slow.Send("PLAY rtsp://" + r.addr + "/cam/main RTSP/1.0\r\nCSeq: 3\r\nSession: " + session +
            "\r\n\r\n");
  // The answer comes before the first picture.
  std::string play = slow.Answer();
  ASSERT_EQ(Status(play), "RTSP/1.0 200 OK") << play.substr(0, 40);
  EXPECT_NE(play.find("RTP-Info: url=rtsp://" + r.addr + "/cam/main/trackID=0"), std::string::npos)
      << play;
  // Twenty players and the slow client make 21, and exactly one may go: 20 afterwards shows that
  // the drop took nobody else along.
  const int before = r.server->Connections();
  EXPECT_EQ(before, 21);
  for (int i = 0; i < 150 && r.server->Connections() == before; ++i) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(r.server->Connections(), 20);
  const int mark = players[0]->units.load();
  EXPECT_TRUE(players[0]->WaitUnits(mark + 25));
  EXPECT_TRUE(slow.Closed(5s));

  players.clear();
  // The server ends sessions on its own threads after the sockets close, so the count falls a
  // little later; the loop allows about 5 s.
  for (int i = 0; i < 100 && feed.pub->Stats().Subscribers > 0; ++i) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(feed.pub->Stats().Subscribers, 0);
  EXPECT_EQ(r.server->Streams(), 0u);
}

// Bad input gets a clear answer, and the other clients never notice.
TEST(Restream, BadRequestsGetClearAnswers) {
  Options o;
  // The watcher plays for longer than the 2 s idle limit and still has to be there at the end,
  // since that limit applies only before playing.
  o.RequestTimeout = 1s;
  o.IdleTimeout = 2s;
  Running r(o);
  Feed feed(false);
  r.streams->pubs = {{"cam/main", feed.pub}};
  Player watcher(r.URL("/cam/main"));
  ASSERT_EQ(watcher.error, "");

  const std::string base = "rtsp://" + r.addr;
  // closes tells what must follow the answer. With false the same connection has to take another
  // request; with true, as for a message over its size limit or with a doubtful Content-Length, it
  // has to end.
  struct Case {
    std::string request, status;
    bool closes;
  };
  // PLAY without a session gets 455, with an unknown session id 454. The header padded with 20000
  // bytes passes the default MaxRequest of 16384, so it has to be answered although its blank line
  // never arrives.
  std::vector<Case> cases = {
      {"DESCRIBE " + base + "/cam RTSP/1.0\r\nCSeq: 1\r\n\r\n", "RTSP/1.0 400 Bad Request", false},
      {"DESCRIBE " + base + "/cam/main/x RTSP/1.0\r\nCSeq: 1\r\n\r\n", "RTSP/1.0 400 Bad Request",
       false},
      {"DESCRIBE " + base + "/../etc/x RTSP/1.0\r\nCSeq: 1\r\n\r\n", "RTSP/1.0 400 Bad Request",
       false},
      {"DESCRIBE " + base + "/cam/other RTSP/1.0\r\nCSeq: 1\r\n\r\n", "RTSP/1.0 404 Not Found",
       false},
      {"DESCRIBE " + base + "/cam/main RTSP/1.0\r\n\r\n", "RTSP/1.0 400 Bad Request", false},
      {"SETUP " + base +
           "/cam/main/trackID=3 RTSP/1.0\r\nCSeq: 2\r\nTransport: RTP/AVP/TCP\r\n\r\n",
       "RTSP/1.0 404 Not Found", false},
      {"SETUP " + base +
           "/cam/main/trackID=0 RTSP/1.0\r\nCSeq: 2\r\nTransport: RTP/AVP;unicast;client_port="
           "5000-5001\r\n\r\n",
       "RTSP/1.0 461 Unsupported Transport", false},
      {"PLAY " + base + "/cam/main RTSP/1.0\r\nCSeq: 3\r\n\r\n",
       "RTSP/1.0 455 Method Not Valid in This State", false},
      {"PLAY " + base + "/cam/main RTSP/1.0\r\nCSeq: 3\r\nSession: 0123456789abcdef\r\n\r\n",
       "RTSP/1.0 454 Session Not Found", false},
      {"RECORD " + base + "/cam/main RTSP/1.0\r\nCSeq: 4\r\n\r\n", "RTSP/1.0 501 Not Implemented",
       false},
      {"OPTIONS * RTSP/1.0\r\nCSeq: 5\r\n\r\n", "RTSP/1.0 200 OK", false},
      {"\x16\x03\x01\x02\x05garbage\r\n\r\n", "RTSP/1.0 400 Bad Request", true},
      {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", "RTSP/1.0 400 Bad Request", true},
      {"DESCRIBE " + base + "/cam/main RTSP/1.0\r\nCSeq: 6\r\nX: " + std::string(20000, 'h'),
       "RTSP/1.0 400 Bad Request", true},
      {"DESCRIBE " + base + "/cam/main RTSP/1.0\r\nCSeq: 7\r\nContent-Length: 999999999\r\n\r\n",
       "RTSP/1.0 413 Request Entity Too Large", true},
      {"DESCRIBE " + base + "/cam/main RTSP/1.0\r\nCSeq: 7\r\nContent-Length: abc\r\n\r\n",
       "RTSP/1.0 400 Bad Request", true},
      {"DESCRIBE " + base +
           "/cam/main RTSP/1.0\r\nCSeq: 7\r\nContent-Length: 0\r\nContent-Length: 5\r\n\r\n",
       "RTSP/1.0 400 Bad Request", true},
      // A line break inside the URI would be echoed into the answer.
      {"DESCRIBE rtsp://h\nX-Injected:1/cam/main RTSP/1.0\r\nCSeq: 8\r\n\r\n",
       "RTSP/1.0 400 Bad Request", true},
      {"SETUP " + base +
           "/cam/main/trackID=0 RTSP/1.0\r\nCSeq: 9\r\nSession: 0123456789abcdef\r\n" +
           "Transport: RTP/AVP/TCP;interleaved=0-1\r\n\r\n",
       "RTSP/1.0 454 Session Not Found", false},
  };
  // Transports that cannot carry the stream on this connection.
  for (const std::string t : {"RTP/AVP/TCP;interleaved=0-0", "RTP/AVP/TCP;interleaved=4294967298-3",
                              "RTP/AVP/TCP;interleaved=255-256", "RTP/AVP/TCP;interleaved=-1",
                              "RTP/AVP/TCPgarbage", "RTP/AVP/TCP;interleaved=0-1;mode=record"}) {
    // A channel number is one byte, so 256 cannot be sent, and RTP and RTCP need different
    // channels, which rules out 0-0. 4294967298 is 2^32 + 2: cut to 32 bits it would read as 2 and
    // pass for the pair 2-3.
    cases.push_back({"SETUP " + base +
                         "/cam/main/trackID=0 RTSP/1.0\r\nCSeq: 2\r\nTransport: " + t + "\r\n\r\n",
                     "RTSP/1.0 461 Unsupported Transport", false});
  }
  for (const auto& c : cases) {
    Raw raw(r.addr);
    raw.Send(c.request);
    std::string answer = raw.Answer();
    EXPECT_EQ(Status(answer), c.status) << c.request.substr(0, 60);
    if (c.closes) {
      EXPECT_TRUE(raw.Closed(2s)) << c.request.substr(0, 60);
    } else {
      // Still open: the next request is answered.
      raw.Send("OPTIONS * RTSP/1.0\r\nCSeq: 9\r\n\r\n");
      EXPECT_EQ(Status(raw.Answer()), "RTSP/1.0 200 OK") << c.request.substr(0, 60);
    }
  }
  // A request that never ends, and a connection that never asks.
  Raw unfinished(r.addr), silent(r.addr);
  // The blank line is missing, so the 1 s request timeout applies here and the 2 s idle timeout to
  // the silent connection. Both are open already and their clocks run side by side; 4 s and 5 s
  // leave slack.
  unfinished.Send("DESCRIBE " + base + "/cam/main RTSP/1.0\r\nCSeq: 1\r\n");
  EXPECT_TRUE(unfinished.Closed(4s));
  EXPECT_TRUE(silent.Closed(5s));

  const int mark = watcher.units.load();
  EXPECT_TRUE(watcher.WaitUnits(mark + 25));
  EXPECT_FALSE(watcher.client->Ended());
}

// Idle connections at the cap cannot lock clients out: the oldest one that
// is not playing makes room; a playing client is never the one let go.
TEST(Restream, AtTheCapTheOldestIdleConnectionMakesRoom) {
  Options o;
  // The player and the first two raw connections fill all three places, so the third raw one
  // forces a choice.
  o.MaxConnections = 3;
  Running r(o);
  Feed feed(false);
  r.streams->pubs = {{"cam/main", feed.pub}};
  Player player(r.URL("/cam/main"));
  ASSERT_EQ(player.error, "");
  Raw first(r.addr), second(r.addr);
  for (const Raw* raw : {&first, &second}) {
    raw->Send("OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n");
    ASSERT_EQ(Status(raw->Answer()), "RTSP/1.0 200 OK");
  }
  Raw third(r.addr);
  third.Send("OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n");
  EXPECT_EQ(Status(third.Answer()), "RTSP/1.0 200 OK");
  // The player is older still, yet first has to go: age counts only among connections that are not
  // playing.
  EXPECT_TRUE(first.Closed(3s));
  second.Send("OPTIONS * RTSP/1.0\r\nCSeq: 2\r\n\r\n");
  EXPECT_EQ(Status(second.Answer()), "RTSP/1.0 200 OK");
  const int mark = player.units.load();
  EXPECT_TRUE(player.WaitUnits(mark + 25));
}

// With accounts: Basic credentials (wrong ones 401 with a challenge), the
// camera's rights (403), and a client with the right ones plays.
TEST(Restream, AccountsNeedCredentialsAndCameraRights) {
  Options o;
  o.login = [](const std::string& user, const std::string& password,
               const std::string&) -> Result<CameraCheck> {
    if (user != "ann" || password != "secret") return Fail(ErrDenied);
    return CameraCheck([](const std::string& camera) -> Result<bool> { return camera == "cam"; });
  };
  Running r(o);
  Feed feed(false);
  // Both keys lead to a live publisher, so the 403 for the second can only come from the missing
  // right, not from an unknown stream.
  r.streams->pubs = {{"cam/main", feed.pub}, {"other/main", feed.pub}};
  const std::string base = "rtsp://" + r.addr;
  auto ask = [&](const std::string& path, const std::string& cred) {
    Raw raw(r.addr);
    raw.Send("DESCRIBE " + base + path + " RTSP/1.0\r\nCSeq: 1\r\n" +
             (cred.empty() ? "" : "Authorization: Basic " + encoding::Base64Encode(cred) + "\r\n") +
             "\r\n");
    return raw.Answer();
  };
  std::string none = ask("/cam/main", "");
  EXPECT_EQ(Status(none), "RTSP/1.0 401 Unauthorized");
  EXPECT_NE(none.find("WWW-Authenticate: Basic realm=\"ovixd\""), std::string::npos);
  EXPECT_EQ(Status(ask("/cam/main", "ann:wrong")), "RTSP/1.0 401 Unauthorized");
  EXPECT_EQ(Status(ask("/cam/main", "ann")), "RTSP/1.0 401 Unauthorized");
  EXPECT_EQ(Status(ask("/other/main", "ann:secret")), "RTSP/1.0 403 Forbidden");
  EXPECT_EQ(Status(ask("/cam/main", "ann:secret")), "RTSP/1.0 200 OK");
  Raw options(r.addr);
  options.Send("OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n");
  EXPECT_EQ(Status(options.Answer()), "RTSP/1.0 200 OK");

  // Every step needs the credentials, and the session stays on its camera.
  Raw raw(r.addr);
  const std::string good = "Authorization: Basic " + encoding::Base64Encode("ann:secret") + "\r\n";
  raw.Send("SETUP " + base + "/cam/main/trackID=0 RTSP/1.0\r\nCSeq: 1\r\n" + good +
           "Transport: RTP/AVP/TCP;interleaved=0-1\r\n\r\n");
  std::string setup = raw.Answer();
  ASSERT_EQ(Status(setup), "RTSP/1.0 200 OK");
  std::string session = setup.substr(setup.find("Session: ") + 9, 16);
  // The session id is valid and only the credentials are left out, so holding a session does not
  // replace them.
  raw.Send("PLAY " + base + "/cam/main RTSP/1.0\r\nCSeq: 2\r\nSession: " + session + "\r\n\r\n");
  EXPECT_EQ(Status(raw.Answer()), "RTSP/1.0 401 Unauthorized");
  raw.Send("SETUP " + base + "/other/main/trackID=0 RTSP/1.0\r\nCSeq: 3\r\n" + good +
           "Transport: RTP/AVP/TCP;interleaved=0-1\r\n\r\n");
  EXPECT_EQ(Status(raw.Answer()), "RTSP/1.0 403 Forbidden");

  // The client meets the server's 401 challenge with the user and password from the URL, so this
  // also covers the retry after the challenge.
  Player player(r.URL("/cam/main", "ann:secret@"));
  EXPECT_EQ(player.error, "");
  EXPECT_TRUE(player.WaitUnits(25));
}

}  // namespace
}  // namespace ovix::restream
