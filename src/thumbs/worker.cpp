#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <filesystem>
#include <set>

#include "base/files.h"
#include "mux/box.h"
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

// The payload of the first box of type `type` in data (one level).
std::string_view Child(std::string_view data, std::string_view type) {
  mux::BoxIterator it(data);
  mux::Box b;
  Error err;
  while (it.Next(&b, &err)) {
    if (b.type == type) return b.payload;
  }
  return {};
}

// The video timescale of an init segment (moov/trak/mdia/mdhd); 0 if unknown.
uint32_t Timescale(std::string_view init) {
  std::string_view mdhd = Child(Child(Child(Child(init, "moov"), "trak"), "mdia"), "mdhd");
  mux::FieldReader r(mdhd);
  const uint8_t version = r.U8();
  r.Skip(3);
  r.Skip(version == 1 ? 16 : 8);
  const uint32_t scale = r.U32();
  return r.failed() ? 0 : scale;
}

// Whether a moof's first video sample is a sync sample, and its decode time.
bool KeyframeFragment(std::string_view moof, uint64_t* decode_time) {
  std::string_view traf = Child(moof, "traf");
  mux::FieldReader tfhd(Child(traf, "tfhd"));
  const uint32_t tfhd_flags = tfhd.U32() & 0xFFFFFF;
  tfhd.Skip(4);                         // track id
  if (tfhd_flags & 0x01) tfhd.Skip(8);  // base data offset
  if (tfhd_flags & 0x02) tfhd.Skip(4);  // sample description index
  if (tfhd_flags & 0x08) tfhd.Skip(4);  // default duration
  if (tfhd_flags & 0x10) tfhd.Skip(4);  // default size
  uint32_t flags = (tfhd_flags & 0x20) ? tfhd.U32() : 0;
  mux::FieldReader tfdt(Child(traf, "tfdt"));
  const uint8_t version = tfdt.U8();
  tfdt.Skip(3);
  *decode_time = version == 1 ? tfdt.U64() : tfdt.U32();
  mux::FieldReader trun(Child(traf, "trun"));
  const uint32_t trun_flags = trun.U32() & 0xFFFFFF;
  trun.Skip(4);                         // sample count
  if (trun_flags & 0x01) trun.Skip(4);  // data offset
  if (trun_flags & 0x04) {
    flags = trun.U32();  // first sample flags
  } else if (trun_flags & 0x400) {
    if (trun_flags & 0x100) trun.Skip(4);  // duration
    if (trun_flags & 0x200) trun.Skip(4);  // size
    flags = trun.U32();
  }
  if (tfhd.failed() || tfdt.failed() || trun.failed()) return false;
  return (flags & 0x10000) == 0;
}

}  // namespace

int64_t KeyframeIntervalMS(const std::string& init_path, const std::string& source_path,
                           int64_t duration_ms) {
  constexpr int64_t kMaxRead = 64 * 1024 * 1024;
  struct stat st;
  if (::stat(source_path.c_str(), &st) != 0 || st.st_size > kMaxRead) return -1;
  auto init = files::ReadAll(init_path);
  auto data = files::ReadAll(source_path);
  if (!init || !data) return -1;
  const uint32_t scale = Timescale(*init);
  if (scale == 0) return -1;
  mux::BoxIterator it(*data);
  mux::Box b;
  Error err;
  int64_t widest = -1;
  std::optional<uint64_t> first, last;
  while (it.Next(&b, &err)) {
    if (b.type != "moof") continue;
    uint64_t t = 0;
    if (!KeyframeFragment(b.payload, &t)) continue;
    if (last) {
      if (t <= *last) return -1;  // not a plain forward timeline
      widest = std::max(widest, static_cast<int64_t>((t - *last) * 1000 / scale));
    } else {
      first = t;
    }
    last = t;
  }
  if (err || widest < 0) return -1;
  // The stretch after the last keyframe counts too (a camera that stopped
  // sending them ends its staging file that way).
  if (duration_ms > 0) {
    widest = std::max(widest, duration_ms - static_cast<int64_t>((*last - *first) * 1000 / scale));
  }
  return widest;
}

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

namespace {

// What one sheet needs of an ffmpeg run: its input (with the decoder
// options) and its filter chain. Decoding is nearly all of the cost. The
// deblocking filter is skipped (a small picture does not show it), and when
// a keyframe comes at least once per cell the pictures between keyframes
// are not decoded at all: each cell then shows the keyframe at its start,
// and the last keyframe still fills its cell at the end of the input.
struct SheetRun {
  std::vector<std::string> input;
  std::string filter;
  SheetGeometry geometry;
};

Result<SheetRun> Prepare(const SheetJob& job) {
  if (Error e = Exists("init segment", job.InitPath)) return Fail(e);
  if (Error e = Exists("source segment", job.SourcePath)) return Fail(e);
  std::string dir = job.OutputPath.substr(0, job.OutputPath.rfind('/'));
  if (Error e = files::MakeDirs(dir, 0755)) return Fail(Error::Wrap("mkdir scrub dir", e));
  // A file left by an earlier attempt must not pass for this run's output.
  (void)::unlink(job.OutputPath.c_str());
  SheetRun run;
  run.geometry = Geometry(job.DurationMS, job.MSPerCell);
  const int64_t ms_per_cell = job.MSPerCell > 0 ? job.MSPerCell : 1000;
  run.filter = FilterText(ms_per_cell, job.CellW, job.CellH, run.geometry);
  run.input = {"-threads", "1", "-skip_loop_filter", "all"};
  const int64_t gop = KeyframeIntervalMS(job.InitPath, job.SourcePath, job.DurationMS);
  if (gop > 0 && gop <= ms_per_cell) {
    run.input.insert(run.input.end(), {"-skip_frame", "nokey"});
    run.filter.insert(run.filter.find(','), ":eof_action=pass");
  }
  run.input.insert(run.input.end(), {"-i", "concat:" + job.InitPath + "|" + job.SourcePath});
  return run;
}

Error CheckOutput(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    return Error::Wrap("stat output", files::ErrnoError("stat", path, errno));
  }
  if (st.st_size == 0) return Error::New("ffmpeg produced empty thumb at " + path);
  return {};
}

}  // namespace

Result<SheetGeometry> ExtractSpriteSheet(const ContextPtr& ctx, const std::string& ffmpeg,
                                         const SheetJob& job) {
  auto prepared = Prepare(job);
  if (!prepared) return Fail(prepared.error());
  proc::ToolRun run;
  run.tool = ffmpeg;
  run.args = {"-filter_threads", "1", "-filter_complex_threads", "1"};
  run.args.insert(run.args.end(), prepared->input.begin(), prepared->input.end());
  run.args.insert(run.args.end(), {"-vf", prepared->filter, "-frames:v", "1", "-q:v",
                                   std::to_string(job.JPEGQuality), job.OutputPath});
  run.empty_message = "ffmpeg produced empty thumb at " + job.OutputPath;
  if (Error e = proc::RunTool(ctx, run)) return Fail(e);
  return prepared->geometry;
}

std::vector<Result<SheetGeometry>> ExtractSpriteSheets(const ContextPtr& ctx,
                                                       const std::string& ffmpeg,
                                                       const std::vector<SheetJob>& jobs) {
  std::vector<Result<SheetGeometry>> out(jobs.size(), Fail(Error::New("not run")));
  std::vector<std::string> argv = proc::ToolArgv(ffmpeg);
  argv.insert(argv.end(), {"-filter_threads", "1", "-filter_complex_threads", "1"});
  std::string graph;
  std::vector<std::string> outputs;
  std::vector<size_t> in_run;  // job index of each input
  std::vector<SheetGeometry> geometry;
  for (size_t i = 0; i < jobs.size(); ++i) {
    auto prepared = Prepare(jobs[i]);
    if (!prepared) {
      out[i] = Fail(prepared.error());
      continue;
    }
    const size_t n = in_run.size();
    argv.insert(argv.end(), prepared->input.begin(), prepared->input.end());
    if (!graph.empty()) graph += ';';
    graph += fmt::format("[{}:v]{}[o{}]", n, prepared->filter, n);
    outputs.insert(outputs.end(), {"-map", fmt::format("[o{}]", n), "-frames:v", "1", "-q:v",
                                   std::to_string(jobs[i].JPEGQuality), jobs[i].OutputPath});
    in_run.push_back(i);
    geometry.push_back(prepared->geometry);
  }
  if (in_run.empty()) return out;
  argv.insert(argv.end(), {"-filter_complex", graph});
  argv.insert(argv.end(), outputs.begin(), outputs.end());
  proc::RunOptions opts;
  opts.capture_stdout = false;
  proc::RunResult res = proc::Run(ctx, argv, opts);
  const Error failed = proc::ToolFailure(res);
  for (size_t k = 0; k < in_run.size(); ++k) {
    const SheetJob& job = jobs[in_run[k]];
    if (failed) {
      out[in_run[k]] = Fail(failed);
    } else if (Error e = CheckOutput(job.OutputPath)) {
      out[in_run[k]] = Fail(e);
    } else {
      out[in_run[k]] = geometry[k];
    }
  }
  return out;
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
  const int64_t now = UnixMS(Now());
  if (BatchWait > Duration::zero()) {
    // Jobs are gathered so that one ffmpeg run (whose start costs about as
    // much as a sheet) serves several: dispatched once enough are due or the
    // oldest has waited long enough.
    auto due = store_->index().DueJobStats(ctx, now);
    if (!due) {
      if (!ctx->Done()) log_.Warn("claim due jobs", {{"err", due.error()}});
      return;
    }
    if (due->Count == 0) return;
    const int64_t waited = now - due->OldestCreatedMS;
    if (due->Count < free &&
        waited < std::chrono::duration_cast<std::chrono::milliseconds>(BatchWait).count()) {
      return;
    }
  }
  auto jobs = store_->index().ClaimDueJobs(ctx, now, kLeaseMS, static_cast<int>(free));
  if (!jobs) {
    if (!ctx->Done()) log_.Warn("claim due jobs", {{"err", jobs.error()}});
    return;
  }
  if (jobs->empty()) return;
  const auto count = static_cast<int64_t>(jobs->size());
  inflight_.fetch_add(count);
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(tasks_mu_);
  tasks_.push_back(Task{std::thread([this, ctx, batch = std::move(*jobs), done, count] {
                          ProcessBatch(ctx, batch);
                          inflight_.fetch_sub(count);
                          done->store(true);
                          Kick();  // slots are free for the jobs still due
                        }),
                        done});
}

SheetJob Worker::SheetFor(const storage::ThumbJob& job) const {
  return SheetJob{
      .InitPath = job.InitPath,
      .SourcePath = job.SourcePath,
      .OutputPath = storage::ScrubThumbPath(store_->Root(), job.Camera, job.Stream, job.StartMS),
      .DurationMS = job.DurationMS,
      .CellW = job.CellW,
      .CellH = job.CellH,
      .MSPerCell = job.MSPerCell,
      .JPEGQuality = job.JPEGQuality};
}

void Worker::ProcessBatch(const ContextPtr& ctx, const std::vector<storage::ThumbJob>& jobs) {
  if (jobs.size() == 1) return Process(ctx, jobs[0]);
  const auto claimed = std::chrono::steady_clock::now();
  int64_t deadline_ms = 0;
  std::vector<SheetJob> sheets;
  for (const auto& job : jobs) {
    deadline_ms += std::clamp<int64_t>(2 * job.DurationMS, 10000, 120000);
    sheets.push_back(SheetFor(job));
  }
  auto run_ctx = Context::WithTimeout(
      ctx, std::chrono::milliseconds(std::min<int64_t>(deadline_ms, kMaxBatchMS)));
  auto results = ExtractSpriteSheets(run_ctx, cfg_.FFMPEGPath, sheets);
  for (size_t i = 0; i < jobs.size(); ++i) {
    if (ctx->Done()) return;  // shutdown: the jobs keep their leases
    if (results[i]) {
      Finish(ctx, jobs[i], sheets[i].OutputPath, *results[i]);
    } else {
      // One bad input fails the whole run: each job then gets a run of its
      // own, so only its own failure counts against it. One that could not
      // finish within the lease is left to it (due again when it ends), so
      // no job is ever worked on twice at once.
      const int64_t spent = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::steady_clock::now() - claimed)
                                .count();
      const int64_t own = std::clamp<int64_t>(2 * jobs[i].DurationMS, 10000, 120000);
      if (spent + own >= kLeaseMS - 5000) continue;
      Process(ctx, jobs[i]);
    }
  }
}

void Worker::Process(const ContextPtr& ctx, const storage::ThumbJob& job) {
  int64_t deadline_ms = std::clamp<int64_t>(2 * job.DurationMS, 10000, 120000);
  auto run_ctx = Context::WithTimeout(ctx, std::chrono::milliseconds(deadline_ms));
  const SheetJob sheet = SheetFor(job);
  auto g = ExtractSpriteSheet(run_ctx, cfg_.FFMPEGPath, sheet);
  if (!g) {
    HandleFailure(ctx, job, g.error());
    return;
  }
  Finish(ctx, job, sheet.OutputPath, *g);
}

void Worker::Finish(const ContextPtr& ctx, const storage::ThumbJob& job, const std::string& out,
                    const SheetGeometry& g) {
  storage::Thumbnail t;
  t.Camera = job.Camera;
  t.Stream = job.Stream;
  t.StartMS = job.StartMS;
  t.EndMS = job.EndMS;
  t.DurationMS = job.DurationMS;
  t.Path = out;
  t.Cells = g.Cells;
  t.CellsW = g.Cols;
  t.CellsH = g.Rows;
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
