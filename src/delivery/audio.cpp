#include "delivery/audio.h"

#include <future>
#include <thread>

#include "http/websocket.h"
#include "liveaudio/fmp4stream.h"

namespace ovix::delivery {
namespace {

bool G711(const domain::StreamInfo& info) {
  return info.HasAudio &&
         (info.AudioCodec == domain::CodecPCMA || info.AudioCodec == domain::CodecPCMU);
}

// One listener's subscriber: camera audio into the child, the child's output
// onto the WebSocket (the pump, the only writer while it runs).
class AudioBridge : public domain::Subscriber {
 public:
  AudioBridge(std::string id, std::string key, http::WebSocket* ws, ContextPtr viewer,
              std::string ffmpeg, Duration write_timeout, log::Logger logger)
      : id_(std::move(id)),
        key_(std::move(key)),
        ws_(ws),
        viewer_(std::move(viewer)),
        ffmpeg_(std::move(ffmpeg)),
        write_timeout_(write_timeout),
        log_(std::move(logger)) {}
  // Only a bridge whose OnStop never came (a subscription that failed after
  // OnStart) still has its pump here.
  ~AudioBridge() override {
    if (audio_) audio_->Cancel();
    if (pump_.joinable()) pump_.join();
  }

  std::string ID() const override { return id_; }

  Error OnStart(const domain::StreamInfo& info) override {
    if (!G711(info)) return Error::New("audio bridge: stream carries no transcodable audio");
    auto s = liveaudio::FMP4Stream::New(info.AudioCodec, ffmpeg_, log_);
    if (!s) return Error::Wrap("audio stream", s.error());
    stream_ = std::move(*s);
    audio_ = Context::WithCancel(viewer_);
    if (Error e = stream_->Start(audio_)) {
      audio_->Cancel();
      return Error::Wrap("start audio stream", e);
    }
    pump_ = std::thread([this] { Pump(); });
    return {};
  }

  Error WritePacket(const domain::Packet& p) override {
    if (closed_.load()) return Error::New("audio bridge closed");
    if (!p.Audio && !domain::IsAudio(p.Codec)) return {};
    if (Error e = stream_->WriteAudio(p)) {
      viewer_->Cancel();
      return e;
    }
    return {};
  }

  void OnStop(const Error& err) override {
    closed_.store(true);
    if (audio_) audio_->Cancel();  // kills the child: its output ends
    if (stream_) stream_->Close();
    if (pump_.joinable()) pump_.join();
    if (err) log_.Debug("audio bridge stop", {{"err", err}, {"stream", key_}});
    {
      // A listener that takes nothing more cannot hold the close (and with
      // it this thread) for longer than a write may take.
      auto deadline = Context::WithTimeout(Context::Background(), write_timeout_);
      http::WebSocket* ws = ws_;
      auto hook = deadline->OnDone([ws, d = deadline.get()] {
        if (Error::Is(d->Err(), ErrDeadlineExceeded)) ws->Abort();
      });
      (void)ws_->SendClose(1000, "");
      hook.Release();
      deadline->Cancel();
    }
    viewer_->Cancel();
  }

 private:
  void Pump() {
    std::string buf(16 * 1024, '\0');
    for (;;) {
      auto n = stream_->Read(buf.data(), buf.size());
      if (!n) {
        if (!viewer_->Done()) {
          log_.Debug("audio pump read", {{"err", n.error()}, {"stream", key_}});
        }
        break;
      }
      if (*n == 0) break;
      if (Error e = ws_->WriteBinary(std::string_view(buf.data(), *n), write_timeout_)) {
        if (!viewer_->Done()) {
          log_.Debug("audio pump write", {{"err", Error::Wrap("ws write", e)}, {"stream", key_}});
        }
        break;
      }
    }
    viewer_->Cancel();
  }

  const std::string id_, key_;
  http::WebSocket* ws_;
  ContextPtr viewer_, audio_;
  const std::string ffmpeg_;
  const Duration write_timeout_;
  log::Logger log_;
  std::unique_ptr<liveaudio::FMP4Stream> stream_;
  std::thread pump_;
  std::atomic<bool> closed_{false};
};

}  // namespace

void AudioHandler::ServeStream(http::ResponseWriter& w, http::Request& r, const std::string& key) {
  auto pub = provider_ ? provider_->Publisher(key) : nullptr;
  if (!pub) return http::WriteError(w, 404, "unknown stream " + log::Quote(key));
  if (!G711(pub->Info())) return http::WriteError(w, 404, "stream has no playable audio");
  // Every listener is an ffmpeg child: their number is bounded.
  if (listeners_.fetch_add(1) >= MaxListeners) {
    listeners_.fetch_sub(1);
    return http::WriteError(w, 503, "too many audio listeners");
  }
  struct Count {
    std::atomic<int>* n;
    ~Count() { n->fetch_sub(1); }
  } count{&listeners_};

  auto ws = http::WebSocket::Accept(w, r, AllowedOrigins);
  if (!ws) {
    log_.Warn("audio ws accept", {{"err", ws.error()}, {"stream", key}});
    return;
  }
  http::WebSocket* conn = ws->get();
  ContextPtr ctx = Context::WithCancel(r.ctx);
  // The listener sends nothing we need; its close or a failed read ends it.
  // Ends (and is signalled) when the listener's close reply or its
  // disconnection arrives.
  auto read_done = std::make_shared<std::promise<void>>();
  std::future<void> closed_by_peer = read_done->get_future();
  std::thread reader([conn, ctx, read_done] {
    (void)conn->DiscardIncoming();
    ctx->Cancel();
    read_done->set_value();
  });
  auto bridge = std::make_shared<AudioBridge>("audio-" + key + "-" + std::to_string(++seq_), key,
                                              conn, ctx, FFMPEGPath, WriteTimeout, log_);
  auto sub = pub->Subscribe(bridge);
  if (!sub) {
    log_.Warn("audio subscribe", {{"err", sub.error()}, {"stream", key}});
    (void)conn->SendClose(1011, "subscribe failed");
  } else {
    ctx->Wait();
    sub->Reset();  // OnStop has run: the child is gone, the close sent
  }
  ctx->Cancel();
  // The listener answers the close frame: wait a moment for that before the
  // connection is cut, or a reset could overtake the close frame.
  (void)closed_by_peer.wait_for(std::chrono::seconds(1));
  conn->Abort();
  reader.join();
}

}  // namespace ovix::delivery
