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
