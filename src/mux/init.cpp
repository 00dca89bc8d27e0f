// The initialisation segment: ftyp, then moov with mvhd, one trak per track
// and mvex.
#include <fmt/format.h>

#include "codec/params.h"
#include "mux/box.h"
#include "mux/fmp4.h"

namespace ovix::mux {
namespace {

// Builds the initialisation segment a player needs before any fragment: codec configuration and
// track list, with no samples. BuildInit first makes a Track for the video and, for AAC, one for
// the audio; each carries its sample entry already serialised, so codec errors surface before the
// segment is begun. It then writes ftyp and moov, where WriteTrak wraps each sample entry in the
// boxes around it. Boxes are nested, so they are closed in reverse order, and the value Begin
// returned must go to the matching End.
constexpr uint32_t kUnityMatrix[9] = {0x00010000, 0, 0, 0, 0x00010000, 0, 0, 0, 0x40000000};
constexpr uint32_t kVideoBitrate = 1000000;
constexpr uint32_t kAudioBitrate = 128825;

void Matrix(BoxWriter& w) {
  for (uint32_t v : kUnityMatrix) w.U32(v);
}

// What WriteTrak needs to know of one track, whatever its codec: the codec-specific part is
// already inside sample_entry.
struct Track {
  uint32_t id = 0;
  bool video = false;
  uint32_t timescale = 0;
  int width = 0, height = 0;  // video
  // Writes the sample entry (avc1/hvc1/mp4a with its configuration boxes).
  std::string sample_entry;
};

void WriteTrak(BoxWriter& w, const Track& t) {
  size_t trak = w.Begin("trak");
  {
    size_t tkhd = w.BeginFull("tkhd", 0, 0x000003);
    w.U32(0);  // creation
    w.U32(0);  // modification
    w.U32(t.id);
    w.U32(0);  // reserved
    w.U32(0);  // duration
    w.Zeros(8);
    w.I16(0);                     // layer
    w.I16(t.video ? 0 : 1);       // alternate group
    w.I16(t.video ? 0 : 0x0100);  // volume
    w.U16(0);
    Matrix(w);
    // Sizes are 16.16 fixed point, so 640 is stored as 0x02800000.
    w.U32(t.video ? static_cast<uint32_t>(t.width) << 16 : 0);
    w.U32(t.video ? static_cast<uint32_t>(t.height) << 16 : 0);
    w.End(tkhd);
  }
  size_t mdia = w.Begin("mdia");
  {
    size_t mdhd = w.BeginFull("mdhd", 0, 0);
    w.U32(0);
    w.U32(0);
    w.U32(t.timescale);
    w.U32(0);
    // ISO-639-2 "und", three 5-bit letters offset by 0x60.
    w.U16(static_cast<uint16_t>(('u' - 0x60) << 10 | ('n' - 0x60) << 5 | ('d' - 0x60)));
    w.U16(0);
    w.End(mdhd);
  }
  {
    size_t hdlr = w.BeginFull("hdlr", 0, 0);
    w.U32(0);  // pre_defined
    w.FourCC(t.video ? "vide" : "soun");
    w.Zeros(12);
    w.Bytes(t.video ? std::string_view("VideoHandler") : std::string_view("SoundHandler"));
    w.U8(0);
    w.End(hdlr);
  }
  size_t minf = w.Begin("minf");
  if (t.video) {
    size_t vmhd = w.BeginFull("vmhd", 0, 1);
    w.U16(0);  // graphics mode
    w.Zeros(6);
    w.End(vmhd);
  } else {
    size_t smhd = w.BeginFull("smhd", 0, 0);
    w.I16(0);  // balance
    w.U16(0);
    w.End(smhd);
  }
  {
    size_t dinf = w.Begin("dinf");
    size_t dref = w.BeginFull("dref", 0, 0);
    w.U32(1);
    size_t url = w.BeginFull("url ", 0, 1);  // media in the same file
    w.End(url);
    w.End(dref);
    w.End(dinf);
  }
  size_t stbl = w.Begin("stbl");
  {
    size_t stsd = w.BeginFull("stsd", 0, 0);
    w.U32(1);
    // Already a complete box with its own size, so it is copied as it is and must stay the single
    // entry counted above.
    w.Bytes(t.sample_entry);
    w.End(stsd);
  }
  // The sample tables stay empty because samples come in later moof boxes; the boxes themselves
  // are still mandatory in stbl.
  for (const char* empty : {"stts", "stsc"}) {
    size_t b = w.BeginFull(empty, 0, 0);
    w.U32(0);
    w.End(b);
  }
  {
    size_t stsz = w.BeginFull("stsz", 0, 0);
    w.U32(0);  // sample size
    w.U32(0);  // count
    w.End(stsz);
  }
  {
    size_t stco = w.BeginFull("stco", 0, 0);
    w.U32(0);
    w.End(stco);
  }
  w.End(stbl);
  w.End(minf);
  w.End(mdia);
  w.End(trak);
}

void Btrt(BoxWriter& w, uint32_t bitrate) {
  size_t b = w.Begin("btrt");
  w.U32(0);  // buffer size
  w.U32(bitrate);
  w.U32(bitrate);
  w.End(b);
}

// The fields every visual sample entry starts with, up to its child boxes.
void VisualEntryHeader(BoxWriter& w, int width, int height) {
  w.Zeros(6);
  w.U16(1);  // data reference index
  w.U16(0);  // pre_defined
  w.U16(0);  // reserved
  w.Zeros(12);
  w.U16(static_cast<uint16_t>(width));
  w.U16(static_cast<uint16_t>(height));
  w.U32(0x00480000);  // 72 dpi
  w.U32(0x00480000);
  w.U32(0);
  w.U16(1);       // frame count
  w.Zeros(32);    // compressor name (empty)
  w.U16(0x0018);  // depth
  w.I16(-1);      // pre_defined
}

Result<Track> VideoTrack(const domain::StreamInfo& info) {
  Track t{.id = kVideoTrack, .video = true, .timescale = info.TimeScale};
  BoxWriter w(t.sample_entry);
  if (info.Codec == domain::CodecH264) {
    auto sps = codec::ParseH264SPS(info.SPS);
    if (!sps) return Fail(Error::Wrap("parse h264 sps", sps.error()));
    // Dimensions come from the parsed SPS, not from info.Width and info.Height, so the boxes agree
    // with what the decoder will see.
    t.width = sps->width;
    t.height = sps->height;
    size_t entry = w.Begin("avc1");
    VisualEntryHeader(w, t.width, t.height);
    size_t avcc = w.Begin("avcC");
    w.U8(1);
    w.U8(static_cast<uint8_t>(sps->profile_idc));
    // The compatibility byte is copied raw from the third SPS byte, between profile and level; the
    // size check keeps the index in range.
    w.U8(static_cast<uint8_t>(info.SPS.size() > 2 ? info.SPS[2] : 0));
    w.U8(static_cast<uint8_t>(sps->level_idc));
    // Reserved bits are ones; the 3 means length minus one, so samples carry 4-byte NAL lengths.
    w.U8(0xFC | 3);  // length size 4
    w.U8(0xE0 | 1);  // one SPS
    w.U16(static_cast<uint16_t>(info.SPS.size()));
    w.Bytes(info.SPS);
    w.U8(1);  // one PPS
    w.U16(static_cast<uint16_t>(info.PPS.size()));
    w.Bytes(info.PPS);
    w.End(avcc);
    Btrt(w, kVideoBitrate);
    w.End(entry);
    return t;
  }
  if (info.Codec == domain::CodecH265) {
    auto sps = codec::ParseH265SPS(info.SPS);
    if (!sps) return Fail(Error::Wrap("parse h265 sps", sps.error()));
    t.width = sps->width;
    t.height = sps->height;
    size_t entry = w.Begin("hvc1");
    VisualEntryHeader(w, t.width, t.height);
    size_t hvcc = w.Begin("hvcC");
    w.U8(1);
    w.U8(static_cast<uint8_t>(sps->profile_idc & 0x1F));  // profile space 0, tier 0
    w.U32(sps->profile_compatibility);
    // The 48 constraint bits go out as the upper 16, then the lower 32.
    w.U16(static_cast<uint16_t>(sps->constraint_indicator >> 32));
    w.U32(static_cast<uint32_t>(sps->constraint_indicator));
    w.U8(static_cast<uint8_t>(sps->level_idc));
    w.U16(0xF000);  // min spatial segmentation 0
    w.U8(0xFC);     // parallelism type 0
    w.U8(static_cast<uint8_t>(0xFC | (sps->chroma_format_idc & 3)));
    // Depth is stored minus 8 in three bits under five reserved ones: 8 bits give 0xF8, 10 bits
    // give 0xFA.
    w.U8(static_cast<uint8_t>(0xF8 | ((sps->bit_depth_luma - 8) & 7)));
    w.U8(static_cast<uint8_t>(0xF8 | ((sps->bit_depth_chroma - 8) & 7)));
    w.U16(0);  // average frame rate
    // constant frame rate 0, one temporal layer, not nested, length size 4
    w.U8(static_cast<uint8_t>(0 << 6 | 1 << 3 | 0 << 2 | 3));
    w.U8(3);
    // The types are the HEVC NAL unit numbers of VPS, SPS and PPS; the count written above must
    // match this array's length.
    const std::pair<uint8_t, const std::string*> arrays[] = {
        {32, &info.VPS}, {33, &info.SPS}, {34, &info.PPS}};
    for (const auto& [type, nal] : arrays) {
      w.U8(type);  // array completeness 0
      w.U16(1);
      w.U16(static_cast<uint16_t>(nal->size()));
      w.Bytes(*nal);
    }
    w.End(hvcc);
    Btrt(w, kVideoBitrate);
    w.End(entry);
    return t;
  }
  return Fail(fmt::format("unsupported codec {}", domain::String(info.Codec)));
}

// MPEG-4 descriptor header with the length in the four-byte form.
void Descriptor(BoxWriter& w, uint8_t tag, uint32_t len) {
  w.U8(tag);
  // Seven bits a byte, highest first, with the top bit set on all but the last: 300 becomes 80 80
  // 82 2C. Even small lengths take four bytes, so a descriptor header is always 5 bytes, which the
  // sums in AudioTrack rely on.
  w.U8(static_cast<uint8_t>(0x80 | (len >> 21 & 0x7F)));
  w.U8(static_cast<uint8_t>(0x80 | (len >> 14 & 0x7F)));
  w.U8(static_cast<uint8_t>(0x80 | (len >> 7 & 0x7F)));
  w.U8(static_cast<uint8_t>(len & 0x7F));
}

Result<Track> AudioTrack(const domain::StreamInfo& info) {
  if (info.AudioConfig.empty()) return Fail("AAC track requires AudioSpecificConfig bytes");
  auto asc = codec::ParseAudioSpecificConfig(info.AudioConfig);
  if (!asc) return Fail(Error::Wrap("unmarshal AudioSpecificConfig", asc.error()));
  int channels = asc->channels;
  if (channels == 0) return Fail("MPEG-4 audio channelConfig = 0 is not supported (yet)");
  // Channel configuration 7 stands for eight channels; this changes only the local count, not the
  // parsed configuration that is re-encoded below.
  if (channels == 7) channels = 8;
  // Written back from the parsed fields, so its size can differ from info.AudioConfig; the
  // descriptor lengths below use this size.
  std::string config = codec::SerializeAudioSpecificConfig(*asc);
  if (config.empty()) {
    return Fail(Error::Wrap("unmarshal AudioSpecificConfig",
                            Error::New("configuration cannot be re-encoded")));
  }
  // Without a timescale from the source the sample rate is used, one tick per sample. BuildInit
  // hands the choice back, as fragment times must use the same unit.
  Track t{.id = kAudioTrack,
          .video = false,
          .timescale =
              info.AudioTimeScale ? info.AudioTimeScale : static_cast<uint32_t>(asc->sample_rate)};
  BoxWriter w(t.sample_entry);
  size_t entry = w.Begin("mp4a");
  w.Zeros(6);
  w.U16(1);  // data reference index
  w.Zeros(8);
  w.U16(static_cast<uint16_t>(channels));
  w.U16(16);  // sample size
  w.U16(0);
  w.U16(0);
  w.U32(static_cast<uint32_t>(asc->sample_rate) << 16);
  {
    size_t esds = w.BeginFull("esds", 0, 0);
    auto n = static_cast<uint32_t>(config.size());
    // Lengths cover everything nested inside. Decoder config: 13 bytes of its own, a 5-byte header
    // and n bytes, so n + 18. ES: 3 bytes of its own, 5 + n + 18, and 6 for the SL descriptor, so
    // n + 32. With n = 2 these are 20 and 34; adding or resizing a field means changing the sums.
    Descriptor(w, 3, n + 32);   // ES descriptor
    w.U16(2);                   // ES ID
    w.U8(0);                    // no dependence, URL or OCR; priority 0
    Descriptor(w, 4, n + 18);   // decoder config
    w.U8(0x40);                 // MPEG-4 audio
    w.U8(5 << 2 | 0 << 1 | 1);  // audio stream, not upstream, reserved 1
    w.U24(0);                   // buffer size
    w.U32(kAudioBitrate);
    w.U32(kAudioBitrate);
    Descriptor(w, 5, n);  // decoder specific info
    w.Bytes(config);
    Descriptor(w, 6, 1);  // SL config
    w.U8(0x02);
    w.End(esds);
  }
  Btrt(w, kAudioBitrate);
  w.End(entry);
  return t;
}

}  // namespace

// Video is required and its failure ends the call. AAC is added when present; other audio codecs
// are left out and leave *audio_muxed false. audio_muxed must not be null; audio_timescale may be,
// and is written only when audio is muxed.
Result<std::string> BuildInit(const domain::StreamInfo& info, bool* audio_muxed,
                              uint32_t* audio_timescale) {
  *audio_muxed = false;
  auto video = VideoTrack(info);
  if (!video) return Fail(video.error());
  std::vector<Track> tracks{std::move(*video)};
  if (info.HasAudio && info.AudioCodec == domain::CodecAAC) {
    auto audio = AudioTrack(info);
    if (!audio) return Fail(Error::Wrap("build aac track", audio.error()));
    if (audio_timescale) *audio_timescale = audio->timescale;
    tracks.push_back(std::move(*audio));
    *audio_muxed = true;
  }

  std::string out;
  out.reserve(1024 + info.SPS.size() + info.PPS.size() + info.VPS.size());
  BoxWriter w(out);
  {
    size_t ftyp = w.Begin("ftyp");
    w.FourCC("mp42");
    w.U32(1);
    for (const char* brand : {"mp41", "mp42", "isom", "hlsf"}) w.FourCC(brand);
    w.End(ftyp);
  }
  size_t moov = w.Begin("moov");
  {
    size_t mvhd = w.BeginFull("mvhd", 0, 0);
    w.U32(0);
    w.U32(0);
    w.U32(1000);        // timescale
    w.U32(0);           // duration
    w.U32(0x00010000);  // rate 1.0
    w.U16(0x0100);      // volume 1.0
    w.Zeros(10);
    Matrix(w);
    w.Zeros(24);        // pre_defined
    w.U32(0xFFFFFFFF);  // next track ID
    w.End(mvhd);
  }
  for (const auto& t : tracks) WriteTrak(w, t);
  {
    // mvex announces that fragments follow. The trex defaults for duration, size and flags are all
    // zero, so the fragments have to state their own.
    size_t mvex = w.Begin("mvex");
    for (const auto& t : tracks) {
      size_t trex = w.BeginFull("trex", 0, 0);
      w.U32(t.id);
      w.U32(1);  // sample description index
      w.U32(0);
      w.U32(0);
      w.U32(0);
      w.End(trex);
    }
    w.End(mvex);
  }
  w.End(moov);
  return out;
}

}  // namespace ovix::mux
