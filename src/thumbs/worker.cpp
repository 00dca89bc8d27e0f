#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <filesystem>
#include <set>

#include "base/files.h"
#include "proc/proc.h"
#include "thumbs/thumbs.h"

namespace ovix::thumbs {
namespace {

int64_t UnixMS(WallTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

Error Exists(const std::string& what, const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    return Error::Wrap(what + " " + path, files::ErrnoError("stat", path, errno));
  }
  return {};
}

bool Ended(const ContextPtr& ctx) { return ctx->Done(); }

}  // namespace

SheetGeometry Geometry(int64_t duration_ms, int64_t ms_per_cell) {
  if (ms_per_cell <= 0) ms_per_cell = 1000;
  auto cells = static_cast<int64_t>(
      std::ceil(static_cast<double>(duration_ms) / static_cast<double>(ms_per_cell)));
  if (cells < 1) cells = 1;
  if (cells > kMaxCells) cells = kMaxCells;
  auto cols = static_cast<int64_t>(std::ceil(std::sqrt(static_cast<double>(cells))));
  if (cols < 1) cols = 1;
  int64_t rows = (cells + cols - 1) / cols;
  return {cells, cols, rows};
}

std::string FilterText(int64_t ms_per_cell, int64_t cell_w, int64_t cell_h,
                       const SheetGeometry& g) {
  // {} prints a double in its shortest exact form, as %g of the rate.
  double rate = 1000.0 / static_cast<double>(ms_per_cell);
  return fmt::format("fps={},scale={}:{},tile={}x{}", rate, cell_w, cell_h, g.Cols, g.Rows);
}

Result<SheetGeometry> ExtractSpriteSheet(const ContextPtr& ctx, const std::string& ffmpeg,
                                         const SheetJob& job) {
  if (Error e = Exists("init segment", job.InitPath)) return Fail(e);
  if (Error e = Exists("source segment", job.SourcePath)) return Fail(e);
  std::string dir = job.OutputPath.substr(0, job.OutputPath.rfind('/'));
  if (Error e = files::MakeDirs(dir, 0755)) return Fail(Error::Wrap("mkdir scrub dir", e));
  SheetGeometry g = Geometry(job.DurationMS, job.MSPerCell);
  int64_t ms_per_cell = job.MSPerCell > 0 ? job.MSPerCell : 1000;
  proc::ToolRun run;
  run.tool = ffmpeg;
  run.args = {"-threads",
              "1",
              "-filter_threads",
              "1",
              "-filter_complex_threads",
              "1",
              "-i",
              "concat:" + job.InitPath + "|" + job.SourcePath,
              "-vf",
              FilterText(ms_per_cell, job.CellW, job.CellH, g),
              "-frames:v",
              "1",
              "-q:v",
              std::to_string(job.JPEGQuality),
              job.OutputPath};
  run.empty_message = "ffmpeg produced empty thumb at " + job.OutputPath;
  if (Error e = proc::RunTool(ctx, run)) return Fail(e);
  return g;
}

Worker::Worker(storage::Store* store, const ThumbConfig& cfg, log::Logger logger)
    : store_(store), cfg_(cfg.Effective()), log_(logger.With({{"component", "thumbworker"}})) {}

Worker::~Worker() { Wait(); }

void Worker::Kick() {
  {
    std::lock_guard lock(mu_);
    kicked_ = true;
  }
  cv_.notify_one();
}

Error Worker::Run(const ContextPtr& ctx) {
  auto requeued = store_->index().RequeueLeasedJobs(ctx, UnixMS(Now()));
  if (!requeued) {
    log_.Warn("requeue leased jobs", {{"err", requeued.error()}});
  } else if (*requeued > 0) {
    log_.Info("requeued interrupted thumbnail jobs", {{"count", *requeued}});
  }
  SweepOrphans(ctx);
  auto hook = ctx->OnDone([this] { Kick(); });
  while (!ctx->Done()) {
    ReapFinished();
    DispatchDue(ctx);
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, Poll > Duration::zero() ? Poll : std::chrono::seconds(2),
                 [&] { return kicked_ || ctx->Done(); });
    kicked_ = false;
  }
  Wait();
  return ctx->Err();
}

void Worker::Wait() {
  std::list<Task> tasks;
  {
    std::lock_guard lock(tasks_mu_);
    tasks.swap(tasks_);
  }
  for (auto& t : tasks) {
    if (t.thread.joinable()) t.thread.join();
  }
}

void Worker::ReapFinished() {
  std::list<Task> done;
  {
    std::lock_guard lock(tasks_mu_);
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      if (it->done->load()) {
        done.splice(done.end(), tasks_, it++);
      } else {
        ++it;
      }
    }
  }
  for (auto& t : done) t.thread.join();
}

void Worker::DispatchDue(const ContextPtr& ctx) {
  int64_t free = cfg_.Concurrency - inflight_.load();
  if (free <= 0) return;
  auto jobs = store_->index().ClaimDueJobs(ctx, UnixMS(Now()), kLeaseMS, static_cast<int>(free));
  if (!jobs) {
    if (!ctx->Done()) log_.Warn("claim due jobs", {{"err", jobs.error()}});
    return;
  }
  for (auto& job : *jobs) {
    inflight_.fetch_add(1);
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard lock(tasks_mu_);
    tasks_.push_back(Task{std::thread([this, ctx, job, done] {
                            Process(ctx, job);
                            inflight_.fetch_sub(1);
                            done->store(true);
                            Kick();  // a slot is free for the jobs still due
                          }),
                          done});
  }
}

void Worker::Process(const ContextPtr& ctx, const storage::ThumbJob& job) {
  int64_t deadline_ms = std::clamp<int64_t>(2 * job.DurationMS, 10000, 120000);
  auto run_ctx = Context::WithTimeout(ctx, std::chrono::milliseconds(deadline_ms));
  std::string out = storage::ScrubThumbPath(store_->Root(), job.Camera, job.Stream, job.StartMS);
  SheetJob sj{.InitPath = job.InitPath,
              .SourcePath = job.SourcePath,
              .OutputPath = out,
              .DurationMS = job.DurationMS,
              .CellW = job.CellW,
              .CellH = job.CellH,
              .MSPerCell = job.MSPerCell,
              .JPEGQuality = job.JPEGQuality};
  auto g = ExtractSpriteSheet(run_ctx, cfg_.FFMPEGPath, sj);
  if (!g) {
    HandleFailure(ctx, job, g.error());
    return;
  }
  storage::Thumbnail t;
  t.Camera = job.Camera;
  t.Stream = job.Stream;
  t.StartMS = job.StartMS;
  t.EndMS = job.EndMS;
  t.DurationMS = job.DurationMS;
  t.Path = out;
  t.Cells = g->Cells;
  t.CellsW = g->Cols;
  t.CellsH = g->Rows;
  t.CellW = job.CellW;
  t.CellH = job.CellH;
  t.MSPerCell = job.MSPerCell;
  if (Error e = store_->index().CompleteThumbJobWithThumbnail(ctx, job.ID, &t)) {
    HandleFailure(ctx, job, e);
    return;
  }
  if (::unlink(job.SourcePath.c_str()) != 0 && errno != ENOENT) {
    log_.Debug(
        "remove staged source",
        {{"path", job.SourcePath}, {"err", files::ErrnoError("remove", job.SourcePath, errno)}});
  }
}

void Worker::HandleFailure(const ContextPtr& ctx, const storage::ThumbJob& job,
                           const Error& cause) {
  // At shutdown the job keeps its lease; the next start makes it due.
  if (Ended(ctx)) return;
  auto& idx = store_->index();
  if (job.Attempts < MaxAttempts) {
    Duration base = RetryBase > Duration::zero() ? RetryBase : std::chrono::seconds(5);
    Duration delay = base;
    for (int64_t i = 1; i < job.Attempts; i++) delay *= 5;
    int64_t next =
        UnixMS(Now()) + std::chrono::duration_cast<std::chrono::milliseconds>(delay).count();
    if (Error e = idx.RetryThumbJob(ctx, job.ID, next, cause.message())) {
      log_.Warn("reschedule job", {{"id", job.ID}, {"err", e}});
    } else {
      log_.Debug("thumbnail job rescheduled",
                 {{"id", job.ID}, {"attempt", job.Attempts}, {"err", cause}});
    }
    return;
  }
  log_.Warn("thumbnail job failed permanently",
            {{"id", job.ID}, {"cam", job.Camera}, {"attempts", job.Attempts}, {"err", cause}});
  if (Error e = idx.FailThumbJob(ctx, job.ID, cause.message())) {
    log_.Warn("mark job failed", {{"id", job.ID}, {"err", e}});
  }
  // A sheet that was made but could not be recorded has no row to name it.
  (void)::unlink(
      storage::ScrubThumbPath(store_->Root(), job.Camera, job.Stream, job.StartMS).c_str());
  if (::unlink(job.SourcePath.c_str()) != 0 && errno != ENOENT) {
    log_.Debug(
        "remove failed source",
        {{"path", job.SourcePath}, {"err", files::ErrnoError("remove", job.SourcePath, errno)}});
  }
}

// A crash leaves the staging segment that was being written, and a job
// that could not be queued may leave its file: neither is any job's, and
// nothing would ever remove them.
void Worker::SweepOrphans(const ContextPtr& ctx) {
  namespace fs = std::filesystem;
  auto pending = store_->index().PendingJobSources(ctx);
  if (!pending) {
    log_.Warn("list pending thumbnail jobs", {{"err", pending.error()}});
    return;
  }
  std::set<std::string> keep;
  for (const auto& path : *pending) keep.insert(fs::path(path).lexically_normal().string());
  const auto cutoff = fs::file_time_type::clock::now() - OrphanAge;
  std::error_code ec;
  fs::path top = fs::path(store_->Root()) / ".thumbsrc";
  int64_t removed = 0;
  for (auto it = fs::recursive_directory_iterator(top, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const fs::path& p = it->path();
    if (p.extension() != ".m4s" || !it->is_regular_file(ec)) continue;
    if (keep.count(p.lexically_normal().string())) continue;
    auto mtime = fs::last_write_time(p, ec);
    if (ec || mtime > cutoff) continue;
    if (fs::remove(p, ec)) removed++;
  }
  if (removed > 0) log_.Info("removed orphaned thumbnail staging files", {{"count", removed}});
}

}  // namespace ovix::thumbs
