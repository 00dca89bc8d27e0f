/*
 * Classifies codecs, converts clock ticks to time and picks apart Annex-B video. The keyframe test
 * and the NAL splitting both walk the buffer through ForEachNAL, and the keyframe test then judges
 * each unit by its header type. No function keeps state between calls.
 */
#include "domain/media.h"

namespace ovix::domain {

std::string_view String(Codec c) {
  switch (c) {
    case CodecH264:
      return "h264";
    case CodecH265:
      return "h265";
    case CodecAAC:
      return "aac";
    case CodecPCMA:
      return "pcma";
    case CodecPCMU:
      return "pcmu";
    default:
      return "unknown";
  }
}

bool IsVideo(Codec c) { return c == CodecH264 || c == CodecH265; }
bool IsAudio(Codec c) { return c == CodecAAC || c == CodecPCMA || c == CodecPCMU; }

bool StreamInfo::Valid() const {
  if (Codec == CodecUnknown || TimeScale == 0 || SPS.empty() || PPS.empty()) return false;
  if (Codec == CodecH265 && VPS.empty()) return false;
  return true;
}

std::chrono::nanoseconds TicksToDuration(int64_t ticks, uint32_t timescale) {
  if (timescale == 0) return std::chrono::nanoseconds(0);
  // Split to avoid overflow for long spans.
  int64_t secs = ticks / timescale, rem = ticks % timescale;
  // The remainder is smaller than the 32-bit timescale, so its product stays under 4.3e18 and fits
  // int64_t. 135000 ticks at 90000 give 1 s plus 45000 * 1000000000 / 90000 = 500000000 ns.
  return std::chrono::nanoseconds(secs * 1000000000LL + rem * 1000000000LL / timescale);
}

int64_t TicksToMillis(int64_t ticks, uint32_t timescale) {
  if (timescale == 0) return 0;
  int64_t secs = ticks / timescale, rem = ticks % timescale;
  return secs * 1000 + rem * 1000 / timescale;
}

int NALType(Codec codec, std::string_view nal) {
  if (nal.empty()) return -1;
  auto b0 = static_cast<unsigned char>(nal[0]);
  if (codec == CodecH264) return b0 & 0x1F;
  // The type sits above the lowest bit: 0x26 gives 19, an IDR_W_RADL.
  if (codec == CodecH265) return (b0 >> 1) & 0x3F;
  return -1;
}

bool IsRandomAccessNAL(Codec codec, std::string_view nal) {
  int type = NALType(codec, nal);
  if (codec == CodecH264) return type == kH264IDR;
  // The -1 for an empty unit or a non-video codec falls outside this range.
  return type >= kH265IDRWRADL && type <= kH265CRA;
}

bool IsKeyframeAccessUnit(Codec codec, std::string_view annexb) {
  bool key = false;
  ForEachNAL(annexb, [&](std::string_view nal) { key = key || IsRandomAccessNAL(codec, nal); });
  return key;
}

void SplitNALs(std::string_view annexb, std::vector<std::string_view>* out) {
  out->clear();
  // The views point into annexb and are valid only while its buffer is.
  ForEachNAL(annexb, [out](std::string_view nal) { out->push_back(nal); });
}

std::vector<std::string_view> SplitNALs(std::string_view annexb) {
  std::vector<std::string_view> out;
  SplitNALs(annexb, &out);
  return out;
}

void AppendAnnexB(std::string* out, std::string_view nal) {
  // The explicit length is needed because the literal starts with a NUL.
  out->append("\0\0\0\1", 4);
  out->append(nal);
}

std::pair<std::string_view, std::string_view> SplitStreamKey(std::string_view key) {
  auto slash = key.find('/');
  if (slash == std::string_view::npos) return {key, {}};
  return {key.substr(0, slash), key.substr(slash + 1)};
}

}  // namespace ovix::domain
