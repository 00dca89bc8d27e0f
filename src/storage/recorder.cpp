#include "storage/recorder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/files.h"

namespace ovix::storage {
namespace {

constexpr int64_t kMaxSegmentBytes = 524288000;  // 500 MiB
constexpr auto kFragment = std::chrono::milliseconds(500);
constexpr auto kFailureLogEvery = std::chrono::seconds(30);
// A camera that sends no keyframe for this many segment lengths (or sizes)
// still gets its footage closed into bounded, indexed segments.
constexpr int kMaxSegmentTargets = 2;
// A step between two pictures this long (or a segment length, when shorter)
// may be an outage.
constexpr auto kOutage = std::chrono::seconds(10);
// Audio samples held for the sidecar between fragments: about 8 s of G.711,
// for a stream whose video stalls.
constexpr size_t kMaxSidecarPending = 64 * 1024;

int64_t UnixMS(WallTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

Result<int> OpenForWrite(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return Fail(files::ErrnoError("open", path, errno));
  return fd;
}

Error WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return files::ErrnoError("write", path, n < 0 ? errno : EIO);
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

std::string CodecName(domain::Codec c) {
  if (c == domain::CodecH264 || c == domain::CodecH265) return std::string(domain::String(c));
  return "unknown";
}

bool Canceled(const Error& err) {
  return Error::Is(err, ErrCanceled) || Error::Is(err, ErrDeadlineExceeded) ||
         err.message() == "EOF";
}

}  // namespace

Result<std::shared_ptr<Recorder>> Recorder::New(Store* store, log::Logger logger,
                                                const domain::StreamInfo& info) {
  if (!store) return Fail("recorder: store required");
  auto [cam, stream] = domain::SplitStreamKey(info.ID);
  if (info.ID.find('/') == std::string::npos || cam.empty() || stream.empty()) {
    return Fail("recorder: bad StreamInfo.ID " + log::Quote(info.ID) + " (want cam/stream)");
  }
  std::shared_ptr<Recorder> r(new Recorder());
  r->store_ = store;
  r->id_ = info.ID + "/recorder";
  r->cam_ = std::string(cam);
  r->stream_ = std::string(stream);
  r->log_ = logger.With({{"component", "recorder"}, {"cam", r->cam_}, {"stream", r->stream_}});
  int64_t secs = store->cfg().segment_seconds;
  r->segment_target_ = std::chrono::seconds(secs > 0 ? secs : 20);
  r->open_file_ = OpenForWrite;
  r->warn_limit_ = std::make_unique<log::LogLimiter>(kFailureLogEvery);
  return r;
}

Recorder::~Recorder() {
  // Only a recorder dropped without OnStop still holds files or a registry
  // entry.
  if (cur_fd_ >= 0) {
    store_->ClearLive(id_);
    ::close(cur_fd_);
  }
  if (sidecar_fd_ >= 0) ::close(sidecar_fd_);
}

void Recorder::SetOpenFile(OpenFileFn fn) {
  std::lock_guard lock(mu_);
  open_file_ = std::move(fn);
}

size_t Recorder::HeldBytes() {
  std::lock_guard lock(mu_);
  return mux_ ? mux_->HeldBytes() : 0;
}

int64_t Recorder::liveElapsedMS() const {
  int64_t ticks = live_elapsed_ticks_.load();
  uint32_t scale = live_timescale_.load();
  if (ticks <= 0) return 0;
  return domain::TicksToMillis(ticks, scale);
}

Error Recorder::OnStart(const domain::StreamInfo& info) {
  std::lock_guard lock(mu_);
  if (mux_) return Error::New("recorder: OnStart called twice");
  auto m = mux::NewFMP4(kFragment, info);
  if (!m) return Error::Wrap("build mux", m.error());
  init_hash_ = InitHash((*m)->Init());
  codec_ = CodecName(info.Codec);
  cur_timescale_ = info.TimeScale;
  auto root = store_->CameraRoot(Context::Background(), cam_);
  if (!root) return Error::Wrap("assign camera root", root.error());
  root_ = *root;
  sidecar_codec_.clear();
  if (info.HasAudio) {
    if (info.AudioCodec == domain::CodecPCMA) sidecar_codec_ = "pcma";
    if (info.AudioCodec == domain::CodecPCMU) sidecar_codec_ = "pcmu";
  }
  if (Error e = WriteInitIfAbsent(root_, cam_, stream_, init_hash_, (*m)->Init())) {
    return Error::Wrap("write init", e);
  }
  info_ = info;
  mux_ = std::move(*m);
  log_.Info("recorder started", {{"init_hash", init_hash_}, {"codec", codec_}});
  return {};
}

Error Recorder::WritePacket(const domain::Packet& p) {
  if (p.Data.empty()) return {};
  std::lock_guard lock(mu_);
  if (!mux_) return Error::New("recorder: WritePacket before OnStart");
  bool audio = p.Audio || domain::IsAudio(p.Codec);
  if (audio && !sidecar_codec_.empty()) {
    if (sidecar_fd_ >= 0) {
      // Written with the next fragment (or sooner past the bound).
      sidecar_pending_.append(p.Data);
      if (sidecar_pending_.size() >= kMaxSidecarPending) FlushSidecarLocked();
    }
    return {};
  }

  WallTime arrival = p.Received != WallTime{} ? p.Received : std::chrono::system_clock::now();
  if (!audio && p.Discontinuity && cur_fd_ >= 0) {
    // What came before the camera's clock jumped is a finished piece of
    // footage; the next segment starts at the next keyframe.
    FinishSegmentLocked();
  }
  bool roll = false;
  if (!audio && cur_fd_ >= 0) {
    Duration span{}, pts_step{};
    if (cur_has_pts_ && cur_last_pts_ - cur_base_pts_ > 0 && cur_timescale_ > 0) {
      span = domain::TicksToDuration(cur_last_pts_ - cur_base_pts_, cur_timescale_);
    }
    if (cur_has_pts_ && cur_timescale_ > 0 && p.PTS > cur_last_pts_) {
      pts_step = domain::TicksToDuration(p.PTS - cur_last_pts_, cur_timescale_);
    }
    Duration wall = arrival - cur_start_;
    // A step with no picture of a whole segment length (at most 10 s) and
    // four times the stream's usual step is an outage: a camera or a machine
    // that stood still. It counts towards the segment's length but not
    // towards the no-keyframe limit, which is for streams that go on without
    // keyframes: the pictures after an outage still need the ones before it,
    // so they stay in this segment until the next keyframe. The camera's
    // clock and the arrival clock are reckoned apart (either may leap alone:
    // a daemon that stood still, arrival times that switch to the camera's
    // own clock), so the other still bounds the segment.
    const Duration limit = kMaxSegmentTargets * segment_target_;
    const Duration outage = std::min<Duration>(kOutage, segment_target_);
    auto count = [&](Duration step, Duration& usual, Duration& outages) {
      if (step <= Duration{}) return;
      if (usual > Duration{} && step >= outage && step >= 4 * usual) {
        outages += std::min<Duration>(step - usual, std::chrono::hours(24));
      } else {
        usual = step;
      }
    };
    count(pts_step, usual_pts_step_, cur_pts_outages_);
    count(arrival - cur_last_arrival_, usual_arrival_step_, cur_arrival_outages_);
    if (p.Keyframe) {
      roll = cur_bytes_ >= kMaxSegmentBytes || span >= segment_target_ || wall >= segment_target_;
    } else if (cur_bytes_ >= kMaxSegmentTargets * kMaxSegmentBytes ||
               span + pts_step - cur_pts_outages_ >= limit ||
               wall - cur_arrival_outages_ >= limit) {
      // No keyframe for too long: close what is held and go on in a new
      // segment that starts without one, rather than grow one file for ever.
      warn_limit_->Warn(log_, "no keyframe; segment rolled without one",
                        {{"path", cur_path_}, {"bytes", cur_bytes_}, {"span", span}});
      if (FinishSegmentLocked()) {
        if (Error e = OpenCurrentLocked(arrival)) {
          SegmentFailedLocked(e);
          return {};
        }
      }
    }
  }
  if (roll) {
    // Whatever the muxer holds goes to the old segment, so the new one
    // starts with this keyframe even when the muxer would not cut here (less
    // than a fragment's minimum held, after a fragment forced out without a
    // keyframe); a failed close leaves no segment and this keyframe opens one.
    FinishSegmentLocked();
  }

  if (cur_fd_ < 0) {
    if (!p.Keyframe || audio) return {};  // a segment begins at a keyframe
    if (Error e = OpenCurrentLocked(arrival)) {
      SegmentFailedLocked(e);
      return {};
    }
  }

  std::optional<mux::Fragment> frag;
  if (Error e = mux_->WritePacketFragment(p, &frag)) return Error::Wrap("mux write", e);
  if (frag) {
    if (frag->Forced) {
      warn_limit_->Warn(log_, "no keyframe within the fragment limit; fragment cut without one",
                        {{"path", cur_path_}, {"bytes", frag->Bytes.size()}});
    }
    RecordSeekPointLocked(*frag);
    if (Error e = AppendLocked(frag->Bytes)) {
      SegmentFailedLocked(Error::Wrap("write segment", e));
      return {};
    }
  }

  if (!audio) {
    if (!cur_has_pts_) cur_base_pts_ = p.PTS;
    cur_last_pts_ = p.PTS;
    cur_has_pts_ = true;
    cur_last_arrival_ = arrival;
    if (cur_base_pts_ < cur_last_pts_) live_elapsed_ticks_.store(cur_last_pts_ - cur_base_pts_);
  }
  return {};
}

bool Recorder::FinishSegmentLocked() {
  std::optional<mux::Fragment> frag;
  if (Error e = mux_->FlushFragment(&frag)) log_.Warn("flush mux", {{"err", e}});
  if (frag) {
    RecordSeekPointLocked(*frag);
    if (Error e = AppendLocked(frag->Bytes)) {
      SegmentFailedLocked(Error::Wrap("write segment", e));
      return false;
    }
  }
  if (Error e = CloseCurrentLocked()) {
    SegmentFailedLocked(e);
    return false;
  }
  return true;
}

void Recorder::FlushSidecarLocked() {
  if (sidecar_pending_.empty()) return;
  if (sidecar_fd_ >= 0) {
    if (Error e = WriteAll(sidecar_fd_, sidecar_pending_, sidecar_path_)) {
      // Once per sidecar; the count follows when it is closed.
      if (sidecar_failed_writes_++ == 0) {
        log_.Warn("audio sidecar write failed", {{"path", sidecar_path_}, {"err", e}});
      }
    }
  }
  sidecar_pending_.clear();
}

Error Recorder::AppendLocked(const std::string& bytes) {
  // The audio that came before this fragment is on disk no later than it.
  FlushSidecarLocked();
  if (Error e = WriteAll(cur_fd_, bytes, cur_path_)) {
    // Cut a partly written fragment off, so the file ends at a fragment
    // boundary and stays readable.
    if (::ftruncate(cur_fd_, cur_bytes_) == 0) (void)::lseek(cur_fd_, cur_bytes_, SEEK_SET);
    return e;
  }
  cur_bytes_ += static_cast<int64_t>(bytes.size());
  if (failing_) {
    // Only a fragment on disk shows that writing works again; a segment that
    // merely opened on a full disk does not.
    failing_ = false;
    if (failure_logged_) {
      failure_logged_ = false;
      log_.Info("segment writing resumed", {{"path", cur_path_}});
    }
  }
  return {};
}

void Recorder::SegmentFailedLocked(const Error& err) {
  // At most one failure line (and so one "resumed" after it) per interval,
  // however often the disk refuses a fragment.
  if (warn_limit_->Warn(log_, "segment write failed; retrying at next keyframe",
                        {{"path", cur_path_}, {"err", err}})) {
    failure_logged_ = true;
  }
  failing_ = true;
  if (cur_fd_ >= 0) {
    if (Error e = CloseCurrentLocked()) log_.Warn("close failed segment", {{"err", e}});
  }
  // What the muxer still buffers belongs to the failed segment; the next
  // segment starts clean at its keyframe.
  if (auto m = mux::NewFMP4(kFragment, info_)) mux_ = std::move(*m);
}

Error Recorder::OpenCurrentLocked(WallTime start) {
  std::string path = SegmentPath(root_, cam_, stream_, start);
  if (Error e = files::MakeDirs(path.substr(0, path.rfind('/')), 0755)) {
    return Error::Wrap("mkdir segment dir", e);
  }
  cur_path_ = path;
  cur_start_ = start;
  cur_last_arrival_ = start;
  cur_pts_outages_ = cur_arrival_outages_ = Duration{};
  cur_start_mono_ = std::chrono::steady_clock::now();
  cur_bytes_ = 0;
  cur_has_pts_ = false;
  cur_base_pts_ = cur_last_pts_ = 0;
  cur_seek_points_.clear();
  live_elapsed_ticks_.store(0);
  live_timescale_.store(cur_timescale_);
  store_->SetLive(id_, LiveSegment{.Camera = cam_,
                                   .Stream = stream_,
                                   .StartMS = UnixMS(start),
                                   .Codec = codec_,
                                   .InitHash = init_hash_,
                                   .startWall = start,
                                   .startMono = cur_start_mono_,
                                   .elapsedMS = [this] { return liveElapsedMS(); }});
  // Registered as live before the file exists, so a recovery scan never
  // sees it as an orphan.
  auto fd = open_file_(path);
  if (!fd) {
    store_->ClearLive(id_);
    return Error::Wrap("open segment", fd.error());
  }
  cur_fd_ = *fd;
  if (!sidecar_codec_.empty()) {
    sidecar_path_ = SidecarPath(path, sidecar_codec_);
    auto sfd = open_file_(sidecar_path_);
    if (!sfd) {
      log_.Warn("open audio sidecar", {{"path", sidecar_path_}, {"err", sfd.error()}});
      sidecar_path_.clear();
    } else {
      sidecar_fd_ = *sfd;
    }
  }
  return {};
}

void Recorder::RecordSeekPointLocked(const mux::Fragment& f) {
  if (!f.StartsWithKeyframe) return;
  int64_t rel = 0;
  if (cur_base_pts_ < f.BasePTS && cur_timescale_ > 0) {
    rel = domain::TicksToMillis(f.BasePTS - cur_base_pts_, cur_timescale_);
  }
  if (!cur_seek_points_.empty()) {
    const auto& last = cur_seek_points_.back();
    if (!(last.Offset < cur_bytes_ && last.RelativeMS <= rel)) return;
  }
  cur_seek_points_.push_back({rel, cur_bytes_});
}

Error Recorder::CloseCurrentLocked() {
  if (cur_fd_ < 0) return {};
  // The segment leaves the live registry only once it is indexed (or given
  // up), so a recovery scan never finds it in neither and takes it for an
  // orphan.
  struct ClearLive {
    Recorder* r;
    ~ClearLive() { r->store_->ClearLive(r->id_); }
  } clear_live{this};
  live_elapsed_ticks_.store(0);
  std::vector<SeekPoint> points = cur_seek_points_;
  std::string path = cur_path_;
  int fd = cur_fd_;
  cur_fd_ = -1;
  if (::fsync(fd) != 0) {
    log_.Warn("sync segment before close",
              {{"path", path}, {"err", files::ErrnoError("sync", path, errno)}});
  }
  // The sidecar is closed whatever became of the segment's own close.
  int close_errno = ::close(fd) != 0 ? errno : 0;
  std::string audio_path = CloseSidecarLocked();
  if (close_errno != 0) {
    return Error::Wrap("close segment", files::ErrnoError("close", path, close_errno));
  }

  if (cur_bytes_ == 0) {
    ::unlink(path.c_str());
    // Its sidecar would be found by nothing (no row names it).
    if (!audio_path.empty()) ::unlink(audio_path.c_str());
    return {};
  }
  int64_t duration = 0;
  if (cur_has_pts_ && cur_last_pts_ > cur_base_pts_ && cur_timescale_ > 0) {
    duration = domain::TicksToMillis(cur_last_pts_ - cur_base_pts_, cur_timescale_);
  }
  if (duration <= 0) duration = 1;
  Segment seg{.Camera = cam_,
              .Stream = stream_,
              .StartMS = UnixMS(cur_start_),
              .EndMS = UnixMS(cur_start_ + std::chrono::milliseconds(duration)),
              .DurationMS = duration,
              .Path = path,
              .SizeBytes = cur_bytes_,
              .Codec = codec_,
              .InitHash = init_hash_,
              .SeekPoints = std::move(points)};
  if (!audio_path.empty()) {
    struct stat st {};
    if (::stat(audio_path.c_str(), &st) == 0 && st.st_size > 0) {
      seg.AudioPath = audio_path;
      seg.AudioCodec = sidecar_codec_;
    } else {
      ::unlink(audio_path.c_str());
    }
  }
  if (Error e = store_->index().InsertSegment(Context::Background(), &seg)) {
    return Error::Wrap("index insert", e);
  }
  log_.Debug("segment closed",
             {{"path", path}, {"bytes", seg.SizeBytes}, {"duration_ms", duration}});
  return {};
}

std::string Recorder::CloseSidecarLocked() {
  std::string audio_path;
  FlushSidecarLocked();
  if (sidecar_fd_ >= 0) {
    if (::fsync(sidecar_fd_) != 0) {
      log_.Warn(
          "sync audio sidecar before close",
          {{"path", sidecar_path_}, {"err", files::ErrnoError("sync", sidecar_path_, errno)}});
    }
    if (::close(sidecar_fd_) != 0) {
      log_.Warn("close audio sidecar", {{"err", files::ErrnoError("close", sidecar_path_, errno)}});
    }
    if (sidecar_failed_writes_ > 1) {
      log_.Warn("audio sidecar write failed",
                {{"path", sidecar_path_}, {"failed_writes", sidecar_failed_writes_}});
    }
    sidecar_fd_ = -1;
    audio_path = sidecar_path_;
  }
  sidecar_failed_writes_ = 0;
  sidecar_path_.clear();
  return audio_path;
}

void Recorder::OnStop(const Error& err) {
  std::lock_guard lock(mu_);
  if (mux_) {
    std::optional<mux::Fragment> frag;
    if (Error e = mux_->FlushFragment(&frag)) log_.Warn("flush mux", {{"err", e}});
    if (frag && cur_fd_ >= 0) {
      RecordSeekPointLocked(*frag);
      if (Error e = AppendLocked(frag->Bytes)) {
        log_.Warn("append trailing fragment", {{"err", e}});
      }
    }
    mux_->Close();
    mux_.reset();
  }
  if (cur_fd_ >= 0) {
    if (Error e = CloseCurrentLocked()) log_.Warn("close final segment", {{"err", e}});
  }
  if (err && !Canceled(err)) {
    log_.Info("recorder stopped with error", {{"err", err}});
  } else {
    log_.Info("recorder stopped");
  }
}

}  // namespace ovix::storage
