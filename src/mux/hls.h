// Live HLS of one video stream, fMP4 variant: an initialisation file and
// segments cut at keyframes (at least SegmentMinDuration long) from the
// fragmenter, a media playlist of the newest SegmentCount segments and an
// entry playlist naming it with the stream's codec.
//
// Names it answers: "index.m3u8" (entry), "live.m3u8" (media playlist),
// "init-<g>.mp4" and "seg-<n>.m4s", where g is the muxer's generation (a
// stream's muxer made again after its camera reconnected continues the
// segment numbers and marks the break with EXT-X-DISCONTINUITY).
//
// Memory is bounded: the playlist's segments and two more (a client may be
// fetching a segment that just left the playlist), at most MaxBytes in all.
// Thread-safe: one writer (the stream's delivery thread), any number of
// readers.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "domain/media.h"
#include "mux/fmp4.h"

namespace ovix::mux {

struct HLSOptions {
  int SegmentCount = 7;
  Duration SegmentMinDuration = std::chrono::seconds(1);
  size_t MaxBytes = 64u << 20;
  // A playlist asked for before enough segments exist waits for them (up to
  // PlaylistWait, and never beyond the request).
  int SegmentsBeforePlaylist = 2;
  Duration PlaylistWait = std::chrono::seconds(15);
  // Continuation of an earlier muxer of the same stream.
  int64_t FirstSequence = 0;
  int Generation = 0;
};

struct HLSAnswer {
  int Status = 200;
  std::string ContentType;
  std::string CacheControl;
  std::string Body;
};

class HLSMuxer {
 public:
  // The stream's video track only (audio is left out). Fails with "hls:
  // unsupported video codec ..." or the fragmenter's error.
  static Result<std::unique_ptr<HLSMuxer>> New(const domain::StreamInfo& info, HLSOptions opts);

  // One access unit (Annex-B) at pts, 90 kHz units.
  Error WriteVideo(std::string_view au, int64_t pts, bool keyframe);
  // Answers a request for name; playlists may wait for the first segments
  // (until ctx ends at the latest).
  HLSAnswer Serve(const ContextPtr& ctx, std::string_view name);
  // Ends waits; later writes fail.
  void Close();

  // The sequence number the next segment gets (for a successor muxer).
  int64_t NextSequence();
  // "avc1.64001f" / "hvc1.1.6.L93.B0"; "" when the parameter sets do not tell.
  static std::string CodecString(const domain::StreamInfo& info);

 private:
  struct Segment {
    int64_t seq = 0;
    double seconds = 0;
    std::string bytes;
  };
  HLSMuxer() = default;
  std::string MediaPlaylistLocked();
  void AddLocked(Segment s);

  HLSOptions opts_;
  domain::StreamInfo info_;
  std::unique_ptr<FMP4> frag_;
  std::string entry_;  // the entry playlist (fixed)
  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<Segment> segs_;
  size_t bytes_ = 0;
  int64_t next_seq_ = 0;
  int target_ = 1;             // target duration, whole seconds
  bool target_fixed_ = false;  // shown in a playlist: it stays
  bool closed_ = false;
};

}  // namespace ovix::mux
