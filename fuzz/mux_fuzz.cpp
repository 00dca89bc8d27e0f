// Fuzzes the muxer's two readers of outside bytes: the stitcher's box reader
// over recorded segment files, and the muxer itself over camera access units
// (whatever it produces must stitch). The first byte picks the target.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "mux/fmp4.h"

using namespace ovix;

namespace {

const std::string kSPS(
    "\x67\x4d\x40\x1e\xda\x02\x80\xbf\xe5\xc0\x5a\x83\x03\x03\x52\x80\x00\x00\x03\x00"
    "\x80\x00\x00\x19\x47\x8b\x17\x50",
    28);
const std::string kPPS("\x68\xef\x3c\x80", 4);

// The splitting rule read literally: scan forward; 00 00 00 01 where four
// bytes remain is a 4-byte start code, else 00 00 01 a 3-byte one.
std::vector<std::string_view> ForwardScan(std::string_view b) {
  std::vector<std::string_view> out;
  size_t unit = std::string_view::npos, i = 0;
  auto emit = [&](size_t end) {
    if (unit == std::string_view::npos) return;
    while (end > unit && b[end - 1] == 0) --end;
    if (end > unit) out.push_back(b.substr(unit, end - unit));
  };
  while (i < b.size()) {
    if (b.size() - i >= 4 && b.substr(i, 4) == std::string_view("\0\0\0\1", 4)) {
      emit(i);
      i += 4;
      unit = i;
    } else if (b.size() - i >= 3 && b.substr(i, 3) == std::string_view("\0\0\1", 3)) {
      emit(i);
      i += 3;
      unit = i;
    } else {
      ++i;
    }
  }
  emit(b.size());
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  if (size == 0) return 0;
  std::string_view data(reinterpret_cast<const char*>(bytes) + 1, size - 1);
  switch (bytes[0] % 3) {
    case 0: {
      mux::Stitcher st;
      (void)st.Fragment(data);
      (void)st.Fragment(data);
      if (domain::SplitNALs(data) != ForwardScan(data)) abort();
      break;
    }
    case 1: {
      // Packets: [flags][dts delta][length] then the access unit.
      domain::StreamInfo info{.ID = "f/main",
                              .Codec = domain::CodecH264,
                              .TimeScale = 90000,
                              .HasAudio = true,
                              .AudioCodec = domain::CodecAAC,
                              .AudioTimeScale = 16000,
                              .AudioConfig = std::string("\x14\x08", 2),
                              .SPS = kSPS,
                              .PPS = kPPS};
      auto m = mux::FMP4::New(std::chrono::milliseconds(40), info);
      if (!m) abort();
      std::string segment, out;
      int64_t dts = 0;
      while (data.size() >= 3) {
        uint8_t flags = static_cast<uint8_t>(data[0]);
        dts += static_cast<int8_t>(data[1]) * 300;
        size_t n = std::min<size_t>(static_cast<uint8_t>(data[2]), data.size() - 3);
        domain::Packet p{.Codec = (flags & 1) ? domain::CodecAAC : domain::CodecH264,
                         .Data = data.substr(3, n),
                         .PTS = dts + (flags >> 4) * 100,
                         .DTS = dts,
                         .Keyframe = (flags & 2) != 0,
                         .Audio = (flags & 1) != 0};
        if (flags & 4) (*m)->SetLowLatency(true);
        if (!(*m)->WritePacket(p, &out)) segment += out;
        data.remove_prefix(3 + n);
      }
      if (!(*m)->Flush(&out)) segment += out;
      mux::Stitcher st;
      auto r = st.Fragment(segment);
      if (!r || r->size() != segment.size()) abort();  // our own output must stitch
      break;
    }
    case 2: {
      // Parameter sets from the wire: SPS | PPS | AudioSpecificConfig.
      size_t a = data.find('|'), b = a == std::string_view::npos ? a : data.find('|', a + 1);
      if (b == std::string_view::npos) return 0;
      domain::StreamInfo info{.Codec = (bytes[0] & 8) ? domain::CodecH265 : domain::CodecH264,
                              .TimeScale = 90000,
                              .HasAudio = true,
                              .AudioCodec = domain::CodecAAC,
                              .AudioConfig = std::string(data.substr(b + 1)),
                              .VPS = "v",
                              .SPS = std::string(data.substr(0, a)),
                              .PPS = std::string(data.substr(a + 1, b - a - 1))};
      (void)mux::FMP4::New(std::chrono::seconds(1), info);
      break;
    }
  }
  return 0;
}
