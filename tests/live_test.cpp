// Live delivery through the real daemon and a real test camera.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "http/websocket.h"
#include "mux/box.h"
#include "proc/proc.h"
#include "support/daemon.h"
#include "support/httpclient.h"
#include "support/livedaemon.h"
#include "support/tempdir.h"
#include "support/testcam.h"

namespace ovix::testing {
namespace {

using namespace std::chrono_literals;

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
  std::vector<uint32_t> sequence;  // mfhd of each fragment
  while (it.Next(&b, &err)) {
    types.emplace_back(b.type);
    if (b.type == "moof" && first_moof.empty()) first_moof = b.bytes;
    if (b.type == "moof" && b.bytes.size() >= 24) {
      mux::FieldReader mf(b.bytes.substr(20));
      sequence.push_back(mf.U32());
    }
  }
  // Players check that fragments follow on from 1.
  for (size_t i = 0; i < sequence.size(); ++i) ASSERT_EQ(sequence[i], i + 1);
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
  // The response's times start at 0, whenever the session began.
  auto start = proc::Run(
      Context::WithTimeout(Context::Background(), 60s),
      {"ffprobe", "-v", "error", "-show_entries", "format=start_time", "-of", "csv=p=0", out});
  ASSERT_FALSE(start.err) << start.output;
  EXPECT_LT(std::abs(std::stod(start.output)), 0.05) << start.output;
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

int Subscribers(const std::string& addr);

// A loopback connection with a small receive buffer, so a peer that stops
// reading fills it quickly.
int DialSmallWindow(const std::string& addr) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1))));
  ::inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads and discards until the peer closes (true) or the time is up (false).
bool DrainsToClose(int fd, std::chrono::milliseconds limit) {
  char buf[65536];
  auto end = std::chrono::steady_clock::now() + limit;
  for (auto now = std::chrono::steady_clock::now(); now < end;
       now = std::chrono::steady_clock::now()) {
    pollfd p{fd, POLLIN, 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - now);
    if (::poll(&p, 1, static_cast<int>(left.count()) + 1) <= 0) return false;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return true;
  }
  return false;
}

// A /stream viewer that stops reading but keeps its connection: once the
// socket buffers are full, a write runs into the 5 s limit, the connection is
// shut and the subscription ends (it used to hold two threads for ever).
TEST(LiveHTTP, AViewerThatStopsReadingIsDropped) {
  LiveDaemon ld({"--video", "h264", "--audio", "none", "--fps", "25", "--gop", "25", "--bitrate",
                 "12000", "--pattern", "snow"});
  ASSERT_FALSE(ld.cam.url.empty());
  ASSERT_TRUE(ld.Live()) << ld.d->Output();
  int fd = DialSmallWindow(ld.addr);
  ASSERT_GE(fd, 0);
  std::string req = "GET /stream/cam/main HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  bool subscribed = false;
  for (int i = 0; i < 200 && !subscribed; ++i) {
    subscribed = Subscribers(ld.addr) == 1;
    if (!subscribed) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(subscribed);
  // Generous bound: buffers fill within seconds at this bit rate, then 5 s.
  bool dropped = false;
  for (int i = 0; i < 600 && !dropped; ++i) {
    std::this_thread::sleep_for(100ms);
    dropped = Subscribers(ld.addr) == 0;
  }
  EXPECT_TRUE(dropped) << "subscribers " << Subscribers(ld.addr);
  // The server let go of the connection: what was buffered ends in a close.
  EXPECT_TRUE(DrainsToClose(fd, 10s));
  ::close(fd);
  ld.d->Signal(SIGTERM);
  EXPECT_EQ(ld.d->Wait(10s), 0);
}

// Whether one WebSocket message is exactly one moof followed by one mdat,
// and whether its first video sample is a sync sample.
struct FragmentShape {
  bool one_pair = false;
  bool keyframe_first = false;
};
FragmentShape Shape(std::string_view msg) {
  FragmentShape out;
  mux::BoxIterator it(msg);
  mux::Box b;
  Error err;
  std::vector<std::string> types;
  std::string_view moof;
  while (it.Next(&b, &err)) {
    types.emplace_back(b.type);
    if (b.type == "moof") moof = b.bytes;
  }
  out.one_pair = !err && types == std::vector<std::string>{"moof", "mdat"};
  size_t trun = moof.find("trun");
  if (trun != std::string_view::npos) {
    mux::FieldReader tr(moof.substr(trun + 4));
    uint32_t flags = tr.U32() & 0xFFFFFF;
    tr.Skip(12);
    tr.U32();
    out.keyframe_first = !(flags & 0x400) || tr.U32() == 0;
  }
  return out;
}

// Reads the init segment and n fragments from /mse/<key>?<query>.
struct Viewer {
  std::unique_ptr<http::WebSocket> ws;
  std::vector<std::string> messages;
  std::string error;
};
Viewer Watch(const std::string& addr, const std::string& target, size_t n) {
  Viewer v;
  auto ws = http::WebSocket::Dial(Context::WithTimeout(Context::Background(), 10s),
                                  "ws://" + addr + target);
  if (!ws) {
    v.error = ws.error().message();
    return v;
  }
  v.ws = std::move(*ws);
  while (v.messages.size() < n + 1) {
    auto m = v.ws->Read();
    if (!m) {
      v.error = m.error().message();
      break;
    }
    if (!m->binary) {
      v.error = "text message";
      break;
    }
    v.messages.push_back(std::move(m->data));
  }
  return v;
}

std::string Probe(const std::string& path, const std::string& entries) {
  return proc::Run(Context::WithTimeout(Context::Background(), 60s),
                   {"ffprobe", "-v", "error", "-show_entries", entries, "-of", "csv=p=0", path})
      .output;
}

std::string DecodeErrors(const std::string& path) {
  auto r = proc::Run(Context::WithTimeout(Context::Background(), 60s),
                     {"ffmpeg", "-v", "error", "-i", path, "-f", "null", "-"});
  return r.err ? r.err.message() + " " + r.output : r.output;
}

int Subscribers(const std::string& addr) {
  auto body = Request(addr, "GET", "/api/cameras").body;
  auto at = body.find("\"Subscribers\":");
  return at == std::string::npos ? -1 : std::atoi(body.c_str() + at + 14);
}

TEST(LiveMSE, OneMessagePerPieceDecodingWithAndWithoutAudio) {
  LiveDaemon ld({"--video", "h264", "--audio", "pcmu", "--fps", "25", "--gop", "50"});
  ASSERT_FALSE(ld.cam.url.empty());
  ASSERT_TRUE(ld.Live()) << ld.d->Output();

  // Unknown stream: 404 before any upgrade.
  auto missing = Request(ld.addr, "GET", "/mse/cam/absent",
                         {{"Upgrade", "websocket"},
                          {"Connection", "Upgrade"},
                          {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
                          {"Sec-WebSocket-Version", "13"}});
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "unknown stream \"cam/absent\"\n");
  // Another site's page may not open the stream (no allowed_origins set).
  auto foreign = Request(ld.addr, "GET", "/mse/cam/main",
                         {{"Upgrade", "websocket"},
                          {"Connection", "Upgrade"},
                          {"Origin", "http://elsewhere.example"},
                          {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
                          {"Sec-WebSocket-Version", "13"}});
  EXPECT_EQ(foreign.status, 403) << foreign.body;

  for (bool audio : {false, true}) {
    SCOPED_TRACE(audio ? "audio" : "video only");
    Viewer v =
        Watch(ld.addr, std::string("/mse/cam/main?frag_ms=100") + (audio ? "&audio=1" : ""), 30);
    ASSERT_EQ(v.messages.size(), 31u) << v.error;
    EXPECT_TRUE(
        v.messages[0].starts_with(std::string("\0\0\0\x20"
                                              "ftyp",
                                              8)));
    std::string file;
    for (size_t i = 0; i < v.messages.size(); ++i) {
      file += v.messages[i];
      if (i == 0) continue;
      auto shape = Shape(v.messages[i]);
      EXPECT_TRUE(shape.one_pair) << "message " << i;
      if (i == 1) {
        EXPECT_TRUE(shape.keyframe_first);
      }
    }
    size_t esds = v.messages[0].find("esds");
    EXPECT_EQ(esds != std::string::npos, audio);
    if (audio) {
      // AAC track 2: 8000 Hz mono, configuration 0x15 0x88.
      EXPECT_NE(v.messages[0].find(std::string("\x05\x80\x80\x80\x02\x15\x88", 7)),
                std::string::npos);
    }
    v.ws.reset();  // the viewer leaves
    std::string path = ld.dir.Write(audio ? "a.mp4" : "v.mp4", file);
    EXPECT_EQ(DecodeErrors(path), "");
    std::string streams = Probe(path, "stream=codec_name,sample_rate,channels");
    EXPECT_NE(streams.find("h264"), std::string::npos) << streams;
    EXPECT_EQ(streams.find("aac,8000,1") != std::string::npos, audio) << streams;
  }
  // Both viewers are gone.
  bool zero = false;
  for (int i = 0; i < 100 && !zero; ++i) {
    zero = Subscribers(ld.addr) == 0;
    if (!zero) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(zero);
  ld.d->Signal(SIGTERM);
  EXPECT_EQ(ld.d->Wait(10s), 0);
}

TEST(LiveMSE, AViewerThatStopsReadingIsDroppedAndOthersGoOn) {
  LiveDaemon ld({"--video", "h264", "--audio", "none", "--fps", "25", "--gop", "25", "--bitrate",
                 "12000", "--pattern", "snow"});
  ASSERT_FALSE(ld.cam.url.empty());
  ASSERT_TRUE(ld.Live()) << ld.d->Output();
  auto stalled = http::WebSocket::Dial(Context::WithTimeout(Context::Background(), 10s),
                                       "ws://" + ld.addr + "/mse/cam/main");
  ASSERT_TRUE(stalled.has_value()) << stalled.error().message();
  // A healthy viewer keeps reading throughout.
  std::atomic<bool> stop{false};
  std::atomic<int> healthy_msgs{0};
  std::string healthy_err;
  std::thread healthy([&] {
    auto ws = http::WebSocket::Dial(Context::WithTimeout(Context::Background(), 10s),
                                    "ws://" + ld.addr + "/mse/cam/main");
    if (!ws) return;
    while (!stop) {
      auto m = (*ws)->Read();
      if (!m) {
        healthy_err = m.error().message();
        return;
      }
      ++healthy_msgs;
    }
  });
  // The stalled viewer fills the socket buffers, then a write runs into the
  // 5 s limit and the viewer is dropped.
  bool dropped = false;
  for (int i = 0; i < 600 && !dropped; ++i) {
    std::this_thread::sleep_for(100ms);
    dropped = Subscribers(ld.addr) == 1 && healthy_msgs > 0;
  }
  EXPECT_TRUE(dropped) << "subscribers " << Subscribers(ld.addr);
  int before = healthy_msgs;
  std::this_thread::sleep_for(2s);
  EXPECT_GT(healthy_msgs, before) << healthy_err;  // the other viewer never noticed
  stop = true;
  ld.d->Signal(SIGTERM);
  healthy.join();
  EXPECT_EQ(ld.d->Wait(10s), 0);
}

// H.265 over the WebSocket (no browser here plays HEVC through MSE): the
// messages probe and decode with ffmpeg.
TEST(LiveMSE, H265StreamDecodes) {
  LiveDaemon ld({"--video", "h265", "--audio", "aac", "--fps", "25", "--gop", "25"});
  ASSERT_FALSE(ld.cam.url.empty());
  ASSERT_TRUE(ld.Live()) << ld.d->Output();
  Viewer v = Watch(ld.addr, "/mse/cam/main?frag_ms=200&audio=1", 15);
  ASSERT_EQ(v.messages.size(), 16u) << v.error;
  EXPECT_EQ(v.messages[0].find("esds"), std::string::npos);  // AAC camera audio is not carried
  std::string file;
  for (const auto& m : v.messages) file += m;
  EXPECT_TRUE(Shape(v.messages[1]).keyframe_first);
  v.ws.reset();
  std::string path = ld.dir.Write("h265.mp4", file);
  EXPECT_EQ(DecodeErrors(path), "");
  EXPECT_EQ(Probe(path, "stream=codec_name"), "hevc\n");
  ld.d->Signal(SIGTERM);
  EXPECT_EQ(ld.d->Wait(10s), 0);
}

// Live HLS, the path of browsers without HEVC in Media Source Extensions:
// ffmpeg plays 20 s of an H.265 camera from the entry playlist without a
// decoding error.
TEST(LiveHLS, FFmpegPlaysTwentySecondsOfTheEntryPlaylist) {
  LiveDaemon ld({"--video", "h265", "--audio", "aac", "--fps", "25", "--gop", "25"});
  ASSERT_FALSE(ld.cam.url.empty());
  ASSERT_TRUE(ld.Live()) << ld.d->Output();
  auto entry = Request(ld.addr, "GET", "/hls/cam/main/index.m3u8");
  ASSERT_EQ(entry.status, 200) << entry.body;
  EXPECT_EQ(entry.Header("Content-Type"), "application/vnd.apple.mpegurl");
  EXPECT_NE(entry.body.find("CODECS=\"hvc1."), std::string::npos) << entry.body;
  auto r = proc::Run(
      Context::WithTimeout(Context::Background(), 90s),
      {"ffmpeg", "-hide_banner", "-v", "error", "-i",
       "http://" + ld.addr + "/hls/cam/main/index.m3u8", "-t", "20", "-f", "framecrc", "-"});
  ASSERT_FALSE(r.err) << r.output;
  int frames = 0;
  std::istringstream lines(r.output);
  for (std::string l; std::getline(lines, l);) {
    if (!l.empty() && l[0] != '#') frames++;
    EXPECT_TRUE(l.empty() || l[0] == '#' || l[0] == '0') << "ffmpeg said: " << l;
  }
  EXPECT_GE(frames, 20 * 25 * 9 / 10) << r.output.substr(0, 2000);
  EXPECT_EQ(Request(ld.addr, "GET", "/hls/cam/none/index.m3u8").status, 404);
  ld.d->Signal(SIGTERM);
  EXPECT_EQ(ld.d->Wait(10s), 0);
}

// The last "seg-<n>.m4s" a media playlist names (-1 when none).
int64_t LastSegment(const std::string& playlist) {
  size_t at = playlist.rfind("seg-");
  return at == std::string::npos ? -1 : std::atoll(playlist.c_str() + at + 4);
}

// The daemon's live HLS muxer holds a subscription to the camera while
// players fetch; one nobody has asked for in 30 s is removed with its
// subscription, and a player coming back later gets a fresh muxer whose
// segment numbers carry on after a discontinuity.
TEST(LiveHLS, AMuxerNobodyFetchesIsReapedAfterThirtySeconds) {
  LiveDaemon ld(
      {"--video", "h264", "--audio", "none", "--size", "320x180", "--fps", "25", "--gop", "25"});
  ASSERT_FALSE(ld.cam.url.empty());
  ASSERT_TRUE(ld.Live()) << ld.d->Output();
  const auto last_use = std::chrono::steady_clock::now();
  auto before = Request(ld.addr, "GET", "/hls/cam/main/live.m3u8");
  ASSERT_EQ(before.status, 200) << before.body;
  ASSERT_NE(before.body.find("#EXT-X-MAP:URI=\"init-0.mp4\""), std::string::npos) << before.body;
  const int64_t last_seen = LastSegment(before.body);
  ASSERT_GE(last_seen, 1) << before.body;
  EXPECT_GE(Subscribers(ld.addr), 1);

  // Nobody fetches: the subscription ends once the idle time has passed,
  // never before. Only the muxer subscribes for long (the live
  // snapshotter's keyframe grabs come and go), so no subscriber means no
  // muxer.
  auto gone = std::chrono::steady_clock::time_point::max();
  while (std::chrono::steady_clock::now() - last_use < 45s) {
    if (Subscribers(ld.addr) == 0) {
      gone = std::chrono::steady_clock::now();
      break;
    }
    std::this_thread::sleep_for(250ms);
  }
  ASSERT_NE(gone, std::chrono::steady_clock::time_point::max())
      << "the idle muxer still subscribes after 45 s";
  EXPECT_GE(gone - last_use, 30s);

  // A player back later: a new muxer (generation 1) whose first segment
  // comes after the last one the old muxer gave, marked as a break. The old
  // initialisation file went with the old muxer.
  auto after = Request(ld.addr, "GET", "/hls/cam/main/live.m3u8");
  ASSERT_EQ(after.status, 200) << after.body;
  EXPECT_NE(after.body.find("#EXT-X-DISCONTINUITY\n#EXT-X-MAP:URI=\"init-1.mp4\""),
            std::string::npos)
      << after.body;
  size_t seq = after.body.find("#EXT-X-MEDIA-SEQUENCE:");
  ASSERT_NE(seq, std::string::npos) << after.body;
  EXPECT_GT(std::atoll(after.body.c_str() + seq + 22), last_seen) << after.body;
  EXPECT_EQ(Request(ld.addr, "GET", "/hls/cam/main/init-0.mp4").status, 404);
  auto init = Request(ld.addr, "GET", "/hls/cam/main/init-1.mp4");
  EXPECT_EQ(init.status, 200);
  EXPECT_EQ(init.body.substr(4, 4), "ftyp");
  EXPECT_GE(Subscribers(ld.addr), 1);
  ld.d->Signal(SIGTERM);
  EXPECT_EQ(ld.d->Wait(10s), 0);
}

// ffmpeg children of pid (direct children named ffmpeg): the daemon's
// audio transcoders (ffmpeg reading G.711).
int FFmpegChildren(pid_t pid) {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::ifstream in(e.path() / "stat");
    std::string stat;
    if (!std::getline(in, stat)) continue;
    auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::string comm = stat.substr(open + 1, close - open - 1);
    char state = 0;
    long ppid = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %ld", &state, &ppid) != 2) continue;
    if (ppid == pid && comm == "ffmpeg" && state != 'Z') ++n;
  }
  return n;
}

// Audio viewers of one G.711 stream share one transcoder: one ffmpeg child
// for all of them, every one receives decodable AAC, and the child goes with
// the last viewer. The viewer limit applies (the transcoder's own
// subscription is not counted against it).
TEST(LiveMSE, AudioViewersShareOneTranscoderAndTheViewerLimitHolds) {
  LiveDaemon ld({"--video", "h264", "--audio", "pcma", "--fps", "25", "--gop", "25"},
                "live:\n  max_subscribers_per_stream: 3\n");
  ASSERT_FALSE(ld.cam.url.empty());
  ASSERT_TRUE(ld.Live()) << ld.d->Output();
  constexpr int kViewers = 3;
  std::vector<Viewer> viewers(kViewers);
  {
    std::vector<std::thread> ts;
    for (int i = 0; i < kViewers; ++i) {
      ts.emplace_back(
          [&, i] { viewers[i] = Watch(ld.addr, "/mse/cam/main?frag_ms=200&audio=1", 20); });
    }
    for (auto& t : ts) t.join();
  }
  EXPECT_EQ(FFmpegChildren(ld.d->pid()), 1);
  // At the limit: one more viewer is refused with the subscribe-failed close.
  Viewer extra = Watch(ld.addr, "/mse/cam/main?audio=1", 1);
  EXPECT_TRUE(extra.messages.empty()) << extra.messages.size();
  EXPECT_EQ(FFmpegChildren(ld.d->pid()), 1);
  for (int i = 0; i < kViewers; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(viewers[i].messages.size(), 21u) << viewers[i].error;
    std::string file;
    for (const auto& m : viewers[i].messages) file += m;
    std::string path = ld.dir.Write("shared" + std::to_string(i) + ".mp4", file);
    EXPECT_EQ(DecodeErrors(path), "");
    auto audio = proc::Run(
        Context::WithTimeout(Context::Background(), 60s),
        {"ffprobe", "-v", "error", "-select_streams", "a", "-count_packets", "-show_entries",
         "stream=codec_name,sample_rate,nb_read_packets", "-of", "csv=p=0", path});
    EXPECT_TRUE(audio.output.starts_with("aac,8000,")) << audio.output;
    EXPECT_GT(std::atoi(audio.output.c_str() + 9), 5) << audio.output;  // 1024-sample frames
  }
  for (auto& v : viewers) v.ws.reset();  // every viewer leaves
  bool gone = false;
  for (int i = 0; i < 200 && !gone; ++i) {
    gone = FFmpegChildren(ld.d->pid()) == 0 && Subscribers(ld.addr) == 0;
    if (!gone) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(gone) << FFmpegChildren(ld.d->pid()) << " children, " << Subscribers(ld.addr)
                    << " subscribers";
  ld.d->Signal(SIGTERM);
  EXPECT_EQ(ld.d->Wait(10s), 0);
}

// An H.265 camera for a browser that decodes no HEVC: transcode=h264 gives
// H.264 that decodes, from one ffmpeg child shared by both viewers and gone
// with the last of them.
TEST(LiveMSE, H265TranscodedToH264IsSharedAndEndsWithItsViewers) {
  LiveDaemon ld({"--video", "h265", "--audio", "none", "--fps", "25", "--gop", "25"});
  ASSERT_FALSE(ld.cam.url.empty());
  ASSERT_TRUE(ld.Live()) << ld.d->Output();
  Viewer a = Watch(ld.addr, "/mse/cam/main?transcode=h264&frag_ms=200", 4);
  ASSERT_EQ(a.messages.size(), 5u) << a.error << ld.d->Output();
  Viewer b = Watch(ld.addr, "/mse/cam/main?transcode=h264&frag_ms=200", 10);
  ASSERT_EQ(b.messages.size(), 11u) << b.error;
  EXPECT_EQ(FFmpegChildren(ld.d->pid()), 1);
  std::string file;
  for (const auto& m : b.messages) file += m;
  const std::string path = ld.dir.Write("transcoded.mp4", file);
  EXPECT_EQ(DecodeErrors(path), "");
  EXPECT_EQ(Probe(path, "stream=codec_name,width,height"), "h264,640,360\n");
  a.ws.reset();
  b.ws.reset();
  bool gone = false;
  for (int i = 0; i < 100 && !gone; i++) {
    gone = FFmpegChildren(ld.d->pid()) == 0;
    if (!gone) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(gone);
  ld.d->Signal(SIGTERM);
  EXPECT_EQ(ld.d->Wait(10s), 0);
}

// The same stream in a real browser: Debian's Chromium, headless, through
// Media Source Extensions (tests/browser).
TEST(LiveBrowser, ChromiumPlaysTheStreamWithAndWithoutAudio) {
  // The test page has its own loopback origin, admitted by pattern.
  LiveDaemon ld({"--video", "h264", "--audio", "pcmu", "--fps", "25", "--gop", "25"},
                "  allowed_origins: [\"127.0.0.1:*\"]\n");
  ASSERT_FALSE(ld.cam.url.empty());
  ASSERT_TRUE(ld.Live()) << ld.d->Output();
  for (const char* audio : {"0", "1"}) {
    auto r = proc::Run(Context::WithTimeout(Context::Background(), 90s),
                       {"node", std::string(BROWSER_DIR) + "/mse.mjs", ld.addr, "cam/main", audio});
    EXPECT_FALSE(r.err) << "audio=" << audio << ": " << r.output;
    EXPECT_NE(r.output.find("\"ok\":true"), std::string::npos) << r.output;
  }
  ld.d->Signal(SIGTERM);
  EXPECT_EQ(ld.d->Wait(10s), 0);
}

}  // namespace
}  // namespace ovix::testing
