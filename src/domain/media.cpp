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

std::chrono::nanoseconds Packet::TicksToDuration(int64_t ticks) const {
  if (TimeScale == 0) return std::chrono::nanoseconds(0);
  // Split to avoid overflow for long spans.
  int64_t secs = ticks / TimeScale, rem = ticks % TimeScale;
  return std::chrono::nanoseconds(secs * 1000000000LL + rem * 1000000000LL / TimeScale);
}

bool IsKeyframeAccessUnit(Codec codec, std::string_view annexb) {
  bool key = false;
  ForEachNAL(annexb, [&](std::string_view nal) {
    if (key || nal.empty()) return;
    auto b0 = static_cast<unsigned char>(nal[0]);
    if (codec == CodecH264) {
      key = (b0 & 0x1F) == 5;
    } else if (codec == CodecH265) {
      int type = (b0 >> 1) & 0x3F;
      key = type >= 19 && type <= 21;
    }
  });
  return key;
}

std::pair<std::string_view, std::string_view> SplitStreamKey(std::string_view key) {
  auto slash = key.find('/');
  if (slash == std::string_view::npos) return {key, {}};
  return {key.substr(0, slash), key.substr(slash + 1)};
}

}  // namespace ovix::domain
