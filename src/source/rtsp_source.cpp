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
  auto d = std::chrono::nanoseconds(jump * 1000000000LL / (rate > 0 ? rate : 90000));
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

std::string AnnexB(const std::vector<std::string>& nalus) {
  size_t n = 0;
  for (const auto& u : nalus) n += 4 + u.size();
  std::string out;
  out.reserve(n);
  for (const auto& u : nalus) {
    out.append("\0\0\0\1", 4);
    out += u;
  }
  return out;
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

Error RTSPSource::Start(const ContextPtr& ctx, domain::Subscriber& sub) {
  if (StreamID.empty()) return Error::New("RTSPSource: StreamID required");
  if (URL.empty()) return Error::New("RTSPSource: URL required");
  auto url = rtsp::ParseURL(URL);
  if (!url) return Error::Wrap("parse url", url.error());

  auto signals = std::make_shared<Signals>();
  std::string host = url->Authority();
  rtsp::ClientOptions opts;
  opts.read_timeout = ReadTimeout.count() > 0 ? ReadTimeout : std::chrono::milliseconds(10000);
  opts.write_timeout = WriteTimeout.count() > 0 ? WriteTimeout : std::chrono::milliseconds(10000);
  opts.max_packet_size = MaxPacketSize;
  opts.logger = Log.With({{"stream", StreamID}});
  const std::string stream = StreamID;
  const log::Logger logger = Log;
  auto host_ref = std::make_shared<std::string>(host);
  opts.on_packets_lost = [stream, logger, host_ref](int n) {
    UpdateSample(stream, *host_ref, [&](NetworkSample& s) { s.PacketsLost += n; });
    WarnLimiter().WarnAs(stream + " rtsp packets lost", logger, "rtsp packets lost",
                         {{"stream", stream}, {"lost", n}, {"host", *host_ref}});
  };
  opts.on_decode_error = [stream, logger, host_ref](const Error& e) {
    UpdateSample(stream, *host_ref, [&](NetworkSample& s) { ++s.DecodeErrors; });
    logger.Debug("rtsp decode error", {{"stream", stream}, {"host", *host_ref}, {"err", e}});
  };
  opts.on_end = [signals] {
    {
      std::lock_guard lock(signals->mu);
      signals->ended = true;
    }
    signals->Notify();
  };

  // Connect and describe, through the proxy when the SDP needs repair.
  std::unique_ptr<source::rtspproxy::Proxy> proxy;
  auto client = rtsp::Client::Start(ctx, *url, opts);
  if (!client) return Error::Wrap("rtsp connect", client.error());
  rtsp::URL session_url = *url;
  auto desc = (*client)->Describe(ctx, session_url);
  if (!desc && Sanitizable(desc.error())) {
    Log.Info("rtsp describe failed with sanitizable SDP, retrying through proxy",
             {{"stream", StreamID}, {"err", desc.error()}});
    (*client)->Close();
    // A URL without a port reaches the camera at the RTSP default port.
    std::string upstream =
        url->host.find(':') != std::string::npos ? "[" + url->host + "]" : url->host;
    upstream += ":" + std::to_string(url->port);
    auto p = source::rtspproxy::Proxy::New(upstream, Log);
    if (!p) return Error::Wrap("rtsp proxy start", p.error());
    proxy = std::move(*p);
    std::string addr = proxy->Addr();
    session_url.host = addr.substr(0, addr.rfind(':'));
    session_url.port = std::stoi(addr.substr(addr.rfind(':') + 1));
    session_url.port_written = true;
    *host_ref = session_url.Authority();
    client = rtsp::Client::Start(ctx, session_url, opts);
    if (client) desc = (*client)->Describe(ctx, session_url);
    if (!client || !desc) {
      Error e = client ? desc.error() : client.error();
      if (client) (*client)->Close();
      proxy->Stop();
      return Error::Wrap("rtsp describe via proxy", e);
    }
  } else if (!desc) {
    (*client)->Close();
    return Error::Wrap("rtsp describe", desc.error());
  }
  rtsp::Client& c = **client;
  auto close = [&] {
    c.Close();
    if (proxy) proxy->Stop();
  };

  // Negotiate: video (H.265 preferred), then audio (G.711, else AAC).
  const auto& media = desc->sdp.media;
  auto [vi, vf] = FirstOf(media, {rtsp::FormatKind::kH265, rtsp::FormatKind::kH264});
  if (vi < 0) {
    close();
    return Error::New("no H.265 or H.264 stream found in SDP");
  }
  const bool h265 = vf->kind == rtsp::FormatKind::kH265;
  if (Error e = c.Setup(ctx, *desc, static_cast<size_t>(vi))) {
    close();
    return Error::Wrap(h265 ? "h265 setup" : "h264 setup", e);
  }
  domain::StreamInfo info;
  info.ID = StreamID;
  info.Codec = h265 ? domain::CodecH265 : domain::CodecH264;
  info.TimeScale = 90000;
  info.VPS = vf->vps;
  info.SPS = vf->sps;
  info.PPS = vf->pps;
  auto set_size = [h265](domain::StreamInfo& i) {
    auto p = h265 ? codec::ParseH265SPS(i.SPS) : codec::ParseH264SPS(i.SPS);
    i.Width = p ? p->width : 0;
    i.Height = p ? p->height : 0;
  };
  if (info.Valid()) set_size(info);

  auto [ai, af] = FirstOf(media, {rtsp::FormatKind::kG711, rtsp::FormatKind::kMPEG4Audio});
  if (ai >= 0) {
    const bool g711 = af->kind == rtsp::FormatKind::kG711;
    if (Error e = c.Setup(ctx, *desc, static_cast<size_t>(ai))) {
      close();
      return Error::Wrap("audio negotiation", Error::Wrap(g711 ? "g711 setup" : "aac setup", e));
    }
    info.HasAudio = true;
    if (g711) {
      info.AudioCodec = af->mulaw ? domain::CodecPCMU : domain::CodecPCMA;
      info.AudioTimeScale = static_cast<uint32_t>(af->clock_rate > 0 ? af->clock_rate : 8000);
      info.AudioChannels = af->channels > 0 ? af->channels : 1;
    } else {
      info.AudioCodec = domain::CodecAAC;
      auto asc = codec::ParseAudioSpecificConfig(af->audio_config);
      info.AudioTimeScale =
          asc ? static_cast<uint32_t>(asc->sample_rate) : static_cast<uint32_t>(af->clock_rate);
      info.AudioChannels = asc && asc->channels > 0 ? asc->channels : std::max(af->channels, 1);
      info.AudioConfig = asc ? codec::SerializeAudioSpecificConfig(*asc) : "";
    }
  }
  SetInfo(info);

  bool started = info.Valid();
  if (started) {
    if (Error e = sub.OnStart(info)) {
      close();
      return Error::Wrap("subscriber OnStart", e);
    }
  }

  // Packet callbacks, on the client's reader thread.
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
  auto st = std::make_shared<State>(h265);
  st->info = info;
  st->started = started;
  if (af && af->kind == rtsp::FormatKind::kMPEG4Audio) {
    st->aac = std::make_unique<rtsp::AACDepacketizer>(af->size_length, af->index_length,
                                                      af->index_delta_length);
  }
  auto report_write = [signals](const Error& e) {
    {
      std::lock_guard lock(signals->mu);
      if (!signals->write_err) signals->write_err = e;
    }
    signals->Notify();
  };
  const domain::Codec vcodec = info.Codec;
  const char* decode_msg = h265 ? "h265 rtp decode" : "h264 rtp decode";
  c.OnPacket(static_cast<size_t>(vi),
             [&, st, signals, report_write, vcodec, decode_msg](const rtsp::RTPPacket& p) {
               if (st->stopped) return;
               int64_t jump = 0;
               auto pts = c.PacketPTS(static_cast<size_t>(vi), p, &jump);
               if (!pts) return;
               if (jump != 0) {
                 st->video_jumped = true;
                 WarnDiscontinuity(Log, StreamID, "video", jump, 90000);
               }
               const uint32_t prev_ts = st->prev_ts;
               const int64_t prev_pts = st->prev_pts;
               st->prev_ts = p.timestamp;
               st->prev_pts = *pts;
               auto aus = st->video.Feed(p);
               if (!aus) {
                 if (!Error::Is(aus.error(), rtsp::ErrMorePacketsNeeded) &&
                     !Error::Is(aus.error(), rtsp::ErrNonStartingFragment)) {
                   Log.Debug(decode_msg, {{"err", aus.error()}});
                 }
                 return;
               }
               for (auto& au : *aus) {
                 if (!st->started) {
                   for (const auto& n : au.nalus) {
                     if (n.empty()) continue;
                     int t = h265 ? (static_cast<uint8_t>(n[0]) >> 1) & 0x3F
                                  : static_cast<uint8_t>(n[0]) & 0x1F;
                     if (h265 ? t == 32 : false) st->info.VPS = n;
                     if (h265 ? t == 33 : t == 7) st->info.SPS = n;
                     if (h265 ? t == 34 : t == 8) st->info.PPS = n;
                   }
                   if (!st->info.Valid()) continue;
                   set_size(st->info);
                   SetInfo(st->info);
                   if (Error e = sub.OnStart(st->info)) {
                     st->stopped = true;
                     {
                       std::lock_guard lock(signals->mu);
                       signals->announce_err = Error::Wrap("subscriber OnStart", e);
                     }
                     signals->Notify();
                     return;
                   }
                   st->started = true;
                   {
                     std::lock_guard lock(signals->mu);
                     signals->announced = true;
                   }
                   signals->Notify();
                   Log.Debug(h265 ? "h265 in-band parameter sets recovered"
                                  : "h264 in-band parameter sets recovered",
                             {{"stream", StreamID}, {"w", st->info.Width}, {"h", st->info.Height}});
                 }
                 std::string data = AnnexB(au.nalus);
                 domain::Packet pkt;
                 pkt.StreamID = StreamID;
                 pkt.Codec = vcodec;
                 pkt.Data = data;
                 // A unit closed by this packet's new timestamp (its marker was
                 // lost) belongs to the previous one, before any jump.
                 const bool own = au.timestamp == p.timestamp || au.timestamp != prev_ts;
                 pkt.PTS = pkt.DTS = own ? *pts : prev_pts;
                 pkt.TimeScale = 90000;
                 pkt.Keyframe = domain::IsKeyframeAccessUnit(vcodec, data);
                 if (own && st->video_jumped) {
                   pkt.Discontinuity = true;
                   st->video_jumped = false;
                 }
                 auto ntp = c.PacketNTP(static_cast<size_t>(vi), p);
                 pkt.Received = ntp ? *ntp : std::chrono::system_clock::now();
                 if (Error e = sub.WritePacket(pkt)) {
                   st->stopped = true;
                   report_write(e);
                   return;
                 }
               }
             });
  if (ai >= 0) {
    const domain::StreamInfo ainfo = info;
    c.OnPacket(static_cast<size_t>(ai), [&, st, report_write, ainfo](const rtsp::RTPPacket& p) {
      if (st->stopped || !st->started) return;
      int64_t jump = 0;
      auto pts = c.PacketPTS(static_cast<size_t>(ai), p, &jump);
      if (!pts) return;
      if (jump != 0) WarnDiscontinuity(Log, StreamID, "audio", jump, ainfo.AudioTimeScale);
      domain::Packet pkt;
      pkt.StreamID = StreamID;
      pkt.Codec = ainfo.AudioCodec;
      pkt.PTS = pkt.DTS = *pts;
      pkt.TimeScale = ainfo.AudioTimeScale;
      pkt.Audio = true;
      pkt.Received = std::chrono::system_clock::now();
      pkt.Discontinuity = jump != 0;
      if (!st->aac) {
        pkt.Data = p.payload;
        if (Error e = sub.WritePacket(pkt)) {
          st->stopped = true;
          report_write(e);
        }
        return;
      }
      auto aus = st->aac->Feed(p);
      if (!aus) {
        if (!Error::Is(aus.error(), rtsp::ErrMorePacketsNeeded))
          Log.Debug("aac rtp decode", {{"err", aus.error()}});
        return;
      }
      for (const auto& au : *aus) {
        pkt.Data = au;
        if (Error e = sub.WritePacket(pkt)) {
          st->stopped = true;
          report_write(e);
          return;
        }
        pkt.Discontinuity = false;
      }
    });
  }

  // Under the waiters' lock, so a cancellation between their check and their
  // wait is not lost.
  auto ctx_hook = ctx->OnDone([signals] {
    std::lock_guard lock(signals->mu);
    signals->Notify();
  });
  // The reader is stopped (joined) before OnStop: no packet may follow it.
  if (Error e = c.Play(ctx)) {
    close();
    sub.OnStop(e);
    return Error::Wrap("rtsp play", e);
  }

  auto finish = [&](const Error& reason, bool call_stop) {
    close();
    if (call_stop) sub.OnStop(reason);
    return reason;
  };

  if (!started) {
    std::unique_lock lock(signals->mu);
    bool done = signals->cv.wait_for(lock, InBandTimeout, [&] {
      return signals->announced || signals->announce_err || signals->ended || signals->write_err ||
             ctx->Done();
    });
    if (signals->announce_err) {
      Error e = signals->announce_err;
      lock.unlock();
      return finish(e, false);
    }
    if (!signals->announced) {
      Error reason;
      if (!done) {
        reason = Error::New("timed out waiting for in-band parameter sets");
      } else if (signals->write_err) {
        reason = signals->write_err;
      } else if (ctx->Done()) {
        reason = ctx->Err();
      } else {
        lock.unlock();
        Error end = c.Wait();
        lock.lock();
        reason = end ? end : Error::New("stream ended before in-band parameter sets arrived");
      }
      lock.unlock();
      return finish(reason, true);
    }
  }

  Error reason;
  {
    std::unique_lock lock(signals->mu);
    signals->cv.wait(lock, [&] { return signals->ended || signals->write_err || ctx->Done(); });
    if (signals->write_err) {
      reason = signals->write_err;
    } else if (ctx->Done()) {
      reason = ctx->Err();
    }
  }
  if (!reason) {
    reason = c.Wait();
    if (!reason) reason = Error::New("EOF");
  }
  return finish(reason, true);
}

}  // namespace ovix::source
