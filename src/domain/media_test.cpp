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

std::string AU(std::initializer_list<std::string> nals) { return AnnexB(nals); }

std::string Bytes(std::initializer_list<int> b) {
  std::string out;
  for (int c : b) out += static_cast<char>(c);
  return out;
}

TEST(AnnexB, SplitsAtThreeAndFourByteStartCodes) {
  const std::string sps = Bytes({0x67, 0x42}), pps = Bytes({0x68, 0xce}),
                    idr = Bytes({0x65, 0x88});
  const std::vector<std::string> three = {sps, pps, idr};
  struct {
    const char* name;
    std::string data;
    std::vector<std::string> want;
  } cases[] = {
      {"4-byte codes", Bytes({0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x68, 0xce, 0, 0, 0, 1, 0x65, 0x88}),
       three},
      {"3-byte codes", Bytes({0, 0, 1, 0x67, 0x42, 0, 0, 1, 0x68, 0xce, 0, 0, 1, 0x65, 0x88}), three},
      {"mixed codes", Bytes({0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x68, 0xce, 0, 0, 1, 0x65, 0x88}),
       three},
      {"trailing zeros cut, at the end too",
       Bytes({0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 0, 1, 0x68, 0xce, 0, 0, 0, 0, 1, 0x65, 0x88, 0, 0}),
       three},
      {"empty units dropped",
       Bytes({0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x68, 0xce, 0, 0, 1, 0, 0, 1, 0x65, 0x88}), three},
      {"a unit keeps its inner zeros", Bytes({0, 0, 1, 0x65, 0, 0, 3, 0, 0x88}),
       {Bytes({0x65, 0, 0, 3, 0, 0x88})}},
      {"bytes before the first start code are no unit", Bytes({0x09, 0xf0, 0, 0, 1, 0x65, 0x88}),
       {idr}},
      {"no start code", Bytes({0x67, 0x42, 0x68, 0xce}), {}},
      {"a start code alone", Bytes({0, 0, 0, 1}), {}},
      {"zeros only", Bytes({0, 0, 0, 0, 0}), {}},
      {"empty", "", {}},
  };
  for (const auto& c : cases) {
    auto units = SplitNALs(c.data);
    EXPECT_EQ(std::vector<std::string>(units.begin(), units.end()), c.want) << c.name;
    std::vector<std::string> walked;
    ForEachNAL(c.data, [&](std::string_view n) { walked.emplace_back(n); });
    EXPECT_EQ(walked, c.want) << c.name;
  }
  // Building and splitting are inverses.
  EXPECT_EQ(AnnexB(three), cases[0].data);
  const std::string joined = AnnexB(three);
  auto again = SplitNALs(joined);
  EXPECT_EQ(std::vector<std::string>(again.begin(), again.end()), three);
}

TEST(NAL, TypesOfBothCodecs) {
  struct {
    Codec codec;
    std::string nal;
    int type;
    bool random_access;
  } cases[] = {
      {CodecH264, Bytes({0x67}), kH264SPS, false},
      {CodecH264, Bytes({0x68, 0xce}), kH264PPS, false},
      {CodecH264, Bytes({0x65, 0x88}), kH264IDR, true},
      {CodecH264, Bytes({0x41}), 1, false},
      {CodecH264, Bytes({0xe5}), 5, true},  // forbidden bit and nal_ref_idc ignored
      {CodecH265, Bytes({0x40, 0x01}), kH265VPS, false},
      {CodecH265, Bytes({0x42, 0x01}), kH265SPS, false},
      {CodecH265, Bytes({0x44, 0x01}), kH265PPS, false},
      {CodecH265, Bytes({0x26, 0x01}), 19, true},
      {CodecH265, Bytes({0x28, 0x01}), 20, true},
      {CodecH265, Bytes({0x2a, 0x01}), 21, true},
      {CodecH265, Bytes({0x2c, 0x01}), 22, false},
      {CodecH265, Bytes({0x02, 0x01}), 1, false},
      {CodecH265, Bytes({0x65}), 50, false},  // an H.264 IDR byte read as H.265
      {CodecH264, "", -1, false},
      {CodecH265, "", -1, false},
      {CodecAAC, Bytes({0x65}), -1, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NALType(c.codec, c.nal), c.type) << String(c.codec) << " " << int(c.nal.empty() ? -1 : uint8_t(c.nal[0]));
    EXPECT_EQ(IsRandomAccessNAL(c.codec, c.nal), c.random_access) << String(c.codec) << " " << c.type;
  }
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

TEST(Ticks, ToDurationAndMillis) {
  using std::chrono::nanoseconds;
  constexpr int64_t kYear90k = 90000LL * 3600 * 24 * 365;
  struct {
    int64_t ticks;
    uint32_t scale;
    nanoseconds d;
    int64_t ms;
  } cases[] = {
      {0, 90000, nanoseconds(0), 0},
      {90000, 90000, nanoseconds(1000000000), 1000},
      {3003, 90000, nanoseconds(33366666), 33},  // one 29.97 fps frame, rounded down
      {1, 90000, nanoseconds(11111), 0},
      {89, 90000, nanoseconds(988888), 0},
      {90, 90000, nanoseconds(1000000), 1},
      {160, 8000, nanoseconds(20000000), 20},
      {1024, 44100, nanoseconds(23219954), 23},
      {1, 1, nanoseconds(1000000000), 1000},
      {-3003, 90000, nanoseconds(-33366666), -33},  // toward zero both ways
      // A year of 90 kHz ticks: ticks * 1e9 would overflow 64 bits.
      {kYear90k, 90000, std::chrono::hours(24 * 365), 365LL * 24 * 3600 * 1000},
      {kYear90k + 45000, 90000, std::chrono::hours(24 * 365) + std::chrono::milliseconds(500),
       365LL * 24 * 3600 * 1000 + 500},
      // 2^40 ticks at 90 kHz: 12216795 s and 77776 ticks left over.
      {1LL << 40, 90000, std::chrono::seconds(12216795) + nanoseconds(864177777), 12216795864},
      {12345, 0, nanoseconds(0), 0},  // no clock: nothing
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TicksToDuration(c.ticks, c.scale), c.d) << c.ticks << "/" << c.scale;
    EXPECT_EQ(TicksToMillis(c.ticks, c.scale), c.ms) << c.ticks << "/" << c.scale;
  }
}

TEST(StreamKey, SplitsAtFirstSlash) {
  auto [cam, stream] = SplitStreamKey("front/main/extra");
  EXPECT_EQ(cam, "front");
  EXPECT_EQ(stream, "main/extra");
  EXPECT_EQ(SplitStreamKey("solo").second, "");
}

}  // namespace
}  // namespace ovix::domain
