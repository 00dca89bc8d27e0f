// Base64 and hex, as RTSP, SDP and HTTP authentication need them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ovix::encoding {

std::string Base64Encode(std::string_view data);
// Standard alphabet; padding optional; nullopt on any other character.
std::optional<std::string> Base64Decode(std::string_view text);
// RFC 4648 URL-safe alphabet without padding (and only that on decode).
std::string Base64URLEncode(std::string_view data);
std::optional<std::string> Base64URLDecode(std::string_view text);
std::string HexEncode(std::string_view data);
// Upper or lower case; nullopt on odd length or a non-hex digit.
std::optional<std::string> HexDecode(std::string_view text);

}  // namespace ovix::encoding
