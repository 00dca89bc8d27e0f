#include "delivery/livestream.h"

#include "delivery/livemux.h"

namespace ovix::delivery {
namespace {

// The response body: every piece written and flushed at once.
class BodySink : public LiveSink {
 public:
  BodySink(http::ResponseWriter& w, http::Request& r) : w_(w), r_(r) {}

  Error Write(const LivePiece& piece) override {
    Error e = w_.Write(piece.Bytes);
    if (!e) e = w_.Flush();
    if (e) return Error::Wrap("body write", e);
    return {};
  }

  // Shuts the connection: the blocked write fails.
  void Abort() override { r_.AbortConnection(); }

 private:
  http::ResponseWriter& w_;
  http::Request& r_;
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
  BodySink sink(w, r);
  // A player opening this URL expects its times to start at 0.
  LiveOptions opts{.ID = "live-" + key + "-" + std::to_string(++seq_),
                   .MinFragment = min_fragment_,
                   .StartAtZero = true,
                   .Audio = LiveAudio::kAsIs,
                   .WriteTimeout = WriteTimeout};
  auto view = LiveMuxer::Start(ctx, pub, &sink, std::move(opts), log_);
  if (!view) {
    log_.Warn("subscribe", {{"err", view.error()}, {"stream", key}});
    // Nothing is written before the init segment, so the status can still
    // change (unless writing that segment is what failed).
    http::WriteError(w, 500, "subscribe failed");
    ctx->Cancel();
    return;
  }
  (*view)->Wait();
  (*view)->Stop();
  if (Error e = (*view)->Err()) log_.Debug("live bridge stop", {{"err", e}, {"stream", key}});
  ctx->Cancel();
}

}  // namespace ovix::delivery
