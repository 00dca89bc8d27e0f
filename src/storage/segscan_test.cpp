/*
 * Checks the init parser and the segment scan against output of the project's muxer, then against
 * the same bytes cut short, extended or followed by false sizes, and against fragments built field
 * by field. For whole and torn segments the expected offsets and times come from the muxer's own
 * fragment records, so the scan is measured against what was written. Most of the work happens in
 * memory, and the last test goes through temporary files to reach the open, size and path
 * handling.
 */
#include "storage/segscan.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "mux/box.h"
#include "storage/testmedia.h"
#include "support/hex.h"
#include "support/tempdir.h"

namespace ovix::storage {
namespace {

using namespace std::chrono_literals;
using testmedia::Encoded;
using testmedia::Muxed;

// Encoded on first use and then shared by the tests of the process, which only read it or copy
// from it. 150 frames of 40 ms make 6 seconds.
const Encoded& H264() {
  static const Encoded e = testmedia::Encode(false, 150, 25);
  return e;
}

// Uses EXPECT because ASSERT needs a function returning void. On failure the test goes on with an
// empty track. The text after << is evaluated only when the check fails, so error() is not called
// on a good value.
InitTrack Track(const std::string& init) {
  auto t = ParseInit(init);
  EXPECT_TRUE(t.has_value()) << t.error().message();
  return t.value_or(InitTrack{});
}

// What the recorder records for these fragments: a seek point per fragment
// that starts with a keyframe, timed from the first picture.
std::vector<SeekPoint> ExpectedSeekPoints(const Muxed& m) {
  std::vector<SeekPoint> out;
  for (size_t i = 0; i < m.frags.size(); ++i) {
    // A skipped fragment gives no point, yet fragment 0 remains the zero of time even when it is
    // the one skipped.
    if (!m.frags[i].StartsWithKeyframe) continue;
    // 90 ticks make a millisecond, so this helper holds only for a timescale of 90000.
    out.push_back(
        {(m.frags[i].BasePTS - m.frags[0].BasePTS) / 90, static_cast<int64_t>(m.offsets[i])});
  }
  return out;
}

// Beyond the codec, each case pins the timescale and the track id, the two values the scan needs
// to time fragments and to tell the video traf from others.
TEST(ParseInit, VideoTrackOfEveryInitTheMuxerBuilds) {
  Encoded h265 = testmedia::Encode(true, 2, 25);
  // A copy of the video info with an audio track added. Its timescale of 16000 differs from the
  // video's, so picking the wrong trak would show.
  domain::StreamInfo aac = H264().info;
  aac.HasAudio = true;
  aac.AudioCodec = domain::CodecAAC;
  aac.AudioTimeScale = 16000;
  aac.AudioChannels = 1;
  aac.AudioConfig = ovix::testing::Hex("1408");
  domain::StreamInfo scale = H264().info;
  // Shows that the timescale is taken from the init and not assumed to be 90000.
  scale.TimeScale = 1000;
  struct Case {
    const char* name;
    domain::StreamInfo info;
    std::string codec;
    uint32_t timescale;
  } cases[] = {{"h264", H264().info, "h264", 90000},
               {"h265", h265.info, "h265", 90000},
               {"h264 with an aac track", aac, "h264", 90000},
               {"other timescale", scale, "h264", 1000}};
  for (const auto& c : cases) {
    bool audio = false;
    auto init = mux::BuildInit(c.info, &audio);
    ASSERT_TRUE(init.has_value()) << c.name;
    auto t = ParseInit(*init);
    ASSERT_TRUE(t.has_value()) << c.name << ": " << t.error().message();
    EXPECT_EQ(t->Codec, c.codec) << c.name;
    EXPECT_EQ(t->Timescale, c.timescale) << c.name;
    EXPECT_EQ(t->TrackID, mux::kVideoTrack) << c.name;
  }
}

// The first three cases change only the entry's name, which shows that the codec follows from that
// name alone and not from the configuration stored behind it.
TEST(ParseInit, SampleEntryNamesAndBadInits) {
  bool audio_unused = false;
  auto init = mux::BuildInit(H264().info, &audio_unused);
  ASSERT_TRUE(init.has_value());
  // Swaps the first match of a four-letter type for another of the same length, so no box size has
  // to change.
  auto renamed = [&](const std::string& from, const std::string& to) {
    std::string out = *init;
    size_t at = out.find(from);
    EXPECT_NE(at, std::string::npos);
    out.replace(at, 4, to);
    return out;
  };
  struct Case {
    const char* name;
    std::string bytes;
    std::string codec;  // "" when refused
    std::string error;
  } cases[] = {
      {"avc3", renamed("avc1", "avc3"), "h264", ""},
      {"hev1 entry", renamed("avc1", "hev1"), "h265", ""},
      {"hvc1 entry", renamed("avc1", "hvc1"), "h265", ""},
      {"mp4v entry", renamed("avc1", "mp4v"), "", "init: unsupported video sample entry mp4v"},
      {"no moov", init->substr(0, 32), "", "init: no moov box"},
      {"empty", "", "", "init: no moov box"},
      {"truncated", init->substr(0, init->size() - 10), "", "init: box \"moov\""},
      {"garbage", std::string(300, '\x7f'), "", "init: box"},
      {"no trak", ovix::testing::Hex("00000008 6d6f6f76"), "", "init: no video track"},
  };
  for (const auto& c : cases) {
    auto t = ParseInit(c.bytes);
    if (c.codec.empty()) {
      ASSERT_FALSE(t.has_value()) << c.name;
      // Compares the start of the message only, which leaves the box reader's own wording after it
      // open.
      EXPECT_TRUE(t.error().message().starts_with(c.error))
          << c.name << ": " << t.error().message();
    } else {
      ASSERT_TRUE(t.has_value()) << c.name << ": " << t.error().message();
      EXPECT_EQ(t->Codec, c.codec) << c.name;
    }
  }
  // A timescale of 0 cannot time anything.
  std::string zero = *init;
  // find gives the place of the type. 4 bytes on starts the payload, and 12 more pass
  // version+flags and two 32-bit times, which is the version 0 layout.
  size_t mdhd = zero.find("mdhd");
  mux::BoxWriter::Store32(zero.data() + mdhd + 4 + 12, 0);
  EXPECT_EQ(ParseInit(zero).error().message(), "init: video track has timescale 0");
}

// Frames from up to but not including to are muxed, so the cases cover a start on a keyframe, a
// start between keyframes, shifted picture times and a lone frame.
TEST(ScanSegment, WholeSegmentsScanAsTheMuxerWroteThem) {
  const Encoded& e = H264();
  struct Case {
    const char* name;
    int from, to;
    std::chrono::milliseconds min_fragment;
    int64_t pts_shift;
  } cases[] = {
      {"keyframe start", 0, 150, 500ms, 0},  {"one keyframe per fragment", 0, 150, 1000ms, 0},
      {"joined mid-GOP", 10, 140, 500ms, 0}, {"composition offsets", 0, 100, 500ms, 7200},
      {"single frame", 0, 1, 500ms, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Muxed m = testmedia::Mux(e, c.from, c.to, c.min_fragment, 900000, c.pts_shift);
    ASSERT_FALSE(m.frags.empty());
    SegmentScan s = ScanSegmentBytes(Track(m.init), m.bytes);
    // An empty Stop together with ValidLength equal to the file size means that nothing was left
    // over.
    EXPECT_EQ(s.Stop, "");
    EXPECT_FALSE(s.Capped);
    EXPECT_EQ(s.FileSize, static_cast<int64_t>(m.bytes.size()));
    EXPECT_EQ(s.ValidLength, static_cast<int64_t>(m.bytes.size()));
    EXPECT_EQ(s.Fragments, static_cast<int64_t>(m.frags.size()));
    // Every frame lasts 40 ms, the last one included (a lone frame gets the
    // muxer's 1/30 s).
    EXPECT_EQ(s.DurationMS, c.to - c.from == 1 ? 33 : (c.to - c.from) * 40);
    // Compares times and byte offsets at once: each offset must be the first byte of the
    // fragment's moof as the muxer laid it out.
    EXPECT_EQ(s.SeekPoints, ExpectedSeekPoints(m));
    // Keyframes come every 25 frames, so a start at frame 0 is on one and a start at frame 10 is
    // not. In the latter case the first keyframe is frame 25, in a later fragment.
    if (c.from % 25 == 0) {
      ASSERT_FALSE(s.SeekPoints.empty());
      EXPECT_EQ(s.SeekPoints[0], (SeekPoint{0, 0}));
    } else {
      // The first fragment starts without a keyframe: no seek point there.
      ASSERT_FALSE(s.SeekPoints.empty());
      EXPECT_GT(s.SeekPoints[0].Offset, 0);
    }
  }
}

// Every case must end with a Stop reason but without Capped, since it is the bytes and not a limit
// that end the scan.
TEST(ScanSegment, TornTailsAndJunkEndTheScanAtTheLastWholeFragment) {
  Muxed m = testmedia::Mux(H264(), 0, 150);
  ASSERT_GE(m.frags.size(), 4u);
  InitTrack t = Track(m.init);
  const size_t last = m.offsets.back();
  const size_t n = m.frags.size();
  // The fragments join without gaps, so when the last one is lost the duration ends where it would
  // have started.
  const int64_t last_start_ms = (m.frags.back().BaseDTS - m.frags[0].BaseDTS) / 90;
  // The trun of the last fragment, for the cuts inside the moof.
  size_t mdat = m.bytes.find("mdat", last) - 4;
  // The first six cases cut into the last fragment and lose it whole. The next four add bytes
  // behind a complete segment, which keeps all of its fragments and its 6000 ms. Junk in front
  // leaves nothing, because the scan does not search for a later moof.
  struct Case {
    const char* name;
    std::string bytes;
    int64_t valid;
    int64_t fragments;
    int64_t duration_ms;
  } cases[] = {
      {"four bytes of the last moof", m.bytes.substr(0, last + 4), int64_t(last), int64_t(n - 1),
       last_start_ms},
      {"half the last moof", m.bytes.substr(0, (last + mdat) / 2), int64_t(last), int64_t(n - 1),
       last_start_ms},
      {"the last moof alone", m.bytes.substr(0, mdat), int64_t(last), int64_t(n - 1),
       last_start_ms},
      {"part of the mdat header", m.bytes.substr(0, mdat + 5), int64_t(last), int64_t(n - 1),
       last_start_ms},
      {"half the last mdat", m.bytes.substr(0, (mdat + m.bytes.size()) / 2), int64_t(last),
       int64_t(n - 1), last_start_ms},
      {"all but one byte", m.bytes.substr(0, m.bytes.size() - 1), int64_t(last), int64_t(n - 1),
       last_start_ms},
      {"zeros after the end", m.bytes + std::string(4096, '\0'), int64_t(m.bytes.size()),
       int64_t(n), 150 * 40},
      {"a free box after the end",
       m.bytes + ovix::testing::Hex("00000010 66726565") + std::string(8, 'x'),
       int64_t(m.bytes.size()), int64_t(n), 150 * 40},
      {"an init after the end", m.bytes + m.init, int64_t(m.bytes.size()), int64_t(n), 150 * 40},
      {"a moof without its mdat", m.bytes + m.bytes.substr(0, m.bytes.find("mdat") - 4),
       int64_t(m.bytes.size()), int64_t(n), 150 * 40},
      {"junk first", "junk" + m.bytes, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SegmentScan s = ScanSegmentBytes(t, c.bytes);
    EXPECT_EQ(s.ValidLength, c.valid);
    EXPECT_EQ(s.Fragments, c.fragments);
    EXPECT_EQ(s.DurationMS, c.duration_ms);
    EXPECT_NE(s.Stop, "");
    EXPECT_FALSE(s.Capped);
    // No seek point may lead into the part that was not accepted.
    for (const auto& sp : s.SeekPoints) EXPECT_LT(sp.Offset, c.valid);
  }
}

// A fragment written by hand: tfhd defaults, tfdt version 0, a trun with
// sizes only and the first sample's flags.
std::string HandFragment(uint32_t track, uint32_t tfdt, uint32_t samples, uint32_t default_dur,
                         uint32_t default_flags, std::optional<uint32_t> first_flags,
                         uint32_t sample_count_field = 0, int32_t data_offset_shift = 0) {
  std::string out;
  // Begin returns the place of a box's header and End takes it back, so boxes must be closed from
  // the inside out.
  mux::BoxWriter w(out);
  size_t moof = w.Begin("moof");
  size_t mfhd = w.BeginFull("mfhd", 0, 0);
  w.U32(1);
  w.End(mfhd);
  size_t traf = w.Begin("traf");
  // 0x020000 makes the moof the base of data offsets, 0x08 announces a default duration and 0x20
  // default flags. The fields below must follow in that order.
  size_t tfhd = w.BeginFull("tfhd", 0, 0x020000 | 0x08 | 0x20);
  w.U32(track);
  w.U32(default_dur);
  w.U32(default_flags);
  w.End(tfhd);
  size_t tfdt_box = w.BeginFull("tfdt", 0, 0);
  w.U32(tfdt);
  w.End(tfdt_box);
  // 0x001 announces the data offset, 0x200 a size per sample and 0x004 the first sample's flags,
  // which is written only when given.
  size_t trun = w.BeginFull("trun", 0, 0x001 | 0x200 | (first_flags ? 0x004 : 0));
  // A nonzero sample_count_field claims a count that the entries below do not match; 0 writes the
  // true one.
  w.U32(sample_count_field ? sample_count_field : samples);
  size_t offset_at = w.size();
  // A placeholder, since the offset depends on the moof's final size. It is filled in after the
  // moof is closed.
  w.U32(0);
  if (first_flags) w.U32(*first_flags);
  // Each sample is 10 bytes, matching the samples * 10 bytes of the mdat.
  for (uint32_t i = 0; i < samples; ++i) w.U32(10);
  w.End(trun);
  w.End(traf);
  w.End(moof);
  w.Put32(offset_at,
          static_cast<uint32_t>(static_cast<int32_t>(out.size() - moof + 8) + data_offset_shift));
  // The offset patched in above is the moof's length plus 8 for this header, so without a shift it
  // points at the first byte of the payload.
  size_t mdat = w.Begin("mdat");
  w.Zeros(samples * 10);
  w.End(mdat);
  return out;
}

TEST(ScanSegment, DefaultsFromTfhdAndTheFirstSampleFlags) {
  bool audio_unused = false;
  auto init = mux::BuildInit(H264().info, &audio_unused);
  ASSERT_TRUE(init.has_value());
  InitTrack t = Track(*init);
  // 3 fragments of 5 samples of 3000 ticks; the second starts with a
  // non-sync sample; the third is on another track only.
  std::string a = HandFragment(1, 1000, 5, 3000, 0x10000, 0);
  // Starts at 16000 = 1000 + 5 * 3000, right where the first fragment ends. Without first-sample
  // flags the tfhd default of 0x10000 applies, so it gives no seek point.
  std::string b = HandFragment(1, 16000, 5, 3000, 0x10000, std::nullopt);
  // Default flags of 0 mark its samples as sync, so it gets a seek point without any first-sample
  // flags.
  std::string c = HandFragment(1, 31000, 5, 3000, 0, std::nullopt);
  SegmentScan s = ScanSegmentBytes(t, a + b + c);
  EXPECT_EQ(s.Stop, "");
  EXPECT_EQ(s.Fragments, 3);
  // The last fragment ends at 31000 + 15000 = 46000, so the span is 45000 ticks, or 500 ms.
  EXPECT_EQ(s.DurationMS, (46000 - 1000) / 90);
  // The first fragment counts as a keyframe only because its first-sample flags of 0 override the
  // non-sync default. The third lies 30000 ticks later, at 333 ms.
  EXPECT_EQ(s.SeekPoints,
            (std::vector<SeekPoint>{
                {0, 0}, {(31000 - 1000) / 90, static_cast<int64_t>(a.size() + b.size())}}));

  // Each bad fragment follows a good one, so the test also shows that the good one is kept. A
  // shift of -20 starts the data before the mdat's payload, and a shift of 1 lets its 50 bytes end
  // one past it.
  struct Bad {
    const char* name;
    std::string fragment;
    std::string stop;
  } bad[] = {
      {"another track only", HandFragment(7, 46000, 5, 3000, 0, 0),
       "fragment without the video track"},
      {"sample count past the trun", HandFragment(1, 46000, 5, 3000, 0, 0, 0xFFFFFFFF),
       "trun of 4294967295 samples does not fit its box"},
      {"data before the mdat", HandFragment(1, 46000, 5, 3000, 0, 0, 0, -20),
       "sample data outside the fragment's mdat"},
      {"data past the mdat", HandFragment(1, 46000, 5, 3000, 0, 0, 0, 1),
       "sample data outside the fragment's mdat"},
  };
  for (const auto& x : bad) {
    SCOPED_TRACE(x.name);
    SegmentScan bs = ScanSegmentBytes(t, a + x.fragment);
    EXPECT_EQ(bs.ValidLength, static_cast<int64_t>(a.size()));
    EXPECT_EQ(bs.Fragments, 1);
    // The offset in the message is that of the refused moof, which is also the length kept.
    EXPECT_EQ(bs.Stop, "fragment at offset " + std::to_string(a.size()) + ": " + x.stop);
    EXPECT_FALSE(bs.Capped);
  }
}

// The audio must change neither the duration nor the seek points, although its trafs share the
// moofs with the video.
TEST(ScanSegment, AudioTrafsAreSkipped) {
  domain::StreamInfo info = H264().info;
  info.HasAudio = true;
  info.AudioCodec = domain::CodecAAC;
  info.AudioTimeScale = 16000;
  info.AudioChannels = 1;
  info.AudioConfig = ovix::testing::Hex("1408");
  auto m = mux::FMP4::New(500ms, info);
  ASSERT_TRUE(m.has_value());
  std::string bytes;
  for (int i = 0; i < 100; ++i) {
    // 3600 ticks at 90000 are the 40 ms of one frame.
    int64_t dts = int64_t{i} * 3600;
    std::optional<mux::Fragment> f;
    ASSERT_FALSE((*m)->WritePacketFragment({.Codec = domain::CodecH264,
                                            .Data = H264().aus[static_cast<size_t>(i)],
                                            .PTS = dts,
                                            .DTS = dts,
                                            .TimeScale = 90000,
                                            .Keyframe = H264().keys[static_cast<size_t>(i)]},
                                           &f));
    // A packet yields a fragment only when it completes one, so f is empty after many of the
    // calls.
    if (f) bytes += f->Bytes;
    // AAC at 16 kHz: 1024 samples a frame, about one per video frame.
    ASSERT_FALSE((*m)->WritePacketFragment({.Codec = domain::CodecAAC,
                                            .Data = std::string(50, 'a'),
                                            .PTS = int64_t{i} * 640,
                                            .DTS = int64_t{i} * 640,
                                            .TimeScale = 16000,
                                            .Audio = true},
                                           &f));
    if (f) bytes += f->Bytes;
  }
  std::optional<mux::Fragment> f;
  // Brings out the frames still held back, without which the last fragment would be missing and
  // the duration would fall short.
  ASSERT_FALSE((*m)->FlushFragment(&f));
  ASSERT_TRUE(f.has_value());
  bytes += f->Bytes;
  // The audio track's traf is there (tfhd of track 2).
  ASSERT_NE(bytes.find(ovix::testing::Hex("74666864 00020000 00000002")), std::string::npos);
  SegmentScan s = ScanSegmentBytes(Track((*m)->Init()), bytes);
  EXPECT_EQ(s.Stop, "");
  EXPECT_EQ(s.ValidLength, static_cast<int64_t>(bytes.size()));
  // 100 video frames of 40 ms; the audio's own clock does not enter.
  EXPECT_EQ(s.DurationMS, 4000);
  EXPECT_EQ(s.SeekPoints.size(), 4u);  // keyframes every second, fragments of 1 s
}

TEST(ScanSegment, HostileSizesAndLimits) {
  Muxed m = testmedia::Mux(H264(), 0, 150);
  InitTrack t = Track(m.init);
  // Builds a box header with any claimed size. Above 32 bits it writes size 1, the type and then
  // the 64-bit size. The 64 zero bytes behind it make sure that the header is complete, so it is
  // the size that gets refused and not a short read.
  auto huge = [](const std::string& box_type, uint64_t size) {
    std::string out;
    mux::BoxWriter w(out);
    if (size > 0xFFFFFFFFu) {
      w.U32(1);
      w.FourCC(box_type);
      w.U64(size);
    } else {
      w.U32(static_cast<uint32_t>(size));
      w.FourCC(box_type);
    }
    return out + std::string(64, '\0');
  };
  // Three sizes exceed the bytes left, in the 32-bit and in the 64-bit form, and 3 is less than a
  // header. None may lead to a large read or cost the good fragments in front.
  for (const auto& tail : {huge("moof", 0xFFFFFFF0u), huge("moof", uint64_t{1} << 62),
                           huge("moof", 3), huge("mdat", 1 << 20)}) {
    SegmentScan s = ScanSegmentBytes(t, m.bytes + tail);
    EXPECT_EQ(s.ValidLength, static_cast<int64_t>(m.bytes.size()));
    EXPECT_FALSE(s.Capped);
    EXPECT_NE(s.Stop, "");
  }
  // A fixed seed gives the same noise on every run.
  std::mt19937 rng(7);
  std::string noise(1 << 16, '\0');
  for (char& ch : noise) ch = static_cast<char>(rng());
  SegmentScan junk = ScanSegmentBytes(t, noise);
  EXPECT_EQ(junk.ValidLength, 0);
  EXPECT_EQ(junk.Fragments, 0);
  EXPECT_TRUE(junk.SeekPoints.empty());
  // An empty file is at its end from the start, so it has no fragments and also no reason for
  // stopping.
  EXPECT_EQ(ScanSegmentBytes(t, "").Stop, "");
  EXPECT_EQ(ScanSegmentBytes(t, "").Fragments, 0);

  // The limits stop the scan without judging the rest.
  SegmentScan capped = ScanSegmentBytes(t, m.bytes, {.MaxFragments = 2});
  EXPECT_TRUE(capped.Capped);
  EXPECT_EQ(capped.Fragments, 2);
  // The third fragment's offset is the end of the second, so ValidLength covers exactly the two
  // that were counted.
  EXPECT_EQ(capped.ValidLength, static_cast<int64_t>(m.offsets[2]));
  // The first moof is already over 64 bytes, so nothing is accepted, and Capped tells this apart
  // from a damaged file.
  SegmentScan big_moof = ScanSegmentBytes(t, m.bytes, {.MaxMoofBytes = 64});
  EXPECT_TRUE(big_moof.Capped);
  EXPECT_EQ(big_moof.ValidLength, 0);
  // The first fragment holds more than 10 samples and is refused whole; it is not counted in part.
  SegmentScan many = ScanSegmentBytes(t, m.bytes, {.MaxSamplesPerFragment = 10});
  EXPECT_TRUE(many.Capped);
  EXPECT_EQ(many.ValidLength, 0);
}

TEST(ScanSegment, FromAFile) {
  Muxed m = testmedia::Mux(H264(), 0, 150);
  ovix::testing::TempDir dir;
  // Cuts into the last mdat, so the file's last fragment must go while FileSize still reports the
  // torn length.
  std::string torn = m.bytes.substr(0, m.bytes.size() - 100);
  std::string path = dir.Write("a.m4s", torn);
  auto s = ScanSegmentFile(Track(m.init), path);
  ASSERT_TRUE(s.has_value()) << s.error().message();
  // The same bytes scanned in memory serve as the reference, so both ways of reading must agree
  // field by field.
  SegmentScan want = ScanSegmentBytes(Track(m.init), torn);
  EXPECT_EQ(s->ValidLength, want.ValidLength);
  EXPECT_EQ(s->ValidLength, static_cast<int64_t>(m.offsets.back()));
  EXPECT_EQ(s->FileSize, static_cast<int64_t>(torn.size()));
  EXPECT_EQ(s->DurationMS, want.DurationMS);
  EXPECT_EQ(s->SeekPoints, want.SeekPoints);
  EXPECT_EQ(s->Stop, want.Stop);

  auto missing = ScanSegmentFile(Track(m.init), dir.path() + "/none.m4s");
  ASSERT_FALSE(missing.has_value());
  // The message must name the file, since a caller working through many segments could not place
  // the error otherwise.
  EXPECT_NE(missing.error().message().find("none.m4s"), std::string::npos);

  std::string init_path = dir.Write("i.mp4", m.init);
  auto init = ReadInit(init_path);
  ASSERT_TRUE(init.has_value()) << init.error().message();
  EXPECT_EQ(init->Codec, "h264");
  // Here the file opens and reads well but does not parse, so the path has to be added to the
  // parser's error.
  auto bad = ReadInit(dir.Write("bad.mp4", "nonsense"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().message().find("bad.mp4"), std::string::npos);
  // One byte over the limit, the smallest file that is refused for its size.
  auto big = ReadInit(dir.Write("big.mp4", std::string(kMaxInitBytes + 1, '\0')));
  ASSERT_FALSE(big.has_value());
}

}  // namespace
}  // namespace ovix::storage
