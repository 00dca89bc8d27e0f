// Fuzzes what a camera sends: RTSP response heads, SDP bodies, RTP packets
// through every depacketiser, and codec parameter sets. The first byte picks
// the target; the depacketisers get the rest split into packets.
#include <cstddef>
#include <cstdint>
#include <string>

#include "rtsp/client.h"
#include "codec/params.h"
#include "rtsp/rtp.h"
#include "rtsp/sdp.h"

using namespace ovix::rtsp;
using namespace ovix::codec;

namespace {

// Splits data into packets: each prefixed by a one-byte length.
template <typename Fn>
void ForEachPacket(std::string_view data, Fn&& fn) {
  while (!data.empty()) {
    size_t n = static_cast<uint8_t>(data[0]);
    data.remove_prefix(1);
    n = std::min(n * 8, data.size());
    fn(data.substr(0, n));
    data.remove_prefix(n);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  if (size == 0) return 0;
  std::string_view data(reinterpret_cast<const char*>(bytes) + 1, size - 1);
  switch (bytes[0] % 7) {
    case 0: {
      auto sd = ParseSDP(data);
      if (sd) {
        for (const auto& m : sd->media) (void)ResolveControl("rtsp://cam/stream", m.control);
      }
      break;
    }
    case 1:
    case 2: {
      VideoDepacketizer d(bytes[0] % 7 == 2);
      uint32_t ts = 0;
      ForEachPacket(data, [&](std::string_view payload) {
        RTPPacket p;
        p.payload = payload;
        p.marker = !payload.empty() && (payload.back() & 1);
        p.timestamp = ts += payload.size() % 3 == 0 ? 3600 : 0;
        (void)d.Feed(p);
      });
      break;
    }
    case 3: {
      AACDepacketizer d(13, 3, 3);
      ForEachPacket(data, [&](std::string_view payload) {
        RTPPacket p;
        p.payload = payload;
        p.marker = !payload.empty() && (payload.back() & 1);
        (void)d.Feed(p);
      });
      break;
    }
    case 4:
      (void)ParseResponseHead(data);
      (void)ParseURL(data);
      break;
    case 5:
      (void)ParseRTP(data);
      (void)ParseH264SPS(data);
      (void)ParseH265SPS(data);
      break;
    case 6:
      (void)ParseAudioSpecificConfig(data);
      break;
  }
  return 0;
}
