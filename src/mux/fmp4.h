// Fragmented MP4 for one camera stream: the initialisation segment, then
// moof+mdat fragments cut at keyframes (normal mode) or as soon as the
// minimum span is buffered (low-latency mode). Every recorded segment, init
// file and live fragment comes from here, so the byte layout is fixed: files
// already written must stay readable and players rely on it.
//
// Track 1 is video (H.264 or H.265); track 2 is AAC audio when the stream
// carries AAC. G.711 audio gets no track (the recorder keeps it aside).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "domain/media.h"

namespace ovix::mux {

inline constexpr uint32_t kVideoTrack = 1;
inline constexpr uint32_t kAudioTrack = 2;

struct Fragment {
  std::string Bytes;    // one moof + mdat pair
  int64_t BaseDTS = 0;  // first video sample, video timescale
  int64_t BasePTS = 0;  // BaseDTS + first sample's composition offset
  bool StartsWithKeyframe = false;
  bool Forced = false;  // cut at a limit, not at a keyframe or the minimum span
};

// The initialisation segment (ftyp + moov) for a stream; *audio_muxed tells
// whether an AAC track was included, *audio_timescale (optional) its timescale.
Result<std::string> BuildInit(const domain::StreamInfo& info, bool* audio_muxed,
                              uint32_t* audio_timescale = nullptr);

// "{ID:... Codec:h264 ... PPS:[104 206 ...]}": every field with its name.
std::string FormatStreamInfo(const domain::StreamInfo& info);

// What one fragment may hold before it is cut whether or not a keyframe came
// (a camera that never sends another one must not grow memory without bound;
// inside a segment a fragment need not start with a keyframe).
inline constexpr Duration kMaxFragmentSpan = std::chrono::seconds(10);
inline constexpr size_t kMaxFragmentBytes = 16 * 1024 * 1024;

class FMP4 {
 public:
  // Minimum fragment span <= 0 becomes 1 s. Fails with "invalid stream info:
  // ..." or "build init: ...".
  static Result<std::unique_ptr<FMP4>> New(Duration min_fragment, const domain::StreamInfo& info);

  const domain::StreamInfo& Info() const { return info_; }
  const std::string& Init() const { return init_; }
  bool AudioMuxed() const { return audio_muxed_; }
  // Cut mode; set before the first packet.
  void SetLowLatency(bool on);

  // Times of the output start at 0: the first video packet's decode time
  // becomes the origin of both tracks (audio before it is left out). For a
  // stream that a player opens from its start; set before the first packet.
  void SetStartAtZero(bool on);

  // Bounds on the buffered fragment (span of the video samples, bytes of
  // video and audio payload); set before the first packet. Defaults above.
  void SetLimits(Duration max_span, size_t max_bytes);

  // Buffers one packet. *out receives the fragment this packet completed (the
  // packet itself opens the next one), also when an error is returned. A
  // packet marked Discontinuity cuts what is buffered first; so does one that
  // would take the fragment past its limits (Fragment::Forced tells).
  Error WritePacketFragment(const domain::Packet& p, std::optional<Fragment>* out);
  // The same, with only the fragment's bytes (empty when none).
  Error WritePacket(const domain::Packet& p, std::string* out);
  // Cuts the buffered video (audio goes along); nothing when none is buffered.
  Error FlushFragment(std::optional<Fragment>* out);
  Error Flush(std::string* out);
  // Further writes fail with "fragmenter closed"; does not flush.
  void Close();

  // Payload bytes buffered now (video and audio), and audio samples dropped
  // because no video came to carry them; for monitoring and tests.
  size_t HeldBytes();
  int64_t DroppedAudio();

 private:
  FMP4() = default;
  struct Sample {
    uint32_t duration = 0;
    int32_t cto = 0;
    bool non_sync = false;
    uint32_t size = 0;
  };
  void WriteAudio(const domain::Packet& p);
  Error Cut(std::optional<Fragment>* out);
  Duration SpanLocked() const;

  domain::StreamInfo info_;
  std::string init_;
  bool audio_muxed_ = false;
  Duration min_fragment_{};
  Duration max_span_ = kMaxFragmentSpan;
  size_t max_bytes_ = kMaxFragmentBytes;
  int64_t dropped_audio_ = 0;
  uint32_t audio_timescale_ = 0;

  std::mutex mu_;
  bool low_latency_ = false;
  bool started_ = false;
  bool closed_ = false;
  // Video samples and their length-prefixed payloads, laid out as they will
  // appear in mdat; likewise for audio. Capacities are kept across fragments.
  std::vector<Sample> samples_;
  std::string payload_;
  int64_t base_dts_ = 0, last_dts_ = 0;
  std::vector<Sample> audio_;
  std::string audio_payload_;
  int64_t audio_base_dts_ = 0, audio_last_dts_ = 0;
  std::vector<std::string_view> nalus_;  // scratch, reused per packet
  uint32_t sequence_ = 0;                // of the last fragment (mfhd); the first is 1
  bool zero_ = false;                    // SetStartAtZero
  bool origin_set_ = false;
  int64_t origin_dts_ = 0;  // video timescale
};

inline Result<std::unique_ptr<FMP4>> NewFMP4(Duration min_fragment,
                                             const domain::StreamInfo& info) {
  return FMP4::New(min_fragment, info);
}

// Re-times the fragments of consecutive recorded segments so that they play
// as one stream: each track's decode time starts at 0 and runs on without
// gaps. One per continuous stream; not locked.
class Stitcher {
 public:
  // segment: a run of moof + mdat pairs; returns the re-timed pairs.
  Result<std::string> Fragment(std::string_view segment);

 private:
  std::map<uint32_t, uint64_t> next_;  // track ID -> next base decode time
};

}  // namespace ovix::mux
