#include "delivery/sharedaudio.h"

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

namespace ovix::delivery {
namespace {

// The transcoder's own subscription: feeds the stream's G.711 packets to
// ffmpeg on the publisher's delivery thread.
class Feed : public domain::Subscriber {
 public:
  Feed(std::string id, std::string stream, std::shared_ptr<liveaudio::Transcoder> t,
       std::shared_ptr<std::atomic<bool>> failed, log::Logger logger)
      : id_(std::move(id)),
        stream_(std::move(stream)),
        t_(std::move(t)),
        failed_(std::move(failed)),
        log_(std::move(logger)) {}

  std::string ID() const override { return id_; }
  Error OnStart(const domain::StreamInfo&) override { return {}; }

  Error WritePacket(const domain::Packet& p) override {
    if (!p.Audio && !domain::IsAudio(p.Codec)) return {};
    std::lock_guard lock(mu_);
    if (stopped_) return Error::New("audio transcoder stopped");
    return t_->WriteAudio(p);
  }

  void OnStop(const Error& err) override {
    std::lock_guard lock(mu_);
    if (!err || stopped_) return;
    failed_->store(true);
    log_.Warn("live audio transcoder failed", {{"stream", stream_}, {"err", err}});
  }

  // No write runs once this returns (one in progress is waited for).
  void Stop() {
    std::lock_guard lock(mu_);
    stopped_ = true;
  }

 private:
  std::string id_, stream_;
  std::shared_ptr<liveaudio::Transcoder> t_;
  std::shared_ptr<std::atomic<bool>> failed_;
  log::Logger log_;
  std::mutex mu_;
  bool stopped_ = false;
};

}  // namespace

struct SharedAudio::State {
  log::Logger log;
  std::mutex mu;
  std::map<const stream::Publisher*, std::weak_ptr<Hub>> hubs;
  uint64_t next_member = 0, next_feed = 0;
  std::atomic<size_t> running{0};
};

struct SharedAudio::Hub {
  Hub(std::shared_ptr<State> s, std::shared_ptr<stream::Publisher> p)
      : state(std::move(s)), pub(std::move(p)) {}
  ~Hub() { Stop(); }

  // Starts the transcoder once; later calls return the first outcome.
  Error EnsureStarted(domain::Codec codec, const std::string& ffmpeg, uint64_t feed_no) {
    std::lock_guard lock(start_mu);
    if (start_done) return start_err;
    start_done = true;
    try {
      start_err = Start(codec, ffmpeg, feed_no);
    } catch (const std::exception& e) {
      // No thread for the pump (a pids or memory limit): take down what was
      // started and mark the hub failed so the next viewer starts a new one.
      failed->store(true);
      if (ctx) ctx->Cancel();
      if (transcoder) transcoder->Close();
      start_err = Error::New(std::string("start audio transcoder: ") + e.what());
    }
    return start_err;
  }

  bool TryAdd(uint64_t id, Sink sink) {
    std::lock_guard lock(mu);
    if (closing || failed->load()) return false;
    sinks.emplace(id, std::move(sink));
    return true;
  }

  bool Dead() {
    std::lock_guard lock(mu);
    return closing || failed->load();
  }

  // Removes a member; the last one (or nobody, after a failed join) stops
  // the transcoder.
  void Leave(std::optional<uint64_t> id) {
    {
      std::lock_guard lock(mu);
      if (id) sinks.erase(*id);
      if (!sinks.empty() || closing) return;
      closing = true;
    }
    {
      std::lock_guard lock(state->mu);
      auto it = state->hubs.find(pub.get());
      if (it != state->hubs.end()) {
        auto cur = it->second.lock();
        if (!cur || cur.get() == this) state->hubs.erase(it);
      }
    }
    Stop();
  }

 private:
  Error Start(domain::Codec codec, const std::string& ffmpeg, uint64_t feed_no) {
    auto t = liveaudio::Transcoder::New(codec, ffmpeg, state->log);
    if (!t) return t.error();
    transcoder = std::move(*t);
    ctx = Context::WithCancel(Context::Background());
    if (Error e = transcoder->Start(ctx)) {
      ctx->Cancel();
      return Error::Wrap("start audio transcoder", e);
    }
    pump = std::thread([this] { Pump(); });
    running = true;
    ++state->running;
    const std::string& key = pub->Info().ID;
    feed = std::make_shared<Feed>("liveaudio-" + key + "-" + std::to_string(feed_no), key,
                                  transcoder, failed, state->log);
    auto sub = pub->SubscribeExempt(feed);
    if (!sub) {
      Stop();
      return Error::Wrap("subscribe audio transcoder", sub.error());
    }
    feed_sub = std::move(*sub);
    return {};
  }

  void Pump() {
    liveaudio::AACFrame f;
    while (transcoder->NextFrame(&f)) {
      std::lock_guard lock(mu);
      for (auto& [id, sink] : sinks) sink(f);
    }
  }

  // Kills the child first, so that a feed write blocked on its pipe fails at
  // once, then ends the feed, reaps the child and joins the pump.
  void Stop() {
    std::lock_guard lock(stop_mu);
    if (!running) return;
    running = false;
    ctx->Cancel();
    if (feed) {
      feed->Stop();
      feed_sub.Reset();
    }
    transcoder->Close();
    if (pump.joinable()) pump.join();
    --state->running;
  }

 public:
  const std::shared_ptr<State> state;
  const std::shared_ptr<stream::Publisher> pub;

 private:
  std::mutex start_mu;
  bool start_done = false;
  Error start_err;

  std::mutex stop_mu;
  bool running = false;
  std::shared_ptr<liveaudio::Transcoder> transcoder;
  ContextPtr ctx;
  std::shared_ptr<Feed> feed;
  stream::Subscription feed_sub;
  std::shared_ptr<std::atomic<bool>> failed = std::make_shared<std::atomic<bool>>(false);
  std::thread pump;

  std::mutex mu;  // sinks; held by the pump while it delivers
  std::map<uint64_t, Sink> sinks;
  bool closing = false;
};

SharedAudio::Member::~Member() {
  if (hub_) hub_->Leave(id_);
}

SharedAudio::SharedAudio(log::Logger logger) : state_(std::make_shared<State>()) {
  state_->log = std::move(logger);
}

SharedAudio::~SharedAudio() = default;

Result<std::unique_ptr<SharedAudio::Member>> SharedAudio::Join(
    const std::shared_ptr<stream::Publisher>& pub, domain::Codec codec, const std::string& ffmpeg,
    Sink sink) {
  if (!pub) return Fail("shared audio: no publisher");
  // A hub found closing or failed is replaced; a few rounds at most, each
  // one ends a hub.
  for (int round = 0; round < 4; ++round) {
    std::shared_ptr<Hub> hub;
    uint64_t id = 0, feed_no = 0;
    {
      std::lock_guard lock(state_->mu);
      id = ++state_->next_member;
      auto& slot = state_->hubs[pub.get()];
      hub = slot.lock();
      if (!hub || hub->Dead()) {
        hub = std::make_shared<Hub>(state_, pub);
        slot = hub;
      }
      feed_no = ++state_->next_feed;
    }
    // Started outside the registry lock: starting subscribes to the
    // publisher, which may end other subscriptions.
    if (Error e = hub->EnsureStarted(codec, ffmpeg, feed_no)) {
      hub->Leave(std::nullopt);
      return Fail(e);
    }
    if (hub->TryAdd(id, sink)) return std::make_unique<Member>(hub, id);
    hub->Leave(std::nullopt);  // failed at once, or its last member just left
  }
  return Fail("shared audio: transcoder keeps failing");
}

size_t SharedAudio::Running() const { return state_->running.load(); }

}  // namespace ovix::delivery
