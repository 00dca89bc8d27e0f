/*
 * Deletes recorded segments, with the audio and playback files belonging to them, once size caps,
 * a free-space floor or an age limit are exceeded, then prunes thumbnails that have lost their
 * footage. Run repeats Enforce until its context ends; Enforce turns each limit into an eviction
 * loop that fetches the oldest candidates in batches, removes files under a per-segment lease and
 * then deletes their index rows. Summary answers from other threads with usage and projected
 * retention, using the same limits. The two sides share the cached floors and the cached summary,
 * each behind its own mutex.
 */
#include "storage/retention.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <set>

namespace ovix::storage {
namespace {

constexpr int64_t kGiB = int64_t{1} << 30;
constexpr auto kDefaultInterval = std::chrono::seconds(60);
constexpr int kDefaultBatch = 50;
// A run stops looking past segments it could not evict (held by readers,
// not removable) once this many batches' worth have piled up.
constexpr size_t kMaxSkippedBatches = 10;
// How long a computed storage summary is served again.
constexpr auto kSummaryReuse = std::chrono::seconds(5);

int64_t UnixMS(WallTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// Saturates instead of overflowing, so an absurdly large setting acts as a cap that is out of
// reach. The largest n that is still multiplied is 8589934591; one more returns INT64_MAX.
int64_t GiB(int64_t n) { return n > INT64_MAX / kGiB ? INT64_MAX : n * kGiB; }

// Removes path; "does not exist" counts as removed.
Error Remove(const std::string& path) {
  // Accepting ENOENT makes eviction repeatable: if a pass removed the file but failed to delete
  // its row, the next pass gets through here again and can finish the row.
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  return Error::New(std::string("remove ") + path + ": " + std::strerror(errno));
}

}  // namespace

// Two percent of the file system, at least 1 GiB, but at most a tenth of it so that a small disk
// is not mostly reserved. 1000 GiB gives 20 GiB, 20 GiB gives 1 GiB, and 4 GiB gives about 0.4 GiB
// because the tenth wins. An unknown size (zero or less) gives 0, which the free-space step treats
// as no floor.
int64_t EmergencyFloor(int64_t fs_bytes) {
  if (fs_bytes <= 0) return 0;
  int64_t floor = std::max(kGiB, fs_bytes / 50);
  return std::min(floor, fs_bytes / 10);
}

// Now and FileSystemSize start as the real clock and the real file system query, and both can be
// replaced. A replacement for FileSystemSize has to be in place before the first Floors call,
// since that result is kept.
Retention::Retention(std::shared_ptr<Store> store, log::Logger logger)
    : Now([] { return std::chrono::system_clock::now(); }),
      FileSystemSize(Store::FileSystemSize),
      store_(std::move(store)),
      log_(std::move(logger)) {}

// Only the retention thread (Run, Enforce) applies them; the summary, served
// on other threads, reads neither.
void Retention::ApplyDefaults() {
  // Zero and negative values count as unset. Both Run and Enforce call this, so Enforce also works
  // on its own; repeating it changes nothing.
  if (Interval <= Duration::zero()) Interval = kDefaultInterval;
  if (BatchSize <= 0) BatchSize = kDefaultBatch;
  if (!Now) Now = [] { return std::chrono::system_clock::now(); };
}

// Computed on first use and then kept for the life of the object, so a later change to min_free_gb
// or to the disk size is not picked up. The lock is held during the size queries, which makes a
// second caller wait for the finished list instead of building it twice. Callers get a copy and
// can use it without the lock.
std::vector<RootFloor> Retention::Floors() {
  std::lock_guard lock(floors_mu_);
  if (floors_known_) return floors_;
  const int64_t configured = store_->cfg().min_free_gb;
  for (const auto& root : store_->Roots()) {
    RootFloor f{.Root = root};
    if (auto size = FileSystemSize(root)) f.FSBytes = *size;
    // A configured floor applies to each root alike, whatever its size; only without one is the
    // floor derived from the file system.
    if (configured > 0) {
      f.FloorBytes = GiB(configured);
      f.Configured = true;
    } else {
      f.FloorBytes = EmergencyFloor(f.FSBytes);
    }
    floors_.push_back(f);
  }
  floors_known_ = true;
  return floors_;
}

// Enforces at once, then waits Interval after the end of each pass, so passes never overlap
// however long one takes. A failed pass is logged and the loop goes on; the return value is the
// context's error.
Error Retention::Run(const ContextPtr& ctx) {
  ApplyDefaults();
  for (const auto& f : Floors()) {
    log_.Info("retention: free-space floor",
              {{"root", f.Root},
               {"floor_bytes", f.FloorBytes},
               {"source", f.Configured ? "min_free_gb" : "emergency default"},
               {"fs_bytes", f.FSBytes}});
  }
  bool first = true;
  do {
    Error e = Enforce(ctx);
    // An error that arrives together with cancellation is just the shutdown and is not worth a
    // warning.
    if (e && !ctx->Done()) {
      log_.Warn(first ? "retention: initial enforce failed" : "retention: enforce failed",
                {{"err", e}});
    }
    first = false;
  } while (!ctx->WaitFor(Interval));
  return ctx->Err();
}

// One pass over the limits: size caps, free space, age, thumbnails. A failing step is logged and
// the next one still runs; the pass returns early only when the cameras cannot be listed for the
// per-camera cap or the context ends in that loop. Thumbnails come last because their cutoff
// depends on which segments the earlier steps left.
Error Retention::Enforce(const ContextPtr& ctx) {
  ApplyDefaults();
  const config::StorageConfig& cfg = store_->cfg();
  Index& idx = store_->index();

  if (cfg.per_camera_gb > 0) {
    auto ids = idx.CameraIDs(ctx);
    if (!ids) return Error::Wrap("camera ids", ids.error());
    for (const auto& cam : *ids) {
      if (ctx->Done()) return ctx->Err();
      if (Error e = EnforceCamera(ctx, cam, GiB(cfg.per_camera_gb))) {
        log_.Warn("retention: per-camera enforce failed", {{"camera", cam}, {"err", e}});
      }
    }
  }
  if (cfg.total_gb > 0) {
    if (Error e = EnforceGlobal(ctx, GiB(cfg.total_gb))) {
      log_.Warn("retention: global enforce failed", {{"err", e}});
    }
  }
  if (Error e = EnforceMinFreePerDrive(ctx)) {
    log_.Warn("retention: per-drive enforce failed", {{"err", e}});
  }
  // The clock is read once, so the age steps and the thumbnail step of a pass measure from the
  // same moment.
  const int64_t now_ms = UnixMS(Now());
  // An age beyond the clock's reach keeps everything (and never overflows).
  const int64_t cutoff =
      cfg.max_age_hours > 0 && cfg.max_age_hours < now_ms / 3600000
          ? now_ms - cfg.max_age_hours * int64_t{3600000}
          : 0;
  // When CameraRetention is set, its windows replace max_age_hours for segments; the two are not
  // combined.
  if (CameraRetention) {
    if (Error e = EnforceMaxAgePerCamera(ctx, now_ms)) {
      log_.Warn("retention: per-camera age enforce failed", {{"err", e}});
    }
  } else if (cfg.max_age_hours > 0) {
    if (Error e = EnforceMaxAge(ctx, cutoff)) {
      log_.Warn("retention: max-age enforce failed", {{"err", e}});
    }
  }
  if (Error e = EnforceThumbnails(ctx, cutoff)) {
    log_.Warn("retention: thumbnail prune failed", {{"err", e}});
  }
  return {};
}

Result<StorageSummary> Retention::Summary(
    const ContextPtr& ctx, const std::function<bool(const std::string&)>& visible) {
  // One computation at a time, reused for a few seconds: it reads a day of
  // rows per stream, and any signed-in account may ask.
  std::lock_guard lock(summary_mu_);
  // Read after taking the lock, so a caller that waited for another's computation finds it fresh
  // and reuses it. The steady clock keeps the reuse time independent of changes to the wall clock.
  const auto now = std::chrono::steady_clock::now();
  if (!summary_ || now - summary_at_ > kSummaryReuse) {
    auto fresh = ComputeSummary(ctx);
    // A failure is returned but not stored: the previous summary and its time stay, and the next
    // call tries again.
    if (!fresh) return fresh;
    summary_ = std::move(*fresh);
    summary_at_ = now;
  }
  // The filter works on a copy, because the cached summary is shared by callers who may see
  // different cameras.
  StorageSummary out = *summary_;
  if (visible) {
    std::erase_if(out.Cameras, [&](const CameraStorage& c) { return !visible(c.Camera); });
  }
  return out;
}

// Works in two passes over the cameras. The first gathers usage and daily rates and adds them up
// for the installation and the roots; the second projects how many days each camera will keep,
// which needs those finished sums. An index error fails the whole summary, while an unreadable
// free-space figure just leaves that root's default.
Result<StorageSummary> Retention::ComputeSummary(const ContextPtr& ctx) {
  const config::StorageConfig& cfg = store_->cfg();
  Index& idx = store_->index();
  const int64_t now_ms = UnixMS(Now());
  constexpr double kDayMS = 86400000.0;
  auto streams = idx.StreamUsages(ctx);
  if (!streams) return Fail(Error::Wrap("usage", streams.error()));

  StorageSummary out{.PerCameraGB = cfg.per_camera_gb,
                     .TotalGB = cfg.total_gb,
                     .MinFreeGB = cfg.min_free_gb,
                     .MaxAgeHours = cfg.max_age_hours};
  for (const auto& f : Floors()) {
    RootStorage r{.Floor = f};
    if (auto free = store_->Free(f.Root)) r.FreeBytes = *free;
    out.Roots.push_back(r);
  }
  auto root_of = [&](const std::string& path) -> RootStorage* {
    for (auto& r : out.Roots) {
      // The added slash keeps a root such as /data from matching files under /data2.
      if (path.starts_with(r.Floor.Root + "/")) return &r;
    }
    return nullptr;
  };

  // Every camera's figures first (the total and the roots' rates need all
  // of them), the visible ones reported.
  struct Cam {
    CameraStorage s;
    // Points into out.Roots, so no root may be added once these pointers have been handed out.
    RootStorage* root = nullptr;
    double rate = 0;  // bytes per day
  };
  std::vector<Cam> cams;
  for (const auto& u : *streams) {
    // Starts a new entry when the camera name changes, which merges a camera's streams only if
    // their rows are adjacent. This relies on the order StreamUsages returns.
    if (cams.empty() || cams.back().s.Camera != u.Camera) cams.push_back({.s = {.Camera = u.Camera}});
    Cam& c = cams.back();
    c.s.Bytes += u.Bytes;
    c.s.Segments += u.Count;
    auto day = idx.BytesSince(ctx, u.Camera, u.Stream, now_ms - static_cast<int64_t>(kDayMS));
    if (!day) return Fail(Error::Wrap("recent usage", day.error()));
    c.s.BytesPerDay += *day;
  }
  double total_rate = 0;
  for (auto& c : cams) {
    auto oldest = idx.OldestSegments(ctx, c.s.Camera, "", 1);
    if (!oldest) return Fail(Error::Wrap("oldest", oldest.error()));
    auto newest = idx.NewestSegment(ctx, c.s.Camera, "");
    if (!newest) return Fail(Error::Wrap("newest", newest.error()));
    if (!oldest->empty()) c.s.OldestMS = oldest->front().StartMS;
    if (*newest) {
      c.s.NewestMS = (*newest)->EndMS;
      // The newest segment decides the camera's root, and all of the camera's bytes are booked
      // there, even if older segments lie on another drive.
      c.root = root_of((*newest)->Path);
    }
    const double span = static_cast<double>(now_ms - c.s.OldestMS);
    // Oldest footage from 36 hours ago gives 1.5 days. A start time ahead of the clock counts as
    // zero instead of a negative age.
    c.s.RetainedDays = c.s.OldestMS > 0 ? std::max(span, 0.0) / kDayMS : 0;
    // A camera recording for less than a day: its rate so far, per day.
    if (c.s.OldestMS > now_ms - kDayMS && span >= 60000) {
      c.s.BytesPerDay = static_cast<int64_t>(static_cast<double>(c.s.Bytes) * kDayMS / span);
    }
    c.rate = static_cast<double>(c.s.BytesPerDay);
    total_rate += c.rate;
    if (c.root) c.root->UsedBytes += c.s.Bytes;
  }
  for (auto& c : cams) {
    // Keeps the smallest projection, as the tightest limit is the one that takes effect. On a tie
    // the limit considered first stays: age, then per-camera cap, total cap, free space.
    auto consider = [&](double days, const char* limit) {
      if (!c.s.ProjectedDays || days < *c.s.ProjectedDays) {
        c.s.ProjectedDays = days;
        c.s.LimitedBy = limit;
      }
    };
    // The same choice as in Enforce: a per-camera window if the callback is set, otherwise the
    // global age, with zero meaning no age limit. The upper bound on the hours prevents overflow
    // in the multiplication.
    Duration window = CameraRetention ? CameraRetention(c.s.Camera)
                      : cfg.max_age_hours > 0 && cfg.max_age_hours < INT64_MAX / 3600000
                          ? Duration(cfg.max_age_hours * int64_t{3600000})
                          : Duration::zero();
    if (window > Duration::zero()) consider(static_cast<double>(window.count()) / kDayMS, "age");
    // Without a rate there is nothing to divide by, so an idle camera can be limited by age alone.
    if (c.rate > 0) {
      if (cfg.per_camera_gb > 0) consider(static_cast<double>(GiB(cfg.per_camera_gb)) / c.rate, "per_camera_gb");
      if (cfg.total_gb > 0 && total_rate > 0) {
        // Global eviction takes the oldest footage of all cameras, so they share one horizon: a
        // 1000 GiB cap at 50 GiB per day in total gives 20 days for each.
        consider(static_cast<double>(GiB(cfg.total_gb)) / total_rate, "total_gb");
      }
      if (c.root && c.root->Floor.FloorBytes > 0 && c.root->FreeBytes >= 0) {
        double root_rate = 0;
        // The sum includes this camera's own rate, which is above zero here, so the division below
        // is sound.
        for (const auto& o : cams) root_rate += o.root == c.root ? o.rate : 0;
        // What the cameras on this root may occupy before the floor is reached. With 400 GiB used,
        // 100 free and a floor of 50, the room is 450 GiB; at 45 GiB per day that is 10 days. A
        // root already short of its floor can go negative, which is clamped to zero days.
        double room = static_cast<double>(c.root->UsedBytes + c.root->FreeBytes -
                                          c.root->Floor.FloorBytes);
        consider(std::max(room, 0.0) / root_rate, "free_space");
      }
    }
    out.Cameras.push_back(c.s);
  }
  return out;
}

// Supplies EvictBySize with two callbacks: how far the camera is over its cap, and its oldest
// segments. Usage is read from the index again before each batch, so 105 GiB against a cap of 100
// starts with 5 GiB to remove and shrinks as rows go.
Error Retention::EnforceCamera(const ContextPtr& ctx, const std::string& camera, int64_t cap) {
  Index& idx = store_->index();
  return EvictBySize(
      ctx, {"camera", camera},
      [&]() -> Result<int64_t> {
        auto usage = idx.CameraUsage(ctx, camera);
        if (!usage) return Fail(Error::Wrap("usage", usage.error()));
        return *usage - cap;
      },
      [&](int limit) -> Result<std::vector<Segment>> {
        auto c = idx.OldestSegments(ctx, camera, "", limit);
        if (!c) return Fail(Error::Wrap("oldest", c.error()));
        return c;
      });
}

// Same scheme as EnforceCamera, but with the usage and the oldest segments of all cameras
// together, so a camera with old footage gives way first.
Error Retention::EnforceGlobal(const ContextPtr& ctx, int64_t cap) {
  Index& idx = store_->index();
  return EvictBySize(
      ctx, {"scope", "global"},
      [&]() -> Result<int64_t> {
        auto usage = idx.TotalUsage(ctx);
        if (!usage) return Fail(Error::Wrap("usage", usage.error()));
        return *usage - cap;
      },
      [&](int limit) -> Result<std::vector<Segment>> {
        auto c = idx.OldestGlobal(ctx, limit);
        if (!c) return Fail(Error::Wrap("oldest", c.error()));
        return c;
      });
}

Error Retention::EnforceMinFreePerDrive(const ContextPtr& ctx) {
  Index& idx = store_->index();
  if (store_->Rebuilding()) {
    // Only the newest footage has rows until the rebuild is done; the floor
    // would delete exactly that.
    log_.Warn("retention: free-space floor waits for the index rebuild", {});
    return {};
  }
  for (const auto& f : Floors()) {
    if (ctx->Done()) return ctx->Err();
    if (f.FloorBytes <= 0) continue;
    auto free = store_->Free(f.Root);
    // A root whose free space cannot be read is left alone; nothing is deleted on a guess.
    if (!free || *free >= f.FloorBytes) continue;
    // Free space is measured again after every batch, but a file system may
    // report freed blocks late: the run also stops once the index sizes of
    // what it deleted cover the shortfall it started with.
    const int64_t shortfall = f.FloorBytes - *free;
    // EvictBySize adds to this after each batch and the excess callback reads it before the next
    // one, so both must refer to the same variable.
    int64_t freed_here = 0;
    bool lookup_failed = false;
    Error e = EvictBySize(
        ctx, {"root", f.Root},
        [&]() -> Result<int64_t> {
          auto now_free = store_->Free(f.Root);
          int64_t remaining = shortfall - freed_here;
          // The smaller of the two estimates wins. With a floor of 20 GiB and 17 free, the
          // shortfall is 3; after deleting 2 the disk may still report 17, but only 1 remains to
          // be removed. If space is freed by something else, the measured value ends the run
          // sooner.
          if (now_free) remaining = std::min(remaining, f.FloorBytes - *now_free);
          return remaining;
        },
        [&](int limit) -> Result<std::vector<Segment>> {
          auto c = idx.OldestUnderRoot(ctx, f.Root, limit);
          if (!c) {
            log_.Warn("retention: oldest-under-root failed", {{"root", f.Root}, {"err", c.error()}});
            lookup_failed = true;
            // An empty list ends the loop for this root without an error, so the remaining roots
            // still get their turn.
            return std::vector<Segment>{};
          }
          return c;
        },
        &freed_here);
    if (e && !lookup_failed) return e;
  }
  return {};
}

Error Retention::EnforceMaxAgePerCamera(const ContextPtr& ctx, int64_t now_ms) {
  Index& idx = store_->index();
  auto ids = idx.CameraIDs(ctx);
  if (!ids) return Error::Wrap("camera ids", ids.error());
  for (const auto& cam : *ids) {
    if (ctx->Done()) return ctx->Err();
    Duration window = CameraRetention(cam);
    // A window of zero or less sets no age limit for the camera, and one reaching back to the
    // epoch or further could match nothing sensible. Both keep the footage.
    if (window <= Duration::zero() || window.count() >= now_ms) continue;
    const int64_t cutoff = now_ms - window.count();
    (void)EvictByAge(ctx, {"camera-age", cam}, cutoff,
                     [&](int limit) -> Result<std::vector<Segment>> {
                       auto c = idx.OldestSegments(ctx, cam, "", limit);
                       if (!c) {
                         log_.Warn("retention: oldest for camera failed",
                                   {{"camera", cam}, {"err", c.error()}});
                         // The failure is logged here with the camera's name, then an empty list
                         // ends this camera's run and the loop goes on to the next camera.
                         return std::vector<Segment>{};
                       }
                       return c;
                     });
  }
  return {};
}

Error Retention::EnforceMaxAge(const ContextPtr& ctx, int64_t cutoff_ms) {
  Index& idx = store_->index();
  return EvictByAge(ctx, {"scope", "max-age"}, cutoff_ms,
                    [&](int limit) -> Result<std::vector<Segment>> {
                      auto c = idx.OldestGlobal(ctx, limit);
                      if (!c) return Fail(Error::Wrap("oldest", c.error()));
                      return c;
                    });
}

namespace {

// The next batch: the oldest candidates the run has not already given up on.
Result<std::vector<Segment>> NextBatch(
    const std::function<Result<std::vector<Segment>>(int)>& candidates, int batch,
    const std::set<int64_t>& skipped) {
  // Skipped segments still have rows and stay among the oldest, so the request grows by their
  // number. With a batch of 50 and 3 skipped it asks for 53; otherwise the skipped ones would
  // crowd out segments that can be evicted.
  auto c = candidates(batch + static_cast<int>(skipped.size()));
  if (!c) return c;
  std::vector<Segment> out;
  for (auto& s : *c) {
    if (skipped.count(s.ID)) continue;
    out.push_back(std::move(s));
    // Skipped segments may have left the index since, in which case more than a batch remains
    // after filtering.
    if (static_cast<int>(out.size()) == batch) break;
  }
  return out;
}

}  // namespace

// Repeats measure, fetch, evict until the excess is gone, candidates run out or a round makes no
// progress. An error from either callback ends the run and is returned, but what was evicted
// before it is still logged. The skip set lives for one run, so the next pass tries held segments
// again.
Error Retention::EvictBySize(const ContextPtr& ctx, const Scope& scope,
                             const std::function<Result<int64_t>()>& excess,
                             const Candidates& candidates, int64_t* freed_total) {
  std::set<int64_t> skipped;
  int64_t count = 0, freed = 0;
  int batches = 0;
  Error err;
  while (!ctx->Done()) {
    auto over = excess();
    if (!over) {
      err = over.error();
      break;
    }
    if (*over <= 0) break;
    auto batch = NextBatch(candidates, BatchSize, skipped);
    if (!batch) {
      err = batch.error();
      break;
    }
    if (batch->empty()) break;
    // The shortest run of the oldest whose sizes cover the excess; the whole
    // batch when it does not.
    std::vector<Segment> victims;
    int64_t sum = 0;
    // With an excess of 5 MB and sizes of 3, 3 and 3 MB, the first two are taken.
    for (auto& s : *batch) {
      sum += s.SizeBytes;
      victims.push_back(std::move(s));
      if (sum >= *over) break;
    }
    Outcome out = Evict(ctx, victims, scope);
    ++batches;
    count += out.deleted;
    freed += out.freed;
    if (freed_total) *freed_total += out.freed;
    skipped.insert(out.skipped.begin(), out.skipped.end());
    // If the rows could not be deleted, the next query would return the same segments and the
    // measured usage would not have dropped, so going on would only repeat the work.
    if (out.rows_failed || out.deleted == 0) break;
    // This also bounds the query: at the default batch of 50 the loop goes on with at most 500
    // skipped, so it never asks for more than 550 rows.
    if (skipped.size() > kMaxSkippedBatches * static_cast<size_t>(BatchSize)) break;
  }
  if (count > 0) LogEvicted(scope, count, freed, batches);
  return err;
}

// Like EvictBySize, but the stop condition is the age of the candidates and not a measured excess.
Error Retention::EvictByAge(const ContextPtr& ctx, const Scope& scope, int64_t cutoff_ms,
                            const Candidates& candidates) {
  std::set<int64_t> skipped;
  int64_t count = 0, freed = 0;
  int batches = 0;
  Error err;
  while (!ctx->Done()) {
    auto batch = NextBatch(candidates, BatchSize, skipped);
    if (!batch) {
      err = batch.error();
      break;
    }
    std::vector<Segment> victims;
    for (auto& s : *batch) {
      // The end time decides, so a segment that straddles the cutoff is kept whole. With a cutoff
      // of 1000, one covering 900 to 1000 goes and one covering 950 to 1010 stays.
      if (s.EndMS <= cutoff_ms) victims.push_back(std::move(s));
    }
    if (victims.empty()) break;
    // A batch that contained a younger segment has reached the cutoff, and a short batch was the
    // last one. Either way another query is pointless.
    const bool whole_batch = victims.size() == batch->size() &&
                             static_cast<int>(batch->size()) == BatchSize;
    Outcome out = Evict(ctx, victims, scope);
    ++batches;
    count += out.deleted;
    freed += out.freed;
    skipped.insert(out.skipped.begin(), out.skipped.end());
    if (out.rows_failed || out.deleted == 0 || !whole_batch) break;
    if (skipped.size() > kMaxSkippedBatches * static_cast<size_t>(BatchSize)) break;
  }
  if (count > 0) LogEvicted(scope, count, freed, batches);
  return err;
}

void Retention::LogEvicted(const Scope& scope, int64_t count, int64_t freed, int batches) {
  log_.Info("retention: evicted segments", {{scope.key, scope.value},
                                            {"count", count},
                                            {"freed_bytes", freed},
                                            {"batches", batches}});
}

// Removes files first and rows second, with one index call for the whole batch. Segments whose
// files could not be taken are reported as skipped and keep their rows. If the row deletion fails,
// the outcome reports no deletions and no freed bytes, although the files are gone.
Retention::Outcome Retention::Evict(const ContextPtr& ctx, const std::vector<Segment>& victims,
                                    const Scope& scope) {
  Outcome out;
  std::vector<int64_t> ids;
  int64_t freed = 0;
  for (const auto& seg : victims) {
    int64_t bytes = 0;
    if (EvictFiles(seg, scope, &bytes)) {
      ids.push_back(seg.ID);
      freed += bytes;
    } else {
      out.skipped.push_back(seg.ID);
    }
  }
  if (ids.empty()) return out;
  auto deleted = store_->index().DeleteSegmentsByIDs(ctx, ids);
  // The leases are given back only now: until the rows are gone a reader
  // that looks a segment up is refused instead of finding its file missing.
  for (int64_t id : ids) store_->EndEvict(id);
  if (!deleted) {
    log_.Warn("retention: delete index rows failed",
              {{scope.key, scope.value}, {"ids", ids.size()}, {"err", deleted.error()}});
    out.rows_failed = true;
    return out;
  }
  out.deleted = *deleted;
  out.freed = freed;
  return out;
}

// On true the segment file is gone and the lease is still held, so the caller must call EndEvict
// once the row is dealt with. On false no lease is held and the row must stay.
bool Retention::EvictFiles(const Segment& seg, const Scope& scope, int64_t* freed) {
  if (!store_->BeginEvict(seg.ID)) {
    log_.Debug("retention: segment held by reader, skipping",
               {{scope.key, scope.value}, {"id", seg.ID}, {"path", seg.Path}});
    return false;
  }
  if (Error e = Remove(seg.Path)) {
    log_.Warn("retention: remove file failed",
              {{scope.key, scope.value}, {"path", seg.Path}, {"err", e}});
    store_->EndEvict(seg.ID);
    return false;
  }
  *freed = seg.SizeBytes;
  // The main file is already gone, so trouble with the sidecar or derived files no longer changes
  // the result: the row has to go in any case.
  if (!seg.AudioPath.empty()) {
    struct stat st {};
    // The size has to be read before the file is removed.
    if (::stat(seg.AudioPath.c_str(), &st) == 0) *freed += static_cast<int64_t>(st.st_size);
    if (Error e = Remove(seg.AudioPath)) {
      log_.Debug("retention: remove audio sidecar failed",
                 {{scope.key, scope.value}, {"path", seg.AudioPath}, {"err", e}});
    }
    // What playback derived from the sidecar goes with it.
    for (const std::string& p : {MergedAVPath(store_->Root(), seg.ID, seg.Path),
                                 AudioOnlyPath(store_->Root(), seg.ID, seg.Path)}) {
      struct stat dst {};
      // Derived files exist only for some segments, so a missing one is normal and is passed over.
      if (::stat(p.c_str(), &dst) != 0) continue;
      // A set Error means the removal failed, so only files really removed add to the freed bytes.
      if (Remove(p)) continue;
      *freed += static_cast<int64_t>(dst.st_size);
    }
  }
  return true;
}

// Works per camera and stream, and one stream's failure does not stop the others.
Error Retention::EnforceThumbnails(const ContextPtr& ctx, int64_t age_cutoff_ms) {
  Index& idx = store_->index();
  auto streams = idx.ThumbnailStreams(ctx);
  if (!streams) return Error::Wrap("thumbnail streams", streams.error());
  for (const auto& [cam, stream] : *streams) {
    if (ctx->Done()) return ctx->Err();
    auto oldest = idx.OldestSegments(ctx, cam, stream, 1);
    if (!oldest) {
      log_.Debug("retention: oldest segment lookup for thumbs failed",
                 {{"cam", cam}, {"stream", stream}, {"err", oldest.error()}});
      continue;
    }
    int64_t cutoff = age_cutoff_ms;
    // Thumbnails reach back no further than the footage: with an age cutoff of 1000 and the oldest
    // segment starting at 5000, the cutoff is 5000. A stream with no segments left falls back to
    // the age cutoff, and if that is 0 its thumbnails stay.
    if (!oldest->empty()) cutoff = std::max(cutoff, oldest->front().StartMS);
    if (cutoff <= 0) continue;
    auto [pruned, err] = idx.PruneThumbnails(ctx, cam, stream, cutoff);
    if (err) {
      log_.Warn("retention: prune thumbnails failed",
                {{"cam", cam}, {"stream", stream}, {"err", err}});
      continue;
    }
    // The index has already pruned these entries, so a sprite that cannot be removed is logged and
    // the rest are still tried.
    for (const auto& t : pruned) {
      if (Error e = Remove(t.Path)) {
        log_.Debug("retention: remove thumb sprite failed",
                   {{"cam", cam}, {"stream", stream}, {"path", t.Path}, {"err", e}});
      }
    }
    if (!pruned.empty()) {
      log_.Info("retention: pruned thumbnails", {{"cam", cam},
                                                 {"stream", stream},
                                                 {"count", pruned.size()},
                                                 {"cutoff_ms", cutoff}});
    }
  }
  return {};
}

}  // namespace ovix::storage
