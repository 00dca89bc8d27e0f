// Codec parameter sets: H.264 and H.265 SPS (picture size after cropping and
// the fields a muxer needs) and the MPEG-4 AudioSpecificConfig.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace ovix::codec {

struct VideoParams {
  int width = 0;  // after the cropping / conformance window
  int height = 0;
  int profile_idc = 0;
  int level_idc = 0;
  uint8_t constraint_flags = 0;  // H.264: the byte after profile_idc
  int chroma_format_idc = 1;
  int bit_depth_luma = 8;
  int bit_depth_chroma = 8;
  // H.265 profile_tier_level fields for the decoder configuration record.
  int profile_space = 0;
  int tier_flag = 0;
  uint32_t profile_compatibility = 0;
  uint64_t constraint_indicator = 0;  // 48 bits
};

// nal: the SPS NAL unit with its header, without start code.
Result<VideoParams> ParseH264SPS(std::string_view nal);
Result<VideoParams> ParseH265SPS(std::string_view nal);

struct AudioSpecificConfig {
  int object_type = 0;  // 2 = AAC-LC
  int sample_rate = 0;
  int channels = 0;  // channel configuration (0 = defined in-band)
};

Result<AudioSpecificConfig> ParseAudioSpecificConfig(std::string_view data);
// The canonical two-byte (or longer, for rates without an index) form;
// empty when the values cannot be written.
std::string SerializeAudioSpecificConfig(const AudioSpecificConfig& c);

}  // namespace ovix::codec
