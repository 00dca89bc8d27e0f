#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "base/files.h"
#include "thumbs/thumbs.h"

namespace ovix::thumbs {
namespace {

constexpr auto kFragment = std::chrono::milliseconds(500);
// A camera that sends no keyframe for this many segment lengths still gets
// its staging file closed (and a sheet made of it): one file must not grow
// for ever.
constexpr int kMaxSegmentTargets = 2;
constexpr int64_t kMaxStagingBytes = 256 * 1024 * 1024;

int64_t UnixMS(WallTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

}  // namespace

ThumbConfig ThumbConfig::From(const config::ThumbnailsConfig& c) {
  ThumbConfig t;
  t.CellWidth = c.cell_width;
  t.CellHeight = c.cell_height;
  t.MSPerCell = c.ms_per_cell;
  t.JPEGQuality = c.jpeg_quality;
  t.Concurrency = c.concurrency;
  return t;
}

ThumbConfig ThumbConfig::Effective() const {
  ThumbConfig t = *this;
  if (t.CellWidth <= 0) t.CellWidth = 160;
  if (t.CellHeight <= 0) t.CellHeight = 90;
  if (t.MSPerCell <= 0) t.MSPerCell = 1000;
  if (t.JPEGQuality <= 0) t.JPEGQuality = 6;
  if (t.Concurrency <= 0) t.Concurrency = 4;
  if (t.FFMPEGPath.empty()) t.FFMPEGPath = "ffmpeg";
  return t;
}

std::string StagingSegmentPath(const std::string& root, const std::string& cam,
                               const std::string& source, const std::string& display,
                               WallTime start) {
  std::string base = storage::ThumbStagingSegmentPath(root, cam, source, start);
  return base.substr(0, base.size() - 4) + "-" + display + ".m4s";
}

std::string StagingInitPath(const std::string& root, const std::string& cam,
                            const std::string& source, const std::string& hash) {
  return fmt::format("{}/.thumbsrc/{}/{}/init/{}.mp4", root, cam, source, hash);
}

Result<std::shared_ptr<SourceRecorder>> SourceRecorder::New(
    storage::Store* store, const std::string& display_stream, const ThumbConfig& cfg,
    std::shared_ptr<Worker> worker, log::Logger logger, const domain::StreamInfo& info) {
  if (!store) return Fail("thumbsource: store required");
  auto [cam, source] = domain::SplitStreamKey(info.ID);
  if (info.ID.find('/') == std::string::npos || cam.empty() || source.empty()) {
    return Fail("thumbsource: bad StreamInfo.ID " + log::Quote(info.ID) + " (want cam/stream)");
  }
  if (display_stream.empty()) return Fail("thumbsource: displayStream required");
  std::shared_ptr<SourceRecorder> r(new SourceRecorder());
  r->store_ = store;
  r->id_ = info.ID + "/thumbsrc/" + display_stream;
  r->cam_ = std::string(cam);
  r->source_ = std::string(source);
  r->display_ = display_stream;
  r->cfg_ = cfg.Effective();
  r->worker_ = std::move(worker);
  r->log_ = logger.With({{"component", "thumbsource"},
                         {"cam", r->cam_},
                         {"src", r->source_},
                         {"display", r->display_}});
  int64_t secs = store->cfg().segment_seconds;
  r->segment_target_ = std::chrono::seconds(secs > 0 ? secs : 20);
  return r;
}

SourceRecorder::~SourceRecorder() {
  // Only a recorder dropped without OnStop still holds a file; what it held
  // is no job's, so it goes.
  if (fd_ >= 0) {
    ::close(fd_);
    ::unlink(cur_path_.c_str());
  }
}

Error SourceRecorder::OnStart(const domain::StreamInfo& info) {
  std::lock_guard lock(mu_);
  if (started_) return Error::New("thumbsource: OnStart called twice");
  // Only the pictures are wanted: the staging files carry no audio track.
  domain::StreamInfo video = info;
  video.HasAudio = false;
  auto m = mux::FMP4::New(kFragment, video);
  if (!m) return Error::Wrap("build mux", m.error());
  std::string hash = storage::InitHash((*m)->Init());
  std::string path = StagingInitPath(store_->Root(), cam_, source_, hash);
  // Written whole and renamed into place: the recorder of another display
  // stream on this source may write the same file at the same moment, and a
  // worker may be reading it.
  Error e = files::MakeDirs(path.substr(0, path.rfind('/')), 0755);
  if (!e) e = files::WriteAtomic(path, (*m)->Init(), 0644);
  if (e) {
    (*m)->Close();
    return Error::Wrap("write staging init", e);
  }
  mux_ = std::move(*m);
  init_hash_ = hash;
  init_path_ = path;
  timescale_ = info.TimeScale;
  started_ = true;
  log_.Info("thumbnail source recorder started", {{"init_hash", init_hash_}});
  return {};
}

Error SourceRecorder::WritePacket(const domain::Packet& p) {
  if (p.Data.empty() || p.Audio || domain::IsAudio(p.Codec)) return {};
  std::lock_guard lock(mu_);
  if (!mux_) return Error::New("thumbsource: WritePacket before OnStart");
  WallTime arrival = p.Received != WallTime{} ? p.Received : Now();
  if (p.Discontinuity && fd_ >= 0) {
    // The camera's clock jumped: what came before is a finished stretch (a
    // span across the jump would be a sheet of thousands of cells).
    FinishLocked();
  }
  bool roll = false;
  if (fd_ >= 0) {
    Duration span{};
    if (has_pts_ && last_pts_ - base_pts_ > 0 && timescale_ > 0) {
      span = domain::TicksToDuration(last_pts_ - base_pts_, timescale_);
    }
    const Duration wall = arrival - cur_start_;
    if (p.Keyframe) {
      roll = span >= segment_target_ || wall >= segment_target_;
    } else if (span >= kMaxSegmentTargets * segment_target_ ||
               wall >= kMaxSegmentTargets * segment_target_ || bytes_ >= kMaxStagingBytes) {
      // No keyframe for too long: close what is held; the next file starts
      // at the next keyframe.
      FinishLocked();
      return {};
    }
  }
  if (fd_ < 0) {
    if (!p.Keyframe) return {};
    // A disk that refuses the file costs this stretch its sheet, not the
    // subscription: the next keyframe tries again.
    if (Error e = OpenLocked(arrival)) {
      warn_.Warn(log_, "staging segment not opened", {{"err", e}});
      return {};
    }
  }
  std::string out;
  if (Error e = mux_->WritePacket(p, &out)) return Error::Wrap("mux write", e);
  if (!out.empty()) {
    if (Error e = AppendLocked(out)) {
      // What is on disk ends at a whole fragment and still makes a sheet;
      // the next file starts clean at a keyframe.
      warn_.Warn(log_, "write staging segment", {{"path", cur_path_}, {"err", e}});
      CloseOrLogLocked();
      if (auto m = mux::FMP4::New(kFragment, mux_->Info())) mux_ = std::move(*m);
      return {};
    }
  }
  if (roll) {
    CloseOrLogLocked();
    if (Error e = OpenLocked(arrival)) {
      warn_.Warn(log_, "staging segment not opened", {{"err", e}});
      return {};
    }
    base_pts_ = last_pts_ = p.PTS;
    has_pts_ = true;
  } else {
    if (!has_pts_) base_pts_ = p.PTS;
    last_pts_ = p.PTS;
    has_pts_ = true;
  }
  return {};
}

void SourceRecorder::FinishLocked() {
  std::string out;
  if (Error e = mux_->Flush(&out)) log_.Warn("flush mux", {{"err", e}});
  if (!out.empty()) {
    if (Error e = AppendLocked(out)) {
      warn_.Warn(log_, "write staging segment", {{"path", cur_path_}, {"err", e}});
    }
  }
  CloseOrLogLocked();
}

void SourceRecorder::CloseOrLogLocked() {
  if (Error e = CloseLocked()) warn_.Warn(log_, "staging segment lost", {{"err", e}});
}

void SourceRecorder::OnStop(const Error&) {
  std::lock_guard lock(mu_);
  if (mux_) {
    std::string out;
    if (Error e = mux_->Flush(&out)) log_.Warn("flush mux", {{"err", e}});
    if (fd_ >= 0 && !out.empty()) {
      if (Error e = AppendLocked(out)) log_.Warn("append trailing fragment", {{"err", e}});
    }
    mux_->Close();
    mux_.reset();
  }
  if (fd_ >= 0) {
    if (Error e = CloseLocked()) log_.Warn("close final staging segment", {{"err", e}});
  }
}

Error SourceRecorder::OpenLocked(WallTime start) {
  std::string path = StagingSegmentPath(store_->Root(), cam_, source_, display_, start);
  if (Error e = files::MakeDirs(path.substr(0, path.rfind('/')), 0755)) {
    return Error::Wrap("mkdir staging dir", e);
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return Error::Wrap("open staging segment", files::ErrnoError("open", path, errno));
  fd_ = fd;
  cur_path_ = path;
  cur_start_ = start;
  bytes_ = 0;
  has_pts_ = false;
  base_pts_ = last_pts_ = 0;
  return {};
}

Error SourceRecorder::AppendLocked(const std::string& bytes) {
  if (Error e = files::WriteFull(fd_, bytes)) {
    // The file ends at the last whole fragment, so the job can still use it.
    if (::ftruncate(fd_, bytes_) == 0) (void)::lseek(fd_, bytes_, SEEK_SET);
    return e;
  }
  bytes_ += static_cast<int64_t>(bytes.size());
  return {};
}

Error SourceRecorder::CloseLocked() {
  int fd = std::exchange(fd_, -1);
  std::string path = cur_path_;
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(path.c_str());
    return Error::Wrap("close staging segment", files::ErrnoError("close", path, err));
  }
  if (bytes_ == 0) {
    ::unlink(path.c_str());
    return {};
  }
  int64_t duration = 0;
  if (has_pts_ && last_pts_ > base_pts_ && timescale_ > 0) {
    duration = domain::TicksToMillis(last_pts_ - base_pts_, timescale_);
  }
  // A media span far beyond the time the file was open is a clock that
  // jumped unannounced; the time on the wall is then the better measure.
  const int64_t wall =
      std::chrono::duration_cast<std::chrono::milliseconds>(Now() - cur_start_).count();
  if (wall > 0 && duration > 2 * wall + 5000) duration = wall;
  if (duration <= 0) duration = 1;
  storage::ThumbJob job;
  job.Camera = cam_;
  job.Stream = display_;
  job.SourcePath = path;
  job.InitPath = init_path_;
  job.StartMS = UnixMS(cur_start_);
  job.EndMS = job.StartMS + duration;
  job.DurationMS = duration;
  job.CellW = cfg_.CellWidth;
  job.CellH = cfg_.CellHeight;
  job.MSPerCell = cfg_.MSPerCell;
  job.JPEGQuality = cfg_.JPEGQuality;
  if (Error e = store_->index().InsertThumbJob(Context::Background(), &job, UnixMS(Now()))) {
    ::unlink(path.c_str());
    return Error::Wrap("enqueue thumb job", e);
  }
  if (worker_) worker_->Kick();
  log_.Debug("staging segment enqueued",
             {{"path", path}, {"bytes", bytes_}, {"duration_ms", duration}, {"job", job.ID}});
  return {};
}

}  // namespace ovix::thumbs
