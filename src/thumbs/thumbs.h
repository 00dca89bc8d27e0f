// Timeline thumbnails. A source recorder subscribes to a camera's cheap
// stream (usually "sub") and writes it into short staging segments; each
// closed staging segment becomes a job in the index's queue. The worker
// turns every job into one JPEG sprite sheet (a grid of small pictures taken
// at a fixed media interval) with one ffmpeg run, records the sheet in the
// index and removes the staging segment. Failed jobs are retried after 5 s
// and 25 s, then marked failed.
//
// Staging files live under {first root}/.thumbsrc/{cam}/{source stream}/:
// init/{hash}.mp4 (shared by the stream's jobs) and one {ns}-{display}.m4s
// per job (the display stream in the name keeps the files of two recorders
// on one source apart: they roll at the same keyframes).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/ratelimit.h"
#include "config/config.h"
#include "domain/media.h"
#include "mux/fmp4.h"
#include "storage/store.h"

namespace ovix::thumbs {

using storage::WallTime;

// Effective thumbnail settings; zero or negative values take the defaults.
struct ThumbConfig {
  int64_t CellWidth = 0, CellHeight = 0, MSPerCell = 0, JPEGQuality = 0, Concurrency = 0;
  std::string FFMPEGPath;

  static ThumbConfig From(const config::ThumbnailsConfig& c);
  ThumbConfig Effective() const;  // 160, 90, 1000, 6, 4, "ffmpeg" where unset
};

// The grid of a sheet covering duration_ms: cells = ceil(duration /
// ms_per_cell) (at least 1, at most kMaxCells: a sheet's pictures must fit in
// memory whatever the settings), columns = ceil(sqrt(cells)), rows =
// ceil(cells / columns).
inline constexpr int64_t kMaxCells = 400;
struct SheetGeometry {
  int64_t Cells = 0, Cols = 0, Rows = 0;
  bool operator==(const SheetGeometry&) const = default;
};
SheetGeometry Geometry(int64_t duration_ms, int64_t ms_per_cell);

// "fps=<rate>,scale=<w>:<h>,tile=<cols>x<rows>" with the rate 1000 /
// ms_per_cell in its shortest exact form ("2", "0.3333333333333333").
std::string FilterText(int64_t ms_per_cell, int64_t cell_w, int64_t cell_h, const SheetGeometry& g);

struct SheetJob {
  std::string InitPath, SourcePath, OutputPath;
  int64_t DurationMS = 0, CellW = 0, CellH = 0, MSPerCell = 0, JPEGQuality = 0;
};

// The widest gap between two keyframes of a staging segment (the starts of
// its fragments that open with a sync sample), and from the last one to the
// end of its duration_ms when given, in ms; -1 when it holds fewer than two
// keyframes or cannot be read.
int64_t KeyframeIntervalMS(const std::string& init_path, const std::string& source_path,
                           int64_t duration_ms = 0);

// One ffmpeg run over init + source into one JPEG at OutputPath.
Result<SheetGeometry> ExtractSpriteSheet(const ContextPtr& ctx, const std::string& ffmpeg,
                                         const SheetJob& job);
// One ffmpeg run for several sheets (an input, a filter chain and an output
// each): the same pictures as a run per sheet, one process start. A failed
// run fails every sheet in it; a job whose files are missing is left out
// with its own error.
std::vector<Result<SheetGeometry>> ExtractSpriteSheets(const ContextPtr& ctx,
                                                       const std::string& ffmpeg,
                                                       const std::vector<SheetJob>& jobs);

class Worker;

// A publisher subscriber on a camera's thumbnail source stream, making the
// staging segments of one display stream.
class SourceRecorder : public domain::Subscriber {
 public:
  // Errors: "thumbsource: store required", "thumbsource: bad StreamInfo.ID
  // %q (want cam/stream)", "thumbsource: displayStream required".
  static Result<std::shared_ptr<SourceRecorder>> New(
      storage::Store* store, const std::string& display_stream, const ThumbConfig& cfg,
      std::shared_ptr<Worker> worker, log::Logger logger, const domain::StreamInfo& info);
  ~SourceRecorder() override;

  std::string ID() const override { return id_; }
  Error OnStart(const domain::StreamInfo& info) override;
  Error WritePacket(const domain::Packet& p) override;
  void OnStop(const Error& err) override;

  // The clock for job times (tests).
  std::function<WallTime()> Now = [] { return std::chrono::system_clock::now(); };

 private:
  SourceRecorder() = default;
  Error OpenLocked(WallTime start);
  Error CloseLocked();
  // Closes (and queues) the open staging segment; a failure is logged.
  void CloseOrLogLocked();
  // Writes what the muxer holds, then closes and queues the file.
  void FinishLocked();
  Error AppendLocked(const std::string& bytes);

  storage::Store* store_ = nullptr;
  std::string id_, cam_, source_, display_;
  ThumbConfig cfg_;
  std::shared_ptr<Worker> worker_;
  log::Logger log_;
  Duration segment_target_{};

  std::mutex mu_;
  std::unique_ptr<mux::FMP4> mux_;
  std::string init_hash_, init_path_;
  uint32_t timescale_ = 0;
  int fd_ = -1;
  std::string cur_path_;
  WallTime cur_start_{};
  int64_t base_pts_ = 0, last_pts_ = 0;
  bool has_pts_ = false;
  int64_t bytes_ = 0;
  bool started_ = false;
  log::LogLimiter warn_{std::chrono::seconds(30)};
};

// The path of a staging segment of one display stream.
std::string StagingSegmentPath(const std::string& root, const std::string& cam,
                               const std::string& source, const std::string& display,
                               WallTime start);
std::string StagingInitPath(const std::string& root, const std::string& cam,
                            const std::string& source, const std::string& hash);

// Drains the thumbnail job queue of the index.
class Worker : public std::enable_shared_from_this<Worker> {
 public:
  Worker(storage::Store* store, const ThumbConfig& cfg, log::Logger logger);
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Re-queues jobs a previous run left leased, then dispatches due jobs on
  // every kick or poll tick until ctx ends; returns ctx's error once every
  // processing task has ended.
  Error Run(const ContextPtr& ctx);
  // Non-blocking wake-up; a second kick while one is pending is dropped.
  void Kick();
  // Until no processing task runs.
  void Wait();
  int64_t InFlight() const { return inflight_.load(); }

  int MaxAttempts = 3;
  Duration RetryBase = std::chrono::seconds(5);
  Duration Poll = std::chrono::seconds(2);
  std::function<WallTime()> Now = [] { return std::chrono::system_clock::now(); };
  // Due jobs wait for company this long (or until as many are due as may
  // run at once) so that one ffmpeg run makes several sheets; 0 dispatches
  // each job as soon as it is due.
  Duration BatchWait = std::chrono::seconds(10);
  // The staging files no job refers to are removed when Run starts (what a
  // crash left open); only those older than this, so a recorder that already
  // writes is never touched.
  Duration OrphanAge = std::chrono::minutes(2);

  static constexpr int64_t kLeaseMS = 240000;
  // A batch run's deadline (under the lease, so no job is claimed twice).
  static constexpr int64_t kMaxBatchMS = 150000;

 private:
  void DispatchDue(const ContextPtr& ctx);
  void ProcessBatch(const ContextPtr& ctx, const std::vector<storage::ThumbJob>& jobs);
  void Process(const ContextPtr& ctx, const storage::ThumbJob& job);
  void Finish(const ContextPtr& ctx, const storage::ThumbJob& job, const std::string& out,
              const SheetGeometry& g);
  SheetJob SheetFor(const storage::ThumbJob& job) const;
  void HandleFailure(const ContextPtr& ctx, const storage::ThumbJob& job, const Error& cause);
  void SweepOrphans(const ContextPtr& ctx);
  void ReapFinished();

  storage::Store* store_;
  ThumbConfig cfg_;
  log::Logger log_;

  std::atomic<int64_t> inflight_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  bool kicked_ = false;
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::list<Task> tasks_;  // guarded by tasks_mu_
  std::mutex tasks_mu_;
};

}  // namespace ovix::thumbs
