// Session descriptions (SDP) as RTSP DESCRIBE answers carry them: media,
// their formats (payload type, encoding, clock rate, channels, fmtp
// parameters) and control URLs, with the codec parameters decoded.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace ovix::rtsp {

enum class FormatKind { kOther, kH264, kH265, kG711, kMPEG4Audio };

struct Format {
  int payload_type = -1;
  std::string encoding;  // as written in rtpmap ("H264", "PCMA", "mpeg4-generic")
  int clock_rate = 0;
  int channels = 0;                         // 0 when not given
  std::map<std::string, std::string> fmtp;  // keys lower case
  FormatKind kind = FormatKind::kOther;

  // H.264 / H.265 parameter sets from sprop-*, empty when absent.
  std::string vps, sps, pps;
  int packetization_mode = 0;
  // G.711
  bool mulaw = false;
  // MPEG-4 audio (RFC 3640)
  std::string audio_config;  // AudioSpecificConfig bytes
  int size_length = 0, index_length = 0, index_delta_length = 0;
};

struct Media {
  std::string type;  // "video", "audio", ...
  std::string proto;
  std::string control;  // a=control, as written
  std::vector<Format> formats;
  const Format* Find(FormatKind kind) const;
};

struct SessionDescription {
  std::string control;  // session-level a=control
  std::vector<Media> media;
};

// Parses an SDP body. Malformed codec parameters of H.265 fail with
// "invalid sprop-vps", "invalid sprop-sps" or "invalid sprop-pps" (several
// comma-joined values included); other unknown details are ignored.
Result<SessionDescription> ParseSDP(std::string_view text);

// The URL a medium is set up at: its control joined to the base URL
// (absolute controls win, "*" means the base itself).
std::string ResolveControl(const std::string& base, const std::string& control);

}  // namespace ovix::rtsp
