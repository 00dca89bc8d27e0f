/*
 * Serves live HLS with one muxer per stream key, shared by all requests for that key. ServeStream
 * takes a reference through Acquire, lets the muxer answer and gives the reference back through
 * Release. A new muxer is fed by a Bridge subscribed to the stream's publisher. The reaper thread
 * drops muxers unused for IdleTTL, and next_ remembers their segment numbers for a successor. mu_
 * guards the maps and counts, while the reaper and Close end subscriptions outside it.
 */
#include "delivery/hls.h"

#include <fmt/format.h>

#include "base/log.h"

namespace ovix::delivery {

// Converts to a 90 kHz clock that starts at 0 and rises with each call. A source step of 1 to
// 135000 ticks (1.5 s) is kept; a repeat, a step back or a longer gap becomes 3000 ticks, a
// thirtieth of a second.
int64_t MonotonicPTS::Next(int64_t pts, uint32_t timescale) {
  int64_t src = pts;
  if (timescale != 0 && timescale != 90000) {
    // Whole seconds and the remainder are scaled apart: 72000 at timescale 48000 gives 90000 +
    // 24000 * 90000 / 48000 = 135000.
    src = pts / timescale * 90000 + pts % timescale * 90000 / timescale;  // no overflow
  }
  if (!have_last_) {
    have_last_ = true;
    out_ = 0;
  } else {
    const int64_t d = src - last_src_;
    out_ += (d >= 1 && d <= 135000) ? d : 3000;
  }
  // The source position is stored even after a refused step, so a jump costs one substitute step.
  // At timescale 1000, inputs 0, 40 and 10000 give 0, 3600 and 6600, and normal steps count again
  // from there.
  last_src_ = src;
  return out_;
}

// The muxer's subscriber: keyframe-first access units with steady
// timestamps. Fed by the publisher's delivery thread alone.
struct HLSHandler::Bridge : domain::Subscriber {
  Bridge(log::Logger l, std::shared_ptr<mux::HLSMuxer> m, domain::Codec c, uint32_t ts,
         std::string sub_id, std::string key)
      : log(std::move(l)),
        muxer(std::move(m)),
        codec(c),
        timescale(ts),
        id(std::move(sub_id)),
        stream_key(std::move(key)) {}

  std::string ID() const override { return id; }
  Error OnStart(const domain::StreamInfo&) override { return {}; }
  Error WritePacket(const domain::Packet& p) override {
    if (closed.load()) return Error::New("hls bridge closed");
    if (p.Audio || p.Data.empty()) return {};
    if (codec != domain::CodecH264 && codec != domain::CodecH265) {
      return Error::New(fmt::format("hls: unsupported codec {}", domain::String(codec)));
    }
    bool any = false;
    // Data without a single NAL unit is skipped before the keyframe test, so it cannot start the
    // stream.
    domain::ForEachNAL(p.Data, [&](std::string_view) { any = true; });
    if (!any) return {};
    if (!started.load()) {
      // Packets dropped here do not touch the clock, so the first keyframe gets timestamp 0.
      if (!p.Keyframe) return {};
      started = true;
    }
    const int64_t out = pts.Next(p.PTS, p.TimeScale ? p.TimeScale : timescale);
    // A failed write is logged and the packet still counts as accepted; the next one is tried as
    // usual.
    if (Error e = muxer->WriteVideo(p.Data, out, p.Keyframe)) {
      log.Debug("hls mux write", {{"err", e}, {"stream", stream_key}});
    }
    return {};
  }
  void OnStop(const Error& err) override {
    // Acquire reads this flag to see that the muxer gets no more input and must be replaced.
    closed = true;
    if (err) log.Debug("hls bridge stop", {{"err", err}, {"stream", stream_key}});
  }

  log::Logger log;
  std::shared_ptr<mux::HLSMuxer> muxer;
  domain::Codec codec;
  uint32_t timescale;
  std::string id, stream_key;
  std::atomic<bool> started{false}, closed{false};
  MonotonicPTS pts;
};

HLSHandler::HLSHandler(std::shared_ptr<const PublisherProvider> provider, log::Logger logger)
    : provider_(std::move(provider)), log_(std::move(logger)) {
  reaper_ = std::jthread([this](std::stop_token st) { Reaper(st); });
}

HLSHandler::~HLSHandler() { Close(); }

size_t HLSHandler::Muxers() {
  std::lock_guard lock(mu_);
  return muxers_.size();
}

// Each success must be paired with one Release. The lock is held throughout, so two first requests
// for a key cannot both build a muxer.
Result<std::shared_ptr<mux::HLSMuxer>> HLSHandler::Acquire(const std::string& key) {
  std::unique_lock lock(mu_);
  if (closed_) return Fail("hls handler closed");
  const auto now = std::chrono::steady_clock::now();
  if (auto it = muxers_.find(key); it != muxers_.end()) {
    if (!it->second.bridge->closed.load()) {
      it->second.refs++;
      it->second.last_use = now;
      return it->second.muxer;
    }
    // Its publisher closed (the camera reconnected): a new muxer carries
    // on from the next segment number, after a discontinuity. Requests
    // still being answered keep the old one alive until they end.
    next_[key] = {it->second.muxer->NextSequence(), next_[key].second + 1};
    it->second.muxer->Close();
    muxers_.erase(it);  // its subscription has ended already
  }
  auto pub = provider_->Publisher(key);
  if (!pub) return Fail("unknown stream");
  // Checked after a dead muxer of this key was removed, so a reconnecting camera does not count
  // against itself.
  if (muxers_.size() >= static_cast<size_t>(MaxMuxers)) {
    return Fail("too many live HLS streams at once");
  }
  const domain::StreamInfo& info = pub->Info();
  mux::HLSOptions opts;
  opts.SegmentCount = SegmentCount;
  opts.SegmentMinDuration = SegmentMinDuration;
  opts.PlaylistWait = PlaylistWait;
  // Present only if the key had a muxer before. If that one would have written segment 42 next in
  // generation 0, this one starts at 42 in generation 1.
  if (auto n = next_.find(key); n != next_.end()) {
    opts.FirstSequence = n->second.first;
    opts.Generation = n->second.second;
  }
  auto made = mux::HLSMuxer::New(info, opts);
  if (!made) {
    if (made.error().message().starts_with("hls:")) return Fail(made.error());
    return Fail(Error::Wrap("start muxer", made.error()));
  }
  std::shared_ptr<mux::HLSMuxer> muxer = std::move(*made);
  auto bridge = std::make_shared<Bridge>(log_, muxer, info.Codec, info.TimeScale,
                                         fmt::format("hls-{}-{}", key, ++seq_), key);
  // Runs under mu_, which is possible because the Bridge's own methods do not take that lock.
  auto sub = pub->Subscribe(bridge);
  if (!sub) {
    muxer->Close();
    return Fail(Error::Wrap("subscribe", sub.error()));
  }
  // The count starts at 1 for the caller, so the reaper leaves the new entry alone until its
  // Release.
  Entry e{muxer, bridge, std::move(*sub), 1, now};
  muxers_.emplace(key, std::move(e));
  return muxer;
}

void HLSHandler::Release(const std::string& key) {
  std::lock_guard lock(mu_);
  if (auto it = muxers_.find(key); it != muxers_.end()) {
    it->second.refs = std::max(0, it->second.refs - 1);
    it->second.last_use = std::chrono::steady_clock::now();
  }
  dirty_ = true;  // the reaper reckons its next time again
  wake_.notify_all();
}

// The caller must hold mu_ and destroy the returned entries after unlocking, since that ends their
// subscriptions.
std::vector<HLSHandler::Entry> HLSHandler::ReapLocked(std::chrono::steady_clock::time_point now) {
  std::vector<Entry> gone;
  for (auto it = muxers_.begin(); it != muxers_.end();) {
    if (it->second.refs == 0 && now - it->second.last_use >= IdleTTL) {
      it->second.muxer->Close();
      // A later muxer of the stream carries on with the numbers, so that a
      // player paused meanwhile never sees them go back.
      next_[it->first] = {it->second.muxer->NextSequence(), next_[it->first].second + 1};
      gone.push_back(std::move(it->second));
      it = muxers_.erase(it);
    } else {
      ++it;
    }
  }
  return gone;
}

// Sleeps until the first idle muxer is due (or a release changes that),
// reaps, and goes on until the handler closes. Subscriptions end outside the
// lock.
void HLSHandler::Reaper(std::stop_token st) {
  std::unique_lock lock(mu_);
  while (!st.stop_requested()) {
    dirty_ = false;
    std::vector<Entry> gone = ReapLocked(std::chrono::steady_clock::now());
    if (!gone.empty()) {
      lock.unlock();
      gone.clear();
      lock.lock();
      // The map may have changed while unlocked, so it is scanned afresh before any sleep.
      continue;
    }
    auto due = std::chrono::steady_clock::time_point::max();
    for (const auto& [key, e] : muxers_) {
      if (e.refs == 0) due = std::min(due, e.last_use + IdleTTL);
    }
    // No muxer is idle, so there is no time to wait for. An entry can become idle only through
    // Release, which sets dirty_ and wakes this; the stop token also ends the wait.
    if (due == std::chrono::steady_clock::time_point::max()) {
      wake_.wait(lock, st, [&] { return dirty_; });
    } else {
      wake_.wait_until(lock, st, due, [&] { return dirty_; });
    }
  }
}

void HLSHandler::Close() {
  std::map<std::string, Entry> gone;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    for (auto& [key, e] : muxers_) e.muxer->Close();
    gone.swap(muxers_);
  }
  // Joined without mu_, which the reaper needs in order to wake and leave. A later call finds no
  // thread and an empty map.
  if (reaper_.joinable()) {
    reaper_.request_stop();
    reaper_.join();
  }
  gone.clear();  // subscriptions end here, outside the lock
}

void HLSHandler::ServeStream(http::ResponseWriter& w, http::Request& r, const std::string& key,
                             const std::string& file) {
  auto muxer = Acquire(key);
  if (!muxer) {
    // Matches the text Acquire returns, so both must change together; otherwise unknown streams
    // would answer 503 instead of 404.
    if (muxer.error().message() == "unknown stream") {
      return http::WriteError(w, 404, "unknown stream " + log::Quote(key));
    }
    log_.Warn("hls acquire", {{"err", muxer.error()}, {"stream", key}});
    return http::WriteError(w, 503, "stream unavailable");
  }
  mux::HLSAnswer a = (*muxer)->Serve(r.ctx, file);
  // Given back before the answer is sent, so a slow client does not keep the muxer counted as in
  // use.
  Release(key);
  w.header().Set("Content-Type", a.ContentType);
  if (!a.CacheControl.empty()) w.header().Set("Cache-Control", a.CacheControl);
  w.WriteHeader(a.Status);
  (void)w.Write(a.Body);
}

}  // namespace ovix::delivery
