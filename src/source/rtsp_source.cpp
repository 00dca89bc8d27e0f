#include "source/rtsp_source.h"

#include <condition_variable>
#include <map>
#include <memory>

#include "base/ratelimit.h"
#include "codec/params.h"
#include "rtsp/client.h"
#include "source/rtspproxy/proxy.h"

namespace ovix::source {
namespace {

std::mutex g_net_mu;
std::map<std::string, NetworkSample>& Registry() {
  static auto* m = new std::map<std::string, NetworkSample>();
  return *m;
}

template <typename Fn>
void UpdateSample(const std::string& stream, const std::string& host, Fn&& fn) {
  std::lock_guard lock(g_net_mu);
  NetworkSample& s = Registry()[stream];
  s.StreamID = stream;
  s.Host = host;
  fn(s);
}

// Repeated warnings of one stream (a lossy link, a camera whose clock keeps
// jumping) are written at most this often, across reconnects; each line
// counts the ones held back since the last.
constexpr auto kWarnEvery = std::chrono::seconds(30);
log::LogLimiter& WarnLimiter() {
  static auto* l = new log::LogLimiter(kWarnEvery);
  return *l;
}

// One line per stream and interval however many tracks jump: a restarting
// camera moves every clock at once.
void WarnDiscontinuity(const log::Logger& log, const std::string& stream, std::string_view track,
                       int64_t jump, uint32_t rate) {
  auto [cam, name] = domain::SplitStreamKey(stream);
  auto d = domain::TicksToDuration(jump, rate > 0 ? rate : 90000);
  WarnLimiter().WarnAs(stream + " rtsp timestamp discontinuity", log,
                       "rtsp timestamp discontinuity",
                       {{"cam", cam}, {"stream", stream}, {"track", track}, {"jump", d}});
}

bool Sanitizable(const Error& e) {
  const std::string& m = e.message();
  return m.find("invalid sprop-pps") != std::string::npos ||
         m.find("invalid sprop-sps") != std::string::npos ||
         m.find("invalid sprop-vps") != std::string::npos;
}

// The first medium, in SDP order, offering the first kind of kinds that any
// medium offers; (-1, nullptr) when none does.
std::pair<int, const rtsp::Format*> FirstOf(const std::vector<rtsp::Media>& media,
                                            std::initializer_list<rtsp::FormatKind> kinds) {
  for (auto kind : kinds) {
    for (size_t i = 0; i < media.size(); ++i) {
      if (const rtsp::Format* f = media[i].Find(kind)) return {static_cast<int>(i), f};
    }
  }
  return {-1, nullptr};
}

// What the packet callbacks report to Start, without ever blocking.
struct Signals {
  std::mutex mu;
  std::condition_variable cv;
  bool announced = false;
  Error announce_err;
  Error write_err;
  bool ended = false;
  void Notify() { cv.notify_all(); }
};

}  // namespace

std::vector<NetworkSample> NetworkSamples() {
  std::lock_guard lock(g_net_mu);
  std::vector<NetworkSample> out;
  for (const auto& [k, v] : Registry()) out.push_back(v);
  return out;
}

domain::StreamInfo RTSPSource::Info() const {
  std::lock_guard lock(mu_);
  return info_;
}

void RTSPSource::SetInfo(const domain::StreamInfo& info) {
  std::lock_guard lock(mu_);
  info_ = info;
}

// One session of an RTSPSource: Start's steps, in the order they run. The
// packet callbacks run on the client's reader thread and refer to the
// session, which outlives them: Close() joins the reader before Start returns.
class RTSPSession {
 public:
  RTSPSession(RTSPSource& src, const ContextPtr& ctx, domain::Subscriber& sub, rtsp::URL url)
      : src_(src), ctx_(ctx), sub_(sub), url_(std::move(url)) {}

  Error Run();

 private:
  // Counters, logging and the end signal shared by both clients of a session.
  rtsp::ClientOptions Options();
  // Connects and describes, through the proxy when the SDP needs repair;
  // leaves client_ and desc_ set on success.
  Error ConnectAndDescribe();
  Error DescribeViaProxy();
  // SETUP of the video track (H.265 preferred), then the audio track (G.711,
  // else AAC); fills info_.
  Error SetupTracks();
  Error SetupAudio();
  // Announces the stream when the SDP had its parameter sets.
  Error AnnounceFromSDP();
  void InstallVideoCallback();
  void InstallAudioCallback();
  void OnVideo(const rtsp::RTPPacket& p);
  // Collects in-band parameter sets until the stream can be announced; false
  // while it cannot (or the announcement failed).
  bool AnnounceInBand(const rtsp::AccessUnit& au);
  void OnAudio(const rtsp::RTPPacket& p);
  void ReportWrite(const Error& e);
  // Waits for the in-band announcement when the SDP lacked parameter sets;
  // nil once announced, else why the session ends.
  Error AwaitAnnouncement(bool* call_stop);
  // Waits for the end of a playing session.
  Error AwaitEnd();
  Error Finish(const Error& reason, bool call_stop);
  void Close();
  void SetSize(domain::StreamInfo& i) const;

  RTSPSource& src_;
  const ContextPtr& ctx_;
  domain::Subscriber& sub_;
  const rtsp::URL url_;

  std::shared_ptr<Signals> signals_ = std::make_shared<Signals>();
  std::shared_ptr<std::string> host_ref_;
  rtsp::ClientOptions opts_;

  // Packet state, on the reader thread only.
  struct State {
    domain::StreamInfo info;
    bool started = false;
    bool stopped = false;  // a write or the announcement failed
    rtsp::VideoDepacketizer video;
    std::unique_ptr<rtsp::AACDepacketizer> aac;
    // The previous video packet's timestamp and its place on the timeline: an
    // access unit closed by a later packet keeps its own time.
    uint32_t prev_ts = 0;
    int64_t prev_pts = 0;
    // A discontinuity seen and not yet passed on with a packet.
    bool video_jumped = false;
    explicit State(bool h265) : video(h265) {}
  };
  std::unique_ptr<State> st_;
  domain::StreamInfo ainfo_;
  rtsp::Client::Description desc_;
  bool h265_ = false;
  int vi_ = -1, ai_ = -1;
  const rtsp::Format* af_ = nullptr;  // in desc_
  domain::StreamInfo info_;
  bool started_ = false;

  // Declared last: the client, whose reader runs the callbacks, goes first;
  // the proxy it talks through after it.
  std::unique_ptr<rtspproxy::Proxy> proxy_;
  std::unique_ptr<rtsp::Client> client_;
};

Error RTSPSession::Run() {
  opts_ = Options();
  if (Error e = ConnectAndDescribe()) return e;
  if (Error e = SetupTracks()) {
    Close();
    return e;
  }
  src_.SetInfo(info_);
  if (Error e = AnnounceFromSDP()) {
    Close();
    return e;
  }
  InstallVideoCallback();
  if (ai_ >= 0) InstallAudioCallback();

  // Under the waiters' lock, so a cancellation between their check and their
  // wait is not lost.
  auto ctx_hook = ctx_->OnDone([signals = signals_] {
    std::lock_guard lock(signals->mu);
    signals->Notify();
  });
  // The reader is stopped (joined) before OnStop: no packet may follow it.
  if (Error e = client_->Play(ctx_)) {
    Close();
    sub_.OnStop(e);
    return Error::Wrap("rtsp play", e);
  }
  if (!started_) {
    bool call_stop = true;
    if (Error e = AwaitAnnouncement(&call_stop)) return Finish(e, call_stop);
  }
  return Finish(AwaitEnd(), true);
}

rtsp::ClientOptions RTSPSession::Options() {
  rtsp::ClientOptions opts;
  opts.read_timeout =
      src_.ReadTimeout.count() > 0 ? src_.ReadTimeout : std::chrono::milliseconds(10000);
  opts.write_timeout =
      src_.WriteTimeout.count() > 0 ? src_.WriteTimeout : std::chrono::milliseconds(10000);
  opts.max_packet_size = src_.MaxPacketSize;
  opts.logger = src_.Log.With({{"stream", src_.StreamID}});
  const std::string stream = src_.StreamID;
  const log::Logger logger = src_.Log;
  host_ref_ = std::make_shared<std::string>(url_.Authority());
  opts.on_packets_lost = [stream, logger, host_ref = host_ref_](int n) {
    UpdateSample(stream, *host_ref, [&](NetworkSample& s) { s.PacketsLost += n; });
    WarnLimiter().WarnAs(stream + " rtsp packets lost", logger, "rtsp packets lost",
                         {{"stream", stream}, {"lost", n}, {"host", *host_ref}});
  };
  opts.on_decode_error = [stream, logger, host_ref = host_ref_](const Error& e) {
    UpdateSample(stream, *host_ref, [&](NetworkSample& s) { ++s.DecodeErrors; });
    logger.Debug("rtsp decode error", {{"stream", stream}, {"host", *host_ref}, {"err", e}});
  };
  opts.on_end = [signals = signals_] {
    {
      std::lock_guard lock(signals->mu);
      signals->ended = true;
    }
    signals->Notify();
  };
  return opts;
}

Error RTSPSession::ConnectAndDescribe() {
  auto client = rtsp::Client::Start(ctx_, url_, opts_);
  if (!client) return Error::Wrap("rtsp connect", client.error());
  client_ = std::move(*client);
  auto desc = client_->Describe(ctx_, url_);
  if (desc) {
    desc_ = std::move(*desc);
    return {};
  }
  if (Sanitizable(desc.error())) {
    src_.Log.Info("rtsp describe failed with sanitizable SDP, retrying through proxy",
                  {{"stream", src_.StreamID}, {"err", desc.error()}});
    client_->Close();
    return DescribeViaProxy();
  }
  client_->Close();
  return Error::Wrap("rtsp describe", desc.error());
}

Error RTSPSession::DescribeViaProxy() {
  // A URL without a port reaches the camera at the RTSP default port.
  std::string upstream =
      url_.host.find(':') != std::string::npos ? "[" + url_.host + "]" : url_.host;
  upstream += ":" + std::to_string(url_.port);
  auto p = rtspproxy::Proxy::New(upstream, src_.Log);
  if (!p) return Error::Wrap("rtsp proxy start", p.error());
  proxy_ = std::move(*p);
  rtsp::URL session_url = url_;
  std::string addr = proxy_->Addr();
  session_url.host = addr.substr(0, addr.rfind(':'));
  session_url.port = std::stoi(addr.substr(addr.rfind(':') + 1));
  session_url.port_written = true;
  *host_ref_ = session_url.Authority();
  auto client = rtsp::Client::Start(ctx_, session_url, opts_);
  if (!client) {
    proxy_->Stop();
    return Error::Wrap("rtsp describe via proxy", client.error());
  }
  client_ = std::move(*client);
  auto desc = client_->Describe(ctx_, session_url);
  if (!desc) {
    client_->Close();
    proxy_->Stop();
    return Error::Wrap("rtsp describe via proxy", desc.error());
  }
  desc_ = std::move(*desc);
  return {};
}

void RTSPSession::SetSize(domain::StreamInfo& i) const {
  auto p = h265_ ? codec::ParseH265SPS(i.SPS) : codec::ParseH264SPS(i.SPS);
  i.Width = p ? p->width : 0;
  i.Height = p ? p->height : 0;
}

Error RTSPSession::SetupTracks() {
  const auto& media = desc_.sdp.media;
  auto [vi, vf] = FirstOf(media, {rtsp::FormatKind::kH265, rtsp::FormatKind::kH264});
  if (vi < 0) return Error::New("no H.265 or H.264 stream found in SDP");
  vi_ = vi;
  h265_ = vf->kind == rtsp::FormatKind::kH265;
  if (Error e = client_->Setup(ctx_, desc_, static_cast<size_t>(vi_)))
    return Error::Wrap(h265_ ? "h265 setup" : "h264 setup", e);
  info_.ID = src_.StreamID;
  info_.Codec = h265_ ? domain::CodecH265 : domain::CodecH264;
  info_.TimeScale = 90000;
  info_.VPS = vf->vps;
  info_.SPS = vf->sps;
  info_.PPS = vf->pps;
  if (info_.Valid()) SetSize(info_);
  return SetupAudio();
}

Error RTSPSession::SetupAudio() {
  auto [ai, af] =
      FirstOf(desc_.sdp.media, {rtsp::FormatKind::kG711, rtsp::FormatKind::kMPEG4Audio});
  ai_ = ai;
  af_ = af;
  if (ai_ < 0) return {};
  const bool g711 = af->kind == rtsp::FormatKind::kG711;
  if (Error e = client_->Setup(ctx_, desc_, static_cast<size_t>(ai_)))
    return Error::Wrap("audio negotiation", Error::Wrap(g711 ? "g711 setup" : "aac setup", e));
  info_.HasAudio = true;
  if (g711) {
    info_.AudioCodec = af->mulaw ? domain::CodecPCMU : domain::CodecPCMA;
    info_.AudioTimeScale = static_cast<uint32_t>(af->clock_rate > 0 ? af->clock_rate : 8000);
    info_.AudioChannels = af->channels > 0 ? af->channels : 1;
  } else {
    info_.AudioCodec = domain::CodecAAC;
    auto asc = codec::ParseAudioSpecificConfig(af->audio_config);
    info_.AudioTimeScale =
        asc ? static_cast<uint32_t>(asc->sample_rate) : static_cast<uint32_t>(af->clock_rate);
    info_.AudioChannels = asc && asc->channels > 0 ? asc->channels : std::max(af->channels, 1);
    info_.AudioConfig = asc ? codec::SerializeAudioSpecificConfig(*asc) : "";
  }
  return {};
}

Error RTSPSession::AnnounceFromSDP() {
  started_ = info_.Valid();
  if (started_) {
    if (Error e = sub_.OnStart(info_)) return Error::Wrap("subscriber OnStart", e);
  }
  return {};
}

void RTSPSession::ReportWrite(const Error& e) {
  {
    std::lock_guard lock(signals_->mu);
    if (!signals_->write_err) signals_->write_err = e;
  }
  signals_->Notify();
}

void RTSPSession::InstallVideoCallback() {
  st_ = std::make_unique<State>(h265_);
  st_->info = info_;
  st_->started = started_;
  if (af_ && af_->kind == rtsp::FormatKind::kMPEG4Audio) {
    st_->aac = std::make_unique<rtsp::AACDepacketizer>(af_->size_length, af_->index_length,
                                                       af_->index_delta_length);
  }
  client_->OnPacket(static_cast<size_t>(vi_), [this](const rtsp::RTPPacket& p) { OnVideo(p); });
}

void RTSPSession::OnVideo(const rtsp::RTPPacket& p) {
  State& st = *st_;
  if (st.stopped) return;
  int64_t jump = 0;
  auto pts = client_->PacketPTS(static_cast<size_t>(vi_), p, &jump);
  if (!pts) return;
  if (jump != 0) {
    st.video_jumped = true;
    WarnDiscontinuity(src_.Log, src_.StreamID, "video", jump, 90000);
  }
  const uint32_t prev_ts = st.prev_ts;
  const int64_t prev_pts = st.prev_pts;
  st.prev_ts = p.timestamp;
  st.prev_pts = *pts;
  auto aus = st.video.Feed(p);
  if (!aus) {
    if (!Error::Is(aus.error(), rtsp::ErrMorePacketsNeeded) &&
        !Error::Is(aus.error(), rtsp::ErrNonStartingFragment)) {
      src_.Log.Debug(h265_ ? "h265 rtp decode" : "h264 rtp decode", {{"err", aus.error()}});
    }
    return;
  }
  for (auto& au : *aus) {
    if (!st.started && !AnnounceInBand(au)) {
      if (st.stopped) return;
      continue;
    }
    std::string data = domain::AnnexB(au.nalus);
    domain::Packet pkt;
    pkt.StreamID = src_.StreamID;
    pkt.Codec = info_.Codec;
    pkt.Data = data;
    // A unit closed by this packet's new timestamp (its marker was lost)
    // belongs to the previous one, before any jump.
    const bool own = au.timestamp == p.timestamp || au.timestamp != prev_ts;
    pkt.PTS = pkt.DTS = own ? *pts : prev_pts;
    pkt.TimeScale = 90000;
    pkt.Keyframe = domain::IsKeyframeAccessUnit(info_.Codec, data);
    if (own && st.video_jumped) {
      pkt.Discontinuity = true;
      st.video_jumped = false;
    }
    auto ntp = client_->PacketNTP(static_cast<size_t>(vi_), p);
    pkt.Received = ntp ? *ntp : std::chrono::system_clock::now();
    if (Error e = sub_.WritePacket(pkt)) {
      st.stopped = true;
      ReportWrite(e);
      return;
    }
  }
}

bool RTSPSession::AnnounceInBand(const rtsp::AccessUnit& au) {
  State& st = *st_;
  for (const auto& n : au.nalus) {
    int t = domain::NALType(info_.Codec, n);
    if (h265_ && t == domain::kH265VPS) st.info.VPS = n;
    if (t == (h265_ ? domain::kH265SPS : domain::kH264SPS)) st.info.SPS = n;
    if (t == (h265_ ? domain::kH265PPS : domain::kH264PPS)) st.info.PPS = n;
  }
  if (!st.info.Valid()) return false;
  SetSize(st.info);
  src_.SetInfo(st.info);
  if (Error e = sub_.OnStart(st.info)) {
    st.stopped = true;
    {
      std::lock_guard lock(signals_->mu);
      signals_->announce_err = Error::Wrap("subscriber OnStart", e);
    }
    signals_->Notify();
    return false;
  }
  st.started = true;
  {
    std::lock_guard lock(signals_->mu);
    signals_->announced = true;
  }
  signals_->Notify();
  src_.Log.Debug(
      h265_ ? "h265 in-band parameter sets recovered" : "h264 in-band parameter sets recovered",
      {{"stream", src_.StreamID}, {"w", st.info.Width}, {"h", st.info.Height}});
  return true;
}

void RTSPSession::InstallAudioCallback() {
  ainfo_ = info_;
  client_->OnPacket(static_cast<size_t>(ai_), [this](const rtsp::RTPPacket& p) { OnAudio(p); });
}

void RTSPSession::OnAudio(const rtsp::RTPPacket& p) {
  State& st = *st_;
  if (st.stopped || !st.started) return;
  int64_t jump = 0;
  auto pts = client_->PacketPTS(static_cast<size_t>(ai_), p, &jump);
  if (!pts) return;
  if (jump != 0) WarnDiscontinuity(src_.Log, src_.StreamID, "audio", jump, ainfo_.AudioTimeScale);
  domain::Packet pkt;
  pkt.StreamID = src_.StreamID;
  pkt.Codec = ainfo_.AudioCodec;
  pkt.PTS = pkt.DTS = *pts;
  pkt.TimeScale = ainfo_.AudioTimeScale;
  pkt.Audio = true;
  pkt.Received = std::chrono::system_clock::now();
  pkt.Discontinuity = jump != 0;
  if (!st.aac) {
    pkt.Data = p.payload;
    if (Error e = sub_.WritePacket(pkt)) {
      st.stopped = true;
      ReportWrite(e);
    }
    return;
  }
  auto aus = st.aac->Feed(p);
  if (!aus) {
    if (!Error::Is(aus.error(), rtsp::ErrMorePacketsNeeded))
      src_.Log.Debug("aac rtp decode", {{"err", aus.error()}});
    return;
  }
  for (const auto& au : *aus) {
    pkt.Data = au;
    if (Error e = sub_.WritePacket(pkt)) {
      st.stopped = true;
      ReportWrite(e);
      return;
    }
    pkt.Discontinuity = false;
  }
}

Error RTSPSession::AwaitAnnouncement(bool* call_stop) {
  Signals& sig = *signals_;
  std::unique_lock lock(sig.mu);
  bool done = sig.cv.wait_for(lock, src_.InBandTimeout, [&] {
    return sig.announced || sig.announce_err || sig.ended || sig.write_err || ctx_->Done();
  });
  if (sig.announce_err) {
    *call_stop = false;
    return sig.announce_err;
  }
  if (sig.announced) return {};
  if (!done) return Error::New("timed out waiting for in-band parameter sets");
  if (sig.write_err) return sig.write_err;
  if (ctx_->Done()) return ctx_->Err();
  lock.unlock();
  Error end = client_->Wait();
  return end ? end : Error::New("stream ended before in-band parameter sets arrived");
}

Error RTSPSession::AwaitEnd() {
  Error reason;
  {
    std::unique_lock lock(signals_->mu);
    signals_->cv.wait(lock,
                      [&] { return signals_->ended || signals_->write_err || ctx_->Done(); });
    if (signals_->write_err) {
      reason = signals_->write_err;
    } else if (ctx_->Done()) {
      reason = ctx_->Err();
    }
  }
  if (!reason) {
    reason = client_->Wait();
    if (!reason) reason = Error::New("EOF");
  }
  return reason;
}

// The reader is stopped (joined) before OnStop: no packet may follow it.
Error RTSPSession::Finish(const Error& reason, bool call_stop) {
  Close();
  if (call_stop) sub_.OnStop(reason);
  return reason;
}

void RTSPSession::Close() {
  client_->Close();
  if (proxy_) proxy_->Stop();
}

Error RTSPSource::Start(const ContextPtr& ctx, domain::Subscriber& sub) {
  if (StreamID.empty()) return Error::New("RTSPSource: StreamID required");
  if (URL.empty()) return Error::New("RTSPSource: URL required");
  auto url = rtsp::ParseURL(URL);
  if (!url) return Error::Wrap("parse url", url.error());
  RTSPSession session(*this, ctx, sub, std::move(*url));
  return session.Run();
}

}  // namespace ovix::source
