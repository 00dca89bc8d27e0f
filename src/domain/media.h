// The media vocabulary shared by ingest, recording and delivery: codecs, the
// description of a negotiated stream, timestamped access units, and the two
// ends of a stream (Subscriber receives, PacketSource produces).
#pragma once

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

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

// Media duration covered by ticks of a clock of the given rate (0: none).
// Computed in whole seconds plus a remainder, so a year of 90 kHz ticks does
// not overflow; rounds toward zero.
std::chrono::nanoseconds TicksToDuration(int64_t ticks, uint32_t timescale);
// The same in whole milliseconds (toward zero), as the index and the
// recorder's counters keep them.
int64_t TicksToMillis(int64_t ticks, uint32_t timescale);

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
  std::chrono::nanoseconds TicksToDuration(int64_t ticks) const {
    return domain::TicksToDuration(ticks, TimeScale);
  }
};

// The type of a NAL unit (header first, no start code): H.264 the low five
// bits of the first byte, H.265 bits 1-6. -1 for an empty unit or a codec
// that is not video.
int NALType(Codec codec, std::string_view nal);
// NAL unit types the ingest and the muxer look for.
inline constexpr int kH264IDR = 5, kH264SPS = 7, kH264PPS = 8;
inline constexpr int kH265IDRWRADL = 19, kH265CRA = 21, kH265VPS = 32, kH265SPS = 33,
                     kH265PPS = 34;
// A random-access NAL unit: H.264 type 5 (IDR); H.265 types 19, 20, 21
// (IDR_W_RADL, IDR_N_LP, CRA).
bool IsRandomAccessNAL(Codec codec, std::string_view nal);

// True when an Annex-B access unit holds a random-access NAL unit.
bool IsKeyframeAccessUnit(Codec codec, std::string_view annexb);

// Calls fn(nal) for each NAL unit of an Annex-B byte stream (3- or 4-byte
// start codes), without the start code. Zero bytes before a start code (a
// 4-byte code's leading zero included) and at the end are trailing zeros of
// the unit before and are cut; units left empty are skipped.
template <typename Fn>
void ForEachNAL(std::string_view annexb, Fn&& fn);
// The NAL units of an Annex-B access unit, as ForEachNAL finds them, into a
// reused vector (cleared first).
void SplitNALs(std::string_view annexb, std::vector<std::string_view>* out);
std::vector<std::string_view> SplitNALs(std::string_view annexb);

// Annex-B from NAL units: each after a 4-byte start code.
void AppendAnnexB(std::string* out, std::string_view nal);
template <typename Range>
std::string AnnexB(const Range& nalus) {
  size_t n = 0;
  for (const auto& u : nalus) n += 4 + std::string_view(u).size();
  std::string out;
  out.reserve(n);
  for (const auto& u : nalus) AppendAnnexB(&out, u);
  return out;
}

// The receiving end of a stream. Two parties drive one: a PacketSource (the
// camera session feeds the camera manager's subscriber) and a
// stream::Publisher (every consumer of a live stream: recorder, viewers,
// transcoder). Both keep these promises:
//
// Order. At most one OnStart, then WritePacket for each packet (only after a
// successful OnStart), then at most one OnStop; nothing after OnStop. The
// calls never overlap: each one happens-after the previous, so state set in
// OnStart needs no lock for the packet calls (another thread of the
// subscriber's own, such as an audio pump, still needs one).
//
// Errors. An error from OnStart means the subscriber never started: no
// packet and no OnStop follow (release in OnStart what it took before
// failing). An error from WritePacket ends the subscription: no further
// WritePacket, and OnStop receives that same error. OnStop's err is nil for a
// normal end (unsubscribed, publisher closed). Exceptions are caught at the
// boundary and count as errors (from OnStop: logged).
//
// Packets. pkt and its Data and StreamID are valid only during the
// WritePacket call; copy what must outlive it. info in OnStart likewise.
//
// ID() names the subscriber in logs and must not change; a publisher refuses
// a second subscriber with the ID of a current one.
//
// Under a stream::Publisher:
// - ID and OnStart run on the thread calling Subscribe, before the
//   subscription exists. Subscribe fails without calling either when the
//   publisher is closed, the ID is taken or the viewer limit is reached.
// - WritePacket and OnStop run on the subscription's own delivery thread,
//   never with a publisher lock held. The first packet is a keyframe (the
//   keyframe prefix, or the first keyframe published after joining); after
//   packets were dropped because WritePacket fell behind (a full queue), the
//   next one delivered is again a keyframe. WritePacket may block: that
//   costs only this subscriber its packets.
// - OnStop comes once, after OnStart succeeded: when the subscription's
//   handle is reset (the queued packets are delivered first), when the
//   publisher closes (likewise), or after a failed WritePacket (queued
//   packets are dropped). If the publisher closes while OnStart runs,
//   OnStop("publisher closed during subscribe") follows on the subscribing
//   thread and Subscribe fails.
// - The subscriber may end its own subscription from WritePacket or OnStop
//   (reset its handle: that does not wait for itself); it must not wait
//   there for anything that waits for its delivery thread.
//
// Under a PacketSource (one Start is one session):
// - OnStart runs once the stream is described: on the thread calling Start
//   (parameter sets in the SDP) or on the session's reader thread (parameter
//   sets awaited in-band); WritePacket runs on the reader thread; OnStop on
//   the thread calling Start, after the reader has stopped.
// - OnStop comes once for a session that reached PLAY, also when it ended
//   before the stream was ever described (then without OnStart: parameter
//   sets never arrived); a session refused before PLAY, or whose OnStart
//   failed, gets none.
// - An error from WritePacket ends the session.
class Subscriber {
 public:
  virtual ~Subscriber() = default;
  virtual std::string ID() const = 0;
  virtual Error OnStart(const StreamInfo& info) = 0;
  virtual Error WritePacket(const Packet& pkt) = 0;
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
  // Every unit starts right after a 00 00 01 (the tail of a 3- or 4-byte
  // start code) and ends where the next start code begins. Searching for the
  // 01 bytes with memchr keeps the scan at memory speed.
  const char* data = b.data();
  const size_t n = b.size();
  size_t unit_start = std::string_view::npos;
  auto emit = [&](size_t end) {
    if (unit_start == std::string_view::npos) return;
    while (end > unit_start && data[end - 1] == 0) --end;
    if (end > unit_start) fn(b.substr(unit_start, end - unit_start));
  };
  size_t from = 2;
  while (from < n) {
    const void* hit = std::memchr(data + from, 1, n - from);
    if (!hit) break;
    size_t k = static_cast<size_t>(static_cast<const char*>(hit) - data);
    if (data[k - 1] == 0 && data[k - 2] == 0) {
      emit(k - 2);
      unit_start = k + 1;
      from = k + 3;  // the next 01 of a start code cannot come sooner
    } else {
      from = k + 1;
    }
  }
  emit(n);
}

}  // namespace ovix::domain
