// The segment recorder: a publisher subscriber that records one camera
// stream continuously. Packets are muxed into fragmented MP4 and written, one
// write per fragment, to segment files of about storage.segment_seconds that
// begin at a keyframe (unless the camera sends none for twice the segment
// length: footage is then closed into bounded segments all the same); a
// timestamp discontinuity closes the segment; G.711 audio goes raw into a sidecar beside each
// segment, written once per fragment just before it (and before the segment's
// index row); seek points (byte offsets of keyframe fragments) are kept per
// segment; the open segment is registered as live; a finished segment
// becomes one index row.
//
// A segment that cannot be opened or written (full or failing disk) does not
// end the subscription: the failure is logged, the segment is closed with
// what it holds, and recording resumes at the next keyframe.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/ratelimit.h"
#include "domain/media.h"
#include "mux/fmp4.h"
#include "storage/store.h"

namespace ovix::storage {

class Recorder : public domain::Subscriber {
 public:
  // Opens a file for writing (write-only, create, truncate, 0644); returns
  // the descriptor. Replaceable for tests.
  using OpenFileFn = std::function<Result<int>(const std::string& path)>;

  static Result<std::shared_ptr<Recorder>> New(Store* store, log::Logger logger,
                                               const domain::StreamInfo& info);
  ~Recorder() override;

  std::string ID() const override { return id_; }
  Error OnStart(const domain::StreamInfo& info) override;
  Error WritePacket(const domain::Packet& p) override;
  void OnStop(const Error& err) override;

  int64_t liveElapsedMS() const;
  void SetOpenFile(OpenFileFn fn);
  // Payload bytes the muxer buffers now (bounded by mux::kMaxFragmentBytes
  // plus one access unit).
  size_t HeldBytes();

 private:
  Recorder() = default;
  Error OpenCurrentLocked(WallTime start);
  Error CloseCurrentLocked();
  // Syncs and closes the open audio sidecar; its path, or "" when none.
  std::string CloseSidecarLocked();
  // Writes the audio held for the open sidecar (dropped when there is none).
  void FlushSidecarLocked();
  void RecordSeekPointLocked(const mux::Fragment& f);
  Error AppendLocked(const std::string& bytes);
  // Writes what the muxer holds and closes (and indexes) the segment; false
  // after a storage failure (handled).
  bool FinishSegmentLocked();
  // Ends the segment after a storage failure; recording resumes at the next
  // keyframe with a fresh muxer.
  void SegmentFailedLocked(const Error& err);

  Store* store_ = nullptr;
  std::string id_, cam_, stream_;
  log::Logger log_;
  std::string root_;
  Duration segment_target_{};

  std::mutex mu_;
  std::unique_ptr<mux::FMP4> mux_;
  domain::StreamInfo info_;
  std::string init_hash_, codec_, sidecar_codec_;
  OpenFileFn open_file_;
  int cur_fd_ = -1;
  std::string cur_path_;
  WallTime cur_start_{};
  WallTime cur_last_arrival_{};  // of the segment's last video packet
  // Outages in the open segment, by the camera's clock and by arrival, and
  // the stream's usual step between two pictures by each (kept across
  // segments; 0 until known).
  Duration cur_pts_outages_{}, cur_arrival_outages_{};
  Duration usual_pts_step_{}, usual_arrival_step_{};
  std::chrono::steady_clock::time_point cur_start_mono_{};
  int64_t cur_base_pts_ = 0, cur_last_pts_ = 0;
  bool cur_has_pts_ = false;
  int64_t cur_bytes_ = 0;
  uint32_t cur_timescale_ = 0;
  std::vector<SeekPoint> cur_seek_points_;
  int sidecar_fd_ = -1;
  std::string sidecar_path_;
  std::string sidecar_pending_;        // samples not yet written, bounded
  int64_t sidecar_failed_writes_ = 0;  // of the open sidecar; the first one is logged
  bool failing_ = false;               // a storage failure happened and not yet recovered
  bool failure_logged_ = false;        // ... and its line was written
  std::unique_ptr<log::LogLimiter> warn_limit_;

  std::atomic<int64_t> live_elapsed_ticks_{0};
  std::atomic<uint32_t> live_timescale_{0};
};

}  // namespace ovix::storage
