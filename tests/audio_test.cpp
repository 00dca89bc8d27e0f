// The live audio stream through the real daemon and real test cameras:
// G.711 in, AAC in fragmented MP4 out, one ffmpeg child per listener.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "http/websocket.h"
#include "mux/box.h"
#include "proc/proc.h"
#include "support/livedaemon.h"

namespace ovix::testing {
namespace {

using namespace std::chrono_literals;

// The daemon's audio children: its ffmpeg children writing fragmented MP4.
std::vector<pid_t> AudioChildren(pid_t daemon) {
  std::vector<pid_t> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(e.path() / "stat");
    std::string line;
    std::getline(stat, line);
    size_t paren = line.rfind(')');
    if (paren == std::string::npos) continue;
    std::istringstream rest(line.substr(paren + 2));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid != daemon || state == "Z") continue;
    std::ifstream cmd(e.path() / "cmdline");
    std::string args((std::istreambuf_iterator<char>(cmd)), {});
    if (args.find("-frag_duration") != std::string::npos) out.push_back(std::stoi(name));
  }
  return out;
}

bool ChildrenBecome(pid_t daemon, size_t n) {
  for (int i = 0; i < 100; ++i) {
    if (AudioChildren(daemon).size() == n) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

std::unique_ptr<http::WebSocket> Listen(const std::string& addr, const std::string& key) {
  auto ws = http::WebSocket::Dial(Context::WithTimeout(Context::Background(), 10s),
                                  "ws://" + addr + "/audio/" + key);
  EXPECT_TRUE(ws.has_value()) << ws.error().message();
  return ws ? std::move(*ws) : nullptr;
}

Response Upgrade(const std::string& addr, const std::string& target) {
  return Request(addr, "GET", target,
                 {{"Upgrade", "websocket"},
                  {"Connection", "Upgrade"},
                  {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
                  {"Sec-WebSocket-Version", "13"}});
}

TEST(LiveAudio, G711BecomesAACInFragmentedMP4WithAChildPerListener) {
  LiveDaemon ld({"--video", "h264", "--audio", "pcma", "--fps", "25", "--gop", "50"});
  ASSERT_FALSE(ld.cam.url.empty());
  ASSERT_TRUE(ld.Live()) << ld.d->Output();
  const pid_t daemon = ld.d->pid();

  auto missing = Upgrade(ld.addr, "/audio/cam/absent");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "unknown stream \"cam/absent\"\n");

  auto a = Listen(ld.addr, "cam/main");
  ASSERT_TRUE(a);
  // About three seconds of sound (64 kbit/s in 200 ms fragments).
  std::string bytes;
  std::vector<size_t> sizes;
  while (bytes.size() < 24 * 1024) {
    auto m = a->Read();
    ASSERT_TRUE(m.has_value()) << m.error().message() << ld.d->Output();
    ASSERT_TRUE(m->binary);
    ASSERT_FALSE(m->data.empty());
    ASSERT_LE(m->data.size(), 16u * 1024);
    sizes.push_back(m->data.size());
    bytes += m->data;
  }
  ASSERT_GE(bytes.size(), 8u);
  EXPECT_EQ(bytes.substr(4, 4), "ftyp");
  // Messages are reads of the child's output, not boxes: up to the last
  // complete box the bytes are one fragmented MP4.
  mux::BoxIterator it(bytes);
  mux::Box box;
  Error err;
  size_t complete = 0, moofs = 0;
  while (it.Next(&box, &err)) {
    complete = static_cast<size_t>(box.bytes.data() - bytes.data()) + box.bytes.size();
    moofs += box.type == "moof";
  }
  EXPECT_GE(moofs, 5u);
  TempDir dir;
  const std::string file = dir.Write("audio.mp4", bytes.substr(0, complete));
  auto ctx = Context::WithTimeout(Context::Background(), 60s);
  auto probe = proc::Run(ctx, {"ffprobe", "-v", "error", "-show_entries",
                               "stream=codec_name,sample_rate,channels", "-of", "csv=p=0", file});
  EXPECT_EQ(probe.output, "aac,8000,1\n");
  auto dec = proc::Run(ctx, {"ffmpeg", "-v", "error", "-i", file, "-f", "null", "-"});
  EXPECT_FALSE(dec.err) << dec.err.message();
  EXPECT_EQ(dec.output, "");

  // No sharing: a second listener has a child of its own; the first leaving
  // ends its child.
  EXPECT_TRUE(ChildrenBecome(daemon, 1));
  auto b = Listen(ld.addr, "cam/main");
  ASSERT_TRUE(b);
  ASSERT_TRUE(b->Read().has_value());
  EXPECT_TRUE(ChildrenBecome(daemon, 2));
  // What the listener sends is read and dropped.
  EXPECT_FALSE(b->WriteText("hello"));
  a.reset();
  EXPECT_TRUE(ChildrenBecome(daemon, 1)) << AudioChildren(daemon).size();

  // A child that dies ends its listener with a normal close.
  auto left = AudioChildren(daemon);
  ASSERT_EQ(left.size(), 1u);
  ::kill(left[0], SIGKILL);
  std::string end;
  for (int i = 0; i < 1000 && end.empty(); ++i) {
    auto m = b->Read();
    if (!m) end = m.error().message();
  }
  EXPECT_EQ(end, "websocket: closed (1000)");
  EXPECT_TRUE(ChildrenBecome(daemon, 0));
}

TEST(LiveAudio, RefusedWithoutG711AndBeyondTheListenerBound) {
  // Camera AAC is not for this stream: 404 before the upgrade.
  LiveDaemon aac({"--video", "h264", "--audio", "aac", "--fps", "10", "--gop", "10"});
  ASSERT_FALSE(aac.cam.url.empty());
  ASSERT_TRUE(aac.Live()) << aac.d->Output();
  auto refused = Upgrade(aac.addr, "/audio/cam/main");
  EXPECT_EQ(refused.status, 404);
  EXPECT_EQ(refused.body, "stream has no playable audio\n");
  EXPECT_TRUE(AudioChildren(aac.d->pid()).empty());

  // Every listener is a child: 32 at most at once (the per-stream
  // subscriber limit raised so that it is not the one that answers).
  LiveDaemon ld({"--video", "h264", "--audio", "pcmu", "--fps", "10", "--gop", "10"},
                "live:\n  max_subscribers_per_stream: 100\n");
  ASSERT_FALSE(ld.cam.url.empty());
  ASSERT_TRUE(ld.Live()) << ld.d->Output();
  std::vector<std::unique_ptr<http::WebSocket>> many;
  for (int i = 0; i < 32; ++i) {
    many.push_back(Listen(ld.addr, "cam/main"));
    ASSERT_TRUE(many.back());
  }
  auto over = Upgrade(ld.addr, "/audio/cam/main");
  EXPECT_EQ(over.status, 503);
  EXPECT_EQ(over.body, "too many audio listeners\n");
  many.pop_back();
  std::string status;
  for (int i = 0; i < 100; ++i) {
    auto ws = http::WebSocket::Dial(Context::WithTimeout(Context::Background(), 10s),
                                    "ws://" + ld.addr + "/audio/cam/main");
    if (ws) {
      many.push_back(std::move(*ws));
      status = "in";
      break;
    }
    std::this_thread::sleep_for(100ms);  // the leaver's handler is still ending
  }
  EXPECT_EQ(status, "in");
  many.clear();
  EXPECT_TRUE(ChildrenBecome(ld.d->pid(), 0));
}

}  // namespace
}  // namespace ovix::testing
