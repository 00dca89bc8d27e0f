#include "storage/recorder.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "mux/box.h"
#include "proc/proc.h"
#include "support/scriptcam.h"
#include "support/tempdir.h"

namespace ovix::storage {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A real H.264 encoding at 25 fps with a keyframe every `gop` frames.
struct Encoded {
  domain::StreamInfo info;
  std::vector<std::string> aus;  // Annex-B
  std::vector<bool> keys;
};

Encoded Encode(int frames, int gop, bool pcma) {
  Encoded e;
  e.info = {.ID = "cam1/main",
            .Codec = domain::CodecH264,
            .Width = 320,
            .Height = 240,
            .TimeScale = 90000};
  if (pcma) {
    e.info.HasAudio = true;
    e.info.AudioCodec = domain::CodecPCMA;
    e.info.AudioTimeScale = 8000;
    e.info.AudioChannels = 1;
  }
  for (const auto& au : ovix::testing::EncodeAccessUnits(false, frames, gop)) {
    for (const auto& nal : au) {
      int type = domain::NALType(domain::CodecH264, nal);
      if (type == domain::kH264SPS && e.info.SPS.empty()) e.info.SPS = nal;
      if (type == domain::kH264PPS && e.info.PPS.empty()) e.info.PPS = nal;
    }
    e.aus.push_back(domain::AnnexB(au));
    e.keys.push_back(domain::IsKeyframeAccessUnit(domain::CodecH264, e.aus.back()));
  }
  return e;
}

// Frames `spacing_ms` apart (25 fps by default); those fed with `camera_late`
// or `arrival_late` come that much later by the camera's clock or by arrival
// (frames after an outage).
struct Pace {
  int spacing_ms = 40;
  std::chrono::milliseconds camera_late = 0ms, arrival_late = 0ms;
};

// Feeds frames [from, to) with arrival times on the media clock, and 20 ms of
// G.711 after each frame when the stream has it.
void Feed(Recorder& r, const Encoded& e, int from, int to, WallTime t0, int jump_at = -1,
          Pace pace = {}) {
  std::string alaw(160, '\xd5');
  for (int i = from; i < to; ++i) {
    const int64_t ms = int64_t{i} * pace.spacing_ms;
    const int64_t pts = (ms + pace.camera_late.count()) * 90;
    domain::Packet p{.Codec = domain::CodecH264,
                     .Data = e.aus[i],
                     .PTS = pts,
                     .DTS = pts,
                     .TimeScale = 90000,
                     .Keyframe = e.keys[i],
                     .Received = t0 + std::chrono::milliseconds(ms) + pace.arrival_late,
                     .Discontinuity = i == jump_at};
    ASSERT_FALSE(r.WritePacket(p)) << i;
    if (e.info.HasAudio) {
      domain::Packet a{.Codec = domain::CodecPCMA,
                       .Data = alaw,
                       .PTS = int64_t{i} * 320,
                       .DTS = int64_t{i} * 320,
                       .TimeScale = 8000,
                       .Audio = true,
                       .Received = p.Received};
      ASSERT_FALSE(r.WritePacket(a));
    }
  }
}

log::Logger Logger(std::shared_ptr<log::MemorySink> sink) {
  return log::Logger(std::move(sink), log::Level::kDebug);
}

std::unique_ptr<Store> OpenStore(const std::string& root, int64_t segment_seconds) {
  config::StorageConfig cfg;
  cfg.path = root;
  cfg.segment_seconds = segment_seconds;
  auto s = Store::Open(cfg, Logger(std::make_shared<log::MemorySink>()));
  EXPECT_TRUE(s.has_value()) << s.error().message();
  return s ? std::move(*s) : nullptr;
}

std::string ReadFile(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Frames decoded from init + segment by ffmpeg; -1 on any decoder complaint.
int Count(const std::string& text, std::string_view needle) {
  int n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

int DecodedFrames(const std::string& init, const std::string& segment) {
  auto r =
      proc::Run(Context::WithTimeout(Context::Background(), 60s),
                {"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v", "-show_entries",
                 "stream=nb_read_frames", "-of", "csv=p=0", "concat:" + init + "|" + segment});
  if (r.err) return -1;
  try {
    return std::stoi(r.output);
  } catch (...) {
    return -1;
  }
}

// Each seek point's offset is the start of a moof whose first video sample
// is a sync sample.
void ExpectSeekPointsAtKeyframeFragments(const Segment& s) {
  std::string data = ReadFile(s.Path);
  ASSERT_FALSE(s.SeekPoints.empty()) << s.Path;
  EXPECT_EQ(s.SeekPoints[0], (SeekPoint{0, 0}));
  for (const auto& sp : s.SeekPoints) {
    ASSERT_LT(sp.Offset, static_cast<int64_t>(data.size()));
    std::string_view at = std::string_view(data).substr(static_cast<size_t>(sp.Offset));
    mux::BoxIterator it(at);
    mux::Box moof;
    Error err;
    ASSERT_TRUE(it.Next(&moof, &err)) << err.message();
    ASSERT_EQ(moof.type, "moof");
    // The first traf's trun: flags, count, offset, then the first sample's
    // duration, size and (when present) flags.
    size_t trun = moof.bytes.find("trun");
    ASSERT_NE(trun, std::string_view::npos);
    mux::FieldReader r(moof.bytes.substr(trun + 4));
    uint32_t flags = r.U32() & 0xFFFFFF;
    r.Skip(12);  // count, data offset, first duration
    r.U32();     // size
    if (flags & 0x400) {
      EXPECT_EQ(r.U32(), 0u) << "offset " << sp.Offset;
    }
  }
}

TEST(Recorder, SegmentsRollAtKeyframesAndBecomeRows) {
  ovix::testing::TempDir dir;
  auto store = OpenStore(dir.path(), 2);
  ASSERT_TRUE(store);
  Encoded e = Encode(125, 25, true);
  ASSERT_EQ(e.aus.size(), 125u);
  auto sink = std::make_shared<log::MemorySink>();
  auto rec = Recorder::New(store.get(), Logger(sink), e.info);
  ASSERT_TRUE(rec.has_value()) << rec.error().message();
  EXPECT_EQ((*rec)->ID(), "cam1/main/recorder");
  ASSERT_FALSE((*rec)->OnStart(e.info));
  EXPECT_EQ((*rec)->OnStart(e.info).message(), "recorder: OnStart called twice");

  // The stream is joined mid-GOP: frames 5..24 are dropped, the first
  // segment opens at the keyframe of frame 25 (1.0 s).
  WallTime t0 = std::chrono::system_clock::now() - 10s;
  Feed(**rec, e, 5, 90, t0);
  int64_t t0_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(t0.time_since_epoch()).count();
  auto live = store->LiveSnapshot("cam1", "main", 0, t0_ms + 100000, t0_ms + 3600);
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live[0].StartMS, t0_ms + 3000);  // the second segment, opened at 3.0 s
  Feed(**rec, e, 90, 125, t0);
  (*rec)->OnStop(Error());
  EXPECT_TRUE(store->LiveSnapshot("cam1", "main", 0, t0_ms + 100000, t0_ms).empty());
  EXPECT_TRUE(sink->Text().find("recorder stopped") != std::string::npos);

  auto rows =
      store->index().QuerySegments(Context::Background(), "cam1", "main", 0, int64_t{1} << 62);
  ASSERT_TRUE(rows.has_value()) << rows.error().message();
  // Segments open at 1.0 s and at 3.0 s (the first keyframe 2 s later); the
  // stream ends at 4.96 s.
  ASSERT_EQ(rows->size(), 2u);
  const Segment& a = (*rows)[0];
  const Segment& b = (*rows)[1];
  EXPECT_EQ(a.StartMS, t0_ms + 1000);
  EXPECT_EQ(a.DurationMS, 1960);  // media time from first to last frame
  EXPECT_EQ(a.EndMS, a.StartMS + 1960);
  EXPECT_EQ(b.StartMS, t0_ms + 3000);
  EXPECT_EQ(b.DurationMS, 1960);
  auto [init_path, found] = store->FindInit("cam1", "main", a.InitHash);
  ASSERT_TRUE(found);
  EXPECT_EQ(a.Codec, "h264");
  EXPECT_EQ(a.InitHash.size(), 16u);
  EXPECT_EQ(DecodedFrames(init_path, a.Path), 50);
  EXPECT_EQ(DecodedFrames(init_path, b.Path), 50);
  for (const auto& s : *rows) {
    EXPECT_EQ(s.SizeBytes, static_cast<int64_t>(fs::file_size(s.Path)));
    EXPECT_EQ(s.AudioCodec, "pcma");
    EXPECT_EQ(s.AudioPath, SidecarPath(s.Path, "pcma"));
    EXPECT_EQ(fs::file_size(s.AudioPath), 50u * 160);  // raw A-law, nothing else
    ExpectSeekPointsAtKeyframeFragments(s);
    auto parsed = ParseSegmentPath(dir.path(), s.Path);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->Camera, "cam1");
  }
  EXPECT_EQ(a.SeekPoints.size(), 2u);  // keyframes at 0 and 1 s into the segment
  EXPECT_EQ(a.SeekPoints[1].RelativeMS, 1000);
}

// The sidecar holds exactly the audio that came while its segment was open,
// in order, although it is written once per fragment; while recording, the
// audio that came before the last fragment on disk is on disk too.
TEST(Recorder, SidecarHoldsEachSegmentsAudioWrittenWithItsFragments) {
  ovix::testing::TempDir dir;
  auto store = OpenStore(dir.path(), 2);
  ASSERT_TRUE(store);
  Encoded e = Encode(125, 25, true);
  auto rec = Recorder::New(store.get(), Logger(std::make_shared<log::MemorySink>()), e.info);
  ASSERT_TRUE(rec.has_value()) << rec.error().message();
  ASSERT_FALSE((*rec)->OnStart(e.info));
  WallTime t0 = std::chrono::system_clock::now() - 10s;
  // Every packet's samples are told apart by their value.
  auto samples = [](int frame) { return std::string(160, static_cast<char>(frame)); };
  auto feed = [&](int from, int to) {
    for (int i = from; i < to; ++i) {
      int64_t pts = int64_t{i} * 3600;
      auto received = t0 + std::chrono::milliseconds(i * 40);
      ASSERT_FALSE((*rec)->WritePacket({.Codec = domain::CodecH264,
                                        .Data = e.aus[i],
                                        .PTS = pts,
                                        .DTS = pts,
                                        .TimeScale = 90000,
                                        .Keyframe = e.keys[i],
                                        .Received = received}));
      std::string a = samples(i);
      ASSERT_FALSE((*rec)->WritePacket({.Codec = domain::CodecPCMA,
                                        .Data = a,
                                        .PTS = int64_t{i} * 320,
                                        .DTS = int64_t{i} * 320,
                                        .TimeScale = 8000,
                                        .Audio = true,
                                        .Received = received}));
    }
  };
  auto expected = [&](int from, int to) {
    std::string out;
    for (int i = from; i < to; ++i) out += samples(i);
    return out;
  };

  feed(0, 40);  // the first segment is open, one fragment is on disk
  std::vector<std::string> open_sidecars;
  for (const auto& f : fs::recursive_directory_iterator(dir.path())) {
    if (f.path().extension() == ".alaw") open_sidecars.push_back(f.path().string());
  }
  ASSERT_EQ(open_sidecars.size(), 1u);
  std::string on_disk = ReadFile(open_sidecars[0]);
  // Fragments are cut at keyframes: the first (frames 0..24) is on disk, and
  // so is all the audio that came before it; the rest waits for the next.
  EXPECT_EQ(on_disk, expected(0, 25));

  feed(40, 125);
  (*rec)->OnStop(Error());
  auto rows =
      store->index().QuerySegments(Context::Background(), "cam1", "main", 0, int64_t{1} << 62);
  ASSERT_TRUE(rows.has_value()) << rows.error().message();
  ASSERT_EQ(rows->size(), 3u);  // at frames 0, 50 and 100
  int64_t t0_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(t0.time_since_epoch()).count();
  for (size_t k = 0; k < rows->size(); ++k) {
    int from = static_cast<int>(((*rows)[k].StartMS - t0_ms) / 40);
    int to = k + 1 < rows->size() ? static_cast<int>(((*rows)[k + 1].StartMS - t0_ms) / 40) : 125;
    EXPECT_EQ(from, static_cast<int>(k) * 50);
    EXPECT_EQ(ReadFile((*rows)[k].AudioPath), expected(from, to)) << k;
  }
}

TEST(Recorder, StopCasesAndRefusals) {
  ovix::testing::TempDir dir;
  auto store = OpenStore(dir.path(), 20);
  Encoded e = Encode(30, 25, false);
  auto sink = std::make_shared<log::MemorySink>();

  EXPECT_EQ(Recorder::New(nullptr, Logger(sink), e.info).error().message(),
            "recorder: store required");
  for (const char* id : {"cam1", "/main", "cam1/", ""}) {
    domain::StreamInfo bad = e.info;
    bad.ID = id;
    EXPECT_EQ(Recorder::New(store.get(), Logger(sink), bad).error().message(),
              "recorder: bad StreamInfo.ID " + log::Quote(id) + " (want cam/stream)");
  }
  auto idle = Recorder::New(store.get(), Logger(sink), e.info);
  std::string au = e.aus[0];
  domain::Packet first{
      .Codec = domain::CodecH264, .Data = au, .TimeScale = 90000, .Keyframe = true};
  EXPECT_EQ((*idle)->WritePacket(first).message(), "recorder: WritePacket before OnStart");

  // Never a keyframe: no file, no row.
  auto none = Recorder::New(store.get(), Logger(sink), e.info);
  ASSERT_FALSE((*none)->OnStart(e.info));
  Feed(**none, e, 1, 20, std::chrono::system_clock::now());
  (*none)->OnStop(Error::Wrap("rtsp read", Error::New("connection reset")));
  EXPECT_NE(sink->Text().find("recorder stopped with error"), std::string::npos);
  EXPECT_TRUE(store->index().OldestGlobal(Context::Background(), 10)->empty());

  // 280 ms of media, less than one 500 ms fragment: the flush writes it.
  auto brief = Recorder::New(store.get(), Logger(sink), e.info);
  ASSERT_FALSE((*brief)->OnStart(e.info));
  Feed(**brief, e, 0, 8, std::chrono::system_clock::now());
  (*brief)->OnStop(Error());
  auto rows = store->index().OldestGlobal(Context::Background(), 10);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].DurationMS, 280);
  EXPECT_EQ((*rows)[0].SeekPoints, (std::vector<SeekPoint>{{0, 0}}));
  auto [init, ok] = store->FindInit("cam1", "main", (*rows)[0].InitHash);
  EXPECT_EQ(DecodedFrames(init, (*rows)[0].Path), 8);
  // A later start is accepted after the stop.
  EXPECT_FALSE((*brief)->OnStart(e.info));
  (*brief)->OnStop(Error());
}

// What the recorder's own open does; tests put a failing device in front.
Result<int> OpenForWrite(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return Fail("open " + path);
  return fd;
}

TEST(Recorder, FullDiskIsRetriedAtTheNextKeyframe) {
  ovix::testing::TempDir dir;
  auto store = OpenStore(dir.path(), 1);
  Encoded e = Encode(150, 25, false);
  auto sink = std::make_shared<log::MemorySink>();
  auto rec = Recorder::New(store.get(), Logger(sink), e.info);
  ASSERT_FALSE((*rec)->OnStart(e.info));
  // The first two segment files land on a device that is always full.
  int opens = 0;
  (*rec)->SetOpenFile([&](const std::string& path) -> Result<int> {
    if (++opens <= 2) return ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    return OpenForWrite(path);
  });
  Feed(**rec, e, 0, 150, std::chrono::system_clock::now() - 20s);  // never an error
  (*rec)->OnStop(Error());
  EXPECT_NE(sink->Text().find("segment write failed; retrying at next keyframe"), std::string::npos)
      << sink->Text();
  EXPECT_NE(sink->Text().find("segment writing resumed"), std::string::npos);
  auto rows = store->index().OldestGlobal(Context::Background(), 10);
  ASSERT_TRUE(rows.has_value());
  // Segments at 0 s and 1 s failed with their first fragment, written when
  // the keyframes at 1 s and 2 s rolled them; recording resumed at the
  // keyframe at 2 s, in four 1 s segments.
  ASSERT_EQ(rows->size(), 4u);
  auto [init, ok] = store->FindInit("cam1", "main", (*rows)[0].InitHash);
  for (const auto& s : *rows) {
    EXPECT_EQ(DecodedFrames(init, s.Path), 25) << s.Path;  // one clean 1 s GOP each
    ExpectSeekPointsAtKeyframeFragments(s);
  }
}

// Descriptors of this process open on path.
int OpenDescriptorsOn(const std::string& path) {
  int n = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (fs::read_symlink(e.path(), ec) == path) ++n;
  }
  return n;
}

// A segment whose close fails still has its audio sidecar closed (no
// descriptor is left behind, however many segments fail), and failed sidecar
// writes are logged once per sidecar, not once per packet.
TEST(Recorder, SidecarIsClosedWhenSegmentCloseFailsAndItsWriteErrorsAreLogged) {
  ovix::testing::TempDir dir;
  // Segments long enough for several fragments: the sidecar is written once
  // per fragment, so the last segment's sidecar fails more than once.
  auto store = OpenStore(dir.path(), 3);
  Encoded e = Encode(150, 25, true);
  auto sink = std::make_shared<log::MemorySink>();
  auto rec = Recorder::New(store.get(), Logger(sink), e.info);
  ASSERT_FALSE((*rec)->OnStart(e.info));
  const int baseline = OpenDescriptorsOn("/dev/full");
  int segments = 0, sidecars = 0;
  (*rec)->SetOpenFile([&](const std::string& path) -> Result<int> {
    if (path.ends_with(".alaw")) {
      ++sidecars;  // every sidecar lands on a full device
      return ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    }
    // The first two segments get a descriptor that is not open: every write,
    // sync and close of it fails.
    if (++segments <= 2) return 1 << 30;
    return OpenForWrite(path);
  });
  Feed(**rec, e, 0, 150, std::chrono::system_clock::now() - 20s);
  (*rec)->OnStop(Error());
  EXPECT_GE(sidecars, 3);
  EXPECT_EQ(OpenDescriptorsOn("/dev/full"), baseline);
  std::string log = sink->Text();
  size_t first = log.find("audio sidecar write failed");
  ASSERT_NE(first, std::string::npos) << log;
  EXPECT_NE(log.find("No space left on device", first), std::string::npos) << log;
  size_t lines = 0;
  for (size_t at = first; at != std::string::npos;
       at = log.find("audio sidecar write failed", at + 1)) {
    ++lines;
  }
  EXPECT_LE(lines, 2u * static_cast<size_t>(sidecars));  // the first failure and the count
  EXPECT_NE(log.find("failed_writes="), std::string::npos) << log;
}

// Segments that fail on a full disk leave no audio sidecar behind: every
// sidecar on disk belongs to an indexed segment.
TEST(Recorder, FailedSegmentsLeaveNoSidecarBehind) {
  ovix::testing::TempDir dir;
  auto store = OpenStore(dir.path(), 1);
  Encoded e = Encode(150, 25, true);
  auto sink = std::make_shared<log::MemorySink>();
  auto rec = Recorder::New(store.get(), Logger(sink), e.info);
  ASSERT_FALSE((*rec)->OnStart(e.info));
  int segments = 0;
  (*rec)->SetOpenFile([&](const std::string& path) -> Result<int> {
    if (!path.ends_with(".alaw") && ++segments <= 2) {
      return ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    }
    return OpenForWrite(path);
  });
  Feed(**rec, e, 0, 150, std::chrono::system_clock::now() - 20s);
  (*rec)->OnStop(Error());
  auto rows = store->index().OldestGlobal(Context::Background(), 10);
  ASSERT_TRUE(rows.has_value());
  ASSERT_FALSE(rows->empty());
  std::set<std::string> indexed;
  for (const auto& r : *rows) indexed.insert(r.AudioPath);
  int sidecars = 0;
  for (const auto& f : fs::recursive_directory_iterator(dir.path())) {
    if (f.path().extension() != ".alaw") continue;
    ++sidecars;
    EXPECT_TRUE(indexed.count(f.path().string())) << f.path();
  }
  EXPECT_GT(sidecars, 0);
}

// A disk that stays full is one warning per interval, not one per keyframe:
// a segment that merely opens is no sign that writing works again.
TEST(Recorder, FullDiskWarnsOnceAndResumesOnceFragmentsLand) {
  ovix::testing::TempDir dir;
  auto store = OpenStore(dir.path(), 1);
  Encoded e = Encode(250, 25, false);
  auto sink = std::make_shared<log::MemorySink>();
  auto rec = Recorder::New(store.get(), Logger(sink), e.info);
  ASSERT_FALSE((*rec)->OnStart(e.info));
  bool full = true;
  (*rec)->SetOpenFile([&](const std::string& path) -> Result<int> {
    if (full) return ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    return OpenForWrite(path);
  });
  WallTime t0 = std::chrono::system_clock::now() - 20s;
  Feed(**rec, e, 0, 200, t0);  // eight GOPs on a full disk
  EXPECT_EQ(Count(sink->Text(), "segment write failed; retrying at next keyframe"), 1)
      << sink->Text();
  EXPECT_EQ(Count(sink->Text(), "segment writing resumed"), 0) << sink->Text();
  full = false;
  Feed(**rec, e, 200, 250, t0);
  (*rec)->OnStop(Error());
  EXPECT_EQ(Count(sink->Text(), "segment writing resumed"), 1) << sink->Text();
  auto rows = store->index().OldestGlobal(Context::Background(), 10);
  ASSERT_TRUE(rows.has_value());
  EXPECT_EQ(rows->size(), 2u);  // the GOPs at 8 s and 9 s
}

// The camera's clock jumped at frame 40 (mid-GOP): the segment holding
// frames 0..39 is closed and indexed at once, the next one opens at the
// keyframe of frame 50, and each decodes whole.
TEST(Recorder, DiscontinuityClosesTheSegmentAndTheNextOpensAtAKeyframe) {
  ovix::testing::TempDir dir;
  auto store = OpenStore(dir.path(), 60);
  Encoded e = Encode(100, 25, false);
  auto sink = std::make_shared<log::MemorySink>();
  auto rec = Recorder::New(store.get(), Logger(sink), e.info);
  ASSERT_FALSE((*rec)->OnStart(e.info));
  Feed(**rec, e, 0, 60, std::chrono::system_clock::now() - 10s, 40);
  auto rows = store->index().OldestGlobal(Context::Background(), 10);
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 1u);  // closed at the jump, not at the stop
  Feed(**rec, e, 60, 100, std::chrono::system_clock::now() - 10s);
  (*rec)->OnStop(Error());
  rows = store->index().OldestGlobal(Context::Background(), 10);
  ASSERT_EQ(rows->size(), 2u);
  auto [init, ok] = store->FindInit("cam1", "main", (*rows)[0].InitHash);
  EXPECT_EQ(DecodedFrames(init, (*rows)[0].Path), 40);
  EXPECT_EQ((*rows)[0].DurationMS, 39 * 40);
  EXPECT_EQ(DecodedFrames(init, (*rows)[1].Path), 50);
  for (const auto& s : *rows) ExpectSeekPointsAtKeyframeFragments(s);
}

// A camera (or the machine) that stands still mid-segment and then goes on
// mid-GOP. The outage is no keyframe drought: the pictures after it stay with
// the ones they need until the next keyframe, which starts the next segment
// (the muxer has by then cut a fragment without a keyframe, and would not cut
// at that keyframe on its own). Nothing is lost and every segment decodes
// from its start.
TEST(Recorder, OutageKeepsItsPicturesAndTheNextSegmentStartsAtAKeyframe) {
  struct Case {
    const char* name;
    int64_t segment_seconds;
    int last_before;  // the last frame before the outage
    std::chrono::milliseconds outage;
    int frames;
  };
  for (const Case& c : {
           // Over the no-keyframe limit (8 s) on the first picture after it.
           Case{"past the limit at once", 4, 87, 10s, 150},
           // Shorter than 10 s, but longer than a segment.
           Case{"a segment long", 4, 87, 6s, 150},
           // Just under the limit (40 s); pictures before the keyframe cross it.
           Case{"under the limit", 20, 388, 24200ms, 450},
           // Under the limit throughout: the first keyframe after it rolls.
           Case{"long outage, early", 20, 110, 75s, 200},
       }) {
    SCOPED_TRACE(c.name);
    ovix::testing::TempDir dir;
    auto store = OpenStore(dir.path(), c.segment_seconds);
    Encoded e = Encode(c.frames, 25, false);
    auto sink = std::make_shared<log::MemorySink>();
    auto rec = Recorder::New(store.get(), Logger(sink), e.info);
    ASSERT_FALSE((*rec)->OnStart(e.info));
    WallTime t0 = std::chrono::system_clock::now() - 200s;
    Feed(**rec, e, 0, c.last_before + 1, t0);
    Feed(**rec, e, c.last_before + 1, c.frames, t0, -1,
         {.camera_late = c.outage, .arrival_late = c.outage});
    (*rec)->OnStop(Error());
    auto rows = store->index().OldestGlobal(Context::Background(), 100);
    ASSERT_TRUE(rows.has_value());
    ASSERT_GE(rows->size(), 2u) << sink->Text();
    auto [init, ok] = store->FindInit("cam1", "main", (*rows)[0].InitHash);
    int decoded = 0;
    for (const auto& s : *rows) {
      ExpectSeekPointsAtKeyframeFragments(s);
      int n = DecodedFrames(init, s.Path);
      EXPECT_GT(n, 0) << s.Path;
      decoded += n;
    }
    EXPECT_EQ(decoded, c.frames);
    EXPECT_EQ(Count(sink->Text(), "segment rolled without one"), 0) << sink->Text();
  }
}

// One keyframe, then none: segments still close at twice the segment length,
// reach the index with bounded sizes, and the muxer holds a bounded amount.
TEST(Recorder, NoFurtherKeyframeStillMakesBoundedSegments) {
  ovix::testing::TempDir dir;
  auto store = OpenStore(dir.path(), 2);
  Encoded e = Encode(300, 1000, false);  // 12 s, one IDR
  ASSERT_EQ(std::count(e.keys.begin(), e.keys.end(), true), 1);
  auto sink = std::make_shared<log::MemorySink>();
  auto rec = Recorder::New(store.get(), Logger(sink), e.info);
  ASSERT_FALSE((*rec)->OnStart(e.info));
  size_t max_held = 0;
  WallTime t0 = std::chrono::system_clock::now() - 20s;
  for (int i = 0; i < 300; i += 10) {
    Feed(**rec, e, i, i + 10, t0);
    max_held = std::max(max_held, (*rec)->HeldBytes());
  }
  auto rows = store->index().OldestGlobal(Context::Background(), 10);
  ASSERT_TRUE(rows.has_value());
  // Rolled at 4 s and 8 s without a keyframe.
  ASSERT_EQ(rows->size(), 2u) << sink->Text();
  (*rec)->OnStop(Error());
  rows = store->index().OldestGlobal(Context::Background(), 10);
  ASSERT_EQ(rows->size(), 3u);
  for (const auto& s : *rows) {
    EXPECT_LE(s.DurationMS, 4000) << s.Path;
    EXPECT_EQ(s.SizeBytes, static_cast<int64_t>(fs::file_size(s.Path)));
  }
  EXPECT_LE(max_held, mux::kMaxFragmentBytes);
  auto [init, ok] = store->FindInit("cam1", "main", (*rows)[0].InitHash);
  EXPECT_EQ(DecodedFrames(init, (*rows)[0].Path), 100);  // the one with the IDR
  EXPECT_EQ(Count(sink->Text(), "no keyframe; segment rolled without one"), 1) << sink->Text();
}

// The same kind of stream with outages and slow pictures: an outage (on both
// clocks) does not count towards the limit; a leap of one clock alone (a
// daemon that stood still, the camera's clock steady) leaves the other to
// bound the segment; pictures a segment length apart are no outages.
TEST(Recorder, NoFurtherKeyframeStaysBoundedAcrossOutagesAndSlowPictures) {
  struct Case {
    const char* name;
    int64_t segment_seconds;
    int frames, spacing_ms;
    int last_before;  // the last frame before the outage
    std::chrono::milliseconds camera_late, arrival_late;
    size_t rows;
    int64_t first_ms, max_ms;  // the first segment's duration, every other's bound
  };
  for (const Case& c : {
           Case{"outage", 2, 300, 40, 49, 10s, 10s, 3, 99 * 40 + 10000, 4000},
           Case{"arrival leaps alone", 2, 300, 40, 49, 0ms, 10s, 3, 99 * 40, 4000},
           Case{"one picture a second", 1, 12, 1000, 11, 0ms, 0ms, 6, 1000, 2000},
       }) {
    SCOPED_TRACE(c.name);
    ovix::testing::TempDir dir;
    auto store = OpenStore(dir.path(), c.segment_seconds);
    Encoded e = Encode(c.frames, 1000, false);
    auto sink = std::make_shared<log::MemorySink>();
    auto rec = Recorder::New(store.get(), Logger(sink), e.info);
    ASSERT_FALSE((*rec)->OnStart(e.info));
    WallTime t0 = std::chrono::system_clock::now() - 100s;
    Feed(**rec, e, 0, c.last_before + 1, t0, -1, {.spacing_ms = c.spacing_ms});
    Feed(**rec, e, c.last_before + 1, c.frames, t0, -1,
         {c.spacing_ms, c.camera_late, c.arrival_late});
    (*rec)->OnStop(Error());
    auto rows = store->index().OldestGlobal(Context::Background(), 20);
    ASSERT_TRUE(rows.has_value());
    ASSERT_EQ(rows->size(), c.rows) << sink->Text();
    EXPECT_EQ((*rows)[0].DurationMS, c.first_ms);
    for (size_t i = 1; i < rows->size(); ++i) EXPECT_LE((*rows)[i].DurationMS, c.max_ms) << i;
  }
}

}  // namespace
}  // namespace ovix::storage
