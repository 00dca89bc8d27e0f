#include "delivery/livestream.h"

#include <mutex>

#include "mux/fmp4.h"

namespace ovix::delivery {
namespace {

class LiveBridge : public domain::Subscriber {
 public:
  LiveBridge(std::string id, std::string key, http::ResponseWriter& w, http::Request& r,
             ContextPtr ctx, Duration min_fragment, Duration write_timeout, log::Logger logger)
      : id_(std::move(id)),
        key_(std::move(key)),
        w_(w),
        r_(r),
        ctx_(std::move(ctx)),
        min_fragment_(min_fragment),
        write_timeout_(write_timeout),
        log_(std::move(logger)) {}

  std::string ID() const override { return id_; }

  Error OnStart(const domain::StreamInfo& info) override {
    auto m = mux::NewFMP4(min_fragment_, info);
    if (!m) return Error::Wrap("build mux", m.error());
    (*m)->SetLowLatency(true);
    // A player opening this URL expects its times to start at 0.
    (*m)->SetStartAtZero(true);
    std::string init = (*m)->Init();
    {
      std::lock_guard lock(mu_);
      mux_ = std::move(*m);
    }
    return Write(init);
  }

  Error WritePacket(const domain::Packet& p) override {
    if (closed_) return Error::New("bridge closed");
    std::string out;
    {
      std::lock_guard lock(mu_);
      if (!mux_) return Error::New("packet before OnStart");
      if (Error e = mux_->WritePacket(p, &out)) return Error::Wrap("mux write", e);
    }
    return out.empty() ? Error() : Write(out);
  }

  void OnStop(const Error& err) override {
    closed_ = true;
    {
      std::lock_guard lock(mu_);
      if (mux_) mux_->Close();
    }
    if (err) log_.Debug("live bridge stop", {{"err", err}, {"stream", key_}});
    ctx_->Cancel();
  }

 private:
  // A viewer that stops reading would block this write, and with it the
  // subscription's thread and the handler's, for ever: past the time limit
  // the connection is shut, the write fails and the publisher drops us.
  Error Write(std::string_view bytes) {
    auto deadline = Context::WithTimeout(Context::Background(), write_timeout_);
    Context* dl = deadline.get();
    http::Request* r = &r_;
    auto hook = deadline->OnDone([dl, r] {
      if (Error::Is(dl->Err(), ErrDeadlineExceeded)) r->AbortConnection();
    });
    Error e = w_.Write(bytes);
    if (!e) e = w_.Flush();
    hook.Release();
    bool late = Error::Is(deadline->Err(), ErrDeadlineExceeded);
    deadline->Cancel();
    if (e && late) return Error::Wrap("body write", ErrDeadlineExceeded);
    if (e) return Error::Wrap("body write", e);
    return {};
  }

  std::string id_, key_;
  http::ResponseWriter& w_;
  http::Request& r_;
  ContextPtr ctx_;
  Duration min_fragment_, write_timeout_;
  log::Logger log_;
  std::mutex mu_;
  std::unique_ptr<mux::FMP4> mux_;
  std::atomic<bool> closed_{false};
};

}  // namespace

void LiveStreamHandler::ServeStream(http::ResponseWriter& w, http::Request& r,
                                    const std::string& key) {
  auto pub = provider_ ? provider_->Publisher(key) : nullptr;
  if (!pub) return http::WriteError(w, 404, "unknown stream " + log::Quote(key));
  w.header().Set("Content-Type", "video/mp4");
  w.header().Set("Cache-Control", "no-store");
  w.header().Set("X-Accel-Buffering", "no");
  ContextPtr ctx = Context::WithCancel(r.ctx);
  std::string id = "live-" + key + "-" + std::to_string(++seq_);
  auto bridge =
      std::make_shared<LiveBridge>(id, key, w, r, ctx, min_fragment_, WriteTimeout, log_);
  if (Error e = pub->Subscribe(bridge)) {
    log_.Warn("subscribe", {{"err", e}, {"stream", key}});
    // Nothing is written before OnStart succeeds, so the status can still change.
    http::WriteError(w, 500, "subscribe failed");
    ctx->Cancel();
    return;
  }
  ctx->Wait();
  (void)pub->Unsubscribe(id);
  ctx->Cancel();
}

}  // namespace ovix::delivery
