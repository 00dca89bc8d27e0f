#include "delivery/mse.h"

#include <charconv>
#include <mutex>
#include <thread>

#include "delivery/livemux.h"
#include "delivery/sharedaudio.h"
#include "delivery/transcode.h"
#include "http/websocket.h"

namespace ovix::delivery {
namespace {

int64_t MillisSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t)
      .count();
}

// The viewer's WebSocket: one binary message per piece.
class WebSocketSink : public LiveSink {
 public:
  WebSocketSink(http::WebSocket* ws, log::Logger logger, std::string key, std::string sub_id,
                Duration frag)
      : ws_(ws),
        log_(std::move(logger)),
        key_(std::move(key)),
        sub_id_(std::move(sub_id)),
        frag_ms_(std::chrono::duration_cast<std::chrono::milliseconds>(frag).count()),
        created_(std::chrono::steady_clock::now()) {}

  Error Write(const LivePiece& piece) override {
    if (Error e = ws_->WriteBinary(piece.Bytes)) return Error::Wrap("ws write", e);
    ++writes_;
    if (piece.Init) {
      log_.Debug("mse init sent", {{"stream", key_},
                                   {"sub", sub_id_},
                                   {"startup_ms", MillisSince(created_)},
                                   {"frag_ms", frag_ms_},
                                   {"codec", std::string(domain::String(piece.Muxed->Codec))},
                                   {"width", piece.Muxed->Width},
                                   {"height", piece.Muxed->Height}});
    } else if (writes_ == 2) {
      log_.Debug("mse first fragment sent", {{"stream", key_},
                                             {"sub", sub_id_},
                                             {"startup_ms", MillisSince(created_)},
                                             {"frag_ms", frag_ms_},
                                             {"fragment_bytes", piece.Bytes.size()},
                                             {"base_pts", piece.BasePTS},
                                             {"keyframe", piece.StartsWithKeyframe}});
    }
    return {};
  }

  void Abort() override { ws_->Abort(); }

 private:
  http::WebSocket* ws_;
  log::Logger log_;
  std::string key_, sub_id_;
  int64_t frag_ms_;
  std::chrono::steady_clock::time_point created_;
  uint64_t writes_ = 0;  // on the view's threads, one call at a time
};

}  // namespace

MSEHandler::MSEHandler(std::shared_ptr<const PublisherProvider> provider, log::Logger logger)
    : provider_(std::move(provider)),
      log_(std::move(logger)),
      shared_audio_(new SharedAudio(log_)) {}

MSEHandler::~MSEHandler() = default;

Duration MSEHandler::FragmentDuration(const http::Request& r) const {
  Duration d = MinFragmentDuration > Duration::zero() ? MinFragmentDuration
                                                      : Duration(std::chrono::milliseconds(500));
  std::string v = r.Query("frag_ms");
  int64_t n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (v.empty() || ec != std::errc() || p != v.data() + v.size()) return d;
  return std::chrono::milliseconds(std::clamp<int64_t>(n, 100, 1000));
}

void MSEHandler::ServeStream(http::ResponseWriter& w, http::Request& r, const std::string& key) {
  auto pub = provider_ ? provider_->Publisher(key) : nullptr;
  if (!pub) return http::WriteError(w, 404, "unknown stream " + log::Quote(key));
  // Same-origin pages, plus the configured extra origins ("*" admits all).
  // An empty list does not open the stream to every site: a WebSocket is not
  // bound by CORS, so any page a viewer visits could otherwise watch with the
  // viewer's session.
  auto ws = http::WebSocket::Accept(w, r, AllowedOrigins);
  if (!ws) {
    log_.Warn("ws accept", {{"err", ws.error()}, {"stream", key}});
    return;
  }
  ContextPtr ctx = Context::WithCancel(r.ctx);
  http::WebSocket* conn = ws->get();
  // The peer sends nothing we need; its close or a failed read ends the view.
  std::thread reader([conn, ctx] {
    (void)conn->DiscardIncoming();
    ctx->Cancel();
  });
  // A cancelled view unblocks the reader by shutting the connection.
  auto hook = ctx->OnDone([conn] { conn->Abort(); });

  // transcode=h264 on an H.265 stream: the stream's shared transcode, joined
  // only now that the origin and the upgrade have been checked (a plain GET
  // starts no child). An H.264 stream is served as it is.
  std::unique_ptr<VideoTranscoder::Lease> lease;
  std::string refused;
  if (r.Query("transcode") == "h264" && pub->Info().Codec == domain::CodecH265) {
    Result<std::unique_ptr<VideoTranscoder::Lease>> joined = Fail(ErrTranscodeOff);
    if (Transcoder) joined = Transcoder->Join(ctx, key, pub);
    if (joined) {
      lease = std::move(*joined);
      pub = lease->Publisher();
    } else if (Error::Is(joined.error(), ErrTranscodeLimit) ||
               Error::Is(joined.error(), ErrTranscodeOff)) {
      refused = joined.error().message();
    } else {
      if (!ctx->Done()) log_.Warn("live transcode", {{"err", joined.error()}, {"stream", key}});
      refused = "live transcode failed";
    }
  }

  std::string a = r.Query("audio");
  bool audio = a == "1" || a == "true";
  std::string sub_id = "mse-" + key + "-" + std::to_string(++seq_);
  Duration frag = FragmentDuration(r);
  log_.Debug("mse stream open",
             {{"stream", key},
              {"sub", sub_id},
              {"frag_ms", std::chrono::duration_cast<std::chrono::milliseconds>(frag).count()},
              {"audio", audio},
              {"query", r.raw_query}});
  WebSocketSink sink(conn, log_, key, sub_id, frag);
  LiveOptions opts{.ID = sub_id,
                   .MinFragment = frag,
                   .Audio = audio ? LiveAudio::kTranscoded : LiveAudio::kNone,
                   .Transcoder = shared_audio_.get(),
                   .FFMPEGPath = FFMPEGPath,
                   .WriteTimeout = WriteTimeout};
  Result<std::unique_ptr<LiveMuxer>> view = Fail(refused);
  if (refused.empty()) view = LiveMuxer::Start(ctx, pub, &sink, std::move(opts), log_);
  if (!view && !refused.empty()) {
    (void)conn->SendClose(1011, refused);
  } else if (!view) {
    log_.Warn("subscribe", {{"err", view.error()}, {"stream", key}});
    (void)conn->SendClose(1011, "subscribe failed");
  } else {
    (*view)->Wait();
    (*view)->Stop();
    if (Error e = (*view)->Err()) log_.Debug("mse bridge stop", {{"err", e}, {"stream", key}});
    // The view no longer writes: the close frame cannot interleave with a
    // message (a viewer that left has an aborted connection; this fails).
    (void)conn->SendClose(1000, "");
  }
  ctx->Cancel();
  hook.Release();
  conn->Abort();
  reader.join();
}

}  // namespace ovix::delivery
