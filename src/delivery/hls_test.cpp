// The live HLS handler over loopback HTTP with a real publisher fed a
// synthetic stream: one subscription shared by every client, unknown streams,
// keyframe-first segments, the idle reaping, a publisher replaced after a
// reconnect, and the output timestamps.
#include "delivery/hls.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/hex.h"
#include "support/httpclient.h"

namespace ovix::delivery {
namespace {

using namespace std::chrono_literals;
using ovix::testing::Hex;
using ovix::testing::Request;

// The first output is 0 whatever the source starts at, and a step is measured between neighbouring
// source times even when the previous step was replaced: in "repeat" 500, 500 gives 3000, then
// 4100 - 500 = 3600 is kept and makes 6600. The gap case sits on the bound: 135000 ticks are
// exactly 1.5 s and stay, 135001 become 3000. Milliseconds scale by 90, so 40 becomes 3600; with a
// timescale of 0 the step passes unscaled.
TEST(MonotonicPTS, KeepsSmallStepsAndReplacesTheRest) {
  struct Case {
    const char* name;
    std::vector<int64_t> in;
    uint32_t timescale;
    std::vector<int64_t> want;
  } cases[] = {
      {"25 fps", {1000, 4600, 8200}, 90000, {0, 3600, 7200}},
      {"back 10 s", {900000, 903600, 3600}, 90000, {0, 3600, 6600}},
      {"repeat", {500, 500, 4100}, 90000, {0, 3000, 6600}},
      {"gap over 1.5 s", {0, 135000, 270001}, 90000, {0, 135000, 138000}},
      {"milliseconds", {1000, 1040, 1080}, 1000, {0, 3600, 7200}},
      {"no timescale", {0, 3600}, 0, {0, 3600}},
  };
  for (const auto& c : cases) {
    // A fresh object per case, as Next depends on the last source time and on the output reached
    // so far.
    MonotonicPTS m;
    std::vector<int64_t> got;
    for (int64_t pts : c.in) got.push_back(m.Next(pts, c.timescale));
    EXPECT_EQ(got, c.want) << c.name;
  }
}

const std::string kSPS = Hex("674d401eda0280bfe5c05a83030352800000030080000019478b1750");
const std::string kPPS = Hex("68ef3c80");

// The lookup knows one key and returns null for the rest, which the unknown stream test relies on
// for its 404. The fixture locks mu itself when it swaps or reads pub.
class Provider : public PublisherProvider {
 public:
  std::shared_ptr<stream::Publisher> Publisher(std::string_view key) const override {
    std::lock_guard lock(mu);
    return key == "cam/main" ? pub : nullptr;
  }
  // Mutable because Publisher is const and still has to lock.
  mutable std::mutex mu;
  std::shared_ptr<stream::Publisher> pub;
};

class HLS : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must come before the feeder starts, which calls pub->Publish without a null check.
    NewPublisher();
    handler_ = std::make_shared<HLSHandler>(provider_, log::Logger());
    // Short enough for the idle test to see the muxer go within the 4 seconds that Eventually
    // allows.
    handler_->IdleTTL = 300ms;
    handler_->PlaylistWait = 5s;
    http::ServerOptions o;
    // Port 0 lets the system pick a free port; the tests read the real one from server_->Addr().
    o.addr = "127.0.0.1:0";
    server_ = std::make_unique<http::Server>(o, [this](http::ResponseWriter& w, http::Request& r) {
      // /hls/{cam}/{stream}/{file}
      const std::string p = r.path;
      // For "/hls/cam/main/live.m3u8" this leaves "cam/main/live.m3u8"; the second slash is at b =
      // 8, so the key is "cam/main" and the file "live.m3u8".
      auto parts = p.substr(5);
      const size_t b = parts.find('/', parts.find('/') + 1);
      handler_->ServeStream(w, r, parts.substr(0, b), parts.substr(b + 1));
    });
    ASSERT_FALSE(server_->Listen());
    serve_ = std::thread([this] { (void)server_->Serve(); });
    feeder_ = std::thread([this] {
      // 25 fps, a keyframe every 25 frames, starting mid-GOP.
      for (int i = 10; !stop_; i++) {
        // Keyframes are 25 * 3600 = 90000 ticks apart, one second of media, equal to the default
        // SegmentMinDuration, and arrive about every 100 ms of real time. Counting from 10 puts 15
        // other pictures before the first one.
        const bool key = i % 25 == 0;
        const std::string au = key ? Hex("00000001 65 88840000") : Hex("00000001 41 9a020000");
        domain::Packet p{.StreamID = "cam/main",
                         .Codec = domain::CodecH264,
                         .Data = au,
                         .PTS = int64_t{i} * 3600,
                         .DTS = int64_t{i} * 3600,
                         .TimeScale = 90000,
                         .Keyframe = key};
        // The copied pointer keeps the old publisher alive if NewPublisher replaces it before the
        // Publish call, and the lock is not held while publishing.
        std::shared_ptr<stream::Publisher> pub;
        {
          std::lock_guard lock(provider_->mu);
          pub = provider_->pub;
        }
        pub->Publish(p);
        std::this_thread::sleep_for(4ms);  // ten times real time
      }
    });
  }
  // Both threads must be joined here, since destroying a joinable std::thread terminates the
  // process. The server is closed before serve_.join because Serve runs on that thread until then.
  void TearDown() override {
    stop_ = true;
    feeder_.join();
    handler_->Close();
    server_->Close();
    serve_.join();
  }
  // Also plays the reconnecting camera. Closing the old publisher and installing the new one under
  // one lock means that a lookup after the swap cannot return the closed one.
  void NewPublisher() {
    auto pub = std::make_shared<stream::Publisher>(domain::StreamInfo{.ID = "cam/main",
                                                                      .Codec = domain::CodecH264,
                                                                      .Width = 640,
                                                                      .Height = 360,
                                                                      .TimeScale = 90000,
                                                                      .SPS = kSPS,
                                                                      .PPS = kPPS},
                                                   log::Logger());
    std::lock_guard lock(provider_->mu);
    if (provider_->pub) provider_->pub->Close();
    provider_->pub = pub;
  }
  // Counts on the current publisher, so after a swap the old one's subscribers no longer show.
  int64_t Subscribers() {
    std::lock_guard lock(provider_->mu);
    return provider_->pub->Stats().Subscribers;
  }

  std::shared_ptr<Provider> provider_ = std::make_shared<Provider>();
  std::shared_ptr<HLSHandler> handler_;
  std::unique_ptr<http::Server> server_;
  std::thread serve_, feeder_;
  std::atomic<bool> stop_{false};
};

// Polls for about 4 seconds (200 * 20 ms) plus the time f itself takes, with one last try after
// the final sleep.
bool Eventually(const std::function<bool()>& f) {
  for (int i = 0; i < 200; i++) {
    if (f()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return f();
}

TEST_F(HLS, ClientsShareOneSubscriptionThatEndsWhenIdle) {
  const std::string addr = server_->Addr();
  auto unknown = Request(addr, "GET", "/hls/cam/nope/index.m3u8");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, "unknown stream \"cam/nope\"\n");
  EXPECT_EQ(handler_->Muxers(), 0u);

  // Two clients polling at once: one muxer, one subscription.
  std::string playlists[2];
  // Each thread writes its own array element, and the join comes before either is read, so no lock
  // is needed.
  std::thread other([&] { playlists[1] = Request(addr, "GET", "/hls/cam/main/live.m3u8").body; });
  playlists[0] = Request(addr, "GET", "/hls/cam/main/live.m3u8").body;
  other.join();
  EXPECT_EQ(handler_->Muxers(), 1u);
  EXPECT_EQ(Subscribers(), 1);
  // Finding seg-1 means the request was held until segments existed, not answered with an empty
  // list.
  for (const auto& pl : playlists) EXPECT_NE(pl.find("seg-1.m4s"), std::string::npos) << pl;
  // Segments and the initialisation file, by the playlist's names.
  auto seg = Request(addr, "GET", "/hls/cam/main/seg-0.m4s");
  EXPECT_EQ(seg.status, 200);
  EXPECT_EQ(seg.Header("Content-Type"), "video/iso.segment");
  // An MP4 box starts with a 4-byte size, so its type is at offset 4.
  EXPECT_EQ(seg.body.substr(4, 4), "moof");
  auto init = Request(addr, "GET", "/hls/cam/main/init-0.mp4");
  EXPECT_EQ(init.body.substr(4, 4), "ftyp");
  EXPECT_EQ(Request(addr, "GET", "/hls/cam/main/nothing.ts").status, 404);

  // Nobody asks any more: the muxer and its subscription go.
  EXPECT_TRUE(Eventually([&] { return handler_->Muxers() == 0; }));
  EXPECT_EQ(Subscribers(), 0);
  // A player that comes back later never sees the numbers go back.
  auto again = Request(addr, "GET", "/hls/cam/main/live.m3u8").body;
  // The first muxer used init-0, so init-1 shows that the second one counted on instead of
  // starting over.
  EXPECT_NE(again.find("init-1.mp4"), std::string::npos) << again;
  EXPECT_EQ(again.find("#EXT-X-MEDIA-SEQUENCE:0\n"), std::string::npos) << again;
}

TEST_F(HLS, AReconnectedStreamGetsAFreshMuxerThatCarriesOn) {
  const std::string addr = server_->Addr();
  // Far longer than the test runs, so the new muxer can come from the replaced publisher and not
  // from idle reaping.
  handler_->IdleTTL = 30s;
  std::string pl = Request(addr, "GET", "/hls/cam/main/live.m3u8").body;
  ASSERT_NE(pl.find("seg-1.m4s"), std::string::npos) << pl;
  // The camera reconnects: its publisher is replaced, the bridge stops.
  NewPublisher();
  std::string next;
  // Polled because the change of muxer need not be complete when NewPublisher returns. Asking for
  // an #EXTINF as well waits for a playlist with a segment in it; next keeps the last answer for
  // the checks below.
  ASSERT_TRUE(Eventually([&] {
    next = Request(addr, "GET", "/hls/cam/main/live.m3u8").body;
    return next.find("init-1.mp4") != std::string::npos &&
           next.find("#EXTINF") != std::string::npos;
  })) << next;
  EXPECT_NE(next.find("#EXT-X-DISCONTINUITY\n"), std::string::npos) << next;
  EXPECT_EQ(next.find("#EXT-X-MEDIA-SEQUENCE:0\n"), std::string::npos) << next;
  EXPECT_EQ(Subscribers(), 1);
  EXPECT_EQ(handler_->Muxers(), 1u);
}

TEST_F(HLS, AClosedHandlerAnswers503) {
  // The stream itself exists, so the 503 comes from the closed handler. TearDown calls Close a
  // second time, which it has to bear.
  handler_->Close();
  auto r = Request(server_->Addr(), "GET", "/hls/cam/main/index.m3u8");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, "stream unavailable\n");
}

}  // namespace
}  // namespace ovix::delivery
