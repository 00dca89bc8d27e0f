#include "delivery/mse.h"

#include <charconv>
#include <mutex>
#include <thread>

#include "delivery/sharedaudio.h"
#include "http/websocket.h"
#include "liveaudio/transcoder.h"
#include "mux/fmp4.h"

namespace ovix::delivery {
namespace {

int64_t MillisSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t)
      .count();
}

class MSEBridge : public domain::Subscriber {
 public:
  MSEBridge(log::Logger logger, http::WebSocket* ws, ContextPtr ctx, Duration write_timeout,
            Duration frag, std::string sub_id, std::string key, bool audio, std::string ffmpeg,
            SharedAudio* shared_audio, std::weak_ptr<stream::Publisher> pub)
      : log_(std::move(logger)),
        ws_(ws),
        ctx_(std::move(ctx)),
        write_timeout_(write_timeout),
        frag_(frag),
        sub_id_(std::move(sub_id)),
        key_(std::move(key)),
        audio_(audio),
        ffmpeg_(std::move(ffmpeg)),
        shared_audio_(shared_audio),
        pub_(std::move(pub)),
        created_(std::chrono::steady_clock::now()) {}

  std::string ID() const override { return sub_id_; }

  Error OnStart(const domain::StreamInfo& info) override {
    domain::StreamInfo desc = info;
    bool g711 = desc.HasAudio &&
                (desc.AudioCodec == domain::CodecPCMU || desc.AudioCodec == domain::CodecPCMA);
    const bool transcode = audio_ && g711 && shared_audio_;
    if (transcode) {
      desc.AudioCodec = domain::CodecAAC;
      desc.AudioTimeScale = 8000;
      desc.AudioChannels = 1;
      desc.AudioConfig = liveaudio::kAudioSpecificConfig;
    } else {
      desc.HasAudio = false;
      desc.AudioCodec = domain::CodecUnknown;
    }
    auto m = mux::NewFMP4(frag_, desc);
    if (!m) return Error::Wrap("build mux", m.error());
    (*m)->SetLowLatency(true);
    mux_ = std::move(*m);
    if (transcode) {
      // The stream's one transcoder, shared with its other audio viewers.
      auto pub = pub_.lock();
      if (!pub) return Error::New("audio transcoder: stream ended");
      auto member = shared_audio_->Join(pub, info.AudioCodec, ffmpeg_,
                                        [this](const liveaudio::AACFrame& f) { MuxAudio(f); });
      if (!member) return Error::Wrap("audio transcoder", member.error());
      std::lock_guard lock(audio_mu_);
      audio_member_ = std::move(*member);
    }
    if (Error e = Write(mux_->Init())) {
      // A failed start gets no OnStop: leave the audio here.
      StopAudio();
      return e;
    }
    log_.Debug("mse init sent", {{"stream", key_},
                                 {"sub", sub_id_},
                                 {"startup_ms", MillisSince(created_)},
                                 {"frag_ms", FragMS()},
                                 {"codec", std::string(domain::String(info.Codec))},
                                 {"width", info.Width},
                                 {"height", info.Height}});
    return {};
  }

  Error WritePacket(const domain::Packet& p) override {
    if (closed_) return Error::New("bridge closed");
    // Camera audio reaches the viewer through the shared transcoder only.
    if (p.Audio || domain::IsAudio(p.Codec)) return {};
    std::string out;
    if (Error e = mux_->WritePacket(p, &out)) return Error::Wrap("mux write", e);
    if (out.empty()) return {};
    if (Error e = Write(out)) return e;
    if (writes_ == 2) {
      log_.Debug("mse first fragment sent", {{"stream", key_},
                                             {"sub", sub_id_},
                                             {"startup_ms", MillisSince(created_)},
                                             {"frag_ms", FragMS()},
                                             {"fragment_bytes", out.size()},
                                             {"pkt_pts", p.PTS},
                                             {"keyframe", p.Keyframe}});
    }
    return {};
  }

  ~MSEBridge() override { StopAudio(); }

  void OnStop(const Error& err) override {
    closed_ = true;
    StopAudio();
    if (mux_) mux_->Close();
    if (err) log_.Debug("mse bridge stop", {{"err", err}, {"stream", key_}});
    (void)ws_->SendClose(1000, "");
    ctx_->Cancel();
  }

 private:
  int64_t FragMS() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(frag_).count();
  }

  Error Write(std::string_view bytes) {
    if (Error e = ws_->WriteBinary(bytes, write_timeout_)) return Error::Wrap("ws write", e);
    ++writes_;
    return {};
  }

  // Stops the transcoder's deliveries to this viewer (waiting for one in
  // progress); the stream's last audio viewer stops the transcoder.
  void StopAudio() {
    std::unique_ptr<SharedAudio::Member> m;
    {
      std::lock_guard lock(audio_mu_);
      m = std::move(audio_member_);
    }
  }

  // On the transcoder's pump thread; the muxer has its own lock. Audio goes
  // out with the next video fragment.
  void MuxAudio(const liveaudio::AACFrame& f) {
    domain::Packet p{.Codec = domain::CodecAAC,
                     .Data = f.Data,
                     .PTS = f.PTS,
                     .DTS = f.PTS,
                     .TimeScale = 8000,
                     .Audio = true};
    std::string ignored;
    (void)mux_->WritePacket(p, &ignored);
  }

  log::Logger log_;
  http::WebSocket* ws_;
  ContextPtr ctx_;
  Duration write_timeout_, frag_;
  std::string sub_id_, key_;
  bool audio_;
  std::string ffmpeg_;
  SharedAudio* shared_audio_;
  std::weak_ptr<stream::Publisher> pub_;
  std::chrono::steady_clock::time_point created_;
  std::unique_ptr<mux::FMP4> mux_;
  std::mutex audio_mu_;
  std::unique_ptr<SharedAudio::Member> audio_member_;
  std::atomic<bool> closed_{false};
  std::atomic<uint64_t> writes_{0};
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

  std::string a = r.Query("audio");
  bool audio = a == "1" || a == "true";
  std::string sub_id = "mse-" + key + "-" + std::to_string(++seq_);
  Duration frag = FragmentDuration(r);
  auto bridge = std::make_shared<MSEBridge>(log_, conn, ctx, WriteTimeout, frag, sub_id, key, audio,
                                            FFMPEGPath, shared_audio_.get(), pub);
  log_.Debug("mse stream open",
             {{"stream", key},
              {"sub", sub_id},
              {"frag_ms", std::chrono::duration_cast<std::chrono::milliseconds>(frag).count()},
              {"audio", audio},
              {"query", r.raw_query}});
  if (Error e = pub->Subscribe(bridge)) {
    log_.Warn("subscribe", {{"err", e}, {"stream", key}});
    (void)conn->SendClose(1011, "subscribe failed");
  } else {
    ctx->Wait();
    (void)pub->Unsubscribe(sub_id);
  }
  ctx->Cancel();
  hook.Release();
  conn->Abort();
  reader.join();
}

}  // namespace ovix::delivery
