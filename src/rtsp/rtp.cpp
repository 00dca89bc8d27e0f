/*
 * Turns raw RTP datagrams into whole video and AAC units and builds RTP packets from video units.
 * ParseRTP validates a datagram and yields a view of its payload; a depacketizer's Feed copies
 * that payload into strings it owns and holds partial units between calls. One depacketizer
 * therefore serves one stream, fed in arrival order. Timestamps and sequence numbers are handled
 * apart from the payload: TimeDecoder maps each track's timestamps onto a session timeline whose
 * origin is set by the first packet decoded, and SequenceTracker counts gaps.
 */
#include "rtsp/rtp.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "domain/media.h"

namespace ovix::rtsp {

// Feed callers compare against these two with Error::Is to tell "keep feeding" from a real
// failure.
const Error ErrMorePacketsNeeded = Error::New("need more packets");
const Error ErrNonStartingFragment =
    Error::New("received a non-starting fragment without any previous starting fragment");

namespace {

// Bounds both a single reassembled fragment and the sum of an access unit's NAL units, so a stream
// that never ends a unit cannot grow memory without limit.
constexpr size_t kMaxAccessUnit = 8 * 1024 * 1024;
constexpr size_t kMaxNALUs = 1024;

// Big-endian read; the caller must have checked that i + 1 is in range. The uint8_t casts stop a
// signed char from sign-extending into the high byte.
uint16_t U16(std::string_view s, size_t i) {
  return static_cast<uint16_t>((static_cast<uint8_t>(s[i]) << 8) | static_cast<uint8_t>(s[i + 1]));
}

}  // namespace

Result<RTPPacket> ParseRTP(std::string_view d) {
  if (d.size() < 12) return Fail("rtp: packet too short");
  auto b0 = static_cast<uint8_t>(d[0]), b1 = static_cast<uint8_t>(d[1]);
  if ((b0 >> 6) != 2) return Fail("rtp: unsupported version");
  RTPPacket p;
  p.marker = (b1 & 0x80) != 0;
  p.payload_type = b1 & 0x7F;
  p.sequence = U16(d, 2);
  p.timestamp = (static_cast<uint32_t>(U16(d, 4)) << 16) | U16(d, 6);
  p.ssrc = (static_cast<uint32_t>(U16(d, 8)) << 16) | U16(d, 10);
  // The low four bits count CSRC entries of 4 bytes: 0x8F gives 12 + 60 = 72. The offset may
  // already lie past the buffer, so it is checked before use.
  size_t off = 12 + 4 * static_cast<size_t>(b0 & 0x0F);
  if (b0 & 0x10) {
    if (d.size() < off + 4) return Fail("rtp: truncated extension");
    // The length field counts 32-bit words after the 4-byte extension header, so a value of 1
    // skips 8 bytes.
    off += 4 + 4 * static_cast<size_t>(U16(d, off + 2));
  }
  size_t end = d.size();
  if (b0 & 0x20) {
    // The last byte counts the padding including itself, so zero is invalid.
    size_t pad = static_cast<uint8_t>(d.back());
    if (pad == 0 || pad > end) return Fail("rtp: bad padding");
    end -= pad;
  }
  // Also catches padding that reaches into the header; otherwise end - off would underflow. Equal
  // offsets are fine and give an empty payload.
  if (off > end) return Fail("rtp: truncated header");
  p.payload = d.substr(off, end - off);
  return p;
}

// Writes a bare 12-byte header, with no CSRC, extension or padding flags, whatever the packet was
// parsed from.
std::string MarshalRTP(const RTPPacket& p) {
  std::string out(12, '\0');
  out[0] = static_cast<char>(0x80);
  out[1] = static_cast<char>((p.marker ? 0x80 : 0) | (p.payload_type & 0x7F));
  out[2] = static_cast<char>(p.sequence >> 8);
  out[3] = static_cast<char>(p.sequence);
  for (int i = 0; i < 4; ++i) {
    out[4 + i] = static_cast<char>(p.timestamp >> (24 - 8 * i));
    out[8 + i] = static_cast<char>(p.ssrc >> (24 - 8 * i));
  }
  out.append(p.payload);
  return out;
}

// The floor of 16 keeps room for data in Pack, which subtracts a fragment header of 2 or 3 bytes
// from this limit.
VideoPacketizer::VideoPacketizer(bool h265, uint8_t payload_type, uint32_t ssrc,
                                 uint16_t first_sequence, size_t max_payload)
    : h265_(h265),
      payload_type_(payload_type),
      ssrc_(ssrc),
      sequence_(first_sequence),
      max_payload_(std::max<size_t>(max_payload, 16)) {}

// Each call consumes one sequence number, 65535 being followed by 0, so packets must be sent in
// the order they are built.
std::string VideoPacketizer::Packet(bool marker, uint32_t timestamp, std::string_view head,
                                    std::string_view payload) {
  std::string out(12, '\0');
  out.reserve(12 + head.size() + payload.size());
  out[0] = static_cast<char>(0x80);
  out[1] = static_cast<char>((marker ? 0x80 : 0) | (payload_type_ & 0x7F));
  out[2] = static_cast<char>(sequence_ >> 8);
  out[3] = static_cast<char>(sequence_);
  for (int i = 0; i < 4; ++i) {
    out[4 + i] = static_cast<char>(timestamp >> (24 - 8 * i));
    out[8 + i] = static_cast<char>(ssrc_ >> (24 - 8 * i));
  }
  out.append(head);
  out.append(payload);
  ++sequence_;
  return out;
}

void VideoDepacketizer::Reset() {
  fragment_.clear();
  in_fragment_ = false;
  au_.clear();
  au_bytes_ = 0;
  au_ts_.reset();
}

// Appends the complete NAL units found in p to out. On an error out may already hold some units of
// an aggregate; Feed discards them.
Error VideoDepacketizer::Unpack(const RTPPacket& p, std::vector<std::string>& out) {
  std::string_view pl = p.payload;
  size_t hdr = h265_ ? 2 : 1;
  if (pl.size() < hdr) return Error::New("payload too short");
  int type = domain::NALType(h265_ ? domain::CodecH265 : domain::CodecH264, pl);
  bool aggregate = h265_ ? type == 48 : type == 24;
  bool fragment = h265_ ? type == 49 : type == 28;
  if (!fragment && in_fragment_) {
    // The fragmented unit never finished: drop it and go on with this one.
    fragment_.clear();
    in_fragment_ = false;
  }
  if (aggregate) {
    size_t i = hdr;
    int count = 0;
    while (i < pl.size()) {
      if (i + 2 > pl.size()) return Error::New("aggregation unit: truncated size");
      size_t n = U16(pl, i);
      i += 2;
      if (n == 0 || i + n > pl.size()) return Error::New("aggregation unit: invalid size");
      out.emplace_back(pl.substr(i, n));
      i += n;
      ++count;
    }
    if (count == 0) return Error::New("aggregation unit: empty");
    return {};
  }
  if (fragment) {
    size_t fu_at = h265_ ? 2 : 1;
    // Requires the FU header and at least one byte of body after it.
    if (pl.size() < fu_at + 2) return Error::New("fragmentation unit: payload too short");
    auto fu = static_cast<uint8_t>(pl[fu_at]);
    bool start = fu & 0x80, end = fu & 0x40;
    int nal_type = h265_ ? fu & 0x3F : fu & 0x1F;
    std::string_view body = pl.substr(fu_at + 1);
    if (start) {
      fragment_.clear();
      if (h265_) {
        // Rebuilds the original NAL header: the type comes from the FU header, the other bits from
        // the payload header. 0x62 with type 19 gives 0x00 | 38 = 0x26.
        fragment_ += static_cast<char>((static_cast<uint8_t>(pl[0]) & 0x81) | (nal_type << 1));
        fragment_ += pl[1];
      } else {
        // Same for H.264's one-byte header: 0x7C with type 5 gives 0x60 | 5 = 0x65.
        fragment_ += static_cast<char>((static_cast<uint8_t>(pl[0]) & 0xE0) | nal_type);
      }
      in_fragment_ = true;
    } else if (!in_fragment_) {
      return ErrNonStartingFragment;
    }
    fragment_.append(body);
    if (fragment_.size() > kMaxAccessUnit) {
      fragment_.clear();
      in_fragment_ = false;
      return Error::New("fragmented unit too large");
    }
    if (!end) return ErrMorePacketsNeeded;
    // A moved-from string has unspecified contents, hence the clear that follows.
    out.push_back(std::move(fragment_));
    fragment_.clear();
    in_fragment_ = false;
    return {};
  }
  if (h265_ ? type > 47 : (type == 0 || type > 23)) {
    return Error::New("unsupported NAL unit type " + std::to_string(type));
  }
  out.emplace_back(pl);
  return {};
}

Result<std::vector<AccessUnit>> VideoDepacketizer::Feed(const RTPPacket& p) {
  std::vector<AccessUnit> done;
  // A new timestamp closes an access unit whose marker was lost or never set.
  if (au_ts_ && *au_ts_ != p.timestamp && !au_.empty()) {
    done.push_back(AccessUnit{*au_ts_, std::move(au_)});
    au_.clear();
    au_bytes_ = 0;
  }
  // Must follow the comparison above, which needs the previous packet's timestamp to label the
  // unit it closes.
  au_ts_ = p.timestamp;
  std::vector<std::string> nalus;
  Error err = Unpack(p, nalus);
  if (err && !Error::Is(err, ErrMorePacketsNeeded) && !Error::Is(err, ErrNonStartingFragment)) {
    // A broken packet spoils the unit being assembled.
    Reset();
    // The unit closed by the timestamp change is intact, so it is delivered and the error is not
    // reported.
    if (!done.empty()) return done;
    return Fail(err);
  }
  for (auto& n : nalus) {
    au_bytes_ += n.size();
    au_.push_back(std::move(n));
  }
  if (au_bytes_ > kMaxAccessUnit || au_.size() > kMaxNALUs) {
    Reset();
    return Fail("access unit too large");
  }
  if (p.marker && !au_.empty()) {
    done.push_back(AccessUnit{p.timestamp, std::move(au_)});
    au_.clear();
    au_bytes_ = 0;
  }
  // A waiting condition is reported only when there is nothing to deliver.
  if (done.empty() && err) return Fail(err);
  return done;
}

Result<std::vector<std::string>> AACDepacketizer::Feed(const RTPPacket& p) {
  std::string_view pl = p.payload;
  if (pl.size() < 2) return Fail("aac: payload too short");
  size_t header_bits = U16(pl, 0);
  // The header length is in bits and rounds up to bytes: 48 bits take 6, 13 bits take 2.
  size_t header_bytes = (header_bits + 7) / 8;
  if (2 + header_bytes > pl.size()) return Fail("aac: truncated AU headers");
  // Read the AU headers.
  std::vector<size_t> sizes;
  size_t bit = 0;
  // Reads n bits, highest first, advancing the shared bit position. It does no bounds check; the
  // loop below checks each header against header_bits first.
  auto read = [&](int n) -> uint32_t {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i, ++bit) {
      auto byte = static_cast<uint8_t>(pl[2 + bit / 8]);
      v = (v << 1) | ((byte >> (7 - bit % 8)) & 1);
    }
    return v;
  };
  const size_t first = static_cast<size_t>(size_length_ + index_length_);
  const size_t next = static_cast<size_t>(size_length_ + index_delta_length_);
  // A zero-width header would never advance bit, and the loop below would not end.
  if (first == 0 || next == 0) return Fail("aac: bad AU header sizes");
  while (bit < header_bits) {
    size_t need = sizes.empty() ? first : next;
    if (bit + need > header_bits) return Fail("aac: truncated AU header");
    sizes.push_back(read(size_length_));
    // Index values are read only to step over them; units come out in payload order.
    read(sizes.size() == 1 ? index_length_ : index_delta_length_);
  }
  if (sizes.empty()) return Fail("aac: no AU headers");
  std::string_view data = pl.substr(2 + header_bytes);
  std::vector<std::string> aus;
  // A fragment's header carries the size of the whole unit, so it exceeds the data present: size
  // 10 with 5 bytes waits for the other 5.
  if (sizes.size() == 1 && sizes[0] > data.size()) {
    // A fragment of one large unit; it completes with the marker.
    if (fragment_.empty()) fragment_size_ = sizes[0];
    if (sizes[0] != fragment_size_) {
      fragment_.clear();
      return Fail("aac: fragment size changed");
    }
    fragment_.append(data);
    if (fragment_.size() > fragment_size_) {
      fragment_.clear();
      return Fail("aac: fragment overflow");
    }
    if (!p.marker || fragment_.size() < fragment_size_) return Fail(ErrMorePacketsNeeded);
    aus.push_back(std::move(fragment_));
    fragment_.clear();
    return aus;
  }
  // A packet of whole units abandons any unfinished fragment.
  fragment_.clear();
  size_t off = 0;
  for (size_t n : sizes) {
    if (off + n > data.size()) return Fail("aac: AU larger than the payload");
    aus.emplace_back(data.substr(off, n));
    off += n;
  }
  return aus;
}

int TimeDecoder::AddTrack(uint32_t clock_rate) {
  tracks_.push_back(Track{clock_rate});
  return static_cast<int>(tracks_.size()) - 1;
}

// The result is always ext + offset: ext follows the camera's clock without wrapping, offset
// shifts it onto the session timeline. An unknown track index throws from at().
int64_t TimeDecoder::Decode(int track, uint32_t ts, Clock::time_point arrival, int64_t* jump) {
  Track& t = tracks_.at(static_cast<size_t>(track));
  if (jump) *jump = 0;
  if (!t.started) {
    t.started = true;
    t.last = ts;
    t.ext = ts;
    t.arrival = arrival;
    if (!started_) {
      started_ = true;
      start_ = arrival;
      t.offset = -static_cast<int64_t>(ts);
    } else {
      auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(arrival - start_).count();
      // Half a second after the session start at 8000 Hz gives 4000 ticks, so a first timestamp of
      // 123456 decodes to 4000.
      t.offset = since * static_cast<int64_t>(t.rate) / 1000000000 - static_cast<int64_t>(ts);
    }
    return t.ext + t.offset;
  }
  // The signed 32-bit difference handles the wrap and small reordering.
  int64_t diff = static_cast<int32_t>(ts - t.last);
  const int64_t rate = t.rate > 0 ? t.rate : 90000;
  // At 90000 Hz the limits are 90000 ticks back and 900000 forward; a step of exactly that size
  // still passes.
  const int64_t max_back = kMaxTimestampRewind.count() * rate / 1000;
  const int64_t max_leap = kMaxTimestampLeap.count() * rate / 1000;
  // A leap that the wall clock agrees with is a real pause (a camera that
  // sends no audio through silence, or video at a very low rate): the
  // timeline keeps it.
  bool pause = false;
  if (diff > max_leap) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(arrival - t.arrival).count();
    // Dividing to microseconds first keeps the product with rate small over long gaps.
    int64_t elapsed = ns > 0 ? ns / 1000 * rate / 1000000 : 0;
    // Tolerates one second plus a tenth of the elapsed time. At 16000 Hz a 480000-tick leap after
    // 30 s matches; 960000 ticks after 64 ms does not.
    pause = std::abs(diff - elapsed) <= rate + elapsed / 10;
  }
  if (!pause && (diff < -max_back || diff > max_leap)) {
    int64_t step = t.step;
    if (step <= 0) {
      auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(arrival - t.arrival).count();
      step = ns > 0 ? ns * rate / 1000000000 : 0;
    }
    if (step <= 0) step = rate / 25;
    // At least 1, so a discontinuity still moves the timeline forward.
    step = std::clamp<int64_t>(step, 1, max_leap);
    if (jump) *jump = diff;
    // Follow the camera's clock from here on, one step after where the
    // timeline was.
    t.offset += step - diff;
  } else if (diff > 0 && !pause) {
    // Pauses and discontinuities are not remembered, as this step later stands in for a
    // discontinuity.
    t.step = diff;
  }
  // After a discontinuity this cancels the diff taken from offset: with step 3600 and diff -90001,
  // offset gains 93601, ext loses 90001, and the result advances 3600.
  t.ext += diff;
  t.last = ts;
  t.arrival = arrival;
  return t.ext + t.offset;
}

int SequenceTracker::Lost(uint16_t seq) {
  if (!started_) {
    started_ = true;
    next_ = static_cast<uint16_t>(seq + 1);
    return 0;
  }
  // The signed 16-bit difference handles the wrap: expecting 0 and getting 2 gives 2, expecting 3
  // and getting 1 gives -2. Late packets leave next_ alone and do not lower earlier counts.
  auto gap = static_cast<int16_t>(seq - next_);
  if (gap < 0) return 0;  // duplicate or late packet
  next_ = static_cast<uint16_t>(seq + 1);
  return gap;
}

}  // namespace ovix::rtsp
