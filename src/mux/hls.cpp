#include "mux/hls.h"

#include <fmt/format.h>

#include <cmath>

#include "codec/params.h"

namespace ovix::mux {

namespace {

constexpr int64_t kClock = 90000;

std::optional<int64_t> SegmentNumber(std::string_view name) {
  if (!name.starts_with("seg-") || !name.ends_with(".m4s")) return std::nullopt;
  name = name.substr(4, name.size() - 8);
  if (name.empty() || name.size() > 18) return std::nullopt;
  int64_t n = 0;
  for (char c : name) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return n;
}

uint32_t ReverseBits(uint32_t v) {
  uint32_t r = 0;
  for (int i = 0; i < 32; i++) {
    r = (r << 1) | (v & 1);
    v >>= 1;
  }
  return r;
}

}  // namespace

std::string HLSMuxer::CodecString(const domain::StreamInfo& info) {
  if (info.Codec == domain::CodecH264) {
    auto p = codec::ParseH264SPS(info.SPS);
    if (!p) return "";
    return fmt::format("avc1.{:02x}{:02x}{:02x}", p->profile_idc, p->constraint_flags,
                       p->level_idc);
  }
  if (info.Codec == domain::CodecH265) {
    auto p = codec::ParseH265SPS(info.SPS);
    if (!p) return "";
    std::string s = "hvc1.";
    if (p->profile_space > 0 && p->profile_space <= 3)
      s += static_cast<char>('A' + p->profile_space - 1);
    s += fmt::format("{}.{:x}.{}{}", p->profile_idc, ReverseBits(p->profile_compatibility),
                     p->tier_flag ? 'H' : 'L', p->level_idc);
    // The six constraint bytes, trailing zero bytes left out.
    int last = -1;
    for (int i = 0; i < 6; i++) {
      if ((p->constraint_indicator >> (40 - 8 * i)) & 0xFF) last = i;
    }
    for (int i = 0; i <= last; i++) {
      s += fmt::format(".{:X}", (p->constraint_indicator >> (40 - 8 * i)) & 0xFF);
    }
    return s;
  }
  return "";
}

Result<std::unique_ptr<HLSMuxer>> HLSMuxer::New(const domain::StreamInfo& info, HLSOptions opts) {
  if (info.Codec != domain::CodecH264 && info.Codec != domain::CodecH265) {
    return Fail(fmt::format("hls: unsupported video codec {}", domain::String(info.Codec)));
  }
  std::unique_ptr<HLSMuxer> m(new HLSMuxer());
  if (opts.SegmentCount <= 0) opts.SegmentCount = 7;
  if (opts.SegmentMinDuration <= Duration::zero())
    opts.SegmentMinDuration = std::chrono::seconds(1);
  m->opts_ = opts;
  m->next_seq_ = opts.FirstSequence;
  // Video alone, on the 90 kHz clock of the timestamps fed in.
  m->info_ = info;
  m->info_.TimeScale = kClock;
  m->info_.HasAudio = false;
  m->info_.AudioCodec = domain::CodecUnknown;
  m->info_.AudioConfig.clear();
  m->info_.AudioTimeScale = 0;
  m->info_.AudioChannels = 0;
  auto frag = FMP4::New(opts.SegmentMinDuration, m->info_);
  if (!frag) return Fail(frag.error());
  m->frag_ = std::move(*frag);
  // Segments start at keyframes: a camera with keyframes up to 30 s apart
  // still gets no segment cut in the middle of a group of pictures.
  m->frag_->SetLimits(std::chrono::seconds(30), 32u << 20);
  std::string codecs = CodecString(info);
  std::string attrs = "BANDWIDTH=4000000";
  if (!codecs.empty()) attrs += ",CODECS=\"" + codecs + "\"";
  if (info.Width > 0 && info.Height > 0) {
    attrs += fmt::format(",RESOLUTION={}x{}", info.Width, info.Height);
  }
  m->entry_ = "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-STREAM-INF:" + attrs + "\nlive.m3u8\n";
  return m;
}

Error HLSMuxer::WriteVideo(std::string_view au, int64_t pts, bool keyframe) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return Error::New("hls muxer closed");
  }
  domain::Packet p;
  p.StreamID = info_.ID;
  p.Codec = info_.Codec;
  p.Data = au;
  p.PTS = p.DTS = pts;
  p.TimeScale = kClock;
  p.Keyframe = keyframe;
  std::optional<Fragment> done;
  Error err = frag_->WritePacketFragment(p, &done);
  if (done) {
    std::lock_guard lock(mu_);
    const double seconds = static_cast<double>(pts - done->BaseDTS) / kClock;
    AddLocked({next_seq_++, std::max(seconds, 0.001), std::move(done->Bytes)});
  }
  return err;
}

void HLSMuxer::AddLocked(Segment s) {
  // The target duration may not change once a playlist has shown it.
  if (!target_fixed_)
    target_ = std::max(target_, static_cast<int>(std::lround(std::ceil(s.seconds))));
  bytes_ += s.bytes.size();
  segs_.push_back(std::move(s));
  // The playlist's segments and two that just left it; the oldest go
  // first when the bytes run over.
  const size_t keep = static_cast<size_t>(opts_.SegmentCount) + 2;
  while (segs_.size() > keep || (segs_.size() > 1 && bytes_ > opts_.MaxBytes)) {
    bytes_ -= segs_.front().bytes.size();
    segs_.pop_front();
  }
  changed_.notify_all();
}

std::string HLSMuxer::MediaPlaylistLocked() {
  if (!segs_.empty()) target_fixed_ = true;
  const size_t n = std::min(segs_.size(), static_cast<size_t>(opts_.SegmentCount));
  const size_t first = segs_.size() - n;
  const int64_t media_seq = n > 0 ? segs_[first].seq : next_seq_;
  // The break to an earlier muxer's segments: tagged on this generation's
  // first segment while the playlist holds it, counted once it has left.
  const bool first_here = n > 0 && segs_[first].seq == opts_.FirstSequence;
  const int disc_seq =
      opts_.Generation > 0 ? (first_here || n == 0 ? opts_.Generation - 1 : opts_.Generation) : 0;
  std::string out =
      fmt::format("#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-TARGETDURATION:{}\n#EXT-X-MEDIA-SEQUENCE:{}\n",
                  target_, media_seq);
  if (disc_seq > 0) out += fmt::format("#EXT-X-DISCONTINUITY-SEQUENCE:{}\n", disc_seq);
  for (size_t i = first; i < segs_.size(); i++) {
    if (i == first) {
      if (opts_.Generation > 0 && first_here) out += "#EXT-X-DISCONTINUITY\n";
      out += fmt::format("#EXT-X-MAP:URI=\"init-{}.mp4\"\n", opts_.Generation);
    }
    out += fmt::format("#EXTINF:{:.3f},\nseg-{}.m4s\n", segs_[i].seconds, segs_[i].seq);
  }
  return out;
}

HLSAnswer HLSMuxer::Serve(const ContextPtr& ctx, std::string_view name) {
  const char* playlist_type = "application/vnd.apple.mpegurl";
  if (name == "index.m3u8" || name == "live.m3u8") {
    std::unique_lock lock(mu_);
    // A new stream has no segment yet: the first playlist waits for a few
    // rather than sending the player away empty-handed.
    const auto until = std::chrono::steady_clock::now() + opts_.PlaylistWait;
    while (!closed_ && segs_.size() < static_cast<size_t>(opts_.SegmentsBeforePlaylist) &&
           !(ctx && ctx->Done()) && std::chrono::steady_clock::now() < until) {
      changed_.wait_for(lock, std::chrono::milliseconds(100));
    }
    if (name == "index.m3u8") return {200, playlist_type, "no-cache", entry_};
    return {200, playlist_type, "no-cache", MediaPlaylistLocked()};
  }
  if (name == fmt::format("init-{}.mp4", opts_.Generation)) {
    // Names start again with a new daemon: never kept by a cache.
    return {200, "video/mp4", "no-cache", frag_->Init()};
  }
  if (auto n = SegmentNumber(name)) {
    std::lock_guard lock(mu_);
    for (const auto& s : segs_) {
      if (s.seq == *n) return {200, "video/iso.segment", "no-cache", s.bytes};
    }
  }
  return {404, "text/plain; charset=utf-8", "", "404 page not found\n"};
}

void HLSMuxer::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  frag_->Close();
  changed_.notify_all();
}

int64_t HLSMuxer::NextSequence() {
  std::lock_guard lock(mu_);
  return next_seq_;
}

}  // namespace ovix::mux
