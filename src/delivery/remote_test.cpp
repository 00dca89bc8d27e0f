/*
 * Runs remote sources against an in-process publisher, from opening by key to the error that ends
 * the reading. Frames go in through Publish, cross to the publisher's delivery thread, and come
 * back as pieces from Next, so the tests poll the subscriber count with a limit rather than expect
 * a drop at once. The first test feeds a real encoding and needs ffmpeg and ffprobe; the others
 * use filler payloads that are never decoded and look only at box types, sizes, counts and errors.
 */
#include "delivery/remote.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "proc/proc.h"
#include "support/scriptcam.h"
#include "support/tempdir.h"

namespace ovix::delivery {
namespace {

using namespace std::chrono_literals;

// The length is given because the bytes contain zeros, where a plain C string would end.
const std::string kSPS(
    "\x67\x4d\x40\x1e\xda\x02\x80\xbf\xe5\xc0\x5a\x83\x03\x03\x52\x80\x00\x00"
    "\x03\x00\x80\x00\x00\x19\x47\x8b\x17\x50",
    28);
const std::string kPPS("\x68\xef\x3c\x80", 4);
// Five leading bytes, then filler: 505 bytes for a keyframe and 205 for a delta. The first byte
// after the start code, 0x65 or 0x41, tells the two apart in the muxed output.
const std::string kKey = std::string("\0\0\0\1\x65", 5) + std::string(500, 'k');
const std::string kDelta = std::string("\0\0\0\1\x41", 5) + std::string(200, 'd');

// Knows a single key; any other gives null, which Open reports as an unknown stream.
class OneStream : public PublisherProvider {
 public:
  explicit OneStream(std::shared_ptr<stream::Publisher> pub) : pub_(std::move(pub)) {}
  std::shared_ptr<stream::Publisher> Publisher(std::string_view key) const override {
    return key == "cam/main" ? pub_ : nullptr;
  }

 private:
  std::shared_ptr<stream::Publisher> pub_;
};

// The defaults suit the filler frames; the decoding test passes the encoder's own parameter sets
// and size instead.
domain::StreamInfo Info(std::string sps = kSPS, std::string pps = kPPS, int w = 640, int h = 360) {
  return domain::StreamInfo{.ID = "cam/main",
                            .Codec = domain::CodecH264,
                            .Width = w,
                            .Height = h,
                            .TimeScale = 90000,
                            .SPS = std::move(sps),
                            .PPS = std::move(pps)};
}

// Frame i is stamped i * 3600 at 90000 ticks a second, so frames are 40 ms apart: frame 25 falls
// at 90000, exactly one second. PTS equals DTS, so no reordering is described.
domain::Packet Frame(int i, std::string data, bool key) {
  return domain::Packet{.StreamID = "cam/main",
                        .Codec = domain::CodecH264,
                        .Data = std::move(data),
                        .PTS = int64_t{i} * 3600,
                        .DTS = int64_t{i} * 3600,
                        .TimeScale = 90000,
                        .Keyframe = key};
}

// An MP4 box opens with a 4-byte size and then its 4-byte type; the size check keeps substr in
// range for short pieces.
bool IsBox(const std::string& piece, std::string_view type) {
  return piece.size() >= 8 && std::string_view(piece).substr(4, 4) == type;
}

// Takes pieces until one fails; the error is the last.
std::vector<std::string> Drain(RemoteSource& src, Error* last) {
  std::vector<std::string> out;
  for (;;) {
    // Each call gets a fresh 10 s limit, so a source that never ends gives a timeout error, which
    // fails the caller's check, instead of hanging the test.
    auto piece = src.Next(Context::WithTimeout(Context::Background(), 10s));
    if (!piece) {
      *last = piece.error();
      return out;
    }
    out.push_back(std::move(*piece));
  }
}

TEST(RemoteSource, YieldsInitThenFragmentsThatDecodeAndEndsWithThePublisher) {
  // Two seconds of a real encoding (keyframe every second).
  auto aus = testing::EncodeAccessUnits(false, 50, 25);
  ASSERT_EQ(aus.size(), 50u);
  std::string sps, pps;
  // The muxer needs the parameter sets when the subscription starts, before any packet, so they
  // are picked out of the first access unit here.
  for (const auto& n : aus[0]) {
    int type = domain::NALType(domain::CodecH264, n);
    if (type == domain::kH264SPS) sps = n;
    if (type == domain::kH264PPS) pps = n;
  }
  auto pub = std::make_shared<stream::Publisher>(Info(sps, pps, 320, 240), log::Logger());
  RemoteSourceFactory factory(std::make_shared<OneStream>(pub), log::Logger());
  auto src = factory.Open("cam/main");
  ASSERT_TRUE(src.has_value()) << src.error().message();
  EXPECT_EQ((*src)->ID(), "remote-cam/main-1");

  for (size_t i = 0; i < aus.size(); ++i) {
    // Frames 0 and 25 are flagged as keyframes, to match the keyframe every second of the
    // encoding.
    pub->Publish(Frame(static_cast<int>(i), domain::AnnexB(aus[i]), i % 25 == 0));
    std::this_thread::sleep_for(1ms);  // within the publisher's queue
  }
  // Closing before reading is fine: pieces already queued are still handed out, and the clean end
  // follows them.
  pub->Close();
  Error last;
  auto pieces = Drain(**src, &last);
  EXPECT_TRUE(Error::Is(last, ErrEndOfStream)) << last.message();
  // The init segment and at least two fragments, so that the moof loop below has something to
  // check.
  ASSERT_GE(pieces.size(), 3u);
  EXPECT_TRUE(IsBox(pieces[0], "ftyp"));
  for (size_t i = 1; i < pieces.size(); ++i) EXPECT_TRUE(IsBox(pieces[i], "moof")) << i;

  testing::TempDir dir;
  const std::string file = dir.path() + "/remote.mp4";
  {
    std::ofstream out(file, std::ios::binary);
    // The pieces joined in order, with nothing between them, form a complete fragmented MP4 file.
    for (const auto& p : pieces) out << p;
  }
  auto ctx = Context::WithTimeout(Context::Background(), 60s);
  auto dec = proc::Run(ctx, {"ffmpeg", "-v", "error", "-i", file, "-f", "null", "-"});
  EXPECT_FALSE(dec.err) << dec.err.message();
  // Only the decoder's complaints count (the null muxer notes the test's
  // made-up B-frame times).
  EXPECT_EQ(dec.output.find("[h264"), std::string::npos) << dec.output;
  auto probe = proc::Run(ctx, {"ffprobe", "-v", "error", "-count_frames", "-show_entries",
                               "stream=nb_read_frames", "-of", "csv=p=0", file});
  // The muxer holds the last fragment's frames until the next cut; closing
  // the publisher drops them.
  int frames = std::atoi(probe.output.c_str());
  EXPECT_GE(frames, 40) << probe.output;
  EXPECT_LE(frames, 50) << probe.output;
}

// Keyframes fall on frames 0 and 5, and the source joins after frame 7, so it should be handed 5,
// 6 and 7 and then the live frames.
TEST(RemoteSource, FirstFragmentStartsAtAKeyframeWhenJoiningMidStream) {
  auto pub = std::make_shared<stream::Publisher>(Info(), log::Logger());
  // Packets before the subscription: the keyframe prefix hands over the
  // last keyframe and what followed it.
  for (int i = 0; i < 8; ++i) pub->Publish(Frame(i, i % 5 == 0 ? kKey : kDelta, i % 5 == 0));
  RemoteSourceFactory factory(std::make_shared<OneStream>(pub), log::Logger());
  auto src = factory.Open("cam/main");
  ASSERT_TRUE(src.has_value()) << src.error().message();
  // Only deltas follow, so a keyframe at the head of the first fragment must come from before the
  // join. Twelve frames add 480 ms, enough for a 100 ms fragment to be cut.
  for (int i = 8; i < 20; ++i) pub->Publish(Frame(i, kDelta, false));
  auto ctx = Context::WithTimeout(Context::Background(), 10s);
  auto init = (*src)->Next(ctx);
  auto first = (*src)->Next(ctx);
  ASSERT_TRUE(init && first);
  EXPECT_TRUE(IsBox(*init, "ftyp"));
  ASSERT_TRUE(IsBox(*first, "moof"));
  // The first sample is the keyframe of frame 5: its payload opens the mdat.
  size_t mdat = first->find("mdat");
  ASSERT_NE(mdat, std::string::npos);
  // Skips the 4 characters of the box type and the 4-byte NAL length to reach the sample's first
  // byte: 0x65 opens kKey, while a delta would show 0x41.
  EXPECT_EQ(first->substr(mdat + 4 + 4, 1), "\x65");
}

TEST(RemoteSource, AViewerThatTakesNothingIsDroppedAtTheQueueBound) {
  auto pub = std::make_shared<stream::Publisher>(Info(), log::Logger());
  RemoteSourceFactory factory(std::make_shared<OneStream>(pub), log::Logger());
  auto src = factory.Open("cam/main");
  ASSERT_TRUE(src.has_value());
  EXPECT_EQ(pub->Stats().Subscribers, 1);
  // 100 ms fragments of 40 ms frames: one cut every third frame. 256 pieces
  // (the init and 255 fragments) fit; the 257th fails. (Frames the
  // publisher drops for a late delivery thread only take longer.)
  for (int i = 0; i < 20000 && pub->Stats().Subscribers > 0; ++i) {
    pub->Publish(Frame(i, i % 25 == 0 ? kKey : kDelta, i % 25 == 0));
    std::this_thread::sleep_for(200us);
  }
  // Publishing may stop before the delivery thread has met the full queue, so the drop gets up to
  // 5 s more to show.
  for (int i = 0; i < 500 && pub->Stats().Subscribers > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(pub->Stats().Subscribers, 0);
  Error last;
  // The drop does not clear the queue. Next returns what is left and then waits for the stop
  // reason, so it does not matter if the count reached 0 a moment earlier.
  auto pieces = Drain(**src, &last);
  EXPECT_EQ(pieces.size(), RemoteSegmentSource::kQueuePieces);
  EXPECT_NE(last.message().find("remote source: segment queue full, viewer too slow"),
            std::string::npos)
      << last.message();
}

// Each frame carries about 505 bytes, so nine of them (4545) already exceed the 4096 allowed, long
// before 256 pieces could gather.
TEST(RemoteSource, TheByteBoundDropsAViewerBeforeThePieceBound) {
  auto pub = std::make_shared<stream::Publisher>(Info(), log::Logger());
  // Built and subscribed by hand because the factory has no parameter for the queue bounds.
  auto src =
      std::make_shared<RemoteSegmentSource>("remote-small", 100ms, log::Logger(), 256, 4 * 1024);
  auto sub = pub->Subscribe(src);
  ASSERT_TRUE(sub.has_value());
  for (int i = 0; i < 60 && pub->Stats().Subscribers > 0; ++i) {
    pub->Publish(Frame(i, kKey, true));
    std::this_thread::sleep_for(1ms);
  }
  for (int i = 0; i < 500 && pub->Stats().Subscribers > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(pub->Stats().Subscribers, 0);
  size_t bytes = 0;
  // Declared outside the loop so that the error that ends it can still be checked below.
  Result<std::string> piece;
  while ((piece = src->Next(Context::Background()))) bytes += piece->size();
  // Nothing was taken before the drop, so the sum is what the queue held at its fullest.
  EXPECT_LE(bytes, 4u * 1024);
  EXPECT_NE(piece.error().message().find("segment queue full"), std::string::npos);
}

// Two sources share one publisher: closing the first must leave the second subscribed and able to
// wait.
TEST(RemoteSource, CloseReleasesTheSubscriptionAndNextEnds) {
  auto pub = std::make_shared<stream::Publisher>(Info(), log::Logger());
  RemoteSourceFactory factory(std::make_shared<OneStream>(pub), log::Logger());
  auto a = factory.Open("cam/main");
  auto b = factory.Open("cam/main");
  ASSERT_TRUE(a && b);
  EXPECT_EQ((*b)->ID(), "remote-cam/main-2");
  EXPECT_EQ(pub->Stats().Subscribers, 2);
  (*a)->Close();
  // Checked without polling: the subscriber is gone from the count by the time Close returns.
  EXPECT_EQ(pub->Stats().Subscribers, 1);
  Error last;
  auto pieces = Drain(**a, &last);
  // No frame was published, so the queue holds just the piece that OnStart put there.
  ASSERT_EQ(pieces.size(), 1u);  // the init segment
  EXPECT_TRUE(Error::Is(last, ErrEndOfStream)) << last.message();
  (*a)->Close();  // twice is harmless

  // A waiting Next returns the context's error when it ends.
  auto ctx = Context::WithCancel(Context::Background());
  // Taking the init segment empties the queue, so the next call has to wait.
  ASSERT_TRUE((*b)->Next(ctx).has_value());  // init
  std::thread cancel([ctx] {
    // Gives Next time to start waiting, so that the cancel has to wake it; if it comes first, the
    // result is the same.
    std::this_thread::sleep_for(50ms);
    ctx->Cancel();
  });
  auto none = (*b)->Next(ctx);
  // Joined before the assertion, because ASSERT returns from the test on failure and destroying a
  // joinable thread ends the process.
  cancel.join();
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(Error::Is(none.error(), ErrCanceled)) << none.error().message();
  // Resets the RemoteSource held inside the result, not the result itself.
  b->reset();  // destruction closes too
  EXPECT_EQ(pub->Stats().Subscribers, 0);

  auto unknown = factory.Open("cam/other");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().message(), "remote source: unknown stream \"cam/other\"");
}

}  // namespace
}  // namespace ovix::delivery
