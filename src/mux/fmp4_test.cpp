/*
 * Checks the initialisation segment byte by byte, then feeds synthetic packets to FMP4 and reads
 * the resulting fragments back, and finally runs whole segments through Stitcher. Find and
 * ChildTypes walk boxes with BoxIterator, and ParseFragment builds on Find to turn a moof + mdat
 * pair into plain numbers. Packets come from Video and Audio, with AccessUnit supplying the video
 * payload. Most expected values follow from 30 fps video at 90 kHz, which is 3000 ticks a picture,
 * and AAC at 16 kHz.
 */
#include "mux/fmp4.h"

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "mux/box.h"
#include "support/hex.h"

namespace ovix::mux {
namespace {

using namespace std::chrono_literals;

using ovix::testing::Hex;

// Parameter sets as the test camera sends them (H.264 Main 640x360; H.265
// RExt 4:4:4 12-bit 640x360, with emulation-prevention bytes in the SPS;
// AAC-LC 16 kHz mono).
const std::string kH264SPS = Hex("674d401eda0280bfe5c05a83030352800000030080000019478b1750");
const std::string kH264PPS = Hex("68ef3c80");
const std::string kH265VPS = Hex("40010c01ffff040800000300980800000300003fba0240");
const std::string kH265SPS = Hex(
    "420101040800000300980800000300003f9000a0402e3e24a52dd252617ff80008000b5060606040000003004000"
    "000642");
const std::string kH265PPS = Hex("4401c07030603120");
const std::string kAAC16kMono = Hex("1408");

// The audio timescale differs from the video one on purpose of telling the tracks apart: 16000
// against 90000 ticks a second, so a value in the wrong units shows up in the expected numbers.
domain::StreamInfo H264(bool aac = false) {
  domain::StreamInfo i{.ID = "cam/main",
                       .Codec = domain::CodecH264,
                       .Width = 640,
                       .Height = 360,
                       .TimeScale = 90000,
                       .SPS = kH264SPS,
                       .PPS = kH264PPS};
  if (aac) {
    i.HasAudio = true;
    i.AudioCodec = domain::CodecAAC;
    i.AudioTimeScale = 16000;
    i.AudioChannels = 1;
    i.AudioConfig = kAAC16kMono;
  }
  return i;
}

domain::StreamInfo H265() {
  return {.ID = "cam/main",
          .Codec = domain::CodecH265,
          .Width = 640,
          .Height = 360,
          .TimeScale = 90000,
          .VPS = kH265VPS,
          .SPS = kH265SPS,
          .PPS = kH265PPS};
}

// The box at a path such as "moov/trak/mdia"; index picks among siblings of
// the last element. Empty when absent.
std::string_view Find(std::string_view data, std::string_view path, int index = 0) {
  // Takes the path one element at a time. Without a slash find() gives npos, and substr(0, npos)
  // is then the whole path.
  size_t slash = path.find('/');
  std::string_view head = path.substr(0, slash);
  BoxIterator it(data);
  Box b;
  Error err;
  int seen = 0;
  while (it.Next(&b, &err)) {
    if (b.type != head) continue;
    if (slash == std::string_view::npos) {
      // The match is returned with its header, so callers strip 8 bytes before they search inside
      // it.
      if (seen++ == index) return b.bytes;
      continue;
    }
    // Containers whose children follow a fixed header.
    std::string_view inner = b.payload;
    // Skips version, flags and entry count in stsd, then the fixed fields of a video or audio
    // sample entry, so that the next search starts on a box header.
    if (head == "stsd") inner = inner.substr(8);
    if (head == "avc1" || head == "hvc1") inner = inner.substr(78);
    if (head == "mp4a") inner = inner.substr(28);
    // Descends into the first box that matches and does not come back for its siblings. To look
    // inside a second trak, fetch it with index 1 and start a new search in its payload.
    return Find(inner, path.substr(slash + 1), index);
  }
  // An Error tests true when it is set, so EXPECT_FALSE means success here and throughout. A box
  // that is merely absent passes this check and yields an empty view.
  EXPECT_FALSE(err) << err.message();
  return {};
}

// Expects a payload, not a box: with the 8-byte header left on, the walk would meet the parent
// itself as its single entry.
std::vector<std::string> ChildTypes(std::string_view payload) {
  std::vector<std::string> out;
  BoxIterator it(payload);
  Box b;
  Error err;
  while (it.Next(&b, &err)) out.emplace_back(b.type);
  EXPECT_FALSE(err) << err.message();
  return out;
}

TEST(Init, H264LayoutToTheByte) {
  // Starts as true so that the check below proves BuildInit writes the flag for a stream without
  // audio.
  bool audio = true;
  auto init = BuildInit(H264(), &audio);
  ASSERT_TRUE(init.has_value()) << init.error().message();
  EXPECT_FALSE(audio);
  EXPECT_EQ(ChildTypes(*init), (std::vector<std::string>{"ftyp", "moov"}));
  EXPECT_EQ(Find(*init, "ftyp"), Hex("00000020 66747970 6d703432 00000001 6d703431 6d703432 "
                                     "69736f6d 686c7366"));
  EXPECT_EQ(ChildTypes(Find(*init, "moov").substr(8)),
            (std::vector<std::string>{"mvhd", "trak", "mvex"}));
  EXPECT_EQ(Find(*init, "moov/mvhd"),
            Hex("0000006c 6d766864 00000000 00000000 00000000 000003e8 00000000 00010000 0100 "
                "0000 00000000 00000000 00010000 00000000 00000000 00000000 00010000 00000000 "
                "00000000 00000000 40000000 000000000000000000000000000000000000000000000000 "
                "ffffffff"));
  // Width and height end the box as 16.16 fixed-point numbers: 640 is 0x0280 and becomes 02800000,
  // 360 is 0x0168 and becomes 01680000.
  EXPECT_EQ(Find(*init, "moov/trak/tkhd"),
            Hex("0000005c 746b6864 00000003 00000000 00000000 00000001 00000000 00000000 "
                "00000000 00000000 0000 0000 0000 0000 00010000 00000000 00000000 00000000 "
                "00010000 00000000 00000000 00000000 40000000 02800000 01680000"));
  // The timescale field 00015f90 is 90000, the video clock passed in by H264().
  EXPECT_EQ(Find(*init, "moov/trak/mdia/mdhd"),
            Hex("00000020 6d646864 00000000 00000000 00000000 00015f90 00000000 55c4 0000"));
  EXPECT_EQ(Find(*init, "moov/trak/mdia/hdlr"),
            Hex("0000002d 68646c72 00000000 00000000 76696465 000000000000000000000000 "
                "566964656f48616e646c657200"));
  EXPECT_EQ(Find(*init, "moov/trak/mdia/minf/vmhd"),
            Hex("00000014 766d6864 00000001 0000 000000000000"));
  EXPECT_EQ(Find(*init, "moov/trak/mdia/minf/dinf"),
            Hex("00000024 64696e66 0000001c 64726566 00000000 00000001 0000000c 75726c20 "
                "00000001"));
  EXPECT_EQ(ChildTypes(Find(*init, "moov/trak/mdia/minf/stbl").substr(8)),
            (std::vector<std::string>{"stsd", "stts", "stsc", "stsz", "stco"}));
  EXPECT_EQ(Find(*init, "moov/trak/mdia/minf/stbl/stsz"),
            Hex("00000014 7374737a 00000000 00000000 00000000"));
  std::string_view avc1 = Find(*init, "moov/trak/mdia/minf/stbl/stsd/avc1");
  // The first 86 bytes are the 8-byte header and 78 bytes of fixed fields. The expected size byte
  // is taken from the box itself, so what this checks is that the stored size agrees with the real
  // length and stays below 256. The 64 zero digits stand for 32 zero bytes.
  EXPECT_EQ(avc1.substr(0, 86),
            Hex("000000" + encoding::HexEncode(std::string(1, static_cast<char>(avc1.size()))) +
                "61766331 000000000000 0001 0000 0000 000000000000000000000000 0280 0168 "
                "00480000 00480000 00000000 0001 " +
                std::string(64, '0') + " 0018 ffff"));
  EXPECT_EQ(ChildTypes(avc1.substr(86)), (std::vector<std::string>{"avcC", "btrt"}));
  // The lengths in front of the parameter sets are their byte counts: 001c for the 28-byte SPS and
  // 0004 for the PPS. With 8 bytes of header and 9 of other fields the box comes to 51 bytes,
  // 0x33.
  EXPECT_EQ(Find(*init, "moov/trak/mdia/minf/stbl/stsd/avc1/avcC"),
            Hex("00000033 61766343 01 4d 40 1e ff e1 001c") + kH264SPS + Hex("01 0004") + kH264PPS);
  EXPECT_EQ(Find(*init, "moov/trak/mdia/minf/stbl/stsd/avc1/btrt"),
            Hex("00000014 62747274 00000000 000f4240 000f4240"));
  EXPECT_EQ(Find(*init, "moov/mvex"),
            Hex("00000028 6d766578 00000020 74726578 00000000 00000001 00000001 00000000 "
                "00000000 00000000"));
}

TEST(Init, H265DecoderConfigurationFromTheSPS) {
  bool audio;
  auto init = BuildInit(H265(), &audio);
  ASSERT_TRUE(init.has_value()) << init.error().message();
  // Offset 84 leaves the last 8 of the 92 bytes in a tkhd, the width and height.
  EXPECT_EQ(Find(*init, "moov/trak/tkhd").substr(84), Hex("02800000 01680000"));
  // Profile 4 (RExt), its compatibility flag, the constraint flags with the
  // emulation-prevention bytes removed, level 63, 4:4:4, 12-bit; then the
  // VPS, SPS and PPS arrays.
  EXPECT_EQ(Find(*init, "moov/trak/mdia/minf/stbl/stsd/hvc1/hvcC"),
            Hex("0000007e 68766343 01 04 08000000 980800000000 3f f000 fc ff fc fc 0000 0b 03 "
                "20 0001 0017") +
                kH265VPS + Hex("21 0001 0031") + kH265SPS + Hex("22 0001 0008") + kH265PPS);
  EXPECT_EQ(Find(*init, "moov/trak/mdia/minf/stbl/stsd/hvc1/btrt").size(), 20u);
}

TEST(Init, AACTrackAndG711WithoutOne) {
  bool audio = false;
  uint32_t timescale = 0;
  auto init = BuildInit(H264(true), &audio, &timescale);
  ASSERT_TRUE(init.has_value()) << init.error().message();
  EXPECT_TRUE(audio);
  EXPECT_EQ(timescale, 16000u);
  // Index 1 picks the second trak. The searches below start from its payload, because a path from
  // moov would always enter the video trak first.
  std::string_view soun = Find(*init, "moov/trak", 1);
  ASSERT_FALSE(soun.empty());
  std::string_view tkhd = Find(soun.substr(8), "tkhd");
  EXPECT_EQ(tkhd.substr(8, 4), Hex("00000003"));
  // The track ID comes after 8 bytes of box header, 4 of version and flags and two 4-byte times,
  // hence offset 20.
  EXPECT_EQ(tkhd.substr(20, 4), Hex("00000002"));             // track 2
  EXPECT_EQ(tkhd.substr(40, 8), Hex("0000 0001 0100 0000"));  // layer, group 1, volume
  EXPECT_EQ(tkhd.substr(84), Hex("00000000 00000000"));
  // In mdhd the timescale sits at the same offset 20, behind the same fields; 0x3e80 is 16000.
  EXPECT_EQ(Find(soun.substr(8), "mdia/mdhd").substr(20, 4), Hex("00003e80"));
  EXPECT_EQ(Find(soun.substr(8), "mdia/hdlr").substr(16, 4), "soun");
  EXPECT_EQ(Find(soun.substr(8), "mdia/minf/smhd"), Hex("00000010 736d6864 00000000 0000 0000"));
  std::string_view mp4a = Find(soun.substr(8), "mdia/minf/stbl/stsd/mp4a");
  EXPECT_EQ(mp4a.substr(4, 32),
            Hex("6d703461 000000000000 0001 0000000000000000 0001 0010 0000 0000 3e800000"));
  EXPECT_EQ(Find(soun.substr(8), "mdia/minf/stbl/stsd/mp4a/esds"),
            Hex("00000033 65736473 00000000 03 80808022 0002 00 04 80808014 40 15 000000 "
                "0001f739 0001f739 05 80808002 1408 06 80808001 02"));
  EXPECT_EQ(Find(soun.substr(8), "mdia/minf/stbl/stsd/mp4a/btrt"),
            Hex("00000014 62747274 00000000 0001f739 0001f739"));
  // The second trex must name track 2, which sits right after the 12-byte full-box header.
  EXPECT_EQ(Find(*init, "moov/mvex/trex", 1).substr(12, 4), Hex("00000002"));

  auto g711 = H264();
  g711.HasAudio = true;
  g711.AudioCodec = domain::CodecPCMA;
  g711.AudioTimeScale = 8000;
  auto plain = BuildInit(g711, &audio);
  ASSERT_TRUE(plain.has_value());
  // The flag was left true by the AAC case above, so this shows that it is reset.
  EXPECT_FALSE(audio);
  // A G.711 stream must give the very same bytes as one without audio; nothing about the ignored
  // audio may leak into the init segment.
  EXPECT_EQ(*plain, *BuildInit(H264(), &audio));
}

TEST(FMP4, RefusesWhatCannotBeMuxed) {
  // Each variant spoils a single field of an otherwise valid stream, so the error can be traced to
  // that field.
  auto no_vps = H265();
  no_vps.VPS.clear();
  auto no_sps = H264();
  no_sps.SPS.clear();
  auto no_pps = H264();
  no_pps.PPS.clear();
  auto aac_video = H264();
  aac_video.Codec = domain::CodecAAC;
  auto no_config = H264(true);
  no_config.AudioConfig.clear();
  auto bad_config = H264(true);
  bad_config.AudioConfig = Hex("12");
  auto in_band_channels = H264(true);
  in_band_channels.AudioConfig = Hex("1400");  // channel configuration 0
  struct {
    domain::StreamInfo info;
    // Comparing a prefix keeps the cases independent of the tail of the message, such as the rest
    // of a dumped parameter set or the wording of a nested error.
    std::string want;  // prefix of the error
  } cases[] = {
      {no_vps,
       "invalid stream info: {ID:cam/main Codec:h265 Width:640 Height:360 "
       "TimeScale:90000 HasAudio:false AudioCodec:unknown AudioTimeScale:0 "
       "AudioChannels:0 AudioConfig:[] VPS:[] SPS:[66 1 1 4 8 0 0 3"},
      {no_sps, "invalid stream info: {ID:cam/main Codec:h264"},
      {no_pps, "invalid stream info: {ID:cam/main Codec:h264"},
      {aac_video, "build init: unsupported codec aac"},
      {no_config, "build init: build aac track: AAC track requires AudioSpecificConfig bytes"},
      {bad_config, "build init: build aac track: unmarshal AudioSpecificConfig: "},
      {in_band_channels,
       "build init: build aac track: MPEG-4 audio channelConfig = 0 is not supported (yet)"},
  };
  for (const auto& c : cases) {
    auto m = FMP4::New(1s, c.info);
    ASSERT_FALSE(m.has_value()) << c.want;
    EXPECT_EQ(m.error().message().substr(0, c.want.size()), c.want);
  }
  // The zero span is replaced inside New rather than refused; the stream info is the valid one, so
  // nothing else can fail here.
  EXPECT_TRUE(FMP4::New(0s, H264()).has_value());  // a zero span means 1 s
}

// ---- fragments -------------------------------------------------------------

struct RunSample {
  // flags and cto stay 0 when the trun does not carry those fields, so a zero here can mean either
  // absent or stored as zero; trun_flags tells which.
  uint32_t duration, size, flags;
  int32_t cto;
};
struct Traf {
  uint32_t track = 0, tfhd_flags = 0, trun_flags = 0;
  uint64_t base = 0;
  int32_t data_offset = 0;
  std::vector<RunSample> samples;
};
// The numbers are copies, but moof and mdat point into the bytes given to ParseFragment and are
// valid as long as those are.
struct Parsed {
  uint32_t sequence = 0;  // mfhd
  std::vector<Traf> trafs;
  std::string_view moof, mdat;  // whole boxes
};

// An independent reading of one moof + mdat pair.
Parsed ParseFragment(std::string_view bytes) {
  // Given a run of several pairs, trafs collects the tracks of each moof in turn, while sequence,
  // moof and mdat end up describing the last pair.
  Parsed out;
  BoxIterator top(bytes);
  Box b;
  Error err;
  while (top.Next(&b, &err)) {
    if (b.type == "mdat") out.mdat = b.bytes;
    if (b.type != "moof") continue;
    out.moof = b.bytes;
    std::string_view mfhd = Find(b.payload, "mfhd");
    EXPECT_EQ(mfhd.substr(0, 12), Hex("00000010 6d666864 00000000"));
    FieldReader seq(mfhd.substr(12));
    out.sequence = seq.U32();
    // Asks for traf boxes by rising index until Find comes back empty, so the number of tracks
    // needs no prior knowledge.
    for (int i = 0;; ++i) {
      std::string_view traf = Find(b.payload, "traf", i);
      if (traf.empty()) break;
      Traf t;
      // The first substr(8) strips the traf header for the search, the second strips the header of
      // the tfhd that was found. The same pattern serves tfdt and trun.
      FieldReader tfhd(Find(traf.substr(8), "tfhd").substr(8));
      t.tfhd_flags = tfhd.U32();
      t.track = tfhd.U32();
      EXPECT_EQ(tfhd.left(), 0u);
      FieldReader tfdt(Find(traf.substr(8), "tfdt").substr(8));
      // Version 1 means the base decode time is 64 bits wide, which is why U64 follows.
      EXPECT_EQ(tfdt.U32(), 0x01000000u);  // version 1
      t.base = tfdt.U64();
      FieldReader trun(Find(traf.substr(8), "trun").substr(8));
      uint32_t vf = trun.U32();
      EXPECT_EQ(vf >> 24, 1u);
      t.trun_flags = vf & 0xFFFFFF;
      uint32_t n = trun.U32();
      t.data_offset = static_cast<int32_t>(trun.U32());
      for (uint32_t k = 0; k < n; ++k) {
        // Braced initialisers are evaluated left to right, so the duration is read before the
        // size, as they lie in the box. Plain function arguments would give no such guarantee.
        RunSample s{trun.U32(), trun.U32(), 0, 0};
        // The optional fields come in this fixed order, flags before composition offset; swapping
        // the two reads would mix them up when both are present.
        if (t.trun_flags & 0x400) s.flags = trun.U32();
        if (t.trun_flags & 0x800) s.cto = static_cast<int32_t>(trun.U32());
        t.samples.push_back(s);
      }
      // No bytes left over and no read past the end together prove that the sample count and the
      // field flags match the real length of the box.
      EXPECT_EQ(trun.left(), 0u);
      EXPECT_FALSE(trun.failed());
      out.trafs.push_back(t);
    }
  }
  EXPECT_FALSE(err) << err.message();
  return out;
}

// An Annex-B access unit: an IDR (with parameter sets) or a non-IDR slice.
std::string AccessUnit(bool key, size_t size = 100) {
  std::string au;
  // Both parameter sets travel in the key unit with start codes of their own, so it splits into
  // three NAL units where a delta unit gives one.
  if (key) au += Hex("00000001") + kH264SPS + Hex("00000001") + kH264PPS;
  au += Hex("00000001");
  // The NAL header byte: type 5, an IDR slice, for 0x65 and type 1, a non-IDR slice, for 0x41. The
  // muxer takes its sync flag from this, not from the packet's Keyframe field.
  au += key ? '\x65' : '\x41';
  // The filler holds no zero bytes, so it cannot form a start code. The slice is size + 1 bytes
  // long with its header byte.
  au += std::string(size, '\x5a');
  return au;
}

// A negative pts stands for "same as dts", so a test cannot ask for a negative presentation time
// through this helper.
domain::Packet Video(const std::string& data, int64_t dts, bool key, int64_t pts = -1) {
  return {.Codec = domain::CodecH264,
          .Data = data,
          .PTS = pts < 0 ? dts : pts,
          .DTS = dts,
          .TimeScale = 90000,
          .Keyframe = key};
}

// The timescale is 16000 whatever the codec. The Audio mark routes the packet to the audio side
// even if the codec were not recognised.
domain::Packet Audio(const std::string& data, int64_t dts, domain::Codec codec = domain::CodecAAC) {
  return {.Codec = codec, .Data = data, .PTS = dts, .DTS = dts, .TimeScale = 16000, .Audio = true};
}

TEST(FMP4, NormalModeCutsAtKeyframesAfterTheMinimumSpan) {
  auto m = FMP4::New(300ms, H264());
  ASSERT_TRUE(m.has_value());
  // 30 fps; the stream starts between keyframes; keyframes every 6 frames
  // (200 ms), so a fragment spans two GOPs.
  std::vector<Fragment> frags;
  std::vector<std::string> aus;
  // With this formula picture 4 is the first key unit, so the stream opens with four pictures that
  // cannot be decoded on their own.
  for (int i = 0; i < 40; ++i) aus.push_back(AccessUnit((i + 2) % 6 == 0));
  for (int i = 0; i < 40; ++i) {
    std::optional<Fragment> f;
    ASSERT_FALSE(
        (*m)->WritePacketFragment(Video(aus[i], 1000000 + i * 3000, (i + 2) % 6 == 0), &f));
    if (f) frags.push_back(std::move(*f));
  }
  // Keyframes at 4, 10, 16, 22, 28, 34. The first fragment holds frames 0..9
  // (span 270 ms at frame 9 < 300 ms, so 4 does not cut; 10 does).
  ASSERT_EQ(frags.size(), 3u);
  EXPECT_FALSE(frags[0].StartsWithKeyframe);
  EXPECT_EQ(frags[0].BaseDTS, 1000000);
  EXPECT_EQ(frags[0].BasePTS, 1000000);
  EXPECT_TRUE(frags[1].StartsWithKeyframe);
  // When picture 10 arrives, pictures 0 to 9 are held and span 9 * 3000 = 27000 ticks, exactly 300
  // ms, which is enough. At picture 16 the new fragment spans just 5 * 3000 ticks, about 167 ms,
  // so the next cut waits for picture 22, and the one after it for 34.
  EXPECT_EQ(frags[1].BaseDTS, 1000000 + 10 * 3000);
  std::vector<size_t> counts;
  for (const auto& f : frags) {
    auto p = ParseFragment(f.Bytes);
    ASSERT_EQ(p.trafs.size(), 1u);
    const Traf& t = p.trafs[0];
    counts.push_back(t.samples.size());
    EXPECT_EQ(t.track, 1u);
    EXPECT_EQ(t.tfhd_flags, 0x020000u);
    EXPECT_EQ(t.base, static_cast<uint64_t>(f.BaseDTS));
    // 0x701 is data offset 0x001, duration 0x100, size 0x200 and sample flags 0x400. The 0x800 bit
    // for composition offsets stays clear because PTS equals DTS throughout.
    EXPECT_EQ(t.trun_flags, 0x701u);  // non-sync samples present, no offsets
    // Data offset: from the moof's first byte to the payload after the mdat header.
    EXPECT_EQ(t.data_offset, static_cast<int32_t>(p.moof.size() + 8));
    size_t payload = 0;
    for (const auto& s : t.samples) {
      EXPECT_EQ(s.duration, 3000u);  // the last one takes its predecessor's
      payload += s.size;
    }
    // The 8 bytes are the mdat header. Sample sizes already include the 4-byte length in front of
    // each NAL unit.
    EXPECT_EQ(p.mdat.size(), 8 + payload);
    EXPECT_EQ(p.moof.size() + p.mdat.size(), f.Bytes.size());
    // The first fragment opens on a delta picture and must say so; the later ones open on the
    // keyframe that caused the cut.
    EXPECT_EQ(t.samples[0].flags, f.StartsWithKeyframe ? 0u : 0x00010000u);
  }
  EXPECT_EQ(counts, (std::vector<size_t>{10, 12, 12}));
  // The payload is the units length-prefixed, parameter sets kept.
  auto p = ParseFragment(frags[1].Bytes);
  // Each 4-byte start code has become a 4-byte length: 0x1c for the 28-byte SPS, 4 for the PPS,
  // and 0x65, which is 101, for the slice header byte plus 100 bytes of filler.
  std::string want = Hex("0000001c") + kH264SPS + Hex("00000004") + kH264PPS + Hex("00000065") +
                     "\x65" + std::string(100, '\x5a');
  EXPECT_EQ(p.mdat.substr(8, want.size()), want);

  // Flush cuts the rest; a second flush has nothing.
  std::optional<Fragment> rest;
  ASSERT_FALSE((*m)->FlushFragment(&rest));
  ASSERT_TRUE(rest.has_value());
  // Pictures 34 to 39 remain, since the cut at 34 left that picture as the head of a new fragment.
  EXPECT_EQ(ParseFragment(rest->Bytes).trafs[0].samples.size(), 6u);
  ASSERT_FALSE((*m)->FlushFragment(&rest));
  EXPECT_FALSE(rest.has_value());
}

TEST(FMP4, DurationsOffsetsAndFlags) {
  std::string key = AccessUnit(true), delta = AccessUnit(false);
  struct Step {
    int64_t dts, pts;
    bool key;
  };
  // One muxer run per case. For "equal DTS" the zero gap gives the first sample 90000 / 30 = 3000
  // ticks, the second gets the real gap of 3600, and the last copies its predecessor. In "negative
  // offset" PTS 0 minus DTS 3000 gives -3000, which needs the signed offsets of a version 1 trun;
  // with key units alone the flags are 0xB01.
  struct Case {
    const char* name;
    std::vector<Step> steps;  // then flushed
    std::vector<uint32_t> durations;
    uint32_t flags;
    std::vector<int32_t> ctos;
  } cases[] = {
      {"single sample", {{0, 0, true}}, {3000}, 0x301, {0}},
      {"equal DTS",
       {{0, 0, true}, {0, 0, false}, {3600, 3600, false}},
       {3000, 3600, 3600},
       0x701,
       {0, 0, 0}},
      {"all keyframes", {{0, 0, true}, {3000, 3000, true}}, {3000, 3000}, 0x301, {0, 0}},
      {"composition offsets",
       {{0, 3000, true}, {3000, 9000, false}, {6000, 6000, false}},
       {3000, 3000, 3000},
       0xF01,
       {3000, 6000, 0}},
      {"negative offset", {{0, 0, true}, {3000, 0, true}}, {3000, 3000}, 0xB01, {0, -3000}},
  };
  for (const auto& c : cases) {
    // A minimum span of 10 s keeps these few pictures in one fragment, so the expected lists
    // describe a single flush.
    auto m = FMP4::New(10s, H264());
    ASSERT_TRUE(m.has_value());
    for (const auto& s : c.steps) {
      std::optional<Fragment> f;
      ASSERT_FALSE((*m)->WritePacketFragment(Video(s.key ? key : delta, s.dts, s.key, s.pts), &f));
      EXPECT_FALSE(f.has_value()) << c.name;
    }
    std::optional<Fragment> f;
    ASSERT_FALSE((*m)->FlushFragment(&f));
    ASSERT_TRUE(f.has_value()) << c.name;
    auto t = ParseFragment(f->Bytes).trafs.at(0);
    std::vector<uint32_t> durations;
    std::vector<int32_t> ctos;
    for (const auto& s : t.samples) {
      durations.push_back(s.duration);
      ctos.push_back(s.cto);
    }
    EXPECT_EQ(durations, c.durations) << c.name;
    EXPECT_EQ(t.trun_flags, c.flags) << c.name;
    EXPECT_EQ(ctos, c.ctos) << c.name;
    // The base presentation time is the base decode time plus the first offset: 0 + 3000 in the
    // composition case.
    EXPECT_EQ(f->BasePTS, c.steps[0].pts) << c.name;
  }
}

TEST(FMP4, LowLatencyCutsAtAnyPacketOnceStarted) {
  std::string key = AccessUnit(true), delta = AccessUnit(false);
  auto m = FMP4::New(60ms, H264());
  ASSERT_TRUE(m.has_value());
  (*m)->SetLowLatency(true);
  std::vector<size_t> counts;
  for (int i = 0; i < 20; ++i) {
    std::optional<Fragment> f;
    ASSERT_FALSE(
        (*m)->WritePacketFragment(Video(i % 10 == 0 ? key : delta, i * 3000, i % 10 == 0), &f));
    if (f) counts.push_back(ParseFragment(f->Bytes).trafs[0].samples.size());
  }
  // Three frames make 60 ms: the first cut comes at frame 3, then every 3.
  EXPECT_EQ(counts, (std::vector<size_t>{3, 3, 3, 3, 3, 3}));

  // Before the first fragment a low-latency muxer waits for a sync sample at
  // the head: a stream joined mid-GOP is not cut early.
  auto late = FMP4::New(60ms, H264());
  (*late)->SetLowLatency(true);
  // The same timing would have produced a cut at picture 3 if the head were a sync sample. Eight
  // pictures also stay far below the default 10 s limit, so no forced cut can hide the difference.
  int cuts = 0;
  for (int i = 0; i < 8; ++i) {
    std::optional<Fragment> f;
    ASSERT_FALSE((*late)->WritePacketFragment(Video(delta, i * 3000, false), &f));
    cuts += f.has_value();
  }
  EXPECT_EQ(cuts, 0);
}

// The camera's clock jumped: what is buffered goes out at once, in either
// mode, and the next fragment starts with the flagged packet.
TEST(FMP4, DiscontinuityCutsWhatIsHeld) {
  std::string key = AccessUnit(true), delta = AccessUnit(false);
  for (bool low_latency : {false, true}) {
    SCOPED_TRACE(low_latency ? "low latency" : "normal");
    auto m = FMP4::New(1s, H264());
    ASSERT_TRUE(m.has_value());
    (*m)->SetLowLatency(low_latency);
    // Five pictures span 4 * 3000 ticks, about 133 ms, well under the 1 s minimum, so the cut that
    // follows can have no other cause than the flag.
    for (int i = 0; i < 5; ++i) {
      std::optional<Fragment> f;
      ASSERT_FALSE((*m)->WritePacketFragment(Video(i == 0 ? key : delta, i * 3000, i == 0), &f));
      EXPECT_FALSE(f.has_value());
    }
    domain::Packet jumped = Video(delta, 5 * 3000, false);
    jumped.Discontinuity = true;
    std::optional<Fragment> f;
    ASSERT_FALSE((*m)->WritePacketFragment(jumped, &f));
    ASSERT_TRUE(f.has_value());
    // Forced is kept for the span and byte limits; a cut for a discontinuity does not set it.
    EXPECT_FALSE(f->Forced);
    auto t = ParseFragment(f->Bytes).trafs.at(0);
    EXPECT_EQ(t.samples.size(), 5u);
    std::optional<Fragment> rest;
    // The flagged packet was buffered after the cut, so it waits here alone and gives the next
    // fragment its base time.
    ASSERT_FALSE((*m)->FlushFragment(&rest));
    ASSERT_TRUE(rest.has_value());
    EXPECT_EQ(rest->BaseDTS, 5 * 3000);  // follows on: decode times stay monotonic
  }
}

// A camera that sends one keyframe and then none: whatever the mode, the
// buffered fragment is cut at the span or byte limit and nothing is lost.
TEST(FMP4, HeldDataIsBoundedWithoutKeyframes) {
  struct Case {
    const char* name;
    bool low_latency;
    bool first_key;
    Duration span;
    size_t bytes;
    // A delta unit takes 4 + 1101 = 1105 bytes in the buffer and the first key unit 1145. A 2 s
    // limit lets 61 pictures gather before the next one forces a cut, and 60 * 1105 + 1145 = 67445
    // stays just under 61 * 1106 = 67466.
    size_t want_max_held;  // bound on HeldBytes after any packet
  } cases[] = {
      {"default span", false, true, kMaxFragmentSpan, kMaxFragmentBytes, 301 * 1106},
      {"span", false, true, 2s, kMaxFragmentBytes, 61 * 1106},
      {"bytes", false, true, 1h, 64 * 1024, 64 * 1024},
      {"low latency joined mid-GOP", true, false, 2s, kMaxFragmentBytes, 61 * 1106},
  };
  std::string key = AccessUnit(true, 1100), delta = AccessUnit(false, 1100);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = FMP4::New(500ms, H264());
    ASSERT_TRUE(m.has_value());
    (*m)->SetLowLatency(c.low_latency);
    (*m)->SetLimits(c.span, c.bytes);
    size_t max_held = 0, frames = 0;
    int forced = 0;
    const int n = 30 * 60;  // a minute at 30 fps
    for (int i = 0; i < n; ++i) {
      bool k = i == 0 && c.first_key;
      std::optional<Fragment> f;
      ASSERT_FALSE((*m)->WritePacketFragment(Video(k ? key : delta, i * 3000, k), &f));
      // Read after each packet, when a forced cut has already emptied the buffer and the new
      // picture has been added.
      max_held = std::max(max_held, (*m)->HeldBytes());
      if (f) {
        frames += ParseFragment(f->Bytes).trafs.at(0).samples.size();
        // In the low-latency case one forced cut is enough: it marks the stream as started, and
        // from then on the 500 ms minimum cuts at any picture.
        forced += f->Forced;
      }
    }
    std::optional<Fragment> rest;
    ASSERT_FALSE((*m)->FlushFragment(&rest));
    if (rest) frames += ParseFragment(rest->Bytes).trafs.at(0).samples.size();
    EXPECT_LE(max_held, c.want_max_held);
    EXPECT_GE(forced, 1);
    // Counting samples across the fragments and the final flush shows that forced cuts neither
    // lose nor repeat a picture.
    EXPECT_EQ(frames, static_cast<size_t>(n));
  }

  // Audio without video to carry it: the oldest goes, memory stays bounded.
  auto m = FMP4::New(500ms, H264(true));
  (*m)->SetLimits(10s, 64 * 1024);
  // Audio may fill a quarter of the 64 KiB limit, 16384 bytes. At 200 bytes a packet 81 fit,
  // making 16200; the 82nd would reach 16400, so the 81 held ones are dropped and counted first.
  std::string aac(200, '\x21');
  size_t max_held = 0;
  for (int i = 0; i < 5000; ++i) {
    std::optional<Fragment> f;
    ASSERT_FALSE((*m)->WritePacketFragment(Audio(aac, i * 1024), &f));
    // Audio packets never complete a fragment, so without a picture nothing can come out however
    // many arrive.
    EXPECT_FALSE(f.has_value());
    max_held = std::max(max_held, (*m)->HeldBytes());
  }
  EXPECT_LE(max_held, 16u * 1024);
  EXPECT_GT((*m)->DroppedAudio(), 0);

  // Video stalls after one picture while audio flows: the picture stays, the
  // oldest audio goes.
  auto stalled = FMP4::New(500ms, H264(true));
  (*stalled)->SetLimits(10s, 64 * 1024);
  std::optional<Fragment> f;
  ASSERT_FALSE((*stalled)->WritePacketFragment(Video(AccessUnit(true), 0, true), &f));
  // Reset so that the peak of the audio-only muxer above does not count here.
  max_held = 0;
  for (int i = 0; i < 5000; ++i) {
    ASSERT_FALSE((*stalled)->WritePacketFragment(Audio(aac, i * 1024), &f));
    EXPECT_FALSE(f.has_value());
    max_held = std::max(max_held, (*stalled)->HeldBytes());
  }
  // The extra 1 KiB makes room for the one held picture, 145 bytes with its parameter sets and
  // length prefixes, on top of at most 16200 bytes of audio.
  EXPECT_LE(max_held, 17u * 1024);
  EXPECT_GT((*stalled)->DroppedAudio(), 0);
}

TEST(FMP4, AACTravelsWithTheVideoAndG711IsDropped) {
  auto m = FMP4::New(100ms, H264(true));
  ASSERT_TRUE(m.has_value());
  EXPECT_TRUE((*m)->AudioMuxed());
  std::string key = AccessUnit(true), delta = AccessUnit(false);
  std::string aac1(40, '\x21'), aac2(50, '\x22'), aac3(60, '\x23');
  std::optional<Fragment> f;
  // This audio comes before the first picture. Without SetStartAtZero it is kept and sets the base
  // time of the audio track.
  ASSERT_FALSE((*m)->WritePacketFragment(Audio(aac1, 16000), &f));
  ASSERT_FALSE((*m)->WritePacketFragment(Video(key, 90000, true), &f));
  ASSERT_FALSE((*m)->WritePacketFragment(Audio(aac2, 17024), &f));
  ASSERT_FALSE((*m)->WritePacketFragment(Audio(aac3, 17024), &f));  // equal DTS
  ASSERT_FALSE((*m)->WritePacketFragment(Video(delta, 99000, false), &f));
  // The pictures held at this point span 99000 - 90000 = 9000 ticks, exactly the 100 ms minimum,
  // and the keyframe permits the cut. It is not itself part of the fragment.
  ASSERT_FALSE((*m)->WritePacketFragment(Video(key, 108000, true), &f));  // 100 ms: cut
  ASSERT_TRUE(f.has_value());
  auto p = ParseFragment(f->Bytes);
  ASSERT_EQ(p.trafs.size(), 2u);
  const Traf& a = p.trafs[1];
  EXPECT_EQ(a.track, 2u);
  EXPECT_EQ(a.base, 16000u);  // the audio's own time stamps
  EXPECT_EQ(a.trun_flags, 0x301u);
  ASSERT_EQ(a.samples.size(), 3u);
  // 17024 - 16000: the second packet's arrival settled the duration of the first.
  EXPECT_EQ(a.samples[0].duration, 1024u);
  EXPECT_EQ(a.samples[1].duration, 320u);  // 16000 / 50
  EXPECT_EQ(a.samples[2].duration, 320u);  // its successor has not come: its predecessor's
  size_t video_bytes = 0;
  for (const auto& s : p.trafs[0].samples) video_bytes += s.size;
  // Audio data starts where the video data ends, so its offset is the video offset plus the sum of
  // the video sample sizes.
  EXPECT_EQ(a.data_offset, static_cast<int32_t>(p.moof.size() + 8 + video_bytes));
  EXPECT_EQ(p.mdat.substr(8 + video_bytes), aac1 + aac2 + aac3);

  // G.711 never reaches the MP4.
  auto pcma = H264();
  pcma.HasAudio = true;
  pcma.AudioCodec = domain::CodecPCMA;
  auto g = FMP4::New(100ms, pcma);
  ASSERT_FALSE((*g)->WritePacketFragment(Video(key, 0, true), &f));
  ASSERT_FALSE((*g)->WritePacketFragment(Audio(std::string(160, 'x'), 0, domain::CodecPCMA), &f));
  ASSERT_FALSE((*g)->FlushFragment(&f));
  // The write above reported success, yet the flushed fragment has a video traf alone: the packet
  // was accepted and ignored.
  EXPECT_EQ(ParseFragment(f->Bytes).trafs.size(), 1u);
}

// Fragments are numbered from 1, one after another (players refuse a
// stream whose numbers do not follow on); a muxer set to start at zero moves
// both tracks so the first picture is at 0 and leaves out earlier audio.
TEST(FMP4, FragmentsNumberedFromOneAndTimesFromZero) {
  std::string key = AccessUnit(true), delta = AccessUnit(false), aac(40, '\x21');
  for (bool zero : {false, true}) {
    SCOPED_TRACE(zero ? "from zero" : "camera times");
    auto m = FMP4::New(100ms, H264(true));
    ASSERT_TRUE(m.has_value());
    (*m)->SetLowLatency(true);
    (*m)->SetStartAtZero(zero);
    const int64_t t0 = 900000;  // 10 s into the session
    std::vector<Parsed> frags;
    std::optional<Fragment> f;
    // One sample set goes in before any picture. Starting at zero there is no origin yet, so it is
    // discarded; with camera times it waits for the first fragment.
    ASSERT_FALSE((*m)->WritePacketFragment(Audio(aac, 159000), &f));  // before the picture
    for (int i = 0; i < 12; ++i) {
      ASSERT_FALSE((*m)->WritePacketFragment(Video(i == 0 ? key : delta, t0 + i * 3000, i == 0), &f));
      // These entries outlive the bytes they were parsed from, because f is overwritten in the
      // next round. Later checks read just the sequence numbers and trafs, which are copies.
      if (f) frags.push_back(ParseFragment(f->Bytes));
      ASSERT_FALSE((*m)->WritePacketFragment(Audio(aac, 160000 + i * 533), &f));
    }
    ASSERT_FALSE((*m)->FlushFragment(&f));
    ASSERT_TRUE(f.has_value());
    frags.push_back(ParseFragment(f->Bytes));
    // With a 100 ms minimum the cuts fall at pictures 4 and 8, and the flush gives the third
    // fragment.
    ASSERT_GE(frags.size(), 3u);
    for (size_t i = 0; i < frags.size(); ++i) EXPECT_EQ(frags[i].sequence, i + 1);
    const Parsed& first = frags.front();
    ASSERT_EQ(first.trafs.size(), 2u);
    EXPECT_EQ(first.trafs[0].base, zero ? 0u : static_cast<uint64_t>(t0));
    // The origin 900000 at 90 kHz is 10 s, which is 160000 audio ticks, so the first audio packet
    // after the picture lands on 0. With camera times the early packet at 159000 sets the base
    // instead.
    EXPECT_EQ(first.trafs[1].base, zero ? 0u : 159000u);
    size_t audio = 0;
    for (const auto& p : frags) {
      if (p.trafs.size() > 1) audio += p.trafs[1].samples.size();
    }
    EXPECT_EQ(audio, zero ? 12u : 13u);  // from zero: the early audio is left out
  }
}

TEST(FMP4, IgnoredInputAndClose) {
  auto m = FMP4::New(1s, H264());
  // Holds old text so that the next check proves the output is cleared even when a packet is
  // ignored.
  std::string out = "stale";
  EXPECT_FALSE((*m)->WritePacket(Video("", 0, true), &out));
  EXPECT_EQ(out, "");
  // Without a start code there are no NAL units to store, so the call succeeds and buffers
  // nothing, as the empty flush confirms.
  EXPECT_FALSE((*m)->WritePacket(Video("no start code", 0, true), &out));
  EXPECT_FALSE((*m)->Flush(&out));
  EXPECT_EQ(out, "");  // nothing was buffered
  std::string key = AccessUnit(true);
  EXPECT_FALSE((*m)->WritePacket(Video(key, 0, true), &out));
  (*m)->Close();
  EXPECT_EQ((*m)->WritePacket(Video(key, 3000, true), &out).message(), "fragmenter closed");
  EXPECT_FALSE((*m)->Flush(&out));  // flushing still works after Close
  // The one sample is the picture written before Close; the refused packet left no trace.
  EXPECT_EQ(ParseFragment(out).trafs.at(0).samples.size(), 1u);
}

// ---- stitching -------------------------------------------------------------

// A recorded segment: the fragments of `frames` frames at 30 fps with AAC.
std::string Segment(int64_t dts0, int frames) {
  auto m = FMP4::New(200ms, H264(true));
  std::string seg, out;
  // Each fragment in a segment mixes both tracks, with audio packets of equal size so that
  // fragments with the same picture count are equally long.
  std::string key = AccessUnit(true), delta = AccessUnit(false), aac(30, 'a');
  for (int i = 0; i < frames; ++i) {
    EXPECT_FALSE(
        (*m)->WritePacket(Video(i % 10 ? delta : key, dts0 + i * 3000, i % 10 == 0), &out));
    // WritePacket empties out when no fragment is complete, so appending it each time adds nothing
    // twice.
    seg += out;
    // Brings the start time from 90 kHz to 16 kHz by dividing by 90 and multiplying by 16. The
    // step of 533 ticks is a thirtieth of a second, so audio keeps pace with the pictures.
    EXPECT_FALSE((*m)->WritePacket(Audio(aac, dts0 / 90 * 16 + i * 533), &out));
  }
  EXPECT_FALSE((*m)->Flush(&out));
  return seg + out;
}

TEST(Stitcher, SegmentsPlayOnFromZeroWithoutGaps) {
  // The start times lie far apart, and neither is zero, so the joined result can be continuous
  // just if the base times were rewritten.
  std::string first = Segment(5000000, 30), second = Segment(9000000, 20);
  Stitcher s;
  auto a = s.Fragment(first);
  auto b = s.Fragment(second);
  ASSERT_TRUE(a.has_value()) << a.error().message();
  ASSERT_TRUE(b.has_value()) << b.error().message();
  // Rewriting times in place must not change the length, since the offsets stored in each trun
  // count on the size of the moof.
  EXPECT_EQ(a->size(), first.size());
  // A missing key starts at 0, which is also the base expected of each track's first fragment.
  // From there it sums durations as a player would.
  std::map<uint32_t, uint64_t> running;
  std::vector<std::string_view> pairs;
  for (std::string_view run : {std::string_view(*a), std::string_view(*b)}) {
    BoxIterator it(run);
    Box box;
    Error err;
    size_t start = 0;
    while (it.Next(&box, &err)) {
      // Remembers where the pair began, so that the mdat can close a slice covering both boxes,
      // which is what ParseFragment expects.
      if (box.type == "moof") start = box.offset;
      if (box.type == "mdat")
        pairs.push_back(run.substr(start, box.offset + box.bytes.size() - start));
    }
  }
  // Thirty pictures with a keyframe every ten give three fragments and twenty give two, so the
  // running totals are carried across fragments as well as across the two segments.
  ASSERT_GE(pairs.size(), 4u);
  for (auto pair : pairs) {
    for (const auto& t : ParseFragment(pair).trafs) {
      EXPECT_EQ(t.base, running[t.track]) << "track " << t.track;
      for (const auto& smp : t.samples) running[t.track] += smp.duration;
    }
  }
  // Only the decode times change.
  auto orig = ParseFragment(std::string_view(first).substr(
      0, ParseFragment(first).moof.size() + ParseFragment(first).mdat.size()));
  // The length used for orig comes from the last pair in the run. It fits the first one because
  // the three fragments hold ten pictures and ten audio packets each.
  auto redone = ParseFragment(pairs[0]);
  EXPECT_EQ(orig.moof.size(), redone.moof.size());
  EXPECT_EQ(orig.mdat, redone.mdat);
  EXPECT_EQ(orig.trafs[0].data_offset, redone.trafs[0].data_offset);
}

TEST(Stitcher, MalformedSegmentsAreRefused) {
  // Twelve pictures make two pairs, the second cut by the flush, so the damaged inputs below still
  // contain real boxes.
  std::string seg = Segment(0, 12);
  BoxIterator it(seg);
  Box first;
  Error err;
  ASSERT_TRUE(it.Next(&first, &err));
  // The length of the first moof marks the boundary at which two of the cases split the segment.
  size_t moof_len = first.bytes.size();
  struct {
    const char* name;
    // Dropping 5 bytes makes the last mdat claim more than remains. A size of 4 is smaller than
    // the 8-byte header it sits in, and three bytes are too few to hold a header at all.
    std::string data;
    std::string want;
  } cases[] = {
      {"truncated", seg.substr(0, seg.size() - 5), "unmarshal fragment: box \"mdat\""},
      {"moof without mdat", seg.substr(0, moof_len), "unmarshal fragment: moof without mdat"},
      {"mdat without moof", seg.substr(moof_len), "unmarshal fragment: mdat without moof"},
      {"garbage size", Hex("00000004 6d6f6f66"), "unmarshal fragment: box \"moof\""},
      {"short header", Hex("000000"), "unmarshal fragment: box header truncated"},
  };
  for (const auto& c : cases) {
    // A new Stitcher per case, so that no decode times carry over from the input before.
    Stitcher s;
    auto r = s.Fragment(c.data);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().message().substr(0, c.want.size()), c.want)
        << c.name << ": " << r.error().message();
  }
}

}  // namespace
}  // namespace ovix::mux
