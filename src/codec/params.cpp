/*
 * Turns SPS units and AAC configurations into plain structs, and writes the AAC form back. Both
 * SPS parsers strip the NAL header, unescape the rest and read the fields strictly in stream
 * order, since one misread field shifts all that follow. Range errors and short data are only
 * recorded while reading; they are tested before the picture size is worked out from the coded
 * size and the cropping window. The AAC functions use BitReader directly and share one table of
 * sampling rates.
 */
#include "codec/params.h"

#include <cstdint>

#include "codec/bits.h"
#include "domain/media.h"

namespace ovix::codec {
namespace {

// Reads exp-Golomb syntax elements and refuses any value outside the range
// the standard allows for that element: a hostile parameter set must not
// carry an out-of-range value into arithmetic or into a muxer's boxes.
class SyntaxReader {
 public:
  explicit SyntaxReader(std::string_view rbsp) : r_(rbsp) {}
  BitReader& bits() { return r_; }
  // A value out of range is recorded by name and replaced by 0, which lies inside every range used
  // here, so parsing can run on. The caller must test bad() before it trusts any result.
  uint32_t UE(const char* name, uint32_t max) {
    uint32_t v = r_.UE();
    if (v > max) Refuse(name);
    return v > max ? 0 : v;
  }
  int32_t SE(const char* name, int32_t min, int32_t max) {
    int32_t v = r_.SE();
    if (v < min || v > max) Refuse(name);
    return v < min || v > max ? 0 : v;
  }
  // The first element that was out of range, or null.
  const char* bad() const { return bad_; }

 private:
  // Keeps the first name only, because later elements may look wrong merely as a result of the
  // earlier one.
  void Refuse(const char* name) {
    if (!bad_) bad_ = name;
  }
  BitReader r_;
  const char* bad_ = nullptr;
};

// The list has to be decoded to find its end: once next becomes 0, no further deltas are stored. A
// first delta of -8 gives (8 - 8 + 256) % 256 = 0, so that list takes up a single code. Adding 256
// keeps the sum positive for the lowest delta.
void SkipScalingList(SyntaxReader& r, int size) {
  int last = 8, next = 8;
  for (int j = 0; j < size; ++j) {
    if (next != 0) {
      int delta = r.SE("delta_scale", -128, 127);
      next = (last + delta + 256) % 256;
    }
    last = next == 0 ? last : next;
  }
}

constexpr int kAACRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                             22050, 16000, 12000, 11025, 8000,  7350};

// Largest picture dimension in samples that any level of either codec allows
// (H.265 level 6.2: sqrt(8 * 35651584)), with room for cropping offsets.
constexpr uint32_t kMaxDimension = 16888;

}  // namespace

Result<VideoParams> ParseH264SPS(std::string_view nal) {
  if (domain::NALType(domain::CodecH264, nal) != domain::kH264SPS)
    return Fail("h264 sps: not an SPS");
  // Unescaping comes before bit reading, as an emulation-prevention byte left in place would shift
  // all later fields by eight bits.
  std::string rbsp = Unescape(nal.substr(1));
  SyntaxReader s(rbsp);
  BitReader& r = s.bits();
  VideoParams p;
  p.profile_idc = static_cast<int>(r.U(8));
  p.constraint_flags = static_cast<uint8_t>(r.U(8));
  p.level_idc = static_cast<int>(r.U(8));
  s.UE("seq_parameter_set_id", 31);
  bool separate_planes = false;
  // These profiles carry the chroma format, bit depths and scaling lists. For the others the
  // fields are absent from the stream, and the VideoParams defaults of 4:2:0 and 8 bits stand.
  switch (p.profile_idc) {
    case 100:
    case 110:
    case 122:
    case 244:
    case 44:
    case 83:
    case 86:
    case 118:
    case 128:
    case 138:
    case 139:
    case 134:
    case 135: {
      p.chroma_format_idc = static_cast<int>(s.UE("chroma_format_idc", 3));
      if (p.chroma_format_idc == 3) separate_planes = r.Flag();
      p.bit_depth_luma = static_cast<int>(s.UE("bit_depth_luma_minus8", 6)) + 8;
      p.bit_depth_chroma = static_cast<int>(s.UE("bit_depth_chroma_minus8", 6)) + 8;
      r.Flag();  // qpprime_y_zero_transform_bypass_flag
      if (r.Flag()) {
        // The first six lists have 16 entries and the rest 64; 4:4:4 video has four more of the
        // large ones.
        int lists = p.chroma_format_idc == 3 ? 12 : 8;
        for (int i = 0; i < lists; ++i) {
          if (r.Flag()) SkipScalingList(s, i < 6 ? 16 : 64);
        }
      }
      break;
    }
    default:
      break;
  }
  s.UE("log2_max_frame_num_minus4", 12);
  uint32_t poc_type = s.UE("pic_order_cnt_type", 2);
  if (poc_type == 0) {
    s.UE("log2_max_pic_order_cnt_lsb_minus4", 12);
  } else if (poc_type == 1) {
    // These offsets are read only to reach the fields behind them. The bounds cover everything SE
    // can return, so no offset is refused.
    constexpr int32_t kMin = INT32_MIN + 1, kMax = INT32_MAX;
    r.Flag();  // delta_pic_order_always_zero_flag
    s.SE("offset_for_non_ref_pic", kMin, kMax);
    s.SE("offset_for_top_to_bottom_field", kMin, kMax);
    uint32_t n = s.UE("num_ref_frames_in_pic_order_cnt_cycle", 255);
    for (uint32_t i = 0; i < n && !r.failed(); ++i) s.SE("offset_for_ref_frame", kMin, kMax);
  }
  s.UE("max_num_ref_frames", 16);
  r.Flag();  // gaps_in_frame_num_value_allowed_flag
  // The limit is 16888 / 16 = 1055, so adding 1 cannot wrap and the later products stay small.
  uint32_t width_mbs = s.UE("pic_width_in_mbs_minus1", kMaxDimension / 16) + 1;
  uint32_t height_units = s.UE("pic_height_in_map_units_minus1", kMaxDimension / 16) + 1;
  bool frame_mbs_only = r.Flag();
  if (!frame_mbs_only) r.Flag();
  r.Flag();  // direct_8x8_inference_flag
  // Held in 64 bits so that the sums of two offsets and their products with the crop units cannot
  // overflow.
  int64_t crop_l = 0, crop_r = 0, crop_t = 0, crop_b = 0;
  if (r.Flag()) {
    crop_l = s.UE("frame_crop_left_offset", kMaxDimension);
    crop_r = s.UE("frame_crop_right_offset", kMaxDimension);
    crop_t = s.UE("frame_crop_top_offset", kMaxDimension);
    crop_b = s.UE("frame_crop_bottom_offset", kMaxDimension);
  }
  // The range error is reported ahead of truncation, because a refused value can leave the reader
  // out of step and make it run off the end.
  if (s.bad()) return Fail(std::string("h264 sps: bad ") + s.bad());
  if (r.failed()) return Fail("h264 sps: truncated");
  int chroma_array_type = separate_planes ? 0 : p.chroma_format_idc;
  // Crop offsets count in chroma samples, and vertically in field lines when frames may be
  // interlaced. A 1080p 4:2:0 stream with 68 rows of macroblocks has 1088 lines; a bottom offset
  // of 4 in units of 2 removes 8.
  int crop_x = 1, crop_y = 2 - (frame_mbs_only ? 1 : 0);
  if (chroma_array_type != 0) {
    int sub_w = p.chroma_format_idc == 3 ? 1 : 2;
    int sub_h = p.chroma_format_idc == 1 ? 2 : 1;
    crop_x = sub_w;
    crop_y = sub_h * (2 - (frame_mbs_only ? 1 : 0));
  }
  int64_t w = static_cast<int64_t>(width_mbs) * 16 - crop_x * (crop_l + crop_r);
  int64_t h = static_cast<int64_t>(2 - (frame_mbs_only ? 1 : 0)) * height_units * 16 -
              crop_y * (crop_t + crop_b);
  // A window as wide as the picture or wider gives zero or less, which is refused here.
  if (w <= 0 || h <= 0 || w > 16384 || h > 16384) return Fail("h264 sps: bad picture size");
  p.width = static_cast<int>(w);
  p.height = static_cast<int>(h);
  return p;
}

Result<VideoParams> ParseH265SPS(std::string_view nal) {
  if (nal.size() < 2 || domain::NALType(domain::CodecH265, nal) != domain::kH265SPS)
    return Fail("h265 sps: not an SPS");
  std::string rbsp = Unescape(nal.substr(2));
  SyntaxReader s(rbsp);
  BitReader& r = s.bits();
  VideoParams p;
  r.U(4);  // sps_video_parameter_set_id
  int max_sub_layers_minus1 = static_cast<int>(r.U(3));
  // Read with plain U, which has no range check, so the one invalid value of three bits, 7, is
  // refused by hand.
  if (max_sub_layers_minus1 > 6) return Fail("h265 sps: bad sps_max_sub_layers_minus1");
  r.Flag();  // temporal_id_nesting
  // profile_tier_level(1, max_sub_layers_minus1)
  p.profile_space = static_cast<int>(r.U(2));
  p.tier_flag = static_cast<int>(r.U(1));
  p.profile_idc = static_cast<int>(r.U(5));
  p.profile_compatibility = r.U(32);
  // U returns at most 32 bits, so the 48-bit field is joined from two reads.
  uint64_t ci = static_cast<uint64_t>(r.U(16)) << 32;
  ci |= r.U(32);
  p.constraint_indicator = ci;
  p.level_idc = static_cast<int>(r.U(8));
  bool sub_profile[8] = {}, sub_level[8] = {};
  for (int i = 0; i < max_sub_layers_minus1; ++i) {
    sub_profile[i] = r.Flag();
    sub_level[i] = r.Flag();
  }
  // With sub-layers present, the flag pairs are padded to eight: two sub-layers mean six more
  // pairs, 16 bits in all.
  if (max_sub_layers_minus1 > 0) {
    for (int i = max_sub_layers_minus1; i < 8; ++i) r.U(2);
  }
  for (int i = 0; i < max_sub_layers_minus1; ++i) {
    // A sub-layer profile repeats the 88 bits from profile_space to constraint_indicator, and its
    // level is one byte.
    if (sub_profile[i]) r.Skip(88);
    if (sub_level[i]) r.Skip(8);
  }
  s.UE("sps_seq_parameter_set_id", 15);
  p.chroma_format_idc = static_cast<int>(s.UE("chroma_format_idc", 3));
  bool separate_planes = false;
  if (p.chroma_format_idc == 3) separate_planes = r.Flag();
  int64_t w = s.UE("pic_width_in_luma_samples", kMaxDimension);
  int64_t h = s.UE("pic_height_in_luma_samples", kMaxDimension);
  int64_t cl = 0, cr = 0, ct = 0, cb = 0;
  if (r.Flag()) {
    cl = s.UE("conf_win_left_offset", kMaxDimension);
    cr = s.UE("conf_win_right_offset", kMaxDimension);
    ct = s.UE("conf_win_top_offset", kMaxDimension);
    cb = s.UE("conf_win_bottom_offset", kMaxDimension);
  }
  p.bit_depth_luma = static_cast<int>(s.UE("bit_depth_luma_minus8", 8)) + 8;
  p.bit_depth_chroma = static_cast<int>(s.UE("bit_depth_chroma_minus8", 8)) + 8;
  if (s.bad()) return Fail(std::string("h265 sps: bad ") + s.bad());
  if (r.failed()) return Fail("h265 sps: truncated");
  int sub_w = 1, sub_h = 1;
  if (!separate_planes) {
    sub_w = (p.chroma_format_idc == 1 || p.chroma_format_idc == 2) ? 2 : 1;
    sub_h = p.chroma_format_idc == 1 ? 2 : 1;
  }
  int64_t width = w - sub_w * (cl + cr);
  int64_t height = h - sub_h * (ct + cb);
  if (width <= 0 || height <= 0 || width > 16888 || height > 16888)
    return Fail("h265 sps: bad picture size");
  p.width = static_cast<int>(width);
  p.height = static_cast<int>(height);
  return p;
}

Result<AudioSpecificConfig> ParseAudioSpecificConfig(std::string_view data) {
  BitReader r(data);
  AudioSpecificConfig c;
  auto object_type = [&] {
    int t = static_cast<int>(r.U(5));
    if (t == 31) t = 32 + static_cast<int>(r.U(6));
    return t;
  };
  // Index 15 announces an explicit 24-bit rate. Indexes 13 and 14 have no table entry and give -1,
  // which is refused after parsing.
  auto rate = [&]() -> int {
    uint32_t idx = r.U(4);
    if (idx == 15) return static_cast<int>(r.U(24));
    if (idx >= std::size(kAACRates)) return -1;
    return kAACRates[idx];
  };
  c.object_type = object_type();
  c.sample_rate = rate();
  c.channels = static_cast<int>(r.U(4));
  // The second rate is the output rate and replaces the core's, while the channel count stays as
  // first read.
  if (c.object_type == 5 || c.object_type == 29) {  // explicit SBR/PS: the core follows
    c.sample_rate = rate();
    c.object_type = object_type();
  }
  // Must come first: a failed read yields index 0, which would pass for 96000 Hz.
  if (r.failed()) return Fail("aac config: truncated");
  if (c.sample_rate <= 0) return Fail("aac config: bad sampling frequency index");
  if (c.object_type == 0) return Fail("aac config: bad object type");
  return c;
}

std::string SerializeAudioSpecificConfig(const AudioSpecificConfig& c) {
  if (c.object_type <= 0 || c.object_type > 63 || c.sample_rate <= 0 || c.channels < 0 ||
      c.channels > 15)
    return "";
  uint64_t bits = 0;
  int n = 0;
  // Appends the low bits of v. The longest form is 46 bits before padding, so it fits in 64.
  auto put = [&](uint64_t v, int width) {
    bits = (bits << width) | (v & ((1ull << width) - 1));
    n += width;
  };
  if (c.object_type >= 31) {
    put(31, 5);
    put(static_cast<uint64_t>(c.object_type - 32), 6);
  } else {
    put(static_cast<uint64_t>(c.object_type), 5);
  }
  int idx = -1;
  for (size_t i = 0; i < std::size(kAACRates); ++i) {
    if (kAACRates[i] == c.sample_rate) idx = static_cast<int>(i);
  }
  if (idx >= 0) {
    put(static_cast<uint64_t>(idx), 4);
  } else {
    put(15, 4);
    put(static_cast<uint64_t>(c.sample_rate), 24);
  }
  put(static_cast<uint64_t>(c.channels), 4);
  put(0, 3);  // GASpecificConfig: frame length 1024, no core coder, no extension
  // The usual form is 5 + 4 + 4 + 3 = 16 bits and needs no padding.
  int pad = (8 - n % 8) % 8;
  put(0, pad);
  std::string out(static_cast<size_t>(n / 8), '\0');
  // The last bit written is the lowest, so bytes are filled from the end backwards.
  for (size_t i = 0; i < out.size(); ++i)
    out[out.size() - 1 - i] = static_cast<char>((bits >> (8 * i)) & 0xFF);
  return out;
}

}  // namespace ovix::codec
