#include "codec/params.h"

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "domain/media.h"
#include "proc/proc.h"

namespace ovix::codec {
namespace {

// The first NAL unit of type `type` in what a real encoder produced.
std::string EncodedNAL(const std::vector<std::string>& encoder_args, bool h265, int type) {
  std::vector<std::string> argv = {"ffmpeg", "-hide_banner", "-loglevel", "error",
                                   "-f",     "lavfi",        "-i"};
  argv.insert(argv.end(), encoder_args.begin(), encoder_args.end());
  auto res = proc::Run(Context::WithTimeout(Context::Background(), std::chrono::seconds(60)), argv,
                       {.capture_stdout = true});
  EXPECT_FALSE(res.err) << res.err.message() << res.output;
  std::string found;
  domain::ForEachNAL(res.output, [&](std::string_view nal) {
    if (!found.empty() || nal.empty()) return;
    int t = h265 ? (static_cast<uint8_t>(nal[0]) >> 1) & 0x3F : static_cast<uint8_t>(nal[0]) & 0x1F;
    if (t == type) found = std::string(nal);
  });
  return found;
}

TEST(SPS, SizesFromRealEncoders) {
  struct Case {
    const char* name;
    bool h265;
    std::string size, pix_fmt;
    int w, h, chroma, depth;
  } cases[] = {
      {"h264 1080p crops 1088 to 1080", false, "1920x1080", "yuv420p", 1920, 1080, 1, 8},
      {"h264 odd size", false, "642x362", "yuv420p", 642, 362, 1, 8},
      {"h264 high 4:2:2 10-bit", false, "320x240", "yuv422p10le", 320, 240, 2, 10},
      {"h265 1080p conformance window", true, "1920x1080", "yuv420p", 1920, 1080, 1, 8},
      {"h265 odd size", true, "642x362", "yuv420p", 642, 362, 1, 8},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"testsrc=size=" + c.size + ":rate=25", "-frames:v", "1",
                                     "-pix_fmt", c.pix_fmt};
    if (c.h265) {
      args.insert(args.end(),
                  {"-c:v", "libx265", "-x265-params", "log-level=error", "-f", "hevc", "-"});
    } else {
      args.insert(args.end(), {"-c:v", "libx264", "-f", "h264", "-"});
    }
    std::string sps = EncodedNAL(args, c.h265, c.h265 ? 33 : 7);
    ASSERT_FALSE(sps.empty()) << c.name;
    auto p = c.h265 ? ParseH265SPS(sps) : ParseH264SPS(sps);
    ASSERT_TRUE(p.has_value()) << c.name << ": " << p.error().message();
    EXPECT_EQ(p->width, c.w) << c.name;
    EXPECT_EQ(p->height, c.h) << c.name;
    EXPECT_EQ(p->chroma_format_idc, c.chroma) << c.name;
    EXPECT_EQ(p->bit_depth_luma, c.depth) << c.name;
    EXPECT_GT(p->level_idc, 0) << c.name;
  }
}

TEST(SPS, RejectsWrongOrTruncatedUnits) {
  // A Constrained Baseline 320x240 SPS, as cameras send it.
  std::string sps = *encoding::Base64Decode("Z0LAHtkBQH7/AAEA8gAAAwACAAADAGQeLFzg");
  auto p = ParseH264SPS(sps);
  ASSERT_TRUE(p.has_value()) << p.error().message();
  EXPECT_EQ(p->profile_idc, 66);
  for (size_t cut : {1u, 4u, 6u}) EXPECT_FALSE(ParseH264SPS(sps.substr(0, cut)).has_value()) << cut;
  EXPECT_EQ(ParseH264SPS("\x68\xce").error().message(), "h264 sps: not an SPS");
  EXPECT_FALSE(ParseH265SPS(sps).has_value());
  EXPECT_FALSE(ParseH265SPS("").has_value());
}

TEST(AudioSpecificConfig, ParseAndSerialize) {
  struct Case {
    std::string hex;
    int type, rate, channels;
    std::string canonical;
  } cases[] = {
      {"1190", 2, 48000, 2, "1190"},
      {"1588", 2, 8000, 1, "1588"},
      {"1408", 2, 16000, 1, "1408"},
      {"2b8a08", 2, 44100, 1, "1208"},  // explicit SBR (type 5, 22.05 kHz core) over AAC-LC
  };
  for (const auto& c : cases) {
    auto cfg = ParseAudioSpecificConfig(*encoding::HexDecode(c.hex));
    ASSERT_TRUE(cfg.has_value()) << c.hex << ": " << cfg.error().message();
    EXPECT_EQ(cfg->object_type, c.type) << c.hex;
    EXPECT_EQ(cfg->sample_rate, c.rate) << c.hex;
    EXPECT_EQ(cfg->channels, c.channels) << c.hex;
    EXPECT_EQ(encoding::HexEncode(SerializeAudioSpecificConfig(*cfg)), c.canonical);
  }
  EXPECT_FALSE(ParseAudioSpecificConfig("").has_value());
  EXPECT_FALSE(
      ParseAudioSpecificConfig(*encoding::HexDecode("17")).has_value());  // index 14: reserved
  // A rate without an index is written with the 24-bit escape and read back.
  auto odd = SerializeAudioSpecificConfig({2, 12345, 1});
  auto back = ParseAudioSpecificConfig(odd);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->sample_rate, 12345);
  EXPECT_EQ(SerializeAudioSpecificConfig({0, 8000, 1}), "");
}

TEST(Encoding, Base64AndHex) {
  for (const std::string& s :
       std::vector<std::string>{"", "a", "ab", "abc", "abcd", std::string("\0\xff\x10", 3)}) {
    EXPECT_EQ(*encoding::Base64Decode(encoding::Base64Encode(s)), s);
    EXPECT_EQ(*encoding::HexDecode(encoding::HexEncode(s)), s);
  }
  EXPECT_EQ(encoding::Base64Encode("abcd"), "YWJjZA==");
  EXPECT_FALSE(encoding::Base64Decode("YW*j").has_value());
  EXPECT_FALSE(encoding::HexDecode("abc").has_value());
  EXPECT_FALSE(encoding::HexDecode("zz").has_value());
}

}  // namespace
}  // namespace ovix::codec
