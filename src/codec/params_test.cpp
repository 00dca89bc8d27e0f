/*
 * Checks the parameter set parsers from three sides: units made by real encoders, damaged or
 * foreign units, and SPS units built field by field with chosen values. The builders start from a
 * valid 320x240 picture and replace only the named elements, so a refusal can be put down to one
 * value. Error texts are compared exactly, which ties the tests to the element names used in the
 * parsers. AAC configurations are parsed and written back to compare bytes, and the base64 and hex
 * helpers get a round trip of their own.
 */
#include "codec/params.h"

#include <gtest/gtest.h>

#include <map>

#include "base/encoding.h"
#include "domain/media.h"
#include "proc/proc.h"

namespace ovix::codec {
namespace {

// The first NAL unit of type `type` in what a real encoder produced.
std::string EncodedNAL(const std::vector<std::string>& encoder_args, bool h265, int type) {
  // The fixed arguments end in -i, so encoder_args must begin with the lavfi source description
  // and end with the output, here standard output.
  std::vector<std::string> argv = {"ffmpeg", "-hide_banner", "-loglevel", "error",
                                   "-f",     "lavfi",        "-i"};
  argv.insert(argv.end(), encoder_args.begin(), encoder_args.end());
  // The deadline of 60 s keeps a stuck encoder from hanging the whole test run.
  auto res = proc::Run(Context::WithTimeout(Context::Background(), std::chrono::seconds(60)), argv,
                       {.capture_stdout = true});
  // EXPECT is used since ASSERT needs a function that returns void. After a failed run the result
  // may be empty, so the caller has to check it.
  EXPECT_FALSE(res.err) << res.err.message() << res.output;
  std::string found;
  domain::ForEachNAL(res.output, [&](std::string_view nal) {
    // The walk goes on over the remaining units; this test keeps the first match from being
    // overwritten.
    if (!found.empty()) return;
    if (domain::NALType(h265 ? domain::CodecH265 : domain::CodecH264, nal) == type)
      found = std::string(nal);
  });
  return found;
}

TEST(SPS, SizesFromRealEncoders) {
  // The sizes are chosen so that the H.264 picture does not fill whole macroblocks, except for
  // 320x240. A width of 642 is coded as 41 * 16 = 656 and a height of 362 as 23 * 16 = 368, so the
  // exact size comes out only if cropping is applied.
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
    // The SPS is NAL type 33 in H.265 and 7 in H.264.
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
  // Cut 1 leaves just the header byte, and cut 4 ends right after level_idc. The reads behind the
  // cut fail, and the parser must report that rather than return a size made of zeros.
  for (size_t cut : {1u, 4u, 6u}) EXPECT_FALSE(ParseH264SPS(sps.substr(0, cut)).has_value()) << cut;
  // The low five bits of 0x68 are 8, a PPS, so the type check refuses the unit before any field is
  // read.
  EXPECT_EQ(ParseH264SPS("\x68\xce").error().message(), "h264 sps: not an SPS");
  // H.265 keeps the type in other bits of the header, so an H.264 SPS does not pass for one.
  EXPECT_FALSE(ParseH265SPS(sps).has_value());
  // An empty unit has to be caught by the length check, as there is no two-byte header to strip.
  EXPECT_FALSE(ParseH265SPS("").has_value());
}

// Writes parameter sets field by field, so a test can put any value into any
// syntax element (MSB first, exp-Golomb codes, emulation prevention added).
class SPSWriter {
 public:
  void U(int n, uint64_t v) {
    for (int i = n - 1; i >= 0; --i) bits_.push_back((v >> i) & 1);
  }
  void UE(uint64_t v) {
    // The code is v + 1 in binary behind one zero for each bit after its first. For 4 that is 101
    // behind two zeros, 00101. With 64 bits even 0xFFFFFFFE can be written: it takes 31 zeros, the
    // most that BitReader::UE accepts.
    uint64_t code = v + 1;
    int len = 0;
    while ((code >> len) > 1) ++len;
    U(len, 0);
    U(len + 1, code);
  }
  void SE(int64_t v) {
    // Positive values take the odd codes and the others the even ones: 1 becomes 1, -1 becomes 2
    // and -129 becomes 258.
    UE(v > 0 ? static_cast<uint64_t>(2 * v - 1) : static_cast<uint64_t>(-2 * v));
  }
  // header + escaped RBSP with its stop bit.
  std::string NAL(std::string_view header) {
    // The stop bit and the padding are added to bits_ itself, so NAL must be the last call on a
    // writer and is made once.
    U(1, 1);
    while (bits_.size() % 8) bits_.push_back(0);
    std::string out(header);
    int zeros = 0;
    for (size_t i = 0; i < bits_.size(); i += 8) {
      uint8_t b = 0;
      for (int k = 0; k < 8; ++k) b = static_cast<uint8_t>((b << 1) | bits_[i + k]);
      // Two zero bytes followed by a byte of 0 to 3 would look like a start code or an escape. The
      // bytes 00 00 01 are therefore written as 00 00 03 01, which Unescape turns back.
      if (zeros >= 2 && b <= 3) {
        out.push_back(3);
        zeros = 0;
      }
      zeros = b == 0 ? zeros + 1 : 0;
      out.push_back(static_cast<char>(b));
    }
    return out;
  }

 private:
  std::vector<int> bits_;
};

using Fields = std::map<std::string, int64_t>;

// A 320x240 High (4:2:0, 8-bit) H.264 SPS with `set` replacing any element.
std::string H264SPS(const Fields& set) {
  // Looks an element up by the name the parser reports, falling back to the default. A misspelt
  // name in a test would silently leave the valid SPS unchanged.
  auto v = [&](const char* name, int64_t def) {
    auto it = set.find(name);
    return it == set.end() ? def : it->second;
  };
  SPSWriter w;
  w.U(8, 100);  // profile_idc: High, so the chroma and bit depth fields are present
  w.U(8, 0);
  w.U(8, 30);
  w.UE(v("seq_parameter_set_id", 0));
  // Kept in a variable because 4:4:4 brings one more bit, separate_colour_plane_flag, right after
  // it.
  int64_t chroma = v("chroma_format_idc", 1);
  w.UE(chroma);
  if (chroma == 3) w.U(1, 0);
  w.UE(v("bit_depth_luma_minus8", 0));
  w.UE(v("bit_depth_chroma_minus8", 0));
  w.U(1, 0);  // qpprime_y_zero_transform_bypass_flag
  // Scaling lists are written only when a test sets delta_scale. Only the first list is present
  // then, with the chosen delta and fifteen zeros; the other seven are flagged as absent. That
  // makes eight lists, which fits any chroma format but 4:4:4.
  bool scaling = set.count("delta_scale") > 0;
  w.U(1, scaling);
  if (scaling) {
    w.U(1, 1);
    w.SE(v("delta_scale", 0));
    for (int i = 1; i < 16; ++i) w.SE(0);
    for (int i = 1; i < 8; ++i) w.U(1, 0);
  }
  w.UE(v("log2_max_frame_num_minus4", 0));
  // The type decides which fields follow. Type 3 has none, as the parser refuses it.
  int64_t poc = v("pic_order_cnt_type", 0);
  w.UE(poc);
  if (poc == 0) w.UE(v("log2_max_pic_order_cnt_lsb_minus4", 2));
  if (poc == 1) {
    w.U(1, 0);
    w.SE(0);
    w.SE(0);
    int64_t n = v("num_ref_frames_in_pic_order_cnt_cycle", 1);
    w.UE(n);
    // The cap is above the parser's limit of 255, so the accepted and the first refused count are
    // written in full, while a huge count would not build a huge unit.
    for (int64_t i = 0; i < std::min<int64_t>(n, 300); ++i) w.SE(0);
  }
  w.UE(v("max_num_ref_frames", 1));
  w.U(1, 0);
  // The defaults give (19 + 1) * 16 = 320 by (14 + 1) * 16 = 240.
  w.UE(v("pic_width_in_mbs_minus1", 19));
  w.UE(v("pic_height_in_map_units_minus1", 14));
  w.U(1, 1);  // frame_mbs_only_flag
  w.U(1, 1);  // direct_8x8_inference_flag
  // The window is written only if a test names its left or right offset; top and bottom are always
  // 0.
  bool crop = set.count("frame_crop_left_offset") || set.count("frame_crop_right_offset");
  w.U(1, crop);
  if (crop) {
    w.UE(v("frame_crop_left_offset", 0));
    w.UE(v("frame_crop_right_offset", 0));
    w.UE(0);
    w.UE(0);
  }
  w.U(1, 0);  // vui_parameters_present_flag
  return w.NAL("\x67");
}

// A 320x240 Main (4:2:0, 8-bit) H.265 SPS with `set` replacing any element.
std::string H265SPS(const Fields& set) {
  auto v = [&](const char* name, int64_t def) {
    auto it = set.find(name);
    return it == set.end() ? def : it->second;
  };
  SPSWriter w;
  w.U(4, 0);
  int64_t sub_layers = v("sps_max_sub_layers_minus1", 0);
  // Three bits can hold 7, the value one past the allowed range, so the refusal can be tested.
  w.U(3, static_cast<uint64_t>(sub_layers));
  w.U(1, 1);
  // From here to the level the widths must add up to 88 + 8 bits, the fixed layout the parser
  // walks through.
  w.U(2, 0);
  w.U(1, 0);
  w.U(5, 1);
  w.U(32, 0x60000000);
  w.U(16, 0x9000);
  w.U(32, 0);
  w.U(8, 60);
  // All flag pairs are 0, so no sub-layer profile or level data has to follow them.
  for (int64_t i = 0; i < sub_layers; ++i) w.U(2, 0);
  if (sub_layers > 0) {
    for (int64_t i = sub_layers; i < 8; ++i) w.U(2, 0);
  }
  w.UE(v("sps_seq_parameter_set_id", 0));
  int64_t chroma = v("chroma_format_idc", 1);
  w.UE(chroma);
  if (chroma == 3) w.U(1, 0);
  w.UE(v("pic_width_in_luma_samples", 320));
  w.UE(v("pic_height_in_luma_samples", 240));
  bool window = set.count("conf_win_left_offset") || set.count("conf_win_right_offset");
  w.U(1, window);
  if (window) {
    w.UE(v("conf_win_left_offset", 0));
    w.UE(v("conf_win_right_offset", 0));
    w.UE(0);
    w.UE(0);
  }
  w.UE(v("bit_depth_luma_minus8", 0));
  w.UE(v("bit_depth_chroma_minus8", 0));
  w.UE(0);  // log2_max_pic_order_cnt_lsb_minus4 and beyond: not read
  // The first header byte 0x42, shifted right by one, is 33, the SPS type.
  return w.NAL(std::string_view("\x42\x01", 2));
}

TEST(SPS, ValuesOutsideTheirSyntaxRangeAreRefused) {
  constexpr int64_t kHuge = 0xFFFFFFFE;  // the largest ue(v) of 32 bits
  // Most refused values lie just past a limit or are large enough to wrap 32-bit arithmetic. The
  // crop and window of 200 pass the range check, but count in units of two samples: 320 - 400 =
  // -80, so the size check has to refuse them.
  struct Case {
    const char* name;
    bool h265;
    Fields set;
    std::string err;  // empty: accepted as 320x240
  } cases[] = {
      {"h264 as written", false, {}, ""},
      {"h264 10-bit 4:2:2", false, {{"bit_depth_luma_minus8", 2}, {"chroma_format_idc", 2}}, ""},
      {"h264 poc type 1 with 255 offsets",
       false,
       {{"pic_order_cnt_type", 1}, {"num_ref_frames_in_pic_order_cnt_cycle", 255}},
       ""},
      {"h264 bit depth overflows int",
       false,
       {{"bit_depth_luma_minus8", kHuge}},
       "h264 sps: bad bit_depth_luma_minus8"},
      {"h264 chroma bit depth 15",
       false,
       {{"bit_depth_chroma_minus8", 7}},
       "h264 sps: bad bit_depth_chroma_minus8"},
      {"h264 chroma format 4",
       false,
       {{"chroma_format_idc", 4}},
       "h264 sps: bad chroma_format_idc"},
      {"h264 sps id 32",
       false,
       {{"seq_parameter_set_id", 32}},
       "h264 sps: bad seq_parameter_set_id"},
      {"h264 scaling delta overflows int",
       false,
       {{"delta_scale", 0x7FFFFFFF}},
       "h264 sps: bad delta_scale"},
      {"h264 scaling delta below -128",
       false,
       {{"delta_scale", -129}},
       "h264 sps: bad delta_scale"},
      {"h264 frame num 2^17",
       false,
       {{"log2_max_frame_num_minus4", 13}},
       "h264 sps: bad log2_max_frame_num_minus4"},
      {"h264 poc type 3", false, {{"pic_order_cnt_type", 3}}, "h264 sps: bad pic_order_cnt_type"},
      {"h264 poc lsb 2^17",
       false,
       {{"log2_max_pic_order_cnt_lsb_minus4", 13}},
       "h264 sps: bad log2_max_pic_order_cnt_lsb_minus4"},
      {"h264 poc cycle 256",
       false,
       {{"pic_order_cnt_type", 1}, {"num_ref_frames_in_pic_order_cnt_cycle", 256}},
       "h264 sps: bad num_ref_frames_in_pic_order_cnt_cycle"},
      {"h264 17 reference frames",
       false,
       {{"max_num_ref_frames", 17}},
       "h264 sps: bad max_num_ref_frames"},
      {"h264 width wraps",
       false,
       {{"pic_width_in_mbs_minus1", kHuge}},
       "h264 sps: bad pic_width_in_mbs_minus1"},
      // The two offsets add up to 2^32: a 32-bit sum would wrap to no cropping at all.
      {"h264 crop sum wraps",
       false,
       {{"frame_crop_left_offset", kHuge}, {"frame_crop_right_offset", 2}},
       "h264 sps: bad frame_crop_left_offset"},
      {"h264 crop wider than the picture",
       false,
       {{"frame_crop_left_offset", 200}},
       "h264 sps: bad picture size"},
      {"h265 as written", true, {}, ""},
      {"h265 10-bit", true, {{"bit_depth_luma_minus8", 2}, {"bit_depth_chroma_minus8", 2}}, ""},
      {"h265 bit depth overflows int",
       true,
       {{"bit_depth_luma_minus8", kHuge}},
       "h265 sps: bad bit_depth_luma_minus8"},
      {"h265 chroma bit depth 17",
       true,
       {{"bit_depth_chroma_minus8", 9}},
       "h265 sps: bad bit_depth_chroma_minus8"},
      {"h265 chroma format 4", true, {{"chroma_format_idc", 4}}, "h265 sps: bad chroma_format_idc"},
      {"h265 sps id 16",
       true,
       {{"sps_seq_parameter_set_id", 16}},
       "h265 sps: bad sps_seq_parameter_set_id"},
      {"h265 8 sub-layers",
       true,
       {{"sps_max_sub_layers_minus1", 7}},
       "h265 sps: bad sps_max_sub_layers_minus1"},
      {"h265 width 2^32",
       true,
       {{"pic_width_in_luma_samples", kHuge}},
       "h265 sps: bad pic_width_in_luma_samples"},
      {"h265 window sum wraps",
       true,
       {{"conf_win_left_offset", kHuge}, {"conf_win_right_offset", 2}},
       "h265 sps: bad conf_win_left_offset"},
      {"h265 window wider than the picture",
       true,
       {{"conf_win_left_offset", 200}},
       "h265 sps: bad picture size"},
  };
  for (const auto& c : cases) {
    std::string nal = c.h265 ? H265SPS(c.set) : H264SPS(c.set);
    auto p = c.h265 ? ParseH265SPS(nal) : ParseH264SPS(nal);
    if (c.err.empty()) {
      ASSERT_TRUE(p.has_value()) << c.name << ": " << p.error().message();
      EXPECT_EQ(p->width, 320) << c.name;
      EXPECT_EQ(p->height, 240) << c.name;
      // The expected depth comes from the case itself, so the 10-bit cases also prove that the
      // value was read and not left at the default of 8.
      auto it = c.set.find("bit_depth_luma_minus8");
      EXPECT_EQ(p->bit_depth_luma, 8 + (it == c.set.end() ? 0 : it->second)) << c.name;
    } else {
      // Stops the test at an accepted bad unit, since p.error() below needs a failed result.
      ASSERT_FALSE(p.has_value()) << c.name << ": accepted, bit depth " << p->bit_depth_luma;
      EXPECT_EQ(p.error().message(), c.err) << c.name;
    }
  }
}

TEST(AudioSpecificConfig, ParseAndSerialize) {
  // In 1190 the bits 00010 0011 0010 give type 2, rate index 3 (48000) and 2 channels. In 2b8a08
  // type 5 is followed by index 7, 1 channel, index 4 (44100) and core type 2.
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
    // Writing keeps only type, rate and channels, so the three-byte SBR form comes back as the two
    // bytes 1208.
    EXPECT_EQ(encoding::HexEncode(SerializeAudioSpecificConfig(*cfg)), c.canonical);
  }
  EXPECT_FALSE(ParseAudioSpecificConfig("").has_value());
  EXPECT_FALSE(
      ParseAudioSpecificConfig(*encoding::HexDecode("17")).has_value());  // index 14: reserved
  // A rate without an index is written with the 24-bit escape and read back.
  auto odd = SerializeAudioSpecificConfig({2, 12345, 1});
  // The escape makes this 5 + 4 + 24 + 4 + 3 = 40 bits, five bytes.
  auto back = ParseAudioSpecificConfig(odd);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->sample_rate, 12345);
  // Object type 0 cannot be written, and an empty string is how that is reported.
  EXPECT_EQ(SerializeAudioSpecificConfig({0, 8000, 1}), "");
}

TEST(Encoding, Base64AndHex) {
  // Lengths 0 to 4 cover each base64 remainder. The last string is given its length, as its
  // leading zero byte would otherwise end it.
  for (const std::string& s :
       std::vector<std::string>{"", "a", "ab", "abc", "abcd", std::string("\0\xff\x10", 3)}) {
    EXPECT_EQ(*encoding::Base64Decode(encoding::Base64Encode(s)), s);
    EXPECT_EQ(*encoding::HexDecode(encoding::HexEncode(s)), s);
  }
  // Four bytes are one full group of three and one byte left over, hence the two padding signs.
  EXPECT_EQ(encoding::Base64Encode("abcd"), "YWJjZA==");
  // A character outside the alphabet, an odd number of hex digits and a letter that is no hex
  // digit must each be refused, not skipped.
  EXPECT_FALSE(encoding::Base64Decode("YW*j").has_value());
  EXPECT_FALSE(encoding::HexDecode("abc").has_value());
  EXPECT_FALSE(encoding::HexDecode("zz").has_value());
}

}  // namespace
}  // namespace ovix::codec
