/*
 * Turns a stream's packets into moof + mdat fragments. WritePacketFragment may first shift a
 * packet to a zero origin; audio then waits in WriteAudio's buffer, while video can trigger Cut on
 * what is already held before it is buffered itself. Cut derives the box sizes from the samples,
 * writes the boxes and empties both buffers, so waiting audio leaves with the next video cut. A
 * sample's duration is settled when its successor arrives, so the last one in a fragment gets an
 * estimate. WriteAudio, SpanLocked and Cut expect the caller to hold mu_.
 */
#include "mux/fmp4.h"

#include <fmt/format.h>

#include <cstring>
#include <limits>

#include "mux/box.h"

namespace ovix::mux {
namespace {

constexpr uint32_t kNonSyncFlags = 0x00010000;
constexpr uint32_t kTrunDataOffset = 0x000001, kTrunDuration = 0x000100, kTrunSize = 0x000200,
                   kTrunFlags = 0x000400, kTrunCTO = 0x000800;
constexpr uint32_t kTfhdDefaultBaseIsMoof = 0x020000;

// Prints bytes in decimal between brackets. The cast to uint8_t keeps values from 0x80 up from
// coming out negative where char is signed: 0x67 0x80 gives [103 128].
std::string Bytes(const std::string& b) {
  std::string out = "[";
  for (size_t i = 0; i < b.size(); ++i) {
    if (i) out += ' ';
    out += std::to_string(static_cast<uint8_t>(b[i]));
  }
  return out + "]";
}

// Bytes of a trun box with n samples and the given flags.
size_t TrunSize(size_t n, uint32_t flags) {
  size_t per = 8 + ((flags & kTrunFlags) ? 4 : 0) + ((flags & kTrunCTO) ? 4 : 0);
  // Twelve bytes of full-box header, then sample count and data offset. With flags 0x701 a sample
  // takes 12 bytes, so ten samples need 20 + 120 = 140. Cut depends on this matching what its traf
  // lambda writes.
  return 12 + 4 + 4 + n * per;
}

// Optional fields belong to the whole run: a single non-sync sample or non-zero offset adds that
// field to each sample in the trun.
template <typename S>
uint32_t TrunFlagsFor(const std::vector<S>& samples) {
  uint32_t flags = kTrunDataOffset | kTrunDuration | kTrunSize;
  for (const auto& s : samples) {
    if (s.non_sync) flags |= kTrunFlags;
    if (s.cto != 0) flags |= kTrunCTO;
  }
  return flags;
}

}  // namespace

std::string FormatStreamInfo(const domain::StreamInfo& i) {
  return fmt::format(
      "{{ID:{} Codec:{} Width:{} Height:{} TimeScale:{} HasAudio:{} AudioCodec:{} "
      "AudioTimeScale:{} AudioChannels:{} AudioConfig:{} VPS:{} SPS:{} PPS:{}}}",
      i.ID, domain::String(i.Codec), i.Width, i.Height, i.TimeScale, i.HasAudio,
      domain::String(i.AudioCodec), i.AudioTimeScale, i.AudioChannels, Bytes(i.AudioConfig),
      Bytes(i.VPS), Bytes(i.SPS), Bytes(i.PPS));
}

Result<std::unique_ptr<FMP4>> FMP4::New(Duration min_fragment, const domain::StreamInfo& info) {
  if (!info.Valid()) return Fail("invalid stream info: " + FormatStreamInfo(info));
  std::unique_ptr<FMP4> m(new FMP4());
  m->info_ = info;
  m->min_fragment_ =
      min_fragment <= Duration::zero() ? Duration(std::chrono::seconds(1)) : min_fragment;
  // WriteAudio later relies on both values filled in here, the first to decide whether to buffer
  // at all, the second for its fallback duration.
  auto init = BuildInit(info, &m->audio_muxed_, &m->audio_timescale_);
  if (!init) return Fail(Error::Wrap("build init", init.error()));
  m->init_ = std::move(*init);
  return m;
}

void FMP4::SetLowLatency(bool on) {
  std::lock_guard lock(mu_);
  low_latency_ = on;
}

void FMP4::SetStartAtZero(bool on) {
  std::lock_guard lock(mu_);
  zero_ = on;
}

void FMP4::SetLimits(Duration max_span, size_t max_bytes) {
  std::lock_guard lock(mu_);
  max_span_ = max_span;
  max_bytes_ = max_bytes;
}

size_t FMP4::HeldBytes() {
  std::lock_guard lock(mu_);
  return payload_.size() + audio_payload_.size();
}

int64_t FMP4::DroppedAudio() {
  std::lock_guard lock(mu_);
  return dropped_audio_;
}

void FMP4::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
}

Error FMP4::WritePacket(const domain::Packet& p, std::string* out) {
  std::optional<Fragment> f;
  Error err = WritePacketFragment(p, &f);
  // A fragment can come back together with an error, because the cut happens before the new
  // packet's own checks, so it is handed over whatever err says.
  if (f) {
    *out = std::move(f->Bytes);
  } else {
    out->clear();
  }
  return err;
}

Error FMP4::Flush(std::string* out) {
  std::optional<Fragment> f;
  Error err = FlushFragment(&f);
  if (f) {
    *out = std::move(f->Bytes);
  } else {
    out->clear();
  }
  return err;
}

Error FMP4::FlushFragment(std::optional<Fragment>* out) {
  out->reset();
  std::lock_guard lock(mu_);
  // Cut reads samples_.back(), so an empty buffer must stop here; audio waiting without video
  // stays held. closed_ is not consulted, so a flush still works after Close.
  if (samples_.empty()) return {};
  return Cut(out);
}

void FMP4::WriteAudio(const domain::Packet& p) {
  if (!audio_muxed_) return;  // G.711 stays out of the MP4
  // Audio rides with video fragments; while no video comes (or video is
  // held but no more arrives to cut it), the oldest audio goes rather than
  // memory.
  if (!audio_.empty() &&
      audio_payload_.size() + p.Data.size() > max_bytes_ / 4) {
    // The whole backlog goes, and the current packet then starts a new run with its own base time.
    // With the default 16 MiB limit this happens past 4 MiB of audio.
    dropped_audio_ += static_cast<int64_t>(audio_.size());
    audio_.clear();
    audio_payload_.clear();
  }
  if (!audio_.empty()) {
    int64_t d = p.DTS - audio_last_dts_;
    // The gap to this packet becomes the previous sample's duration. A gap of zero or less is
    // replaced by a fiftieth of a second, 320 ticks at 16 kHz.
    audio_.back().duration = d > 0 ? static_cast<uint32_t>(d) : audio_timescale_ / 50;
  } else {
    audio_base_dts_ = p.DTS;
  }
  audio_last_dts_ = p.DTS;
  audio_.push_back(
      {.duration = 0, .cto = 0, .non_sync = false, .size = static_cast<uint32_t>(p.Data.size())});
  audio_payload_.append(p.Data);
}

Error FMP4::WritePacketFragment(const domain::Packet& in, std::optional<Fragment>* out) {
  out->reset();
  if (in.Data.empty()) return {};
  std::lock_guard lock(mu_);
  if (closed_) return Error::New("fragmenter closed");
  const bool is_audio = in.Audio || domain::IsAudio(in.Codec);
  domain::Packet shifted;
  if (zero_) {
    if (!origin_set_) {
      if (is_audio) return {};  // nothing to line it up with yet
      origin_set_ = true;
      origin_dts_ = in.DTS;
    }
    shifted = in;
    int64_t origin = origin_dts_;
    if (is_audio) {
      uint32_t ts = in.TimeScale ? in.TimeScale : audio_timescale_;
      if (info_.TimeScale == 0 || ts == 0) return {};
      // Converts the video origin to audio ticks, whole seconds and remainder apart, so the
      // product stays small for large time stamps. An origin of 945000 at 90 kHz gives 10 * 16000
      // + 45000 * 16000 / 90000 = 168000.
      origin = origin_dts_ / info_.TimeScale * ts + origin_dts_ % info_.TimeScale * ts / info_.TimeScale;
    }
    shifted.DTS -= origin;
    shifted.PTS -= origin;
    if (shifted.DTS < 0) {
      if (is_audio) return {};  // audio from before the first picture
      // Subtracting the negative DTS moves PTS up by the same amount and so keeps the composition
      // offset: DTS -3000, PTS 0 becomes DTS 0, PTS 3000.
      shifted.PTS -= shifted.DTS;  // a reordered picture: keep it, at the origin
      shifted.DTS = 0;
    }
  }
  const domain::Packet& p = zero_ ? shifted : in;
  if (is_audio) {
    WriteAudio(p);
    return {};
  }
  domain::SplitNALs(p.Data, &nalus_);
  const auto& nalus = nalus_;
  if (nalus.empty()) return {};

  if (!samples_.empty()) {
    // Measured to the last held sample, not to the incoming one: at 30 fps ten held pictures span
    // 300 ms.
    Duration span = SpanLocked();
    bool ready = span >= min_fragment_;
    bool cut;
    if (p.Discontinuity) {
      cut = true;
    } else if (!low_latency_) {
      cut = ready && p.Keyframe;
    } else if (!started_) {
      // Until a first fragment is out, one that begins without a sync sample is not cut at the
      // minimum span; a discontinuity or a limit still cuts it.
      cut = ready && !samples_.front().non_sync;
    } else {
      cut = ready;
    }
    bool forced = false;
    if (!cut && (span >= max_span_ ||
                 payload_.size() + audio_payload_.size() + p.Data.size() > max_bytes_)) {
      cut = forced = true;
    }
    if (cut) {
      if (Error e = Cut(out)) return e;
      (*out)->Forced = forced;
    }
  }

  if (info_.Codec != domain::CodecH264 && info_.Codec != domain::CodecH265) {
    return Error::New(fmt::format("unsupported codec {}", domain::String(info_.Codec)));
  }
  bool sync = false;
  size_t size = 0;
  for (auto nal : nalus) {
    // The sync flag comes from the NAL units themselves, whereas the cut decision above uses the
    // packet's Keyframe mark.
    sync = sync || domain::IsRandomAccessNAL(info_.Codec, nal);
    size += 4 + nal.size();
  }
  // Checked before anything is appended, so a refused access unit leaves no partial bytes in
  // payload_.
  if (size > std::numeric_limits<uint32_t>::max()) {
    return Error::New(fmt::format("fill {} sample: access unit of {} bytes is too large",
                                  domain::String(info_.Codec), size));
  }
  for (auto nal : nalus) {
    char len[4];
    BoxWriter::Store32(len, static_cast<uint32_t>(nal.size()));
    payload_.append(len, 4);
    payload_.append(nal);
  }
  if (samples_.empty()) {
    base_dts_ = p.DTS;
  } else {
    int64_t d = p.DTS - last_dts_;
    samples_.back().duration = d > 0 ? static_cast<uint32_t>(d) : info_.TimeScale / 30;
  }
  samples_.push_back({.duration = 0,
                      .cto = static_cast<int32_t>(p.PTS - p.DTS),
                      .non_sync = !sync,
                      .size = static_cast<uint32_t>(size)});
  last_dts_ = p.DTS;
  return {};
}

Duration FMP4::SpanLocked() const {
  int64_t span_ticks = last_dts_ - base_dts_;
  if (span_ticks <= 0 || info_.TimeScale == 0) return {};
  return std::chrono::duration_cast<Duration>(domain::TicksToDuration(span_ticks, info_.TimeScale));
}

// Builds moof + mdat from the buffered samples and clears them.
Error FMP4::Cut(std::optional<Fragment>* out) {
  if (samples_.back().duration == 0) {
    samples_.back().duration =
        samples_.size() > 1 ? samples_[samples_.size() - 2].duration : info_.TimeScale / 30;
  }
  bool with_audio = !audio_.empty();
  // The last audio sample's duration is not known until the next one comes;
  // left at 0 a player drops it, and whoever lays fragments end to end by
  // their durations (the stitched playback stream) slips one frame a
  // fragment. It gets its predecessor's, or one AAC frame.
  if (with_audio && audio_.back().duration == 0) {
    audio_.back().duration = audio_.size() > 1 ? audio_[audio_.size() - 2].duration : 1024;
  }
  uint32_t vflags = TrunFlagsFor(samples_);
  uint32_t aflags = with_audio ? TrunFlagsFor(audio_) : 0;
  // Box header 8, tfhd 16, tfdt 20, then the trun. Sizes are needed up front because each trun
  // stores a data offset that depends on the finished moof: ten samples with flags 0x701 make a
  // 208-byte moof and a video offset of 216.
  size_t vtraf = 8 + 16 + 20 + TrunSize(samples_.size(), vflags);
  size_t atraf = with_audio ? 8 + 16 + 20 + TrunSize(audio_.size(), aflags) : 0;
  size_t moof_size = 8 + 16 + vtraf + atraf;
  size_t total = moof_size + 8 + payload_.size() + audio_payload_.size();
  if (total > std::numeric_limits<uint32_t>::max() ||
      moof_size + 8 + payload_.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
    return Error::New(
        fmt::format("marshal part: fragment of {} bytes does not fit 32-bit sizes", total));
  }

  Fragment f;
  f.Bytes.reserve(total);
  BoxWriter w(f.Bytes);
  size_t moof = w.Begin("moof");
  {
    size_t mfhd = w.BeginFull("mfhd", 0, 0);
    // Incremented after the size check above, so a refused fragment uses up no number.
    w.U32(++sequence_);  // players check that fragments follow on from 1
    w.End(mfhd);
  }
  auto traf = [&](uint32_t track, uint64_t base, const std::vector<Sample>& samples, uint32_t flags,
                  size_t data_offset) {
    size_t t = w.Begin("traf");
    size_t tfhd = w.BeginFull("tfhd", 0, kTfhdDefaultBaseIsMoof);
    w.U32(track);
    w.End(tfhd);
    size_t tfdt = w.BeginFull("tfdt", 1, 0);
    w.U64(base);
    w.End(tfdt);
    size_t trun = w.BeginFull("trun", 1, flags);
    w.U32(static_cast<uint32_t>(samples.size()));
    w.I32(static_cast<int32_t>(data_offset));
    for (const auto& s : samples) {
      w.U32(s.duration);
      w.U32(s.size);
      if (flags & kTrunFlags) w.U32(s.non_sync ? kNonSyncFlags : 0);
      if (flags & kTrunCTO) w.I32(s.cto);
    }
    w.End(trun);
    w.End(t);
  };
  traf(kVideoTrack, static_cast<uint64_t>(base_dts_), samples_, vflags, moof_size + 8);
  if (with_audio) {
    // Audio bytes follow the video bytes in mdat, hence the extra payload_.size() in the offset.
    traf(kAudioTrack, static_cast<uint64_t>(audio_base_dts_), audio_, aflags,
         moof_size + 8 + payload_.size());
  }
  w.End(moof);
  size_t mdat = w.Begin("mdat");
  w.Bytes(payload_);
  w.Bytes(audio_payload_);
  w.End(mdat);

  // These read the first sample, so they must come before the buffers are cleared.
  f.BaseDTS = base_dts_;
  f.BasePTS = base_dts_ + samples_.front().cto;
  f.StartsWithKeyframe = !samples_.front().non_sync;
  samples_.clear();
  payload_.clear();
  audio_.clear();
  audio_payload_.clear();
  started_ = true;
  *out = std::move(f);
  return {};
}

}  // namespace ovix::mux
