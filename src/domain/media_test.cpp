#include "domain/media.h"

#include <gtest/gtest.h>

namespace ovix::domain {
namespace {

TEST(Codec, NamesAndKinds) {
  struct {
    Codec c;
    const char* name;
    bool video, audio;
  } cases[] = {
      {CodecUnknown, "unknown", false, false},
      {CodecH264, "h264", true, false},
      {CodecH265, "h265", true, false},
      {CodecAAC, "aac", false, true},
      {CodecPCMA, "pcma", false, true},
      {CodecPCMU, "pcmu", false, true},
      {static_cast<Codec>(9), "unknown", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(String(c.c), c.name);
    EXPECT_EQ(IsVideo(c.c), c.video);
    EXPECT_EQ(IsAudio(c.c), c.audio);
  }
}

TEST(StreamInfo, Validity) {
  StreamInfo h264{.ID = "cam/main", .Codec = CodecH264, .TimeScale = 90000, .SPS = "s", .PPS = "p"};
  EXPECT_TRUE(h264.Valid());
  StreamInfo h265 = h264;
  h265.Codec = CodecH265;
  EXPECT_FALSE(h265.Valid());  // needs a VPS
  h265.VPS = "v";
  EXPECT_TRUE(h265.Valid());
  StreamInfo no_scale = h264;
  no_scale.TimeScale = 0;
  EXPECT_FALSE(no_scale.Valid());
  StreamInfo no_pps = h264;
  no_pps.PPS.clear();
  EXPECT_FALSE(no_pps.Valid());
  EXPECT_FALSE(StreamInfo{}.Valid());
}

std::string AU(std::initializer_list<std::string> nals) {
  std::string out;
  for (const auto& n : nals) out += std::string("\0\0\0\1", 4) + n;
  return out;
}

TEST(Keyframe, H264AndH265RandomAccessUnits) {
  const std::string sei("\x06\x05", 2), sps("\x67\x42", 2), pps("\x68\xce", 2),
      non_idr("\x41\x9a", 2), idr("\x65\x88", 2);
  EXPECT_FALSE(IsKeyframeAccessUnit(CodecH264, AU({sei, sps, pps, non_idr})));
  EXPECT_TRUE(IsKeyframeAccessUnit(CodecH264, AU({sei, sps, pps, non_idr, idr})));
  // Three-byte start codes are found too.
  EXPECT_TRUE(IsKeyframeAccessUnit(CodecH264, std::string("\0\0\1", 3) + idr));

  auto h265 = [](int type) { return std::string{static_cast<char>(type << 1), 1}; };
  EXPECT_TRUE(IsKeyframeAccessUnit(CodecH265, AU({h265(21)})));  // CRA
  EXPECT_TRUE(IsKeyframeAccessUnit(CodecH265, AU({h265(32), h265(33), h265(34), h265(19)})));
  EXPECT_FALSE(IsKeyframeAccessUnit(CodecH265, AU({h265(1)})));
  EXPECT_FALSE(IsKeyframeAccessUnit(CodecH264, ""));
}

TEST(Packet, TicksToDuration) {
  Packet g711{.Codec = CodecPCMA, .TimeScale = 8000, .Audio = true};
  EXPECT_EQ(g711.TicksToDuration(160), std::chrono::milliseconds(20));
  Packet video{.Codec = CodecH264, .TimeScale = 90000};
  EXPECT_EQ(video.TicksToDuration(90000LL * 3600 * 24 * 365), std::chrono::hours(24 * 365));
}

TEST(StreamKey, SplitsAtFirstSlash) {
  auto [cam, stream] = SplitStreamKey("front/main/extra");
  EXPECT_EQ(cam, "front");
  EXPECT_EQ(stream, "main/extra");
  EXPECT_EQ(SplitStreamKey("solo").second, "");
}

}  // namespace
}  // namespace ovix::domain
