#include "delivery/livemux.h"

#include <mutex>
#include <optional>

#include "delivery/sharedaudio.h"
#include "liveaudio/transcoder.h"
#include "mux/fmp4.h"

namespace ovix::delivery {

// The view's subscriber. The publisher calls it; the pump of the shared
// audio transcoder feeds MuxAudio (the muxer has its own lock).
class LiveMuxer::Bridge : public domain::Subscriber {
 public:
  Bridge(ContextPtr ctx, LiveSink* sink, LiveOptions opts, std::weak_ptr<stream::Publisher> pub,
         log::Logger logger)
      : ctx_(std::move(ctx)),
        sink_(sink),
        opts_(std::move(opts)),
        pub_(std::move(pub)),
        log_(std::move(logger)) {}

  ~Bridge() override { StopAudio(); }

  std::string ID() const override { return opts_.ID; }

  Error OnStart(const domain::StreamInfo& info) override {
    domain::StreamInfo desc = info;
    const bool g711 = desc.HasAudio && (desc.AudioCodec == domain::CodecPCMU ||
                                        desc.AudioCodec == domain::CodecPCMA);
    const bool transcode = opts_.Audio == LiveAudio::kTranscoded && g711 && opts_.Transcoder;
    if (transcode) {
      desc.AudioCodec = domain::CodecAAC;
      desc.AudioTimeScale = 8000;
      desc.AudioChannels = 1;
      desc.AudioConfig = liveaudio::kAudioSpecificConfig;
    } else if (opts_.Audio != LiveAudio::kAsIs) {
      desc.HasAudio = false;
      desc.AudioCodec = domain::CodecUnknown;
    }
    drop_camera_audio_ = opts_.Audio != LiveAudio::kAsIs;
    auto m = mux::NewFMP4(opts_.MinFragment, desc);
    if (!m) return Error::Wrap("build mux", m.error());
    (*m)->SetLowLatency(true);
    (*m)->SetStartAtZero(opts_.StartAtZero);
    mux_ = std::move(*m);
    if (transcode) {
      // The stream's one transcoder, shared with its other audio viewers.
      auto pub = pub_.lock();
      if (!pub) return Error::New("audio transcoder: stream ended");
      auto member = opts_.Transcoder->Join(pub, info.AudioCodec, opts_.FFMPEGPath,
                                           [this](const liveaudio::AACFrame& f) { MuxAudio(f); });
      if (!member) return Error::Wrap("audio transcoder", member.error());
      std::lock_guard lock(audio_mu_);
      audio_member_ = std::move(*member);
    }
    LivePiece init{.Init = true,
                   .Bytes = mux_->Init(),
                   .Muxed = &mux_->Info(),
                   .AudioMuxed = mux_->AudioMuxed()};
    if (Error e = Write(init)) {
      // A failed start gets no OnStop: leave the audio here.
      StopAudio();
      return e;
    }
    return {};
  }

  Error WritePacket(const domain::Packet& p) override {
    // Ending: what is still queued has nowhere to go.
    if (ctx_->Done()) return {};
    if (drop_camera_audio_ && (p.Audio || domain::IsAudio(p.Codec))) return {};
    std::optional<mux::Fragment> f;
    Error err = mux_->WritePacketFragment(p, &f);
    if (f) {
      LivePiece piece{.Bytes = f->Bytes,
                      .BaseDTS = f->BaseDTS,
                      .BasePTS = f->BasePTS,
                      .StartsWithKeyframe = f->StartsWithKeyframe,
                      .Forced = f->Forced};
      if (Error e = Write(piece)) return e;
    }
    if (err) return Error::Wrap("mux write", err);
    return {};
  }

  void OnStop(const Error& err) override {
    StopAudio();
    if (mux_) mux_->Close();
    {
      std::lock_guard lock(mu_);
      err_ = err;
    }
    ctx_->Cancel();
  }

  Error Err() const {
    std::lock_guard lock(mu_);
    return err_;
  }

 private:
  // A consumer that stops taking data would block this write, and with it
  // the delivery thread, for ever: past the limit the sink is aborted, the
  // write fails and the view ends.
  Error Write(const LivePiece& piece) {
    if (opts_.WriteTimeout <= Duration::zero()) return sink_->Write(piece);
    auto deadline = Context::WithTimeout(Context::Background(), opts_.WriteTimeout);
    Context* dl = deadline.get();
    LiveSink* sink = sink_;
    auto hook = deadline->OnDone([dl, sink] {
      if (Error::Is(dl->Err(), ErrDeadlineExceeded)) sink->Abort();
    });
    Error e = sink_->Write(piece);
    hook.Release();  // waits for an Abort in progress
    const bool late = Error::Is(deadline->Err(), ErrDeadlineExceeded);
    deadline->Cancel();
    if (e && late) return Error::Wrap("live write", ErrDeadlineExceeded);
    return e;
  }

  // Stops the transcoder's deliveries to this view (waiting for one in
  // progress); the stream's last audio viewer stops the transcoder.
  void StopAudio() {
    std::unique_ptr<SharedAudio::Member> m;
    {
      std::lock_guard lock(audio_mu_);
      m = std::move(audio_member_);
    }
  }

  // On the transcoder's pump thread. Audio goes out with the next video
  // fragment.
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

  const ContextPtr ctx_;
  LiveSink* const sink_;
  const LiveOptions opts_;
  const std::weak_ptr<stream::Publisher> pub_;
  const log::Logger log_;
  // Set in OnStart, before any packet or audio frame.
  std::unique_ptr<mux::FMP4> mux_;
  bool drop_camera_audio_ = false;
  std::mutex audio_mu_;
  std::unique_ptr<SharedAudio::Member> audio_member_;
  mutable std::mutex mu_;
  Error err_;
};

Result<std::unique_ptr<LiveMuxer>> LiveMuxer::Start(const ContextPtr& ctx,
                                                    const std::shared_ptr<stream::Publisher>& pub,
                                                    LiveSink* sink, LiveOptions opts,
                                                    log::Logger logger) {
  if (!pub) return Fail("live view: no publisher");
  if (!sink) return Fail("live view: no sink");
  if (opts.ID.empty()) return Fail("live view: no subscriber ID");
  if (opts.Audio == LiveAudio::kTranscoded && !opts.Transcoder) {
    return Fail("live view: audio transcoding without a transcoder");
  }
  const int queue = opts.QueueSize;
  ContextPtr view = Context::WithCancel(ctx);
  auto bridge = std::make_shared<Bridge>(view, sink, std::move(opts), pub, std::move(logger));
  auto sub = pub->SubscribeWithQueue(bridge, queue);
  if (!sub) {
    view->Cancel();
    return Fail(sub.error());
  }
  std::unique_ptr<LiveMuxer> m(new LiveMuxer(view, bridge));
  m->sub_ = std::move(*sub);
  return m;
}

LiveMuxer::~LiveMuxer() { Stop(); }

void LiveMuxer::Wait() const { ctx_->Wait(); }

void LiveMuxer::Stop() {
  ctx_->Cancel();
  sub_.Reset();
}

Error LiveMuxer::Err() const { return bridge_->Err(); }

}  // namespace ovix::delivery
