// Retention: the background loop that keeps recordings within the storage
// limits — a size cap per camera, a total cap, a free-space floor on every
// root, an age limit per camera or global — deleting the oldest segments
// first (file, then row), skipping segments a reader holds, and pruning
// thumbnail sheets that no longer have recordings under them.
//
// Each limit is worked in bounded batches (short index transactions), batch
// after batch until the limit holds, so deletion keeps up with any number
// of cameras. A root without a configured floor gets an emergency one, so a
// full disk overwrites the oldest footage instead of losing the newest.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "storage/store.h"

namespace ovix::storage {

// The floor a root gets when none is configured: the larger of 1 GiB and 2 %
// of its file system, but never more than a tenth of it (a small card or
// test file system would otherwise be kept empty).
int64_t EmergencyFloor(int64_t fs_bytes);

struct RootFloor {
  std::string Root;
  int64_t FloorBytes = 0;  // 0: none
  bool Configured = false; // from min_free_gb, else the emergency floor
  int64_t FSBytes = 0;     // size of the root's file system (0 when unknown)
};

// How long recordings are kept, for people: per camera what it holds and
// how many days that is at its current rate; per root the free space and
// the floor in force.
struct CameraStorage {
  std::string Camera;
  int64_t Bytes = 0, Segments = 0;
  int64_t OldestMS = 0, NewestMS = 0;
  double RetainedDays = 0;   // now - oldest recording
  int64_t BytesPerDay = 0;   // over the last 24 h (scaled up when younger)
  // Days kept once the tightest limit binds at the current rate; nullopt
  // when no limit applies or the rate is unknown.
  std::optional<double> ProjectedDays;
  std::string LimitedBy;     // "age", "per_camera_gb", "total_gb", "free_space" or ""
};
struct RootStorage {
  RootFloor Floor;
  int64_t FreeBytes = -1;  // -1 when it cannot be measured
  int64_t UsedBytes = 0;   // recorded bytes of the cameras stored there
};
struct StorageSummary {
  std::vector<CameraStorage> Cameras;
  std::vector<RootStorage> Roots;
  int64_t PerCameraGB = 0, TotalGB = 0, MinFreeGB = 0, MaxAgeHours = 0;  // as configured
};

class Retention {
 public:
  using Duration = std::chrono::milliseconds;

  Retention(std::shared_ptr<Store> store, log::Logger logger);

  Duration Interval{0};  // 60 s when zero or negative
  int BatchSize = 0;     // 50 when zero or negative
  // The clock (the system clock by default). Set before Run and Summary.
  std::function<WallTime()> Now;
  // Settings are set before Run starts and not changed afterwards.
  // Camera → age window (0: unlimited); unset: the global age limit only.
  std::function<Duration(const std::string& camera)> CameraRetention;
  // Size of the file system holding a path (tests replace it).
  std::function<Result<int64_t>(const std::string& path)> FileSystemSize;

  // Applies the defaults, logs the floor of every root, enforces once, then
  // once per Interval until ctx ends; returns ctx's error.
  Error Run(const ContextPtr& ctx);
  // One run of every limit. Fails only when the camera list for the
  // per-camera cap cannot be read or ctx ends during that stage.
  Error Enforce(const ContextPtr& ctx);

  // The free-space floor in force per root (decided by the first call).
  std::vector<RootFloor> Floors();

  // The summary of the cameras visible(camera) lets through (all when null);
  // computed at most once every 5 s, by one caller at a time.
  Result<StorageSummary> Summary(const ContextPtr& ctx,
                                 const std::function<bool(const std::string&)>& visible);

 private:
  struct Scope {
    const char* key;
    std::string value;
  };
  struct Outcome {
    int64_t deleted = 0, freed = 0;
    std::vector<int64_t> skipped;  // held by a reader or not removable
    bool rows_failed = false;
  };
  using Candidates = std::function<Result<std::vector<Segment>>(int limit)>;

  void ApplyDefaults();
  Error EnforceCamera(const ContextPtr& ctx, const std::string& camera, int64_t cap);
  Error EnforceGlobal(const ContextPtr& ctx, int64_t cap);
  Error EnforceMinFreePerDrive(const ContextPtr& ctx);
  Error EnforceMaxAgePerCamera(const ContextPtr& ctx, int64_t now_ms);
  Error EnforceMaxAge(const ContextPtr& ctx, int64_t cutoff_ms);
  Error EnforceThumbnails(const ContextPtr& ctx, int64_t age_cutoff_ms);
  // Size rule: batches of the oldest candidates until excess() is no longer
  // positive, nothing more can be evicted, or ctx ends.
  // Adds the bytes freed to *freed_total when given.
  Error EvictBySize(const ContextPtr& ctx, const Scope& scope,
                    const std::function<Result<int64_t>()>& excess, const Candidates& candidates,
                    int64_t* freed_total = nullptr);
  // Age rule: batches of candidates ending at or before cutoff_ms.
  Error EvictByAge(const ContextPtr& ctx, const Scope& scope, int64_t cutoff_ms,
                   const Candidates& candidates);
  Outcome Evict(const ContextPtr& ctx, const std::vector<Segment>& victims, const Scope& scope);
  // Removes the files of one segment; false when it must stay (held, or
  // its file could not be removed). Adds the freed bytes.
  bool EvictFiles(const Segment& seg, const Scope& scope, int64_t* freed);
  void LogEvicted(const Scope& scope, int64_t count, int64_t freed, int batches);

  Result<StorageSummary> ComputeSummary(const ContextPtr& ctx);

  std::shared_ptr<Store> store_;
  log::Logger log_;
  std::mutex summary_mu_;
  std::optional<StorageSummary> summary_;
  std::chrono::steady_clock::time_point summary_at_{};
  std::mutex floors_mu_;
  std::vector<RootFloor> floors_;
  bool floors_known_ = false;
};

}  // namespace ovix::storage
