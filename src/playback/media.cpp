// Recorded media: init and segment files, and the files derived from a
// segment's G.711 sidecar (merged AAC track, self-contained AAC audio).
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <thread>

#include "base/files.h"
#include "base/strings.h"
#include "http/fileserve.h"
#include "playback/handler.h"
#include "playback/internal.h"
#include "proc/proc.h"
#include "storage/store.h"

namespace ovix::playback {

namespace {

// Holds a segment's lease for a scope.
class Lease {
 public:
  // An id of 0 counts as held without asking the store, and the destructor skips it in the same
  // way. For other ids the store may refuse, so callers must test held() before they touch the
  // files.
  Lease(storage::Store& store, int64_t id) : store_(store), id_(id) {
    held_ = id_ == 0 || store_.AcquireSegment(id_);
  }
  // A refused lease is not released, so acquire and release calls stay paired.
  ~Lease() {
    if (held_ && id_ != 0) store_.ReleaseSegment(id_);
  }
  // A copy would release the same lease a second time.
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  bool held() const { return held_; }

 private:
  storage::Store& store_;
  int64_t id_;
  bool held_ = false;
};

// 0 exists, else the errno of stat.
int StatErr(const std::string& path, struct stat* st = nullptr) {
  struct stat tmp;
  // The errno is handed back so that callers can tell a missing file (ENOENT) from other failures.
  return ::stat(path.c_str(), st ? st : &tmp) == 0 ? 0 : errno;
}

// Maps the codec to the name of ffmpeg's raw input format; the sidecar is read as bare samples, so
// ffmpeg has to be told. Null means the codec cannot be transcoded, and callers must check for it.
const char* SidecarFormat(const std::string& codec) {
  if (codec == "pcma") return "alaw";
  if (codec == "pcmu") return "mulaw";
  return nullptr;
}

// Tests ASCII ranges directly, independent of locale. Refusing '/', '.' and the empty string keeps
// a value from the URL a plain name.
bool IsAlnum(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

// BuildDerived names its temporaries with this prefix and RemoveStaleTemporaries finds them by it,
// so both must use the same one.
const char kTempPrefix[] = ".tmp-";

// Atomic because BuildDerived increments it after giving up build_mu_. It restarts at 0 with the
// process, so names are unique only within one run.
std::atomic<uint64_t> temp_counter{0};

// AnswerTranscodeError recognises this error with Error::Is and turns it into a 503; a new error
// with the same text is not meant to stand in for it.
const Error kBusy = Error::New("transcode: too many transcodes running");

}  // namespace

// Call this before any build starts: a running build's file has the same prefix and would be
// deleted too. A directory that cannot be opened sets ec and ends the loop at once.
void RemoveStaleTemporaries(const std::string& cache_dir) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(cache_dir, ec), end; !ec && it != end;
       it.increment(ec)) {
    if (it->path().filename().string().starts_with(kTempPrefix)) {
      // A failed removal does not stop the sweep, because increment(ec) overwrites ec before the
      // loop condition reads it.
      std::filesystem::remove(it->path(), ec);
    }
  }
}

// Both fields are guarded by build_mu_ until done is set; after that result no longer changes.
// Waiters hold their own shared_ptr, since the entry leaves builds_ as soon as the run ends.
struct PlaybackHandler::Build {
  bool done = false;
  Result<std::string> result = std::string();
};

void PlaybackHandler::ServeInit(http::ResponseWriter& w, http::Request& r) {
  std::string file = r.PathValue("file");
  if (!file.ends_with(".mp4")) return http::WriteError(w, 400, "init filename must end in .mp4");
  // For "a1b2.mp4" (8 characters) this keeps the first 4, "a1b2". A bare ".mp4" gives an empty
  // hash, which IsAlnum refuses below.
  std::string hash = file.substr(0, file.size() - 4);
  std::string cam = r.PathValue("cam"), stream = r.PathValue("stream");
  if (!SafeIdent(cam) || !SafeIdent(stream) || !IsAlnum(hash)) {
    return http::WriteError(w, 400, "invalid identifier");
  }
  auto [path, found] = store_->FindInit(cam, stream, hash);
  if (!found) return http::NotFound(w);
  w.header().Set("Content-Type", "video/mp4");
  // 31536000 s is 365 days; the hash is part of the URL, so a different init file has a different
  // address.
  w.header().Set("Cache-Control", "public, max-age=31536000, immutable");
  http::ServeFile(w, r, path);
}

// The id may carry a ".jpg" suffix (the web client asks for
// /rec/thumb/{id}.jpg). Recent frames are private and short-lived; sheets
// never change once made.
void PlaybackHandler::ServeThumb(http::ResponseWriter& w, http::Request& r) {
  std::string text = r.PathValue("id");
  // "-42.jpg" becomes "-42", which parses to -42 and so selects the recent frames below.
  if (text.ends_with(".jpg")) text.resize(text.size() - 4);
  auto id = ParseInt64(text);
  if (!id) return http::WriteError(w, 400, "bad id");
  // Without a registry a negative id falls through to the index lookup.
  if (*id < 0 && recent_thumbs) {
    auto thumb = recent_thumbs(*id);
    if (!thumb) return http::NotFound(w);
    // The camera is known only from the record found, so the access check has to follow the
    // lookup; an unknown id gets its 404 first.
    if (!Authorized(w, r, thumb->Camera)) return;
    w.header().Set("Content-Type", "image/jpeg");
    w.header().Set("Cache-Control", "private, max-age=30");
    return http::ServeFile(w, r, thumb->Path);
  }
  auto sheet = store_->index().ThumbnailByID(r.ctx, *id);
  if (!sheet && r.ctx && r.ctx->Done()) return;  // the client left
  if (!sheet) {
    log_.Error("lookup thumb", {{"id", *id}, {"err", sheet.error().message()}});
    return http::WriteError(w, 500, "lookup failed");
  }
  if (!*sheet) return http::NotFound(w);
  if (!Authorized(w, r, (*sheet)->Camera)) return;
  struct stat st;
  // The row can outlast its file. Checking before the headers are set lets a vanished sheet be
  // answered with a plain 404.
  if (::stat((*sheet)->Path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return http::NotFound(w);
    return http::WriteError(w, 500, "stat failed");
  }
  // Private: a shared cache must not hand one user's camera picture to
  // another.
  w.header().Set("Content-Type", "image/jpeg");
  // 604800 s is 7 days.
  w.header().Set("Cache-Control", "private, max-age=604800, immutable");
  http::ServeFile(w, r, (*sheet)->Path);
}

std::optional<storage::Segment> PlaybackHandler::SegmentForRequest(http::ResponseWriter& w,
                                                                   http::Request& r) {
  auto id = ParseInt64(r.PathValue("id"));
  if (!id) {
    http::WriteError(w, 400, "invalid segment id");
    return std::nullopt;
  }
  auto seg = SegmentByIDCached(r.ctx, *id);
  if (!seg && r.ctx && r.ctx->Done()) return std::nullopt;  // the client left
  if (!seg) {
    log_.Error("segment lookup", {{"err", seg.error().message()}, {"id", *id}});
    http::WriteError(w, 500, "lookup failed");
    return std::nullopt;
  }
  if (!*seg) {
    http::NotFound(w);
    return std::nullopt;
  }
  if (!Authorized(w, r, (*seg)->Camera)) return std::nullopt;
  // Moves the optional out of the local result; an empty one has already been answered above.
  return std::move(*seg);
}

namespace {

// Answers a failed derived-file build: 503 when the transcoders are all
// busy, nothing when the client left, else 500 with the detail logged.
void AnswerTranscodeError(const log::Logger& log, http::ResponseWriter& w, const http::Request& r,
                          const Error& err, std::string_view what, int64_t id) {
  // Tested before the client's departure, so a shortage of slots is logged even when nobody is
  // left to read the answer.
  if (Error::Is(err, kBusy)) {
    log.Warn(what, {{"err", err.message()}, {"id", id}});
    w.header().Set("Retry-After", "5");
    return http::WriteError(w, 503, "transcoder busy");
  }
  if (r.ctx && r.ctx->Done()) return;
  log.Error(what, {{"err", err.message()}, {"id", id}});
  http::WriteError(w, 500, "transcode failed");
}

void ServeMedia(http::ResponseWriter& w, http::Request& r, const std::string& path,
                const char* type) {
  w.header().Set("Content-Type", type);
  w.header().Set("Cache-Control", "public, max-age=86400");
  http::ServeFile(w, r, path);
}

}  // namespace

void PlaybackHandler::ServeSegmentFile(http::ResponseWriter& w, http::Request& r,
                                       const storage::Segment& seg) {
  // Taken before the stat and kept until the function returns, so it spans both the check and
  // ServeFile.
  Lease lease(*store_, seg.ID);
  if (!lease.held()) return http::NotFound(w);
  if (int err = StatErr(seg.Path)) {
    if (err == ENOENT || err == ENOTDIR) {
      // Rows are cached by id for minutes; dropping this one makes the next request ask the index
      // again.
      ForgetSegmentID(seg.ID);
      return http::NotFound(w);
    }
    log_.Error("stat segment", {{"err", strings::ErrnoText(err)}, {"path", seg.Path}});
    return http::WriteError(w, 500, "stat failed");
  }
  ServeMedia(w, r, seg.Path, "video/mp4");
}

void PlaybackHandler::ServeSegment(http::ResponseWriter& w, http::Request& r) {
  if (auto seg = SegmentForRequest(w, r)) ServeSegmentFile(w, r, *seg);
}

void PlaybackHandler::ServeSegmentAV(http::ResponseWriter& w, http::Request& r) {
  auto seg = SegmentForRequest(w, r);
  if (!seg) return;
  // Decided before the lease below, because ServeSegmentFile takes its own.
  if (seg->AudioPath.empty()) return ServeSegmentFile(w, r, *seg);
  // Held across the transcode, which reads both the segment and its sidecar.
  Lease lease(*store_, seg->ID);
  if (!lease.held()) return http::NotFound(w);
  // A missing segment gives 404 even if its merged file is still cached. Other stat errors go on
  // to the build, where a fresh cached file is still served.
  if (StatErr(seg->Path) == ENOENT) {
    ForgetSegmentID(seg->ID);
    return http::NotFound(w);
  }
  auto out = TranscodedSegmentPath(r.ctx, *seg);
  if (!out) return AnswerTranscodeError(log_, w, r, out.error(), "transcode segment", seg->ID);
  ServeMedia(w, r, *out, "video/mp4");
}

void PlaybackHandler::ServeSegmentAudio(http::ResponseWriter& w, http::Request& r) {
  auto seg = SegmentForRequest(w, r);
  if (!seg) return;
  if (seg->AudioPath.empty()) return http::NotFound(w);
  Lease lease(*store_, seg->ID);
  if (!lease.held()) return http::NotFound(w);
  if (StatErr(seg->AudioPath) == ENOENT) {
    ForgetSegmentID(seg->ID);
    return http::NotFound(w);
  }
  // HEAD is the request to prepare: it queues a warm-up and answers without waiting. 202 means one
  // was queued, even if the file already exists. 204 means none was, for example because one is
  // already in flight or the queue is full, so it does not promise a ready file.
  if (r.method == "HEAD") {
    bool started = ScheduleAudioWarm(*seg);
    w.header().Set("Cache-Control", "public, max-age=60");
    w.WriteHeader(started ? 202 : 204);
    return;
  }
  auto out = TranscodeAudio(r.ctx, *seg);
  if (!out)
    return AnswerTranscodeError(log_, w, r, out.error(), "transcode audio segment", seg->ID);
  ServeMedia(w, r, *out, "audio/mp4");
}

// Callers hold the segment's lease, and out must contain a '/'. Failures are not remembered: the
// entry is erased when the run ends, so the next call tries again.
Result<std::string> PlaybackHandler::BuildDerived(
    const ContextPtr& ctx, const std::string& out, const std::string& sidecar, bool request_driven,
    const std::function<Error(const ContextPtr&, const std::string&)>& make) {
  // Fresh: present, not empty, not older than the sidecar (recovery may
  // rewrite a sidecar, which makes what was derived from it stale).
  auto fresh = [&] {
    // Equal times count as fresh, and a missing sidecar leaves the cached file valid. With out at
    // 100 s + 500 ns and the sidecar at 100 s + 700 ns, the seconds tie and the nanoseconds make
    // out stale.
    struct stat o, a;
    if (::stat(out.c_str(), &o) != 0 || o.st_size == 0) return false;
    if (::stat(sidecar.c_str(), &a) != 0) return true;
    return std::tie(o.st_mtim.tv_sec, o.st_mtim.tv_nsec) >=
           std::tie(a.st_mtim.tv_sec, a.st_mtim.tv_nsec);
  };
  std::shared_ptr<Build> build;
  {
    std::unique_lock lock(build_mu_);
    // Fixed once, so wake-ups that bring no free slot do not extend the total wait.
    const auto give_up = std::chrono::steady_clock::now() + opts_.transcode_wait;
    for (;;) {
      // Checked again after each wake-up, as another run may have finished this very file.
      if (fresh()) return out;
      if (auto it = builds_.find(out); it != builds_.end()) {
        // Someone is making this file: wait for that run (bounded by its
        // own time-out) and share its result.
        auto other = it->second;
        build_cv_.wait(lock, [&] { return other->done; });
        return other->result;
      }
      // Joining a run, above, needs no slot; starting one does. Warm-ups skip both this limit and
      // the counter, so the increment and decrement below must depend on the same flag.
      if (!request_driven || transcodes_running_ < opts_.max_transcodes) break;
      if (ctx && ctx->Done()) return Fail(ctx->Err());
      // With the defaults, a fifth request waits up to 30000 ms for one of 4 slots. At the
      // time-out it gives up only if no slot is free and nobody is building this file; otherwise
      // the loop goes round to use either.
      if (build_cv_.wait_until(lock, give_up) == std::cv_status::timeout &&
          transcodes_running_ >= opts_.max_transcodes && !builds_.contains(out)) {
        return Fail(kBusy);
      }
    }
    build = std::make_shared<Build>();
    // Registered under the same lock as the checks above, so two callers cannot both start a run
    // for one file.
    builds_[out] = build;
    if (request_driven) ++transcodes_running_;
  }
  // Written under a temporary name and renamed into place, so a reader
  // never sees a half-written file. The run is not tied to the request that
  // started it: others may be waiting for the same file.
  std::string dir = out.substr(0, out.rfind('/'));
  // For out "/c/7.mp4" and counter 1 this is "/c/.tmp-1-7.mp4". The same directory keeps the
  // rename within one file system, and the extension stays last because the merge command leaves
  // ffmpeg to choose the container from it.
  std::string tmp =
      fmt::format("{}/{}{}-{}", dir, kTempPrefix, ++temp_counter, out.substr(out.rfind('/') + 1));
  // Derived from life_, so destroying the handler also ends the run.
  auto run_ctx = Context::WithTimeout(life_, opts_.transcode_timeout);
  Error err;
  try {
    err = make(run_ctx, tmp);
    if (!err && ::rename(tmp.c_str(), out.c_str()) != 0) {
      err = files::ErrnoError("rename", out, errno);
    }
  } catch (const std::exception& e) {
    // Whatever happens, the waiters are released and the slot given back.
    err = Error::New(std::string("transcode: ") + e.what());
  }
  // Also covers a failed rename. The tool may have failed before creating the file, so the result
  // of unlink is ignored.
  if (err) ::unlink(tmp.c_str());
  {
    std::lock_guard lock(build_mu_);
    build->result = err ? Result<std::string>(Fail(err)) : Result<std::string>(out);
    build->done = true;
    // From here on, callers find a finished file through fresh(), while a failed one can be built
    // anew.
    builds_.erase(out);
    if (request_driven) --transcodes_running_;
  }
  // Callers waiting for this result and callers waiting for a slot share the condition variable;
  // waking just one could pick a waiter that cannot proceed.
  build_cv_.notify_all();
  return build->result;
}

Result<std::string> PlaybackHandler::TranscodedSegmentPath(const ContextPtr& ctx,
                                                           const storage::Segment& s) {
  std::string init = store_->SegmentInitPath(s.Path, s.Camera, s.Stream, s.InitHash);
  std::string dir = CacheDir();
  if (Error e = files::MakeDirs(dir, 0755)) return Fail(Error::Wrap("mkdir cache", e));
  std::string out = storage::MergedAVPath(store_->Root(), s.ID, s.Path);
  // Settled before BuildDerived, so an unsupported codec takes no slot.
  const char* format = SidecarFormat(s.AudioCodec);
  if (!format) {
    return Fail(Error::New(
        fmt::format("transcode: unsupported sidecar codec {}", JSONQuote(s.AudioCodec))));
  }
  // The lambda captures locals by reference, which holds because BuildDerived runs it before
  // returning.
  return BuildDerived(
      ctx, out, s.AudioPath, true, [&](const ContextPtr& run, const std::string& tmp) {
        // The concat input puts the init data in front of the segment so that ffmpeg can read it.
        // Video is copied; the audio is declared as 8000 Hz mono. apad adds endless silence and
        // -shortest cuts at the end of the video: 10 s of video with 8 s of audio gets 2 s of
        // silence, and with 12 s it loses the last 2 s.
        return proc::RunTool(run,
                             proc::ToolRun{.tool = opts_.ffmpeg,
                                           .args = {"-i",
                                                    "concat:" + init + "|" + s.Path,
                                                    "-f",
                                                    format,
                                                    "-ar",
                                                    "8000",
                                                    "-ac",
                                                    "1",
                                                    "-i",
                                                    s.AudioPath,
                                                    "-map",
                                                    "0:v:0",
                                                    "-map",
                                                    "1:a:0",
                                                    "-c:v",
                                                    "copy",
                                                    "-af",
                                                    "apad",
                                                    "-c:a",
                                                    "aac",
                                                    "-b:a",
                                                    "64k",
                                                    "-shortest",
                                                    "-movflags",
                                                    "+frag_keyframe+empty_moov+default_base_moof",
                                                    tmp},
                                           .stderr_only = true,
                                           .parenthesized = true});
      });
}

Result<std::string> PlaybackHandler::TranscodedAudioPath(const ContextPtr& ctx,
                                                         const storage::Segment& s) {
  return AudioFile(ctx, s, true);
}

// Requests and warm-ups build to the same path, so a GET that arrives during a warm-up joins that
// run instead of starting another.
Result<std::string> PlaybackHandler::AudioFile(const ContextPtr& ctx, const storage::Segment& s,
                                               bool request_driven) {
  std::string dir = CacheDir();
  if (Error e = files::MakeDirs(dir, 0755)) return Fail(Error::Wrap("mkdir cache", e));
  std::string out = storage::AudioOnlyPath(store_->Root(), s.ID, s.Path);
  const char* format = SidecarFormat(s.AudioCodec);
  if (!format) {
    return Fail(Error::New(
        fmt::format("transcode: unsupported sidecar codec {}", JSONQuote(s.AudioCodec))));
  }
  return BuildDerived(
      ctx, out, s.AudioPath, request_driven, [&](const ContextPtr& run, const std::string& tmp) {
        // Reads the sidecar alone, so neither the init file nor padding is needed and the length
        // is that of the recorded audio.
        return proc::RunTool(
            run,
            proc::ToolRun{.tool = opts_.ffmpeg,
                          .args = {"-f", format, "-ar", "8000", "-ac", "1", "-i", s.AudioPath,
                                   "-c:a", "aac", "-b:a", "64k", "-movflags",
                                   "+frag_keyframe+empty_moov+default_base_moof", "-f", "mp4", tmp},
                          .stderr_only = true,
                          .parenthesized = true});
      });
}

Result<std::string> PlaybackHandler::TranscodeAudio(const ContextPtr& ctx,
                                                    const storage::Segment& s) {
  // The replacement bypasses the cache, the slots and the context.
  if (audio_transcode) return audio_transcode(s);
  return TranscodedAudioPath(ctx, s);
}

bool PlaybackHandler::ScheduleAudioWarm(const storage::Segment& s) {
  if (s.ID == 0 || s.AudioPath.empty()) return false;
  std::lock_guard lock(warm_mu_);
  // An id stays in the set from queueing until its preparation ends, so repeated HEADs add no
  // duplicates.
  if (warm_stop_ || warm_in_flight_.contains(s.ID)) return false;
  // A bound on what clients can queue; beyond it a HEAD starts nothing
  // (the GET still prepares the file itself).
  if (warm_in_flight_.size() >= kMaxWarmQueued) return false;
  // Two workers, started with the first preparation and kept until the
  // handler goes (idle, they wait on the condition variable).
  while (warm_threads_.size() < 2) {
    try {
      warm_threads_.emplace_back([this] { WarmWorker(); });
    } catch (const std::system_error& e) {
      log_.Warn("warm audio segment", {{"err", e.what()}, {"id", s.ID}});
      // One worker is enough to drain the queue; the next call tries again to start the missing
      // one.
      if (warm_threads_.empty()) return false;
      break;
    }
  }
  warm_in_flight_.insert(s.ID);
  warm_queue_.push_back(s);
  // WaitWarmIdle waits on the same condition variable, so waking a single thread might miss the
  // workers.
  warm_cv_.notify_all();
  return true;
}

void PlaybackHandler::WarmWorker() {
  for (;;) {
    storage::Segment s;
    {
      std::unique_lock lock(warm_mu_);
      warm_cv_.wait(lock, [&] { return warm_stop_ || !warm_queue_.empty(); });
      // Stopping takes precedence over queued work, which is dropped.
      if (warm_stop_) return;
      s = std::move(warm_queue_.front());
      warm_queue_.pop_front();
      // Raised under the same lock as the pop, so WaitWarmIdle cannot see an empty queue and no
      // activity while a job is in hand.
      ++warm_active_;
    }
    {
      // The request's lease ended with its answer, so the worker takes its own. The inner block
      // releases it before warm_active_ falls, so an idle handler holds no warm-up leases.
      Lease lease(*store_, s.ID);
      if (lease.held()) {
        if (StatErr(s.AudioPath) == ENOENT) {
          ForgetSegmentID(s.ID);
        } else {
          // No request stands behind this run, hence the null context and no slot. A failure is
          // only logged; a later GET can build the file itself.
          auto out = audio_transcode ? audio_transcode(s) : AudioFile(nullptr, s, false);
          if (!out) log_.Warn("warm audio segment", {{"err", out.error().message()}, {"id", s.ID}});
        }
      }
    }
    std::lock_guard lock(warm_mu_);
    --warm_active_;
    // The same segment can be scheduled again from here on, including after a failure.
    warm_in_flight_.erase(s.ID);
    warm_cv_.notify_all();
  }
}

void PlaybackHandler::WaitWarmIdle() {
  std::unique_lock lock(warm_mu_);
  // Once warm_stop_ is set this returns even if a preparation is still running; the threads end
  // only when joined.
  warm_cv_.wait(lock, [&] { return warm_stop_ || (warm_queue_.empty() && warm_active_ == 0); });
}

}  // namespace ovix::playback
