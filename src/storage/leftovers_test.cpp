/*
 * Runs start-up recovery, the full rebuild and the index file check against real directory trees
 * in a temporary root, then compares the rows with the files on disk. Segments come either from a
 * real Recorder, stopped or dropped as in a crash, or from HandStream, which writes them without
 * any row. Most tests lay out files, open a store, run one pass and look at its counts, rows and
 * log text. ExpectRowMatchesFile is the common yardstick: it scans a row's file again and requires
 * the same values.
 */
#include "storage/leftovers.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "storage/recorder.h"
#include "storage/segscan.h"
#include "storage/store.h"
#include "storage/testmedia.h"
#include "support/tempdir.h"

namespace ovix::storage {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testmedia::Encoded;

// 25 fps, a keyframe every 25 frames (1 s): the recorder's fragments hold
// one GOP each, and 3 s segments roll at frames 75, 150, ...
const Encoded& Media() {
  // Encoded once and shared, since the tests only read it.
  static const Encoded e = [] {
    // 220 frames is the most Record can be asked for, because it indexes straight into this list;
    // the longest recording here takes 210.
    Encoded m = testmedia::Encode(false, 220, 25);
    // The encoder supplies only pictures. These fields announce an audio track to the recorder,
    // and Record makes up its packets.
    m.info.HasAudio = true;
    m.info.AudioCodec = domain::CodecPCMA;
    m.info.AudioTimeScale = 8000;
    m.info.AudioChannels = 1;
    return m;
  }();
  return e;
}

std::unique_ptr<Store> OpenStore(const std::string& root) {
  config::StorageConfig cfg;
  cfg.path = root;
  // Three seconds at 25 fps is 75 frames, the number that the frame ranges in the tests are built
  // on.
  cfg.segment_seconds = 3;
  auto s = Store::Open(cfg, log::Logger(std::make_shared<log::MemorySink>(), log::Level::kInfo));
  EXPECT_TRUE(s.has_value()) << s.error().message();
  // Null after a failure, which is why callers assert on the result before using it.
  return s ? std::move(*s) : nullptr;
}

std::string ReadFile(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void Append(const std::string& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::app);
  out << bytes;
}

int64_t MS(WallTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

std::vector<Segment> Rows(Store& store, const std::string& cam = "cam1") {
  // The upper bound of 2^62 ms lies beyond any real time, so the query covers the whole stream.
  // The tests index into the result and count on rows in order of start.
  auto rows = store.index().QuerySegments(Context::Background(), cam, "main", 0, int64_t{1} << 62);
  EXPECT_TRUE(rows.has_value()) << rows.error().message();
  return rows.value_or(std::vector<Segment>{});
}

std::vector<std::string> Files(const std::string& root, const std::string& ext) {
  std::vector<std::string> out;
  for (const auto& f : fs::recursive_directory_iterator(root)) {
    if (f.is_regular_file() && f.path().extension() == ext) out.push_back(f.path().string());
  }
  // The directory iterator gives no fixed order, so the list is sorted to keep runs alike.
  std::sort(out.begin(), out.end());
  return out;
}

// Records frames [0, frames) of Media() with arrival times from t0. With
// crash, the recorder is dropped without being stopped, as a killed process
// leaves it: the open segment stays on disk, unindexed.
void Record(Store& store, int frames, WallTime t0, bool crash) {
  const Encoded& e = Media();
  auto rec = Recorder::New(
      &store, log::Logger(std::make_shared<log::MemorySink>(), log::Level::kInfo), e.info);
  // A failed ASSERT in this helper returns from the helper only; the calling test goes on and
  // notices through its own row counts.
  ASSERT_TRUE(rec.has_value()) << rec.error().message();
  ASSERT_FALSE((*rec)->OnStart(e.info));
  for (int i = 0; i < frames; ++i) {
    // 3600 ticks of a 90 kHz clock are 40 ms, one frame at 25 fps. Frame 75 thus has PTS 270000,
    // which is 3 s, where the first segment rolls.
    int64_t pts = int64_t{i} * 3600;
    auto received = t0 + std::chrono::milliseconds(i * 40);
    ASSERT_FALSE((*rec)->WritePacket({.Codec = domain::CodecH264,
                                      .Data = e.aus[static_cast<size_t>(i)],
                                      .PTS = pts,
                                      .DTS = pts,
                                      .TimeScale = 90000,
                                      .Keyframe = e.keys[static_cast<size_t>(i)],
                                      .Received = received}));
    // PCMA holds one sample per byte, so 320 bytes at 8000 Hz last 40 ms and the audio keeps pace
    // with the pictures.
    ASSERT_FALSE((*rec)->WritePacket({.Codec = domain::CodecPCMA,
                                      .Data = std::string(320, '\xd5'),
                                      .PTS = int64_t{i} * 320,
                                      .DTS = int64_t{i} * 320,
                                      .TimeScale = 8000,
                                      .Audio = true,
                                      .Received = received}));
  }
  // OnStop closes the last segment, which gives it a row. Skipping it is what leaves a leftover
  // behind.
  if (!crash) (*rec)->OnStop(Error());
}

// The row's fields are what the file holds.
void ExpectRowMatchesFile(Store& store, const std::string& root, const Segment& s) {
  // Adds the path to any failure below, which helps when this runs in a loop.
  SCOPED_TRACE(s.Path);
  EXPECT_EQ(s.SizeBytes, static_cast<int64_t>(fs::file_size(s.Path)));
  auto parsed = ParseSegmentPath(root, s.Path);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(s.StartMS, MS(parsed->Start));
  EXPECT_EQ(s.EndMS, s.StartMS + s.DurationMS);
  // The init is looked up through the row's own hash, so a row that names an init not on disk
  // fails here.
  auto [init_path, found] = store.FindInit(s.Camera, s.Stream, s.InitHash);
  ASSERT_TRUE(found);
  auto init = ReadInit(init_path);
  ASSERT_TRUE(init.has_value());
  EXPECT_EQ(s.Codec, init->Codec);
  auto scan = ScanSegmentFile(*init, s.Path);
  ASSERT_TRUE(scan.has_value());
  EXPECT_EQ(scan->ValidLength, s.SizeBytes);
  // An empty stop reason means that the scan ran to the end of the file, so no torn bytes remain.
  EXPECT_EQ(scan->Stop, "");
  // Holds for rows made from a scan. A row written by the recorder is one frame, 40 ms, shorter,
  // so don't use this helper on those.
  EXPECT_EQ(scan->DurationMS, s.DurationMS);
  EXPECT_EQ(scan->SeekPoints, s.SeekPoints);
}

TEST(RecoverOpenSegments, TornLeftoverIsCutIndexedAndPlayable) {
  ovix::testing::TempDir dir;
  const std::string root = dir.path();
  // 210 frames last 8.4 s, so a start 30 s ago keeps all arrival times in the past.
  WallTime t0 = std::chrono::system_clock::now() - 30s;
  std::string leftover;
  int64_t whole = 0;
  std::vector<Segment> before;
  std::map<std::string, std::pair<std::string, fs::file_time_type>> untouched;
  {
    // This store lives only in the inner block. Opening another one afterwards on the same root
    // plays the part of the restarted process.
    auto store = OpenStore(root);
    ASSERT_TRUE(store);
    // Segments [0,75) and [75,150) closed; [150,210) open with fragments
    // [150,175) and [175,200) on disk, 200..209 still in the muxer.
    Record(*store, 210, t0, /*crash=*/true);
    before = Rows(*store);
    ASSERT_EQ(before.size(), 2u);
    for (const auto& f : Files(root, ".m4s")) {
      // The leftover is known by having no row: there are three files on disk and two rows.
      if (f != before[0].Path && f != before[1].Path) leftover = f;
    }
    ASSERT_FALSE(leftover.empty());
    // The size before any torn bytes are added. Recovery must bring the file back to exactly this
    // length.
    whole = static_cast<int64_t>(fs::file_size(leftover));
    ASSERT_GT(whole, 0);
    // The write of the next fragment was cut short by the crash.
    std::string frag = ReadFile(leftover);
    // The beginning of the file itself is used, so the tail starts like a proper fragment and then
    // breaks off, which is harder to spot than random bytes.
    Append(leftover, frag.substr(0, frag.size() / 3));
    // The newest row's file carries junk now: indexed files are not touched.
    Append(before[1].Path, "not a fragment");
    // Taken after the junk was added, so the junk itself must survive too. Content and mtime are
    // both kept, because a rewrite with equal bytes would show only in the time.
    for (const auto& f : Files(root, ".m4s")) {
      if (f != leftover) untouched[f] = {ReadFile(f), fs::last_write_time(f)};
    }
  }
  auto store = OpenStore(root);
  ASSERT_TRUE(store);
  auto sink = std::make_shared<log::MemorySink>();
  auto got =
      RecoverOpenSegments(*store, Context::Background(), log::Logger(sink, log::Level::kInfo));
  ASSERT_TRUE(got.has_value()) << got.error().message();
  // One file only: the two older segments start before the newest row or are that row's own file,
  // so they are not candidates.
  EXPECT_EQ(got->Recovered, 1);
  EXPECT_EQ(got->Left, 0);

  EXPECT_EQ(static_cast<int64_t>(fs::file_size(leftover)), whole);  // the torn tail is gone
  auto rows = Rows(*store);
  ASSERT_EQ(rows.size(), 3u);
  const Segment& r = rows[2];
  EXPECT_EQ(r.Path, leftover);
  // The segment begins at frame 150, and 150 times 40 ms is 6000 ms.
  EXPECT_EQ(r.StartMS, MS(t0) + 6000);
  EXPECT_EQ(r.DurationMS, 2000);  // frames 150..199, the last one's 40 ms included
  EXPECT_EQ(r.SizeBytes, whole);
  EXPECT_EQ(r.Codec, "h264");
  EXPECT_EQ(r.InitHash, before[0].InitHash);
  // One for each of the keyframes 150 and 175. The second lies 25 frames, or 1000 ms, after the
  // first.
  EXPECT_EQ(r.SeekPoints.size(), 2u);
  EXPECT_EQ(r.SeekPoints[0], (SeekPoint{0, 0}));
  EXPECT_EQ(r.SeekPoints[1].RelativeMS, 1000);
  EXPECT_EQ(r.AudioCodec, "pcma");
  EXPECT_EQ(r.AudioPath, SidecarPath(leftover, "pcma"));
  ExpectRowMatchesFile(*store, root, r);
  auto [init_path, found] = store->FindInit("cam1", "main", r.InitHash);
  ASSERT_TRUE(found);
  // Two whole fragments of 25 frames each decode, so the cut took nothing that could be played.
  EXPECT_EQ(testmedia::DecodedFrames(init_path, leftover), 50);

  std::string text = sink->Text();
  // The duration is passed to the logger as 2000 ms and printed as 2s; the text must match to the
  // character.
  EXPECT_NE(text.find("msg=\"recovered segment\" path=" + leftover + " duration=2s"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("msg=\"cut torn segment tail\""), std::string::npos) << text;

  // Nothing else changed, and a second pass finds nothing to do.
  auto again =
      RecoverOpenSegments(*store, Context::Background(), log::Logger(sink, log::Level::kInfo));
  ASSERT_TRUE(again.has_value());
  // The recovered file is now the newest row, and its own path is excluded from the candidates, so
  // nothing is left to look at.
  EXPECT_EQ(again->Recovered, 0);
  EXPECT_EQ(again->Left, 0);
  EXPECT_EQ(Rows(*store).size(), 3u);
  for (const auto& [path, state] : untouched) {
    EXPECT_EQ(ReadFile(path), state.first) << path;
    // An unchanged mtime shows that the files were not even opened for a cut.
    EXPECT_EQ(fs::last_write_time(path), state.second) << path;
  }
}

// Segment files written by hand for streams the index knows nothing of.
struct HandStream {
  // root and cam say where the files go, and the stream is "main" throughout. init holds the
  // init's bytes and hash the name it is stored under, which tests expect in the rows.
  std::string root, cam;
  std::string init, hash;

  // Without write_init the hash is still worked out but no file is made, which gives a stream
  // whose segments have no init.
  HandStream(const std::string& r, const std::string& c, bool write_init = true) : root(r), cam(c) {
    bool audio = false;
    auto i = mux::BuildInit(Media().info, &audio);
    EXPECT_TRUE(i.has_value());
    init = *i;
    hash = InitHash(init);
    if (write_init) {
      EXPECT_FALSE(WriteInitIfAbsent(root, cam, "main", hash, init));
    }
  }
  // A segment of frames [0, 60) starting at start.
  std::string Segment(WallTime start, const std::string& tail = "") const {
    // The start is carried by the path alone. The media always begins at frame 0, so any start can
    // be paired with the same bytes.
    std::string path = SegmentPath(root, cam, "main", start);
    fs::create_directories(fs::path(path).parent_path());
    // The stream is a temporary, so the file is closed at the end of this statement and its size
    // is final when the path is returned. The tail goes after the last whole fragment, just where
    // a torn write would be.
    std::ofstream(path, std::ios::binary) << testmedia::Mux(Media(), 0, 60).bytes << tail;
    return path;
  }
};

TEST(RecoverOpenSegments, StreamWithoutRowsGetsOnlyItsNewestFile) {
  ovix::testing::TempDir dir;
  HandStream s(dir.path(), "fresh");
  WallTime now = std::chrono::system_clock::now();
  // Both older files are whole and could be indexed. They stay out only because a stream without
  // rows offers a single file.
  std::string old1 = s.Segment(now - 5h);
  std::string old2 = s.Segment(now - 1h);
  std::string newest = s.Segment(now - 10s);
  // Not segments: other names in the tree.
  fs::create_directories(dir.path() + "/fresh/main/scrub");
  // "scrub" is not a four-digit year, so the search for hour directories does not enter it.
  std::ofstream(dir.path() + "/fresh/main/scrub/1.jpg") << "x";
  auto store = OpenStore(dir.path());
  ASSERT_TRUE(store);
  auto got =
      RecoverOpenSegments(*store, Context::Background(),
                          log::Logger(std::make_shared<log::MemorySink>(), log::Level::kInfo));
  ASSERT_TRUE(got.has_value()) << got.error().message();
  // Exactly one, although three files on disk have no row.
  EXPECT_EQ(got->Recovered, 1);
  auto rows = Rows(*store, "fresh");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Path, newest);
  // 60 frames of 40 ms make 2400 ms.
  EXPECT_EQ(rows[0].DurationMS, 2400);
  EXPECT_EQ(rows[0].InitHash, s.hash);
  // The init's source announces audio, but no sidecar was written next to the segment, so the row
  // names none.
  EXPECT_EQ(rows[0].AudioPath, "");
  ExpectRowMatchesFile(*store, dir.path(), rows[0]);
}

TEST(RecoverOpenSegments, OnlyFilesNewerThanTheNewestRow) {
  ovix::testing::TempDir dir;
  HandStream s(dir.path(), "cam");
  WallTime now = std::chrono::system_clock::now();
  auto store = OpenStore(dir.path());
  ASSERT_TRUE(store);
  // The newest row starts 30 min ago; a file 4 h before it is left alone
  // (outside the hours looked at, and older than the row), one 10 min after
  // it is recovered.
  std::string indexed = s.Segment(now - 30min);
  // Written by hand, so that the newest row is at a known time and the hours looked at can be
  // worked out from it.
  Segment row{.Camera = "cam",
              .Stream = "main",
              .StartMS = MS(now - 30min),
              .EndMS = MS(now - 30min) + 2400,
              .Path = indexed,
              .SizeBytes = static_cast<int64_t>(fs::file_size(indexed)),
              .Codec = "h264",
              .InitHash = s.hash};
  ASSERT_FALSE(store->index().InsertSegment(Context::Background(), &row));
  std::string older = s.Segment(now - 30min - 4h);
  std::string after = s.Segment(now - 20min);
  auto got =
      RecoverOpenSegments(*store, Context::Background(),
                          log::Logger(std::make_shared<log::MemorySink>(), log::Level::kInfo));
  ASSERT_TRUE(got.has_value());
  // The row's own file lies in an hour that is read, yet it is not counted, because its path is
  // the one the newest row names.
  EXPECT_EQ(got->Recovered, 1);
  auto rows = Rows(*store, "cam");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].Path, after);
}

TEST(RecoverOpenSegments, FilesThatCannotBeIndexedAreLeftWithAWarning) {
  ovix::testing::TempDir dir;
  WallTime now = std::chrono::system_clock::now();
  const WallTime start = now - 1min;
  struct Case {
    std::string cam;
    // Text as the log line shows it. Where the end of the reason comes from the scanner or the
    // init reader, only its fixed opening is given.
    std::string reason;
    std::function<std::string(HandStream&)> make;  // the leftover's path
  };
  // Each case has a camera of its own with one segment and no rows, so recovery offers precisely
  // that file.
  std::vector<Case> cases = {
      {"noinit", "reason=\"no init file\"", [&](HandStream& s) { return s.Segment(start); }},
      {"newinits", "reason=\"none of the 2 init files is older than the segment\"",
       [&](HandStream& s) {
         // Two inits, both written after the segment began.
         std::ofstream(InitPath(s.root, s.cam, "main", "0123456789abcdef"), std::ios::binary)
             << s.init;
         // A second init is needed for this reason to appear: a sole init is taken whatever its
         // mtime. The segment starts an hour ago, so its limit is one second after that.
         std::string seg = s.Segment(now - 1h);
         for (const auto& f : Files(s.root + "/" + s.cam + "/main/init", ".mp4")) {
           // An hour ahead of now puts both inits far beyond the limit, whatever time they were
           // really written.
           fs::last_write_time(f, fs::file_time_type::clock::now() + 1h);
         }
         return seg;
       }},
      {"garbage", "reason=\"no complete fragment: box",
       [&](HandStream& s) {
         std::string path = s.Segment(start);
         // Opening without append empties the file first, so these bytes replace the good segment
         // and do not follow it.
         std::ofstream(path, std::ios::binary) << std::string(5000, '\x42');
         return path;
       }},
      {"empty", "reason=\"no complete fragment (empty file)\"",
       [&](HandStream& s) {
         std::string path = s.Segment(start);
         // Opened with truncation and given nothing, which leaves a file of length zero under a
         // valid segment name.
         std::ofstream(path, std::ios::binary | std::ios::trunc).flush();
         return path;
       }},
      {"badinit", "reason=\"init: ",
       [&](HandStream& s) {
         std::string path = s.Segment(start);
         // Overwrites the only init in place. It is still chosen by its hash and fails when it is
         // read, before the segment is scanned.
         std::ofstream(InitPath(s.root, s.cam, "main", s.hash), std::ios::binary | std::ios::trunc)
             << "junk";
         return path;
       }},
  };
  std::map<std::string, std::pair<std::string, std::string>> made;  // cam -> path, bytes
  for (auto& c : cases) {
    HandStream s(dir.path(), c.cam, /*write_init=*/c.cam != "noinit");
    std::string path = c.make(s);
    // The bytes are read before recovery runs, to prove afterwards that a file it gives up on was
    // not shortened.
    made[c.cam] = {path, ReadFile(path)};
  }
  auto store = OpenStore(dir.path());
  ASSERT_TRUE(store);
  auto sink = std::make_shared<log::MemorySink>();
  auto got =
      RecoverOpenSegments(*store, Context::Background(), log::Logger(sink, log::Level::kInfo));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->Recovered, 0);
  // One per case: a case that was passed over in silence would show here as a missing count.
  EXPECT_EQ(got->Left, static_cast<int64_t>(cases.size()));
  std::string text = sink->Text();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cam);
    const auto& [path, bytes] = made[c.cam];
    EXPECT_EQ(ReadFile(path), bytes);  // left as it was
    EXPECT_TRUE(Rows(*store, c.cam).empty());
    // Path and reason are matched together, so a reason logged for another case's file does not
    // satisfy this one.
    EXPECT_NE(text.find("level=WARN msg=\"segment left unindexed\" path=" + path + " " + c.reason),
              std::string::npos)
        << text;
  }
}

TEST(RecoverOpenSegments, SeveralInitsTheOneInUseWhenTheSegmentBegan) {
  ovix::testing::TempDir dir;
  WallTime now = std::chrono::system_clock::now();
  HandStream s(dir.path(), "cam");
  // An H.265 init written after the segment began (the camera changed codec).
  Encoded h265 = testmedia::Encode(true, 1, 10);
  bool audio = false;
  std::string later = *mux::BuildInit(h265.info, &audio);
  // Its mtime is the present, an hour after the segment's start, so it falls outside the
  // one-second allowance.
  ASSERT_FALSE(WriteInitIfAbsent(dir.path(), "cam", "main", InitHash(later), later));
  std::string seg = s.Segment(now - 1h);
  // Moved to an hour before the segment began. It is now the only one of the two within the limit,
  // and picking the newest init overall would give the H.265 one instead.
  fs::last_write_time(InitPath(dir.path(), "cam", "main", s.hash),
                      fs::file_time_type::clock::now() - 2h);
  auto store = OpenStore(dir.path());
  ASSERT_TRUE(store);
  auto got =
      RecoverOpenSegments(*store, Context::Background(),
                          log::Logger(std::make_shared<log::MemorySink>(), log::Level::kInfo));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->Recovered, 1);
  auto rows = Rows(*store, "cam");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].InitHash, s.hash);
  EXPECT_EQ(rows[0].Codec, "h264");
}

TEST(RebuildIndex, RowsOfADeletedIndexComeBackFromTheFiles) {
  ovix::testing::TempDir dir;
  const std::string root = dir.path();
  WallTime t0 = std::chrono::system_clock::now() - 1min;
  std::vector<Segment> before;
  {
    auto store = OpenStore(root);
    ASSERT_TRUE(store);
    // Stopped properly, so the short last segment [150,160) gets a row too and there are three to
    // compare with later.
    Record(*store, 160, t0, /*crash=*/false);
    before = Rows(*store);
    ASSERT_EQ(before.size(), 3u);  // [0,75) [75,150) [150,160)
  }
  // The write-ahead log and shared-memory files go along with the database, so that nothing of the
  // old index is left for the new one to pick up.
  for (const char* f : {"/index.db", "/index.db-wal", "/index.db-shm"}) fs::remove(root + f);
  // Beside them: a crash leftover with a torn tail, a file whose name is no
  // segment's, and a segment being recorded right now.
  HandStream other(root, "cam2");
  // 100 bytes after the last fragment that form no fragment, so this file needs a cut before it
  // can be indexed.
  std::string torn = other.Segment(t0, std::string(100, '\x01'));
  std::string misnamed = root + "/cam2/main/notasegment.m4s";
  std::ofstream(misnamed) << "x";
  std::string live = other.Segment(t0 + 10s);
  // A file written just now whose recorder has let it go is indexed.
  std::string fresh = other.Segment(t0 + 20s);

  auto store = OpenStore(root);
  ASSERT_TRUE(store);
  // The start matches the file called live and no other in cam2, so only that one counts as being
  // recorded.
  store->SetLive("cam2/main/recorder",
                 LiveSegment{.Camera = "cam2", .Stream = "main", .StartMS = MS(t0 + 10s)});
  auto sink = std::make_shared<log::MemorySink>();
  auto got = RebuildIndex(*store, Context::Background(), log::Logger(sink, log::Level::kInfo));
  ASSERT_TRUE(got.has_value()) << got.error().message();
  // Three from cam1, plus the torn file and the fresh one from cam2.
  EXPECT_EQ(got->Indexed, 5);
  // The misnamed file and the one being recorded.
  EXPECT_EQ(got->Skipped, 2);
  std::string text = sink->Text();
  EXPECT_NE(text.find("path=" + live + " reason=\"segment is being recorded\""), std::string::npos)
      << text;
  EXPECT_NE(text.find("path=" + misnamed + " reason="), std::string::npos) << text;

  auto rows = Rows(*store);
  ASSERT_EQ(rows.size(), before.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(before[i].Path);
    const Segment& a = before[i];
    const Segment& b = rows[i];
    EXPECT_EQ(b.Path, a.Path);
    EXPECT_EQ(b.StartMS, a.StartMS);
    // The recorder counts from the first picture to the last; the scan
    // to the end of the last one.
    EXPECT_EQ(b.DurationMS, a.DurationMS + 40);
    // These files were closed properly, so the scan must keep them at full length and find no tail
    // to cut.
    EXPECT_EQ(b.SizeBytes, a.SizeBytes);
    EXPECT_EQ(b.Codec, a.Codec);
    EXPECT_EQ(b.InitHash, a.InitHash);
    EXPECT_EQ(b.AudioPath, a.AudioPath);
    EXPECT_EQ(b.AudioCodec, a.AudioCodec);
    EXPECT_EQ(b.SeekPoints, a.SeekPoints);
    ExpectRowMatchesFile(*store, root, b);
  }
  auto cam2 = Rows(*store, "cam2");
  // Neither the misnamed file nor the live one has a row at this point.
  ASSERT_EQ(cam2.size(), 2u);
  EXPECT_EQ(cam2[0].Path, torn);
  EXPECT_EQ(cam2[1].Path, fresh);
  // The row's size is compared with the file's, which shows that the 100 extra bytes were cut
  // before the insert.
  ExpectRowMatchesFile(*store, root, cam2[0]);

  // Once its recorder lets it go, the skipped segment is indexed too;
  // nothing else is indexed twice.
  store->ClearLive("cam2/main/recorder");
  auto again = RebuildIndex(*store, Context::Background(), log::Logger(sink, log::Level::kInfo));
  ASSERT_TRUE(again.has_value());
  // The files indexed in the first pass now have rows, so only the released segment is new.
  EXPECT_EQ(again->Indexed, 1);
  EXPECT_EQ(again->Skipped, 1);  // the misnamed file
  EXPECT_EQ(Rows(*store, "cam2").size(), 3u);
  EXPECT_EQ(Rows(*store).size(), before.size());
}

// index.db removed under the running daemon: noticed, reopened, rebuilt;
// a segment closed afterwards lands in the new file.
TEST(Leftovers, IndexFileRemovedUnderTheDaemonIsReopenedAndRebuilt) {
  ovix::testing::TempDir dir;
  const std::string root = dir.path();
  WallTime t0 = std::chrono::system_clock::now() - 1min;
  auto store = OpenStore(root);
  ASSERT_TRUE(store);
  Record(*store, 160, t0, /*crash=*/false);
  auto before = Rows(*store);
  ASSERT_EQ(before.size(), 3u);
  auto sink = std::make_shared<log::MemorySink>();
  log::Logger logger(sink, log::Level::kInfo);
  // With the file still in place the check must do nothing, or each call would set off a rebuild.
  EXPECT_FALSE(CheckIndexFile(*store, Context::Background(), logger));
  // The store still has the database open. On POSIX systems a removed file lives on for those who
  // hold it open, so queries alone would not reveal the loss; the path has to be checked.
  for (const char* f : {"/index.db", "/index.db-wal", "/index.db-shm"}) fs::remove(root + f);
  EXPECT_TRUE(CheckIndexFile(*store, Context::Background(), logger));
  EXPECT_NE(sink->Text().find("level=ERROR msg=\"index file replaced or removed"),
            std::string::npos)
      << sink->Text();
  auto after = Rows(*store);
  ASSERT_EQ(after.size(), before.size());
  for (size_t i = 0; i < after.size(); ++i) {
    EXPECT_EQ(after[i].Path, before[i].Path);
    // These rows come from the rebuild's scan, so the helper's stricter duration applies to them.
    ExpectRowMatchesFile(*store, root, after[i]);
  }
  // After the reopen the path names the open file again, so a repeated check finds nothing to do.
  EXPECT_FALSE(CheckIndexFile(*store, Context::Background(), logger));
  // Recording goes on into the new file.
  Record(*store, 80, t0 + 30s, /*crash=*/false);
  // The store is closed before another one opens the same root, so the rows read next come from
  // the file at the path and not from a database that was removed.
  store.reset();
  auto reopened = OpenStore(root);
  ASSERT_TRUE(reopened);
  // The 80 new frames roll at 75 and are then stopped, which adds at least one row to the rebuilt
  // ones.
  EXPECT_GT(Rows(*reopened).size(), before.size());
}

}  // namespace
}  // namespace ovix::storage
