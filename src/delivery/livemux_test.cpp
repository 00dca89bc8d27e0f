/*
 * Runs LiveMuxer on a real stream::Publisher fed with made-up H.264 and AAC packets and checks
 * what reaches an in-memory sink. Packets are published on the test thread, while fragments arrive
 * in TestSink::Write on the subscription's delivery thread, so a test waits for a number of pieces
 * and stops the view before it reads their contents. The sink can fail or block at a chosen write
 * number, which provokes the ways a view ends or is refused. A sink is declared before its view,
 * because the view keeps a bare pointer to it and stops in its destructor.
 */
#include "delivery/livemux.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "delivery/sharedaudio.h"

namespace ovix::delivery {
namespace {

using namespace std::chrono_literals;

// The length is given because the bytes include zeros, at which a string built from a plain
// literal would end.
const std::string kSPS(
    "\x67\x4d\x40\x1e\xda\x02\x80\xbf\xe5\xc0\x5a\x83\x03\x03\x52\x80\x00\x00"
    "\x03\x00\x80\x00\x00\x19\x47\x8b\x17\x50",
    28);
const std::string kPPS("\x68\xef\x3c\x80", 4);
// The length 5 keeps the leading zero bytes of the start code; the rest is filler. The filler
// letters differ between kKey, kDelta and kAAC, so a search for kAAC in a fragment cannot match
// video.
const std::string kKey = std::string("\0\0\0\1\x65", 5) + std::string(500, 'k');
const std::string kDelta = std::string("\0\0\0\1\x41", 5) + std::string(200, 'd');
const std::string kAAC(40, 'a');

// Gives one of three descriptions: video only, AAC with its AudioConfig, or, for another codec, 8
// kHz mono audio without one.
domain::StreamInfo Info(domain::Codec audio = domain::CodecUnknown) {
  domain::StreamInfo info{.ID = "cam/main",
                          .Codec = domain::CodecH264,
                          .Width = 640,
                          .Height = 360,
                          .TimeScale = 90000,
                          .SPS = kSPS,
                          .PPS = kPPS};
  if (audio == domain::CodecAAC) {
    info.HasAudio = true;
    info.AudioCodec = audio;
    info.AudioTimeScale = 16000;
    info.AudioChannels = 1;
    info.AudioConfig = std::string("\x14\x08", 2);
  } else if (audio != domain::CodecUnknown) {
    info.HasAudio = true;
    info.AudioCodec = audio;
    info.AudioTimeScale = 8000;
    info.AudioChannels = 1;
  }
  return info;
}

// 25 fps from DTS `from`, a keyframe first, AAC beside each picture.
void PublishFrames(stream::Publisher& pub, int n, int64_t from = 0) {
  // Only the first picture of a call is a keyframe. Twelve pictures span 480 ms, enough for
  // several fragments at the default MinFragment of 100 ms.
  for (int i = 0; i < n; ++i) {
    int64_t dts = from + int64_t{i} * 3600;
    pub.Publish(domain::Packet{.StreamID = "cam/main",
                               .Codec = domain::CodecH264,
                               .Data = i == 0 ? kKey : kDelta,
                               .PTS = dts,
                               .DTS = dts,
                               .TimeScale = 90000,
                               .Keyframe = i == 0});
    // The same instant in the audio's 16 kHz units: 3600 becomes 640, both 40 ms. Multiplying
    // before dividing keeps the integer result exact. The AAC is published whatever the
    // description says, so views without an audio track have to leave it out.
    int64_t adts = dts * 16000 / 90000;
    pub.Publish(domain::Packet{.StreamID = "cam/main",
                               .Codec = domain::CodecAAC,
                               .Data = kAAC,
                               .PTS = adts,
                               .DTS = adts,
                               .TimeScale = 16000,
                               .Audio = true});
  }
}

// Keeps what it is given; fails or blocks on request.
class TestSink : public LiveSink {
 public:
  // Owns a copy of the bytes, as LivePiece::Bytes is valid only during Write.
  struct Got {
    bool init;
    std::string bytes;
    int64_t base_dts;
    bool keyframe;
    bool audio_muxed;
  };

  // The piece is recorded before any failure, so Count includes a write that failed, and the size
  // of got is the number of the current write. The init segment is write 1 and the first fragment
  // write 2. A limit of 0 never matches.
  Error Write(const LivePiece& piece) override {
    std::unique_lock lock(mu);
    got.push_back({piece.Init, std::string(piece.Bytes), piece.BaseDTS, piece.StartsWithKeyframe,
                   piece.AudioMuxed});
    cv.notify_all();
    if (static_cast<int>(got.size()) == fail_at) return Error::New("sink full");
    if (static_cast<int>(got.size()) == block_at) {
      // Waiting releases mu, which lets Abort take it from the timer thread. Without an Abort this
      // would block for ever.
      cv.wait(lock, [&] { return aborted; });
      return Error::New("connection shut");
    }
    return {};
  }
  void Abort() override {
    std::lock_guard lock(mu);
    aborted = true;
    ++aborts;
    cv.notify_all();
  }
  // Returns false after 5 seconds, so a view that delivers nothing fails the test instead of
  // hanging it.
  bool WaitPieces(size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 5s, [&] { return got.size() >= n; });
  }
  size_t Count() {
    std::lock_guard lock(mu);
    return got.size();
  }

  std::mutex mu;
  std::condition_variable cv;
  std::vector<Got> got;
  int fail_at = 0, block_at = 0;  // 1-based write numbers
  bool aborted = false;
  int aborts = 0;
};

// A new publisher per case, so that a closed one or a subscriber ID still in use does not affect
// the next.
std::shared_ptr<stream::Publisher> NewPub(domain::StreamInfo info = Info()) {
  return std::make_shared<stream::Publisher>(std::move(info), log::Logger());
}

// The init segment comes first, then fragments that start at the keyframe,
// on the camera's timeline or moved to 0; once stopped, the sink gets
// nothing more and the publisher has let the view go.
TEST(LiveMuxer, InitThenKeyframeFragmentsUntilStopped) {
  for (bool zero : {false, true}) {
    SCOPED_TRACE(zero ? "start at zero" : "camera timeline");
    auto pub = NewPub();
    TestSink sink;
    auto view = LiveMuxer::Start(Context::Background(), pub, &sink,
                                 {.ID = "v-1", .StartAtZero = zero}, log::Logger());
    ASSERT_TRUE(view.has_value()) << view.error().message();
    // No packet has been published yet: Start runs OnStart on the calling thread, and that writes
    // the init segment.
    ASSERT_EQ(sink.Count(), 1u);  // the init segment, written by Start
    EXPECT_EQ(pub->Subscribers(), 1);
    // Starts 10 s into the timeline (900000 / 90000), so that the camera's times and times moved
    // to 0 can be told apart.
    PublishFrames(*pub, 12, 900000);
    // The init segment and two fragments, the least that gives the order check at the end a pair
    // to compare.
    ASSERT_TRUE(sink.WaitPieces(3));
    (*view)->Stop();
    // Read after Stop, since more fragments may have arrived between the wait and the Stop.
    size_t had = sink.Count();
    PublishFrames(*pub, 12, 900000 + 12 * 3600);
    EXPECT_EQ(sink.Count(), had);
    EXPECT_EQ(pub->Subscribers(), 0);
    EXPECT_TRUE((*view)->Done()->Done());
    EXPECT_FALSE((*view)->Err());

    EXPECT_TRUE(sink.got[0].init);
    EXPECT_TRUE(sink.got[0].bytes.starts_with(std::string("\0\0\0 ftyp", 8)));  // 32 bytes
    EXPECT_NE(sink.got[0].bytes.find("moov"), std::string::npos);
    EXPECT_FALSE(sink.got[1].init);
    EXPECT_TRUE(sink.got[1].keyframe);
    EXPECT_EQ(sink.got[1].bytes.substr(4, 4), "moof");
    EXPECT_EQ(sink.got[1].base_dts, zero ? 0 : 900000);
    for (size_t i = 2; i < had; ++i) EXPECT_GT(sink.got[i].base_dts, sink.got[i - 1].base_dts);
  }
}

// What each audio mode carries: the camera's AAC as is, nothing, or only the
// transcoder's AAC (a camera's AAC is left out; one that cannot start fails
// the view before anything is written).
TEST(LiveMuxer, AudioModes) {
  // Declared outside the loop because the views hold a bare pointer to it and must not outlive it.
  SharedAudio transcoder{log::Logger()};
  // The path to ffmpeg does not exist, yet these views start: OnStart joins the transcoder only
  // for G.711 in kTranscoded mode, and no case here combines the two.
  struct Case {
    const char* name;
    domain::Codec camera;
    LiveAudio mode;
    bool want_audio;
  } cases[] = {
      {"aac as is", domain::CodecAAC, LiveAudio::kAsIs, true},
      {"aac left out", domain::CodecAAC, LiveAudio::kNone, false},
      {"aac not transcoded", domain::CodecAAC, LiveAudio::kTranscoded, false},
      {"g711 as is (no track)", domain::CodecPCMA, LiveAudio::kAsIs, false},
      {"g711 left out", domain::CodecPCMU, LiveAudio::kNone, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pub = NewPub(Info(c.camera));
    TestSink sink;
    auto view = LiveMuxer::Start(
        Context::Background(), pub, &sink,
        {.ID = "v", .Audio = c.mode, .Transcoder = &transcoder, .FFMPEGPath = "/nonexistent"},
        log::Logger());
    ASSERT_TRUE(view.has_value()) << view.error().message();
    PublishFrames(*pub, 12);
    // The init segment and the first fragment, the two pieces examined below.
    ASSERT_TRUE(sink.WaitPieces(2));
    (*view)->Stop();
    EXPECT_EQ(sink.got[0].audio_muxed, c.want_audio);
    // The esds box carries the AAC configuration in an MP4 sample description, so it is there only
    // with an audio track.
    EXPECT_EQ(sink.got[0].bytes.find("esds") != std::string::npos, c.want_audio);
    // Audio rides in the fragments only when it has a track.
    EXPECT_EQ(sink.got[1].bytes.find(kAAC) != std::string::npos, c.want_audio);
  }
  EXPECT_EQ(transcoder.Running(), 0u);

  // G.711 with kTranscoded does join the transcoder, which cannot start this program, so OnStart
  // fails and the subscription with it.
  auto pub = NewPub(Info(domain::CodecPCMA));
  TestSink sink;
  auto view = LiveMuxer::Start(Context::Background(), pub, &sink,
                               {.ID = "v",
                                .Audio = LiveAudio::kTranscoded,
                                .Transcoder = &transcoder,
                                .FFMPEGPath = "/nonexistent/ffmpeg"},
                               log::Logger());
  ASSERT_FALSE(view.has_value());
  // The publisher adds the first prefix and OnStart the second; the rest is the transcoder's own
  // error and is left unchecked.
  EXPECT_TRUE(view.error().message().starts_with("subscriber OnStart: audio transcoder: "))
      << view.error().message();
  // OnStart joins the transcoder before it writes the init segment, so a failure there leaves the
  // sink untouched.
  EXPECT_EQ(sink.Count(), 0u);
  EXPECT_EQ(pub->Subscribers(), 0);
  EXPECT_EQ(transcoder.Running(), 0u);
}

// A view ends by itself when its sink fails, when a write outlasts the limit
// (the sink is aborted), when the publisher closes and when its context
// ends; the publisher lets it go each time.
TEST(LiveMuxer, EndsOnSinkFailureWriteLimitCloseAndCancel) {
  enum End { kFail, kStall, kClose, kCancel };
  struct Case {
    const char* name;
    End end;
  } cases[] = {{"sink fails", kFail},
               {"write outlasts the limit", kStall},
               {"publisher closes", kClose},
               {"context cancelled", kCancel}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pub = NewPub();
    TestSink sink;
    // Write 2 is the first fragment, so Start succeeds and the view fails later, on the delivery
    // thread.
    if (c.end == kFail) sink.fail_at = 2;
    if (c.end == kStall) sink.block_at = 2;
    auto ctx = Context::WithCancel(Context::Background());
    // The limit matters to the stalled case: write 2 blocks, Abort comes after 200 ms and releases
    // it. In the other cases the sink returns at once.
    auto view =
        LiveMuxer::Start(ctx, pub, &sink, {.ID = "v", .WriteTimeout = 200ms}, log::Logger());
    ASSERT_TRUE(view.has_value()) << view.error().message();
    PublishFrames(*pub, 12);
    if (c.end == kClose) pub->Close();
    // Cancels the parent context; the view's own context was derived from it in Start and ends
    // with it.
    if (c.end == kCancel) ctx->Cancel();
    (*view)->Wait();
    // A cancelled view is the owner's to stop; the others were dropped.
    if (c.end == kCancel) (*view)->Stop();
    // OnStop cancels the context that Wait watches, and the publisher may drop the subscriber
    // slightly later, hence up to 5 seconds of polling.
    for (int i = 0; i < 500 && pub->Subscribers() != 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(pub->Subscribers(), 0);
    Error err = (*view)->Err();
    switch (c.end) {
      case kFail:
        EXPECT_EQ(err.message(), "sink full");
        break;
      case kStall:
        // The sink returned "connection shut", but the bridge reports a write that failed past its
        // deadline as ErrDeadlineExceeded.
        EXPECT_TRUE(Error::Is(err, ErrDeadlineExceeded)) << err.message();
        EXPECT_EQ(sink.aborts, 1);
        break;
      // Closing and cancelling are normal ends, which leave Err nil.
      default:
        EXPECT_FALSE(err) << err.message();
    }
    (*view)->Stop();
  }
}

// Refusals leave the sink untouched (so an HTTP status can still be sent),
// except for a failed init write, which is the refusal's cause.
TEST(LiveMuxer, RefusedViews) {
  auto pub = NewPub();
  // One place, so the second view is refused while the first holds it.
  pub->SetMaxSubscribers(1);
  TestSink first, second, failing;
  auto view = LiveMuxer::Start(Context::Background(), pub, &first, {.ID = "v-1"}, log::Logger());
  ASSERT_TRUE(view.has_value());
  auto full = LiveMuxer::Start(Context::Background(), pub, &second, {.ID = "v-2"}, log::Logger());
  ASSERT_FALSE(full.has_value());
  EXPECT_TRUE(Error::Is(full.error(), stream::ErrTooManySubscribers));
  EXPECT_EQ(second.Count(), 0u);
  (*view)->Stop();

  // Stopping the first view freed the only place, so the init write is the one reason left for a
  // refusal.
  failing.fail_at = 1;
  auto init_failed =
      LiveMuxer::Start(Context::Background(), pub, &failing, {.ID = "v-3"}, log::Logger());
  ASSERT_FALSE(init_failed.has_value());
  // The sink's error arrives with the publisher's prefix alone, as the write failed within its
  // time limit.
  EXPECT_EQ(init_failed.error().message(), "subscriber OnStart: sink full");

  domain::StreamInfo bad = Info();
  // Without an SPS the muxer cannot be built, and OnStart returns before anything is written.
  bad.SPS.clear();
  auto undescribed = NewPub(bad);
  auto no_mux =
      LiveMuxer::Start(Context::Background(), undescribed, &second, {.ID = "v"}, log::Logger());
  ASSERT_FALSE(no_mux.has_value());
  EXPECT_TRUE(no_mux.error().message().starts_with("subscriber OnStart: build mux: "))
      << no_mux.error().message();
  // This sink was also passed to the view refused for lack of a place, so the count covers both
  // refusals.
  EXPECT_EQ(second.Count(), 0u);
  EXPECT_EQ(undescribed->Subscribers(), 0);
}

}  // namespace
}  // namespace ovix::delivery
