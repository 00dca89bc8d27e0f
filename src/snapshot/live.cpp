/*
 * Keeps a recent JPEG per camera on disk. A loop started by Start captures all targets in rotating
 * passes, while Capture and Request refresh one camera on demand; these paths share one semaphore
 * and end in CaptureCamera. That tries the vendor's snapshot, then a keyframe from each stream,
 * decoded by a lasting child process or by a single ffmpeg run. Place moves the result into one of
 * two slot files per camera, and NewestSnapshot picks the one to serve. Start comes before Request
 * has any effect, and Stop cancels and joins everything before the decoders go.
 */
#include "snapshot/live.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "base/files.h"
#include "base/strings.h"
#include "mux/fmp4.h"
#include "snapshot/scratch.h"

namespace ovix::snapshot {

using Clock = std::chrono::steady_clock;

// Never waits. CaptureAll uses it so that a busy moment defers cameras to the next pass instead of
// blocking the loop.
bool Semaphore::TryAcquire() {
  std::lock_guard lock(mu_);
  if (free_ <= 0) return false;
  free_--;
  return true;
}

// Returns no error once a slot is taken, and then the caller owes one Release. If the context has
// ended, its error wins even when a slot is free.
Error Semaphore::Acquire(const ContextPtr& ctx) {
  // Taking mu_ before notifying closes a gap: without it the context could end between the
  // waiter's test and its sleep, and the wake-up would be lost. The hook is set before mu_ is
  // locked below because its callback needs the same mutex.
  Context::Hook hook = ctx->OnDone([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return free_ > 0 || ctx->Done(); });
  if (free_ > 0 && !ctx->Done()) {
    free_--;
    return {};
  }
  return ctx->Err();
}

void Semaphore::Release() {
  {
    std::lock_guard lock(mu_);
    free_++;
  }
  cv_.notify_one();
}

namespace {

// Gives nullopt for a missing, empty or non-regular file, so callers treat all of these as a free
// slot.
std::optional<timefmt::SysTime> FileTime(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0)
    return std::nullopt;
  return timefmt::SysTime(std::chrono::duration_cast<timefmt::SysTime::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

// Camera "front" has the files front.0.jpg and front.1.jpg. The name goes into the path unchanged,
// so callers pass only ids that satisfied SafeIdent.
std::string SlotPath(const std::string& dir, const std::string& cam, int slot) {
  return dir + "/" + cam + "." + std::to_string(slot) + ".jpg";
}

// Takes the first keyframe a publisher hands over (its keyframe prefix makes
// that the newest one) and wraps it as an init segment plus one fragment.
class KeyframeGrabber : public domain::Subscriber {
 public:
  explicit KeyframeGrabber(std::string id) : id_(std::move(id)) {}
  std::string ID() const override { return id_; }
  // info_ is written without the lock. GrabKeyframe reads it only after Wait has handed over a
  // clip, which cannot be built before mux_ is set here.
  Error OnStart(const domain::StreamInfo& info) override {
    info_ = info;
    auto m = mux::NewFMP4(std::chrono::milliseconds(50), info);
    if (!m) return m.error();
    mux_ = std::move(*m);
    return {};
  }
  // Called by the publisher while another thread sits in Wait. The muxing runs without the lock;
  // only the handover of the finished clip is guarded.
  Error WritePacket(const domain::Packet& p) override {
    if (p.Audio || !mux_) return {};
    std::string frag;
    if (Error e = mux_->WritePacket(p, &frag)) return e;
    // One frame need not fill a fragment, so the muxer may hold it back. Flush forces it out, as
    // no second packet is wanted.
    if (frag.empty()) {
      if (Error e = mux_->Flush(&frag)) return e;
    }
    // Still nothing to hand over: returning no error keeps the subscription, and the next packet
    // gets a try.
    if (frag.empty()) return {};
    {
      std::lock_guard lock(mu_);
      // Only the first clip is kept, so a further packet cannot swap the data under the waiting
      // side. The clip and the bare unit come from the same packet.
      if (!clip_) {
        clip_ = mux_->Init() + frag;
        unit_ = std::string(p.Data);
      }
    }
    cv_.notify_all();
    return Error::New("keyframe captured");  // the publisher lets the grabber go
  }
  void OnStop(const Error&) override {
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
    }
    cv_.notify_all();
  }
  // The clip, or the context's error, or "timed out waiting for keyframe".
  const domain::StreamInfo& info() const { return info_; }
  std::string unit() {
    std::lock_guard lock(mu_);
    return unit_;
  }
  // Blocks until a clip, a stop, the end of the context or the timeout, whichever comes first.
  Result<std::string> Wait(const ContextPtr& ctx, Duration timeout) {
    Context::Hook hook = ctx->OnDone([this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, timeout, [&] { return clip_.has_value() || stopped_ || ctx->Done(); });
    // The clip is tested first: one that arrived together with a stop or a cancel is still used.
    if (clip_) return *clip_;
    if (ctx->Done()) return Fail(ctx->Err());
    if (stopped_)
      return Fail("publisher stopped");  // closed or reconnecting: no keyframe will come
    return Fail("timed out waiting for keyframe");
  }

 private:
  std::string id_;
  std::unique_ptr<mux::FMP4> mux_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<std::string> clip_;
  std::string unit_;
  domain::StreamInfo info_;
  bool stopped_ = false;
};

}  // namespace

// A picture's age for choosing among slots: a time in the future (the clock
// stepped back since it was made) counts as the oldest there is, so a new
// picture replaces it and is served before it.
static timefmt::SysTime Rank(timefmt::SysTime t) {
  // Five seconds of clock difference are tolerated. A picture 3 s ahead keeps its time, one 60 s
  // ahead ranks as the epoch.
  return t > std::chrono::system_clock::now() + std::chrono::seconds(5) ? timefmt::SysTime{} : t;
}

// Looks at both slots on each call and keeps no state. On equal ranks slot 0 wins, and Place then
// overwrites slot 1, so the picture being served is not the one replaced.
std::optional<Image> NewestSnapshot(const std::string& dir, const std::string& cam) {
  std::optional<Image> best;
  for (int slot = 0; slot < 2; slot++) {
    std::string p = SlotPath(dir, cam, slot);
    auto t = FileTime(p);
    if (t && (!best || Rank(*t) > Rank(best->ModTime))) best = Image{p, *t};
  }
  return best;
}

LiveSnapshotter::LiveSnapshotter(PublisherFunc publisher, TargetsFunc targets, Extractor extract,
                                 std::string dir, log::Logger logger)
    : publisher_(std::move(publisher)),
      targets_(std::move(targets)),
      extract_(std::move(extract)),
      dir_(std::move(dir)),
      log_(std::move(logger)) {}

LiveSnapshotter::~LiveSnapshotter() { Stop(); }

// Options such as Concurrency are read here or by the loop, so they are to be set before this
// call.
void LiveSnapshotter::Start(const ContextPtr& ctx) {
  // Temporaries a crash left behind (".<cam>.<seq>.tmp.<ext>").
  if (DIR* d = ::opendir(dir_.c_str())) {
    while (dirent* ent = ::readdir(d)) {
      std::string_view n = ent->d_name;
      if (n.starts_with(".") && n.find(".tmp.") != std::string_view::npos) {
        ::unlink((dir_ + "/" + std::string(n)).c_str());
      }
    }
    ::closedir(d);
  }
  ctx_ = Context::WithCancel(ctx);
  sem_.SetCapacity(Concurrency > 0 ? Concurrency : 6);
  // The thread keeps its own share of the context. WaitFor returns true when the context has
  // ended, which stops the loop; otherwise the interval is counted from the end of a pass, so
  // passes never overlap.
  loop_ = std::jthread([this, ctx = ctx_] {
    if (ctx->WaitFor(FirstPassDelay)) return;
    do {
      CaptureAll(ctx);
    } while (!ctx->WaitFor(Interval));
  });
}

// The order matters: cancel so that waits end early, join the loop and the request threads, and
// clear the decoders last, since those threads use them. A second call finds nothing left to do,
// which lets the destructor call it again.
void LiveSnapshotter::Stop() {
  if (ctx_) ctx_->Cancel();
  if (loop_.joinable()) loop_.join();
  std::vector<std::pair<std::shared_ptr<std::atomic<bool>>, std::jthread>> tasks;
  {
    std::lock_guard lock(tasks_mu_);
    // Swapped out so that the joins below happen without holding tasks_mu_.
    tasks.swap(requests_);
  }
  tasks.clear();  // joins
  std::lock_guard lock(decoders_mu_);
  decoders_.clear();  // every decoder child ends
}

// Gives a copy of the target, or nothing for an unknown camera, an unsafe name or a target without
// streams. The name check matters because the id ends up in file names.
std::optional<SnapshotTarget> LiveSnapshotter::TargetFor(const std::string& cam) const {
  if (!strings::SafeIdent(cam)) return std::nullopt;
  for (auto& t : targets_()) {
    if (t.Cam == cam) {
      if (t.StreamKeys.empty()) return std::nullopt;
      return t;
    }
  }
  return std::nullopt;
}

// One pass over the targets, as many at once as the semaphore allows. Cameras that get no slot are
// not queued; the cursor makes the next pass begin with them.
void LiveSnapshotter::CaptureAll(const ContextPtr& ctx) {
  // A stream no pass took for three intervals has gone (or moved to another
  // key): its decoder child goes too.
  DropIdleDecoders(std::max<Duration>(Interval * 3, std::chrono::minutes(1)));
  const std::vector<SnapshotTarget> targets = targets_();
  if (targets.empty()) return;
  // The first positive value of PassTimeout, CaptureTimeout and Interval is used, and 30 s when
  // none is set.
  Duration limit = PassTimeout;
  if (limit.count() <= 0) limit = CaptureTimeout;
  if (limit.count() <= 0) limit = Interval;
  if (limit.count() <= 0) limit = std::chrono::seconds(30);
  ContextPtr pass = Context::WithTimeout(ctx, limit);
  const size_t n = targets.size();
  // Ten cameras with six launched per pass: the first pass takes 0 to 5, the next starts at 6 and
  // takes 6 to 9, then 0 and 1. The cursor then stands at 12, and 12 % 10 starts the third at 2.
  const size_t start = static_cast<size_t>(cursor_.load() % n);
  struct Pending {
    std::mutex mu;
    std::condition_variable cv;
    size_t running = 0;
  };
  auto pending = std::make_shared<Pending>();
  std::vector<std::jthread> tasks;
  size_t launched = 0;
  for (size_t i = 0; i < n && !pass->Done(); i++) {
    const SnapshotTarget& t = targets[(start + i) % n];
    // Requests take slots from the same semaphore, so a pass may launch fewer than Concurrency, or
    // none.
    if (!sem_.TryAcquire()) break;
    launched++;
    {
      std::lock_guard lock(pending->mu);
      pending->running++;
    }
    // The thread has its own copies of the target and both shared pointers, so it depends on no
    // local of the loop.
    tasks.emplace_back([this, pass, t, pending] {
      if (Error e = CaptureCamera(pass, t)) {
        log_.Debug("live snapshot target failed", {{"cam", t.Cam}, {"err", e}});
      }
      sem_.Release();
      {
        std::lock_guard lock(pending->mu);
        pending->running--;
      }
      pending->cv.notify_all();
    });
  }
  if (launched < n) {
    log_.Debug("live snapshot pass deferred targets", {{"skipped", n - launched},
                                                       {"targets", n},
                                                       {"launched", launched},
                                                       {"start_index", start}});
  }
  if (launched > 0) {
    cursor_ += launched;
    // Without this wake-up the wait below would not notice the end of the pass, because a timeout
    // changes no counter.
    Context::Hook hook = pass->OnDone([pending] {
      std::lock_guard lock(pending->mu);
      pending->cv.notify_all();
    });
    std::unique_lock lock(pending->mu);
    pending->cv.wait(lock, [&] { return pending->running == 0 || pass->Done(); });
    // Captures cut off by a shutdown are no timeout and give no warning.
    if (pending->running > 0 && !ctx->Done()) {
      log_.Warn("live snapshot pass timed out", {{"running", pending->running},
                                                 {"skipped", n - launched},
                                                 {"targets", n},
                                                 {"timeout", limit}});
    }
  }
  pass->Cancel();  // captures still running stop; their threads are joined here
}

// Success from any source ends the attempt. If all streams fail, the error of the last one is
// returned; the earlier ones appear only in the debug log.
Error LiveSnapshotter::CaptureCamera(const ContextPtr& ctx, const SnapshotTarget& t) {
  if (!strings::SafeIdent(t.Cam)) return Error::New("bad camera id");
  if (VendorSnapshot) {
    Error e = CaptureVendor(ctx, t.Cam);
    if (!e) return {};
    log_.Debug("vendor snapshot failed; falling back to keyframe decode",
               {{"cam", t.Cam}, {"err", e}});
  }
  Error last;
  for (const auto& key : t.StreamKeys) {
    // Once time is up or the pass is cancelled, trying further streams would only add misleading
    // errors.
    if (Error e = ctx->Err()) return e;
    Error e = CaptureStream(ctx, t.Cam, key);
    if (!e) return {};
    // For a key like "front/sub" only "sub" is logged, as the camera has its own field.
    auto slash = key.find('/');
    log_.Debug("live snapshot attempt failed",
               {{"cam", t.Cam},
                {"stream", slash == std::string::npos ? key : key.substr(slash + 1)},
                {"err", e}});
    last = e;
  }
  return last ? last : Error::New("no stream keys");
}

std::string LiveSnapshotter::TempPath(const std::string& cam, uint64_t seq, const char* ext) const {
  return dir_ + "/." + cam + "." + std::to_string(seq) + ".tmp." + ext;
}

// The picture goes through a temporary file and Place, as a decoded frame does, so readers never
// see a partly written slot.
Error LiveSnapshotter::CaptureVendor(const ContextPtr& ctx, const std::string& cam) {
  auto jpeg = VendorSnapshot(ctx, cam);
  if (!jpeg) return jpeg.error();
  // A device may answer with an error page or other data; refusing it here makes CaptureCamera
  // fall back to the streams.
  if (!device::IsJPEG(*jpeg)) {
    return Error::New("vendor snapshot is not a JPEG (" + std::to_string(jpeg->size()) + " bytes)");
  }
  if (Error e = files::MakeDirs(dir_, 0755)) return Error::Wrap("mkdir snapshot dir", e);
  const std::string tmp = TempPath(cam, ++seq_, "jpg");
  if (Error e = WriteScratch(tmp, *jpeg)) {
    return Error::Wrap("write vendor snapshot", e);
  }
  Error e = Place(cam, tmp);
  ::unlink(tmp.c_str());  // gone already when placed
  return e;
}

// Takes one keyframe and has it decoded in one of two ways. The lasting decoder gets the bare unit
// and the stream's info; the single ffmpeg run gets the clip as an mp4 file. Temporaries are
// removed whether or not the capture worked.
Error LiveSnapshotter::CaptureStream(const ContextPtr& ctx, const std::string& cam,
                                     const std::string& key) {
  auto kf = GrabKeyframe(ctx, key);
  if (!kf) return kf.error();
  if (Error e = files::MakeDirs(dir_, 0755)) return Error::Wrap("mkdir snapshot dir", e);
  const uint64_t seq = ++seq_;
  const std::string mp4 = TempPath(cam, seq, "mp4"), jpg = TempPath(cam, seq, "jpg");
  if (PersistentDecoders && kf->info.Codec != domain::CodecUnknown) {
    // The stream's own decoder child; the one-shot run below is the fall-back.
    auto slot = DecoderFor(key);
    Result<std::string> jpeg = Fail("decoder busy");
    {
      // Held during the whole decode, so a stream's decoder handles one frame at a time and
      // DropIdleDecoders cannot remove it meanwhile.
      std::lock_guard lock(slot->mu);
      // A camera may change its codec while its key stays the same; the decoder for the old codec
      // is then replaced.
      if (!slot->decoder || slot->codec != kf->info.Codec) {
        slot->decoder = std::make_unique<KeyframeDecoder>(kf->info.Codec, Decoder);
        slot->codec = kf->info.Codec;
      }
      slot->used = std::chrono::steady_clock::now();
      jpeg = slot->decoder->Decode(ctx, WithParameterSets(kf->info, kf->unit));
    }
    if (jpeg) {
      // A failure from here on concerns the disk, not the decoding, so it is returned at once: the
      // ffmpeg run would write to the same directory.
      Error e = WriteScratch(jpg, *jpeg);
      if (!e) e = Place(cam, jpg);
      ::unlink(jpg.c_str());
      return e;
    }
    // No fall-back when the context has ended, because the second run would be under the same
    // context.
    if (Error e = ctx->Err()) return e;
    log_.Debug("snapshot decoder failed; one ffmpeg run instead",
               {{"stream", key}, {"err", jpeg.error()}});
  }
  Error e = WriteScratch(mp4, kf->clip);
  if (e) {
    // No init file is passed below, since the clip already begins with its own init segment.
    e = Error::Wrap("write temp clip", e);
  } else if (Error x = extract_.Extract(ctx, "", mp4, 0, jpg)) {
    e = Error::Wrap("extract", x);
  } else {
    e = Place(cam, jpg);
  }
  ::unlink(mp4.c_str());
  ::unlink(jpg.c_str());
  return e;
}

// Subscribes just long enough for one keyframe. The sequence number in the id keeps two grabs of
// one stream apart.
Result<LiveSnapshotter::Keyframe> LiveSnapshotter::GrabKeyframe(const ContextPtr& ctx,
                                                                const std::string& key) {
  auto pub = publisher_ ? publisher_(key) : nullptr;
  if (!pub) return Fail("no such publisher");
  auto grabber = std::make_shared<KeyframeGrabber>("snap-" + key + "-" + std::to_string(++seq_));
  // The daemon's own short-lived consumer: never crowded out by viewers.
  auto sub = pub->SubscribeExempt(grabber);
  if (!sub) return Fail(Error::Wrap("subscribe", sub.error()));
  Duration timeout = CaptureTimeout.count() > 0 ? CaptureTimeout : std::chrono::seconds(12);
  auto clip = grabber->Wait(ctx, timeout);
  // The subscription ends here for success and failure alike, before the result is looked at.
  sub->Reset();
  if (!clip) return Fail(clip.error());
  return Keyframe{grabber->info(), grabber->unit(), std::move(*clip)};
}

// Fills an empty slot first, then replaces the older picture, so the newest stays in place until
// its successor is complete. The caller still owns tmp when the rename fails and removes it.
Error LiveSnapshotter::Place(const std::string& cam, const std::string& tmp) {
  std::string target;
  {
    // A pass and a request can finish the same camera together. Choosing and renaming under one
    // lock keeps both from picking the same slot on old times.
    std::lock_guard lock(place_mu_);
    const std::string s0 = SlotPath(dir_, cam, 0), s1 = SlotPath(dir_, cam, 1);
    auto t0 = FileTime(s0), t1 = FileTime(s1);
    if (!t0) {
      target = s0;
    } else if (!t1) {
      target = s1;
    } else {
      target = Rank(*t0) < Rank(*t1) ? s0 : s1;
    }
    if (::rename(tmp.c_str(), target.c_str()) != 0) {
      return Error::Wrap("rotate snapshot",
                         Error::New("rename " + tmp + ": " + strings::ErrnoText(errno)));
    }
  }
  // Called after the lock is gone, so a slow callback does not hold up other cameras.
  if (Recent) Recent(cam, target, std::chrono::system_clock::now());
  return {};
}

// Returns a picture no older than the minimum interval, or makes one. When a refresh is already
// running or was tried too recently, the old picture is returned instead, and without one an
// error.
Result<Image> LiveSnapshotter::Capture(const ContextPtr& ctx, const std::string& cam) {
  auto t = TargetFor(cam);
  if (!t) return Fail("no snapshot target");
  const Duration min =
      MinRefreshInterval.count() > 0 ? MinRefreshInterval : std::chrono::seconds(5);
  auto newest = Newest(cam);
  const auto age = std::chrono::system_clock::now() - newest.value_or(Image{}).ModTime;
  // A negative age means the clock stepped back after the picture was made; such a picture is not
  // trusted as fresh.
  if (newest && age >= Duration::zero() && age < min) return *newest;
  {
    std::lock_guard lock(req_mu_);
    if (in_flight_.count(cam)) {
      if (newest) return *newest;
      return Fail("snapshot already in flight");
    }
    auto last = last_req_.find(cam);
    // The throttle uses the steady clock, which changes of the system time do not affect.
    const auto now = Clock::now();
    if (last != last_req_.end() && now - last->second < min) {
      if (newest) return *newest;
      return Fail("snapshot refresh throttled");
    }
    in_flight_.insert(cam);
    // Recorded before the attempt, so a camera that fails is throttled just like one that works.
    last_req_[cam] = now;
  }
  // Clears the in-flight mark on every return below. A mark left behind would block later
  // refreshes of this camera for good.
  struct Done {
    LiveSnapshotter* self;
    std::string cam;
    ~Done() {
      std::lock_guard lock(self->req_mu_);
      self->in_flight_.erase(cam);
    }
  } done{this, cam};
  if (Error e = sem_.Acquire(ctx)) return Fail(e);
  // The timeout starts once a slot is held, so time spent queueing does not shorten the capture.
  ContextPtr cctx = Context::WithTimeout(
      ctx, CaptureTimeout.count() > 0 ? CaptureTimeout : std::chrono::seconds(12));
  Error e = CaptureCamera(cctx, *t);
  sem_.Release();
  if (e) return Fail(e);
  newest = Newest(cam);
  if (!newest) return Fail("snapshot capture produced no file");
  return *newest;
}

// The caller gets its own share of the slot, so a slot dropped from the map stays valid until its
// user is done. Starting a decoder is left to CaptureStream, under the slot's lock.
std::shared_ptr<LiveSnapshotter::DecoderSlot> LiveSnapshotter::DecoderFor(const std::string& key) {
  std::lock_guard lock(decoders_mu_);
  auto& slot = decoders_[key];
  if (!slot) slot = std::make_shared<DecoderSlot>();
  return slot;
}

// CaptureAll passes three intervals but at least a minute: 10 s gives 60 s, 30 s gives 90 s.
void LiveSnapshotter::DropIdleDecoders(Duration idle) {
  std::vector<std::shared_ptr<DecoderSlot>> gone;
  {
    std::lock_guard lock(decoders_mu_);
    const auto now = std::chrono::steady_clock::now();
    for (auto it = decoders_.begin(); it != decoders_.end();) {
      // try_to_lock, because a locked slot is in use and waiting for it would block the map for
      // other streams.
      std::unique_lock slot_lock(it->second->mu, std::try_to_lock);
      if (slot_lock.owns_lock() && now - it->second->used > idle) {
        // The extra share has to be taken before the erase: slot_lock still holds the slot's
        // mutex, which must outlive it.
        gone.push_back(it->second);
        it = decoders_.erase(it);
      } else {
        ++it;
      }
    }
  }
  gone.clear();  // children killed and reaped, outside the lock
}

void LiveSnapshotter::ReapRequests() {
  std::lock_guard lock(tasks_mu_);
  // The flag is the last thing a request thread sets, so joining here takes next to no time
  // although tasks_mu_ is held.
  std::erase_if(requests_, [](auto& t) { return t.first->load(); });  // joins the finished ones
}

// Starts a refresh and returns without waiting; the outcome is seen only in the files and the
// debug log. Does nothing before Start, after Stop, or for an unknown camera.
void LiveSnapshotter::Request(const std::string& cam) {
  if (!ctx_ || ctx_->Done() || !TargetFor(cam)) return;
  {
    // A refresh already under way or asked for lately would only return the
    // image there is: no thread for it.
    std::lock_guard lock(req_mu_);
    const Duration min =
        MinRefreshInterval.count() > 0 ? MinRefreshInterval : std::chrono::seconds(5);
    // An early look only. Capture repeats the test when it sets the mark, so two requests passing
    // here together still lead to one capture.
    auto last = last_req_.find(cam);
    if (in_flight_.count(cam) || (last != last_req_.end() && Clock::now() - last->second < min))
      return;
  }
  // Finished threads are collected with each new request, so the list does not grow over time.
  ReapRequests();
  auto finished = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(tasks_mu_);
  // The flag is shared by the list and the thread, and the thread object stays in the list so that
  // ReapRequests or Stop can join it.
  requests_.emplace_back(
      finished, std::jthread([this, cam, finished, ctx = ctx_] {
        auto r = Capture(ctx, cam);
        if (!r) log_.Debug("live snapshot request failed", {{"cam", cam}, {"err", r.error()}});
        finished->store(true);
      }));
}

}  // namespace ovix::snapshot
