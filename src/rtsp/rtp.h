// RTP packets and the depacketisers that turn them into access units:
// H.264 (RFC 6184: single NAL, STAP-A, FU-A), H.265 (RFC 7798: single, AP,
// FU), MPEG-4 audio (RFC 3640, AU headers) and G.711. Video access units are
// assembled by marker bit and timestamp. Also the timestamp decoder that
// removes the 32-bit wrap and puts every track of a session on one timeline.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace ovix::rtsp {

struct RTPPacket {
  bool marker = false;
  uint8_t payload_type = 0;
  uint16_t sequence = 0;
  uint32_t timestamp = 0;
  uint32_t ssrc = 0;
  std::string_view payload;  // points into the parsed buffer
};

// Parses an RTP packet (version 2; padding, CSRCs and extension skipped).
Result<RTPPacket> ParseRTP(std::string_view data);
// Builds one (for tests and the restream server).
std::string MarshalRTP(const RTPPacket& p);

// The two waiting conditions: a fragmented unit still in progress, and a
// fragment that arrives without its start (joining mid-unit).
extern const Error ErrMorePacketsNeeded;
extern const Error ErrNonStartingFragment;

struct AccessUnit {
  uint32_t timestamp = 0;
  std::vector<std::string> nalus;  // without start codes
};

// H.264 or H.265 depacketiser with access-unit assembly. Feed returns the
// access units completed by this packet (at most two: one closed by a
// timestamp change, one closed by the marker), or an error for a packet that
// cannot be used (the assembly state is reset then, except for the waiting
// conditions, which only mean "nothing complete yet").
class VideoDepacketizer {
 public:
  explicit VideoDepacketizer(bool h265) : h265_(h265) {}
  Result<std::vector<AccessUnit>> Feed(const RTPPacket& p);

 private:
  Error Unpack(const RTPPacket& p, std::vector<std::string>& out);
  void Reset();
  bool h265_;
  std::string fragment_;  // FU reassembly
  bool in_fragment_ = false;
  std::optional<uint32_t> au_ts_;
  std::vector<std::string> au_;
  size_t au_bytes_ = 0;
};

// The other way: an access unit's NAL units (without start codes) as RTP
// packets. A unit that fits in max_payload bytes goes alone (single NAL unit
// packet); a larger one is split into fragmentation units (FU-A, RFC 6184;
// FU, RFC 7798). The marker bit closes the access unit. Sequence numbers
// run on from first_sequence, wrapping at 16 bits.
class VideoPacketizer {
 public:
  static constexpr size_t kDefaultMaxPayload = 1400;
  VideoPacketizer(bool h265, uint8_t payload_type, uint32_t ssrc, uint16_t first_sequence,
                  size_t max_payload = kDefaultMaxPayload);
  // Calls emit(packet) for each RTP packet of the access unit, in order.
  template <typename Emit>
  void Pack(const std::vector<std::string_view>& nalus, uint32_t timestamp, Emit&& emit);
  // The sequence number of the next packet.
  uint16_t NextSequence() const { return sequence_; }

 private:
  std::string Packet(bool marker, uint32_t timestamp, std::string_view head,
                     std::string_view payload);
  bool h265_;
  uint8_t payload_type_;
  uint32_t ssrc_;
  uint16_t sequence_;
  size_t max_payload_;
};

template <typename Emit>
void VideoPacketizer::Pack(const std::vector<std::string_view>& nalus, uint32_t timestamp,
                           Emit&& emit) {
  const size_t hdr = h265_ ? 2 : 1;
  for (size_t i = 0; i < nalus.size(); ++i) {
    std::string_view nal = nalus[i];
    const bool last = i + 1 == nalus.size();
    if (nal.size() <= max_payload_ || nal.size() <= hdr) {
      emit(Packet(last, timestamp, {}, nal));
      continue;
    }
    // Fragments: the unit's header becomes the FU indicator/header pair,
    // the payload the rest of the unit.
    std::string head;
    uint8_t type;
    if (h265_) {
      type = (static_cast<uint8_t>(nal[0]) >> 1) & 0x3F;
      head = {static_cast<char>((static_cast<uint8_t>(nal[0]) & 0x81) | (49 << 1)), nal[1], 0};
    } else {
      type = static_cast<uint8_t>(nal[0]) & 0x1F;
      head = {static_cast<char>((static_cast<uint8_t>(nal[0]) & 0xE0) | 28), 0};
    }
    std::string_view rest = nal.substr(hdr);
    const size_t room = max_payload_ - head.size();
    for (bool first = true; !rest.empty(); first = false) {
      std::string_view piece = rest.substr(0, room);
      rest.remove_prefix(piece.size());
      const bool end = rest.empty();
      head.back() = static_cast<char>((first ? 0x80 : 0) | (end ? 0x40 : 0) | type);
      emit(Packet(last && end, timestamp, head, piece));
    }
  }
}

// MPEG-4 audio (AAC) per RFC 3640: one RTP packet yields its access units,
// or nothing while a fragmented unit is incomplete.
class AACDepacketizer {
 public:
  AACDepacketizer(int size_length, int index_length, int index_delta_length)
      : size_length_(size_length),
        index_length_(index_length),
        index_delta_length_(index_delta_length) {}
  Result<std::vector<std::string>> Feed(const RTPPacket& p);

 private:
  int size_length_, index_length_, index_delta_length_;
  std::string fragment_;
  size_t fragment_size_ = 0;
};

// Extends 32-bit RTP timestamps per track and puts the tracks of a session on
// one timeline: the first packet of the session is 0 in its track's clock;
// the first packet of any other track starts at the time elapsed since then.
//
// The timeline only moves forward. A step that no running clock makes is a
// discontinuity (an encoder restart, a clock correction, a server that
// rewinds a shared stream when another client joins): backwards by more than
// kMaxTimestampRewind, or forwards by more than kMaxTimestampLeap. Such a step
// is replaced by the track's last regular step (its frame spacing; before one
// is known, the arrival time elapsed, else 40 ms) and reported, so the
// timeline continues where it was. Smaller backward steps pass unchanged: B
// frames and reordering make them.
inline constexpr std::chrono::milliseconds kMaxTimestampRewind{1000};
inline constexpr std::chrono::milliseconds kMaxTimestampLeap{10000};

class TimeDecoder {
 public:
  using Clock = std::chrono::steady_clock;
  // Returns the track index for later Decode calls.
  int AddTrack(uint32_t clock_rate);
  // *jump (when given) is 0, or the replaced step in ticks of the track's
  // clock (negative when backwards) when this packet starts a discontinuity.
  int64_t Decode(int track, uint32_t rtp_ts, Clock::time_point arrival = Clock::now(),
                 int64_t* jump = nullptr);

 private:
  struct Track {
    uint32_t rate = 0;
    bool started = false;
    uint32_t last = 0;
    int64_t ext = 0;            // extended timestamp of `last`
    int64_t offset = 0;         // added to the extended timestamp
    int64_t step = 0;           // last regular forward step
    Clock::time_point arrival;  // of `last`
  };
  std::vector<Track> tracks_;
  bool started_ = false;
  Clock::time_point start_;
};

// Counts lost packets from RTP sequence numbers (per track).
class SequenceTracker {
 public:
  // Returns how many packets were lost before this one (0 for the first,
  // for duplicates and for reordering).
  int Lost(uint16_t seq);

 private:
  bool started_ = false;
  uint16_t next_ = 0;
};

}  // namespace ovix::rtsp
