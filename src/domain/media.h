// The media vocabulary shared by ingest, recording and delivery: codecs, the
// description of a negotiated stream, timestamped access units, and the two
// ends of a stream (Subscriber receives, PacketSource produces).
#pragma once

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace ovix::domain {

enum class Codec : uint8_t {
  CodecUnknown = 0,
  CodecH264 = 1,
  CodecH265 = 2,
  CodecAAC = 3,
  CodecPCMA = 4,  // G.711 A-law
  CodecPCMU = 5,  // G.711 µ-law
};
using enum Codec;

// "h264", "h265", "aac", "pcma", "pcmu"; anything else "unknown".
std::string_view String(Codec c);
bool IsVideo(Codec c);
bool IsAudio(Codec c);

// One negotiated camera stream. A plain value; the byte strings are never
// modified after the description is announced.
struct StreamInfo {
  std::string ID;  // "{cam}/{stream}"
  domain::Codec Codec = CodecUnknown;
  int Width = 0;
  int Height = 0;
  uint32_t TimeScale = 0;
  bool HasAudio = false;
  domain::Codec AudioCodec = CodecUnknown;
  uint32_t AudioTimeScale = 0;
  int AudioChannels = 0;
  std::string AudioConfig;  // AAC AudioSpecificConfig
  std::string VPS;          // H.265 only
  std::string SPS;
  std::string PPS;

  // Enough to build a decoder configuration.
  bool Valid() const;
};

// One timestamped access unit of one track. Data handed to WritePacket is
// valid only during the call.
struct Packet {
  std::string_view StreamID;
  domain::Codec Codec = CodecUnknown;
  std::string_view Data;  // video: Annex-B access unit; AAC: raw AU; G.711: samples
  int64_t PTS = 0;
  int64_t DTS = 0;
  uint32_t TimeScale = 0;
  bool Keyframe = false;
  bool Audio = false;
  std::chrono::system_clock::time_point Received;
  // The first packet of its track after the camera's clock jumped (see
  // rtsp::TimeDecoder). Timestamps stay monotonic across it, but what comes
  // before and after does not belong together: muxers cut what they hold,
  // the recorder starts a new segment at the next keyframe.
  bool Discontinuity = false;

  // Media duration covered by n ticks of this packet's time scale.
  std::chrono::nanoseconds TicksToDuration(int64_t ticks) const;
};

// True when an Annex-B access unit holds a random-access NAL unit: H.264 type
// 5 (IDR); H.265 types 19, 20, 21 (IDR_W_RADL, IDR_N_LP, CRA).
bool IsKeyframeAccessUnit(Codec codec, std::string_view annexb);

// Calls fn(nal) for each NAL unit of an Annex-B byte stream (3- or 4-byte
// start codes), without the start code.
template <typename Fn>
void ForEachNAL(std::string_view annexb, Fn&& fn);

class Subscriber {
 public:
  virtual ~Subscriber() = default;
  virtual std::string ID() const = 0;
  virtual Error OnStart(const StreamInfo& info) = 0;
  virtual Error WritePacket(const Packet& pkt) = 0;
  // err is nil for a normal end. May be called without a prior OnStart.
  virtual void OnStop(const Error& err) = 0;
};

class PacketSource {
 public:
  virtual ~PacketSource() = default;
  // Latest negotiated description (zero value before the first).
  virtual StreamInfo Info() const = 0;
  // Runs one session; blocks until it ends and returns the terminal error.
  virtual Error Start(const ContextPtr& ctx, Subscriber& sub) = 0;
};

// Splits a stream key "{cam}/{stream}" at the first slash.
std::pair<std::string_view, std::string_view> SplitStreamKey(std::string_view key);

template <typename Fn>
void ForEachNAL(std::string_view b, Fn&& fn) {
  // A start code is 00 00 01, or 00 00 00 01 when a fourth zero leads it;
  // searching for the 01 with memchr keeps the scan at memory speed.
  const char* d = b.data();
  size_t n = b.size();
  auto find_start = [&](size_t from, size_t& code_len) -> size_t {
    size_t j = from + 2;
    while (j < n) {
      const void* hit = std::memchr(d + j, 1, n - j);
      if (!hit) break;
      j = static_cast<size_t>(static_cast<const char*>(hit) - d);
      if (d[j - 1] == 0 && d[j - 2] == 0) {
        if (j >= from + 3 && d[j - 3] == 0) {
          code_len = 4;
          return j - 3;
        }
        code_len = 3;
        return j - 2;
      }
      ++j;
    }
    return std::string_view::npos;
  };
  size_t len = 0;
  size_t start = find_start(0, len);
  while (start != std::string_view::npos) {
    size_t body = start + len;
    size_t next_len = 0;
    size_t next = find_start(body, next_len);
    size_t end = next == std::string_view::npos ? n : next;
    if (end > body) fn(b.substr(body, end - body));
    start = next;
    len = next_len;
  }
}

}  // namespace ovix::domain
