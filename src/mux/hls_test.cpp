// The live HLS muxer with a synthetic stream (IDR every 2 s at 25 fps):
// segment cutting, the playlists' text, what is kept and answered, the wait
// of a first playlist, and a successor muxer's continuation.
#include "mux/hls.h"

#include <gtest/gtest.h>

#include <thread>

#include "support/hex.h"

namespace ovix::mux {
namespace {

using namespace std::chrono_literals;
using ovix::testing::Hex;

// Drives HLSMuxer with synthetic H.264 frames and checks what a player would get back. H264()
// describes the stream, Feed() writes frame i at its own timestamp, and the tests then read
// playlists, init and media segments through Serve(). A segment is finished by the keyframe that
// follows it, so the feeding loops run up to and including a multiple of 50. Playlist bodies are
// mostly compared as whole strings, so a change in tag order or number format fails here.
const std::string kH264SPS = Hex("674d401eda0280bfe5c05a83030352800000030080000019478b1750");
const std::string kH264PPS = Hex("68ef3c80");
const std::string kH265VPS = Hex("40010c01ffff040800000300980800000300003fba0240");
const std::string kH265SPS = Hex(
    "420101040800000300980800000300003f9000a0402e3e24a52dd252617ff80008000b5060606040000003004000"
    "000642");
const std::string kH265PPS = Hex("4401c07030603120");

domain::StreamInfo H264() {
  return {.ID = "cam/main",
          .Codec = domain::CodecH264,
          .Width = 640,
          .Height = 360,
          .TimeScale = 90000,
          .SPS = kH264SPS,
          .PPS = kH264PPS};
}

// Frame i of a 25 fps stream with a keyframe every 50 frames.
Error Feed(HLSMuxer& m, int i) {
  const bool key = i % 50 == 0;
  const std::string au = key ? Hex("00000001 65 88840000") : Hex("00000001 41 9a020000");
  // 25 fps on the 90000 clock gives 3600 ticks a frame, so keyframes 50 frames apart lie 180000
  // ticks, exactly 2 s, apart; the EXTINF values of 2.000 depend on it.
  return m.WriteVideo(au, int64_t{i} * 3600, key);
}

TEST(HLSMuxer, CodecStrings) {
  EXPECT_EQ(HLSMuxer::CodecString(H264()), "avc1.4d401e");
  domain::StreamInfo h265{.Codec = domain::CodecH265, .VPS = kH265VPS, .SPS = kH265SPS};
  EXPECT_EQ(HLSMuxer::CodecString(h265), "hvc1.4.10.L63.98.8");
  domain::StreamInfo broken = H264();
  // A parameter set cut to one byte has no profile or level to read, and the answer is an empty
  // string.
  broken.SPS = "\x67";
  EXPECT_EQ(HLSMuxer::CodecString(broken), "");
  auto bad = HLSMuxer::New({.Codec = domain::CodecAAC}, {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "hls: unsupported video codec aac");
}

TEST(HLSMuxer, SegmentsAtKeyframesAndANewestFirstWindow) {
  auto m = HLSMuxer::New(H264(), {.SegmentCount = 3});
  ASSERT_TRUE(m) << m.error().message();
  auto ctx = Context::WithTimeout(Context::Background(), 5s);
  // Frame 600 is the keyframe that closes seg-11; stopping at 599 would leave only 11 finished
  // segments.
  for (int i = 0; i <= 12 * 50; i++) ASSERT_FALSE(Feed(**m, i));  // 12 segments of 2 s done
  auto entry = (*m)->Serve(ctx, "index.m3u8");
  EXPECT_EQ(entry.Status, 200);
  EXPECT_EQ(entry.ContentType, "application/vnd.apple.mpegurl");
  EXPECT_EQ(entry.Body,
            "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-STREAM-INF:BANDWIDTH=4000000,CODECS=\"avc1.4d401e\","
            "RESOLUTION=640x360\nlive.m3u8\n");
  auto media = (*m)->Serve(ctx, "live.m3u8");
  // Finished segments 0 to 11 with a window of 3 leave 9 as the first listed, which is also the
  // media sequence.
  EXPECT_EQ(media.Body,
            "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-TARGETDURATION:2\n#EXT-X-MEDIA-SEQUENCE:9\n"
            "#EXT-X-MAP:URI=\"init-0.mp4\"\n"
            "#EXTINF:2.000,\nseg-9.m4s\n#EXTINF:2.000,\nseg-10.m4s\n#EXTINF:2.000,\nseg-11.m4s\n");
  auto init = (*m)->Serve(ctx, "init-0.mp4");
  EXPECT_EQ(init.Status, 200);
  EXPECT_EQ(init.Body.substr(4, 4), "ftyp");
  EXPECT_EQ(init.Body.find("mp4a"), std::string::npos);  // video alone
  // The playlist's segments and the two before them are kept.
  struct {
    // With 3 listed and 2 kept behind them, 7 is the oldest that answers and 6 is gone; 12 is
    // still being filled. The other names have another generation, no number, letters, a path, or
    // a number too large for 64 bits, and must give 404.
    const char* name;
    int status;
  } names[] = {{"seg-11.m4s", 200}, {"seg-7.m4s", 200},     {"seg-6.m4s", 404},
               {"seg-12.m4s", 404}, {"init-1.mp4", 404},    {"seg-.m4s", 404},
               {"seg-x.m4s", 404},  {"../index.m3u8", 404}, {"seg-99999999999999999999.m4s", 404}};
  for (const auto& n : names) {
    auto a = (*m)->Serve(ctx, n.name);
    EXPECT_EQ(a.Status, n.status) << n.name;
    if (a.Status == 200) {
      EXPECT_EQ(a.Body.substr(4, 4), "moof") << n.name;
    }
  }
  (*m)->Close();
  EXPECT_EQ(Feed(**m, 1000).message(), "hls muxer closed");
}

TEST(HLSMuxer, FirstPlaylistWaitsForSegmentsWithinTheRequest) {
  auto m = HLSMuxer::New(H264(), {.SegmentsBeforePlaylist = 2});
  ASSERT_TRUE(m);
  // Nothing comes: the request's end ends the wait, with an empty playlist.
  auto media = (*m)->Serve(Context::WithTimeout(Context::Background(), 200ms), "live.m3u8");
  EXPECT_EQ(media.Status, 200);
  EXPECT_EQ(media.Body.find("#EXTINF"), std::string::npos);
  // Segments arriving meanwhile answer the waiting request.
  std::thread feeder([&] {
    // Keyframes 50 and 100 finish seg-0 and seg-1, the two segments the playlist waits for; the
    // request succeeds whether it arrives before or after them.
    for (int i = 0; i <= 100; i++) (void)Feed(**m, i);
  });
  media = (*m)->Serve(Context::WithTimeout(Context::Background(), 10s), "live.m3u8");
  feeder.join();
  EXPECT_NE(media.Body.find("seg-1.m4s"), std::string::npos) << media.Body;
}

TEST(HLSMuxer, ASuccessorContinuesTheNumbersAfterADiscontinuity) {
  auto m = HLSMuxer::New(H264(), {.SegmentCount = 3, .FirstSequence = 40, .Generation = 2});
  ASSERT_TRUE(m);
  auto ctx = Context::WithTimeout(Context::Background(), 5s);
  // Two segments are done, 40 and 41, fewer than the window of 3, so the first is still listed and
  // carries the discontinuity tag.
  for (int i = 0; i <= 100; i++) ASSERT_FALSE(Feed(**m, i));
  EXPECT_EQ((*m)->Serve(ctx, "live.m3u8").Body,
            "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-TARGETDURATION:2\n#EXT-X-MEDIA-SEQUENCE:40\n"
            "#EXT-X-DISCONTINUITY-SEQUENCE:1\n#EXT-X-DISCONTINUITY\n#EXT-X-MAP:URI=\"init-2.mp4\"\n"
            "#EXTINF:2.000,\nseg-40.m4s\n#EXTINF:2.000,\nseg-41.m4s\n");
  // Keyframes 150 to 400 finish six more, 42 to 47, and the window moves on to 45.
  for (int i = 101; i <= 400; i++) ASSERT_FALSE(Feed(**m, i));
  // The first segment has left: the break is counted, no longer tagged.
  EXPECT_EQ((*m)->Serve(ctx, "live.m3u8").Body,
            "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-TARGETDURATION:2\n#EXT-X-MEDIA-SEQUENCE:45\n"
            "#EXT-X-DISCONTINUITY-SEQUENCE:2\n#EXT-X-MAP:URI=\"init-2.mp4\"\n"
            "#EXTINF:2.000,\nseg-45.m4s\n#EXTINF:2.000,\nseg-46.m4s\n#EXTINF:2.000,\nseg-47.m4s\n");
  EXPECT_EQ((*m)->NextSequence(), 48);
}

}  // namespace
}  // namespace ovix::mux
