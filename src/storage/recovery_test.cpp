/*
 * Exercises both recovery operations on a real store in a temporary directory, first by calling
 * the functions and then through the admin HTTP routes. Tests lay out files below the root, run an
 * operation and compare the report with what is on disk and in the index. File contents are
 * arbitrary bytes, because recovery looks at names, types and sizes and does not read the media.
 * The route fixture builds on the store fixture and serves the same store from a background
 * thread.
 */
#include "storage/recovery.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/files.h"
#include "http/server.h"
#include "storage/routes.h"
#include "storage/store.h"
#include "support/httpclient.h"
#include "support/tempdir.h"

namespace ovix::storage {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr int64_t kNS = 1704164645123456789;  // 2024-01-02 03:04:05.123 UTC
// kNS without its last six digits. File names carry nanoseconds, while rows and reports carry
// milliseconds, so tests need both.
constexpr int64_t kMS = 1704164645123;

// The tick of the system clock differs between standard libraries, so the nanoseconds are
// converted explicitly.
WallTime At(int64_t unix_ns) {
  return WallTime(
      std::chrono::duration_cast<WallTime::duration>(std::chrono::nanoseconds(unix_ns)));
}

// For directory listings, which come back in no particular order.
std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// A store on one root of a temporary directory with 10 s segments.
class RecoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Date directories are local time; names below are written for UTC.
    setenv("TZ", "UTC", 1);
    // Makes the C library take up the new TZ at once. This has to happen before a path is built
    // from a time, or the date directories could differ from the names written out in the tests.
    tzset();
    Open();
  }

  void Open() {
    config::StorageConfig cfg;
    cfg.path = dir_.path() + "/rec";
    cfg.segment_seconds = 10;
    auto s = Store::Open(cfg, logger_);
    ASSERT_TRUE(s.has_value()) << s.error().message();
    store_ = std::shared_ptr<Store>(std::move(*s));
    // Read back from the store, so that paths built in the tests match as strings the ones it
    // reports.
    root_ = store_->Root();
  }
  void Reopen() {
    if (store_) (void)store_->Close();
    store_.reset();
    Open();
  }

  // Writes a file below the root (directories made) and returns its path.
  std::string Put(const std::string& rel, const std::string& bytes = "moof-mdat") {
    // rel may begin with "../" to put a file outside the root. An existing file is overwritten.
    std::string p = root_ + "/" + rel;
    fs::create_directories(fs::path(p).parent_path());
    FILE* f = fopen(p.c_str(), "wb");
    EXPECT_NE(f, nullptr) << p;
    if (f) {
      fwrite(bytes.data(), 1, bytes.size(), f);
      fclose(f);
    }
    return p;
  }
  std::string PutSegment(const std::string& cam, int64_t ns,
                         const std::string& bytes = "moof-mdat") {
    // The name is built from the start time in nanoseconds. SegmentPath returns a full path, so
    // the root and its slash are cut off before Put adds them again.
    std::string p = SegmentPath(root_, cam, "main", At(ns));
    return Put(p.substr(root_.size() + 1), bytes);
  }
  // Only the name matters to recovery: the hash is the file name without ".mp4".
  void Init(const std::string& cam, const std::string& hash) {
    Put(cam + "/main/init/" + hash + ".mp4", "ftyp-moov");
  }

  // Returns root-relative paths in the order of the visits and does not sort them, so that callers
  // can check the order as well.
  std::vector<std::string> Walk(bool sidecars, const std::set<std::string>& referenced = {}) {
    std::vector<std::string> seen;
    Error e = walkRecoveryCandidates(
        Context::Background(), root_, referenced, sidecars,
        [&](const std::string& p) -> Error {
          seen.push_back(p.substr(root_.size() + 1));
          return {};
        },
        logger_);
    EXPECT_FALSE(e) << e.message();
    return seen;
  }

  // DryRun is false unless the caller sets it, so this writes rows by default.
  Result<RecoveryReport> Reindex(ReindexOptions o) {
    return ReindexMissingSegments(Context::Background(), *store_, o, logger_);
  }
  Result<RecoveryReport> Quarantine(bool dry_run) {
    return QuarantineUnindexedFragmentsWithOptions(Context::Background(), *store_, dry_run,
                                                   logger_);
  }
  std::vector<Segment> Rows(const std::string& cam) {
    // The range takes in every start from 1970 on, so a test sees all the rows of the camera's
    // main stream.
    auto rows = store_->index().QuerySegments(Context::Background(), cam, "main", 0, INT64_MAX);
    EXPECT_TRUE(rows.has_value());
    return rows ? *rows : std::vector<Segment>{};
  }
  std::set<std::string> Referenced() {
    return *store_->index().AllSegmentPaths(Context::Background());
  }

  // Members are destroyed in reverse order, so the store goes before the directory that holds its
  // files.
  ovix::testing::TempDir dir_;
  // Kept beside the logger so that tests can read back the lines it wrote.
  std::shared_ptr<log::MemorySink> sink_ = std::make_shared<log::MemorySink>();
  log::Logger logger_{sink_, log::Level::kDebug};
  std::shared_ptr<Store> store_;
  std::string root_;
};

TEST_F(RecoveryTest, WalkVisitsCandidatesInLexicalOrder) {
  // Created before 100 on purpose: the expected order must come from sorting and not from
  // creation.
  Put("cam1/main/2024/01/02/03/200.m4s");
  Put("cam1/main/2024/01/02/03/100.m4s");
  Put("cam1/main/2024/01/02/03/100.ulaw");
  Put("cam1/main/2024/01/02/03/100.alaw");
  Put("cam1/main/2024/01/02/03/100.aac");
  Put("cam1/main/2024/01/02/03/100.audio");
  Put("cam1/main/2024/01/02/03/referenced.m4s");
  Put("cam1/main/2024/01/02/03/notes.txt");
  Put("cam1/main/init/abc.mp4");
  Put("cam1/main/init/stray.m4s");  // init directories hold no segments
  Put("cam1/main/scrub/1704164645123.jpg");
  Put("cam1/quarantine/5.m4s");  // only the root's quarantine is left alone
  Put("Cam0/main/1.m4s");        // upper case sorts first
  Put("quarantine/cam1_main_1.m4s");
  Put(".thumbsrc/cam1/sub/300.m4s");
  Put("index.db-journal.m4s");  // not one of the index files
  // A link to a directory (here one outside the root) is not followed.
  fs::create_directories(dir_.path() + "/outside/x");
  Put("../outside/x/9.m4s");
  fs::create_directory_symlink(dir_.path() + "/outside", root_ + "/linked");
  // index.db and its companions (open, in WAL mode) live in the root.
  for (const char* f : {"/index.db", "/index.db-wal", "/index.db-shm"}) {
    ASSERT_TRUE(fs::exists(root_ + f)) << f;
  }

  // The set is matched against full paths, so the root is part of the entry.
  std::set<std::string> referenced = {root_ + "/cam1/main/2024/01/02/03/referenced.m4s"};
  // Upper case "C" sorts before "c", "main" before "quarantine", and "index.db-journal.m4s" after
  // both camera directories.
  std::vector<std::string> segments = {"Cam0/main/1.m4s", "cam1/main/2024/01/02/03/100.m4s",
                                       "cam1/main/2024/01/02/03/200.m4s", "cam1/quarantine/5.m4s",
                                       "index.db-journal.m4s"};
  EXPECT_EQ(Walk(false, referenced), segments);
  // The sidecars sort among the segments by extension: "aac", "alaw", "audio", "m4s", "ulaw". The
  // stray in the init directory is absent from this list too.
  EXPECT_EQ(
      Walk(true, referenced),
      (std::vector<std::string>{
          "Cam0/main/1.m4s", "cam1/main/2024/01/02/03/100.aac", "cam1/main/2024/01/02/03/100.alaw",
          "cam1/main/2024/01/02/03/100.audio", "cam1/main/2024/01/02/03/100.m4s",
          "cam1/main/2024/01/02/03/100.ulaw", "cam1/main/2024/01/02/03/200.m4s",
          "cam1/quarantine/5.m4s", "index.db-journal.m4s"}));

  // A visitor's error and the context's end stop the walk.
  int visits = 0;
  Error stop = walkRecoveryCandidates(
      Context::Background(), root_, {}, false,
      [&](const std::string&) {
        ++visits;
        return Error::New("enough");
      },
      logger_);
  EXPECT_EQ(stop.message(), "enough");
  // Five files qualify here, so a single visit shows that the first error ends the walk.
  EXPECT_EQ(visits, 1);
  auto ctx = Context::WithCancel(Context::Background());
  // Cancelled before the walk begins, so the error comes back even though no entry has been looked
  // at.
  ctx->Cancel();
  Error cancelled = walkRecoveryCandidates(
      ctx, root_, {}, false, [&](const std::string&) { return Error(); }, logger_);
  EXPECT_TRUE(IsError(cancelled, ErrCanceled)) << cancelled.message();
  // The operation as a whole fails with the same error, instead of returning a partial report.
  auto op = ReindexMissingSegments(ctx, *store_, {.Codec = "h264"}, logger_);
  ASSERT_FALSE(op.has_value());
  EXPECT_TRUE(IsError(op.error(), ErrCanceled)) << op.error().message();

  // A missing root is reported, not fatal.
  Error missing = walkRecoveryCandidates(
      Context::Background(), dir_.path() + "/absent", {}, true,
      [](const std::string&) { return Error(); }, logger_);
  EXPECT_FALSE(missing);
  // A wait of zero is enough, because the walk logs before it returns.
  EXPECT_TRUE(sink_->WaitFor("orphan scan: skip unreadable entry", std::chrono::milliseconds(0)));
}

TEST_F(RecoveryTest, SoleInitHashAndSidecar) {
  EXPECT_EQ(SoleInitHash(root_, "cam", "main"), std::nullopt);  // no init directory
  Init("cam", "aaaa");
  // The extension runs from the last dot, so this name ends in ".tmp" and is not an init file.
  Put("cam/main/init/.aaaa.mp4.12.tmp");
  fs::create_directories(root_ + "/cam/main/init/dir.mp4");  // a directory does not count
  EXPECT_EQ(SoleInitHash(root_, "cam", "main"), "aaaa");
  Init("cam", "bbbb");
  EXPECT_EQ(SoleInitHash(root_, "cam", "main"), std::nullopt);  // ambiguous

  std::string seg = PutSegment("cam", kNS);
  std::string base = seg.substr(0, seg.size() - 4);
  EXPECT_EQ(FindSidecar(seg), std::nullopt);
  Put(base.substr(root_.size() + 1) + ".audio");
  EXPECT_EQ(FindSidecar(seg), std::nullopt);  // no codec known for it
  fs::create_directories(base + ".ulaw");     // not a regular file
  EXPECT_EQ(FindSidecar(seg), std::nullopt);
  // ".aac" is added first and found alone; ".alaw" then takes over although ".aac" is still there.
  // Adding them the other way round would not show the priority. The directory named ".ulaw" is
  // still present and has to be passed over both times.
  for (auto [ext, codec] :
       std::vector<std::pair<std::string, std::string>>{{".aac", "aac"}, {".alaw", "pcma"}}) {
    Put(base.substr(root_.size() + 1) + ext);
    EXPECT_EQ(FindSidecar(seg), std::make_pair(base + ext, codec));
  }
}

TEST_F(RecoveryTest, EmptyDryRunsReportNothing) {
  Init("cam", "aaaa");
  // This file and the next end in ".m4s" but lie where segments are not looked for: a directory
  // the walk does not enter and an init directory.
  Put(".thumbsrc/cam/sub/1.m4s");
  Put("cam/main/init/1.m4s");
  for (auto report : {Reindex({.Codec = "h264", .DryRun = true}), Quarantine(true)}) {
    ASSERT_TRUE(report.has_value()) << report.error().message();
    // Both "would_" counters are zero and therefore left out, while the three plain counters are
    // written even at zero.
    EXPECT_EQ(report->JSON(),
              R"({"dry_run":true,"entries":null,"reindexed":0,"quarantined":0,"skipped":0})");
  }
  auto executed = Quarantine(false);
  EXPECT_EQ(executed->JSON(), R"({"entries":null,"reindexed":0,"quarantined":0,"skipped":0})");
  // An empty codec is refused before the index or a file is looked at.
  EXPECT_EQ(Reindex({}).error().message(), "storage recovery: reindex codec required");
}

TEST_F(RecoveryTest, ReindexInsertsRowsOnce) {
  Init("cam", "aaaa");
  // An unusual size, so that the reported value can only have come from the file.
  std::string seg = PutSegment("cam", kNS, std::string(1234, 's'));
  std::string ulaw = seg.substr(0, seg.size() - 4) + ".ulaw";
  Put(ulaw.substr(root_.size() + 1), "audio");

  auto preview = Reindex({.Codec = "h265", .DryRun = true});
  ASSERT_TRUE(preview.has_value()) << preview.error().message();
  // No duration is given, so the end is the start plus the 10 s the fixture configures.
  json want_entry = {
      {"path", seg},           {"camera", "cam"},    {"stream", "main"},         {"start_ms", kMS},
      {"end_ms", kMS + 10000}, {"size_bytes", 1234}, {"action", "would_reindex"}};
  // Both sides are parsed objects with sorted keys, so this compares content and not key order.
  EXPECT_EQ(json::parse(preview->JSON()), json({{"dry_run", true},
                                                {"entries", {want_entry}},
                                                {"would_reindex", 1},
                                                {"reindexed", 0},
                                                {"quarantined", 0},
                                                {"skipped", 0}}));
  EXPECT_TRUE(Rows("cam").empty());  // a dry run writes nothing

  // An explicit duration takes precedence over the configured one: 4000 ms instead of 10000.
  auto done = Reindex({.Codec = "h265", .SegmentDuration = std::chrono::seconds(4)});
  ASSERT_TRUE(done.has_value()) << done.error().message();
  ASSERT_EQ(done->Entries.size(), 1u);
  EXPECT_EQ(done->Entries[0].Action, "reindexed");
  EXPECT_EQ(done->Entries[0].EndMS, kMS + 4000);
  EXPECT_EQ(done->Reindexed, 1);
  auto rows = Rows("cam");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Path, seg);
  EXPECT_EQ(rows[0].StartMS, kMS);
  EXPECT_EQ(rows[0].EndMS, kMS + 4000);
  EXPECT_EQ(rows[0].DurationMS, 4000);
  EXPECT_EQ(rows[0].SizeBytes, 1234);
  EXPECT_EQ(rows[0].Codec, "h265");
  EXPECT_EQ(rows[0].InitHash, "aaaa");
  EXPECT_EQ(rows[0].AudioPath, ulaw);
  EXPECT_EQ(rows[0].AudioCodec, "pcmu");
  // Reindexing does not open the segment, so the new row has no seek points.
  EXPECT_TRUE(rows[0].SeekPoints.empty());

  // The first run's paths are referenced now: nothing is left to do, and
  // the sidecar is no orphan.
  auto again = Reindex({.Codec = "h265"});
  EXPECT_EQ(again->JSON(), R"({"entries":null,"reindexed":0,"quarantined":0,"skipped":0})");
  EXPECT_EQ(Quarantine(true)->Entries.size(), 0u);
}

TEST_F(RecoveryTest, ReindexSkipsWhatItCannotIndex) {
  Init("one", "aaaa");
  Init("two", "aaaa");
  Init("two", "bbbb");
  std::string ambiguous = PutSegment("two", kNS);
  // Camera "none" has no init directory at all, while "two" has two init files. Both cases give
  // the same reason.
  std::string no_init = PutSegment("none", kNS + 1000000000);
  std::string empty = PutSegment("one", kNS + 2000000000, "");
  std::string shallow = Put("one/main/7.m4s");
  std::string bad_name = Put("one/main/2024/01/02/03/12a.m4s");
  std::string link = SegmentPath(root_, "one", "main", At(kNS + 3000000000));
  // The target does not exist. lstat still succeeds on the link itself, so the reason is "not a
  // regular file" and not a failed stat.
  fs::create_symlink(dir_.path() + "/elsewhere.m4s", link);

  struct Want {
    std::string path, reason;
  };
  // Listed in walk order, since the loop below compares by position. Cameras go "none", "one",
  // "two"; under "one" the directory "2024" comes before "7.m4s", and in the hour directory "12a"
  // comes before the names starting with "17".
  std::vector<Want> want = {
      {no_init, "missing or ambiguous init segment"},
      {bad_name, "path: bad unix-ns: strconv.ParseInt: parsing \"12a\": invalid syntax"},
      {empty, "empty segment"},
      {link, "not a regular file"},
      {shallow, "path: wrong depth for a segment"},
      {ambiguous, "missing or ambiguous init segment"},
  };
  auto report = Reindex({.Codec = "h264"});
  ASSERT_TRUE(report.has_value()) << report.error().message();
  ASSERT_EQ(report->Entries.size(), want.size()) << report->JSON();
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(report->Entries[i].Path, want[i].path) << i;
    EXPECT_EQ(report->Entries[i].Action, "skipped") << i;
    EXPECT_EQ(report->Entries[i].Reason, want[i].reason) << i;
  }
  EXPECT_EQ(report->Skipped, 6);
  EXPECT_EQ(report->Reindexed, 0);

  // Allowed without init: the two segments go in with an empty hash; the
  // default length comes from storage.segment_seconds.
  auto allowed = Reindex({.Codec = "h264", .AllowMissingInit = true});
  ASSERT_TRUE(allowed.has_value());
  EXPECT_EQ(allowed->Reindexed, 2) << allowed->JSON();
  // The init check is the last one before the insert, so allowing a missing init does not help the
  // four files that fail earlier.
  EXPECT_EQ(allowed->Skipped, 4);
  for (const char* cam : {"two", "none"}) {
    auto rows = Rows(cam);
    ASSERT_EQ(rows.size(), 1u) << cam;
    EXPECT_EQ(rows[0].InitHash, "") << cam;
    EXPECT_EQ(rows[0].DurationMS, 10000) << cam;
  }
}

TEST_F(RecoveryTest, QuarantineMovesOrphansUnderFlatNames) {
  Init("cam1", "aaaa");
  std::string x = Put("cam1/main/2024/01/02/03/1704164645123456789.m4s");
  // A sidecar with no segment beside it. Its segment name still parses, but it is neither live nor
  // indexed, so it is an orphan.
  std::string orphan_sidecar = Put("cam1/main/2024/01/02/03/1704164699000000000.alaw");
  std::string indexed = Put("cam1/main/2024/01/02/03/1704164600000000000.m4s");
  std::string indexed_audio = Put("cam1/main/2024/01/02/03/1704164600000000000.ulaw");
  // Too shallow to parse as a segment path. Reindexing would skip such a file, but quarantine
  // moves it.
  std::string stray = Put("cam1/junk.m4s");
  // One row names both the segment and its sidecar, so neither may be moved.
  Segment row{.Camera = "cam1",
              .Stream = "main",
              .StartMS = 1704164600000,
              .EndMS = 1704164610000,
              .DurationMS = 10000,
              .Path = indexed,
              .SizeBytes = 9,
              .Codec = "h264",
              .InitHash = "aaaa",
              .AudioPath = indexed_audio,
              .AudioCodec = "pcmu"};
  ASSERT_FALSE(store_->index().InsertSegment(Context::Background(), &row));
  std::string qdir = root_ + "/quarantine/";
  std::string x_name = "cam1_main_2024_01_02_03_1704164645123456789.m4s";
  Put("quarantine/" + x_name, "older");  // taken: the file gets ".1"

  auto preview = Quarantine(true);
  ASSERT_TRUE(preview.has_value()) << preview.error().message();
  // Quarantine entries carry only a path and an action, since this operation does not fill in
  // camera, stream or times. "junk" sorts before "main", and the two long names sort by their
  // digits.
  EXPECT_EQ(json::parse(preview->JSON()),
            json({{"dry_run", true},
                  {"entries",
                   {{{"path", stray}, {"action", "would_quarantine"}},
                    {{"path", x}, {"action", "would_quarantine"}},
                    {{"path", orphan_sidecar}, {"action", "would_quarantine"}}}},
                  {"reindexed", 0},
                  {"would_quarantine", 3},
                  {"quarantined", 0},
                  {"skipped", 0}}));
  EXPECT_TRUE(fs::exists(x));

  auto done = Quarantine(false);
  ASSERT_TRUE(done.has_value()) << done.error().message();
  EXPECT_EQ(done->Quarantined, 3) << done->JSON();
  for (const auto& p : {x, orphan_sidecar, stray}) EXPECT_FALSE(fs::exists(p)) << p;
  EXPECT_TRUE(fs::exists(indexed));
  EXPECT_TRUE(fs::exists(indexed_audio));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(qdir)) names.push_back(e.path().filename());
  // Each slash of the root-relative path has become an underscore. The ".1" goes after the
  // extension, so the file no longer ends in ".m4s".
  EXPECT_EQ(Sorted(names),
            (std::vector<std::string>{"cam1_junk.m4s", x_name, x_name + ".1",
                                      "cam1_main_2024_01_02_03_1704164699000000000.alaw"}));
  EXPECT_EQ(*files::ReadAll(qdir + x_name), "older");  // never replaced
  EXPECT_EQ(*files::ReadAll(qdir + x_name + ".1"), "moof-mdat");
  std::vector<std::string> logged;
  const std::string msg = "level=WARN msg=\"orphan scan: quarantined unreferenced fragment\" path=";
  for (const std::string& line : sink_->Lines()) {
    if (size_t at = line.find(msg); at != std::string::npos) {
      // The value is taken to end at the next space or line end, which holds as long as the
      // temporary path contains no space.
      std::string rest = line.substr(at + msg.size());
      logged.push_back(rest.substr(0, rest.find_first_of(" \n")));
    }
  }
  // One warning for each file moved, in walk order. The dry run before it logged none of these.
  EXPECT_EQ(logged, (std::vector<std::string>{stray, x, orphan_sidecar}));

  // The quarantine is never scanned again; the next file with the same name
  // takes ".2".
  EXPECT_EQ(Quarantine(false)->Entries.size(), 0u);
  // The same path as the first orphan. Its flat name and the ".1" variant are both taken by now.
  Put("cam1/main/2024/01/02/03/1704164645123456789.m4s", "third");
  ASSERT_EQ(Quarantine(false)->Quarantined, 1);
  EXPECT_EQ(*files::ReadAll(qdir + x_name + ".2"), "third");
}

TEST_F(RecoveryTest, QuarantineStaysWithinTheRoot) {
  // A quarantine name that leads elsewhere is refused, and the file stays.
  fs::create_directories(dir_.path() + "/elsewhere");
  // The link leads to a real directory, so following it would make the move succeed outside the
  // root.
  fs::create_directory_symlink(dir_.path() + "/elsewhere", root_ + "/quarantine");
  std::string stray = Put("cam1/junk.m4s");
  auto report = Quarantine(false);
  // The refusal concerns one file, so the operation itself still succeeds and returns a report.
  ASSERT_TRUE(report.has_value());
  ASSERT_EQ(report->Entries.size(), 1u);
  EXPECT_EQ(report->Entries[0].Action, "skipped");
  // Each layer adds its prefix: the visitor, then EnsureQuarantineDir, then the errno text. The
  // rest depends on the temporary path and is not compared.
  EXPECT_TRUE(report->Entries[0].Reason.starts_with("quarantine: mkdir quarantine: mkdir "))
      << report->Entries[0].Reason;
  EXPECT_TRUE(fs::exists(stray));
  EXPECT_TRUE(fs::is_empty(dir_.path() + "/elsewhere"));
}

TEST_F(RecoveryTest, SegmentBeingRecordedIsLeftAlone) {
  Init("cam", "aaaa");
  std::string open = PutSegment("cam", kNS);
  std::string sidecar = open.substr(0, open.size() - 4) + ".alaw";
  Put(sidecar.substr(root_.size() + 1), "a");
  // The live entry names no path. The file is recognised because the start in its name, cut to
  // milliseconds, equals kMS for the same camera and stream.
  store_->SetLive(
      "cam/main/recorder",
      LiveSegment{
          .Camera = "cam", .Stream = "main", .StartMS = kMS, .Codec = "h264", .InitHash = "aaaa"});
  auto reindex = Reindex({.Codec = "h264"});
  // One entry, because reindexing does not visit sidecars. Quarantine below visits both files and
  // so reports two.
  ASSERT_EQ(reindex->Entries.size(), 1u);
  EXPECT_EQ(reindex->Entries[0].Reason, "segment is being recorded");
  auto quarantine = Quarantine(false);
  ASSERT_EQ(quarantine->Entries.size(), 2u);
  // The sidecar is spared through the name of its segment, from which the start is taken.
  for (const auto& e : quarantine->Entries) EXPECT_EQ(e.Reason, "segment is being recorded");
  EXPECT_TRUE(fs::exists(open));
  EXPECT_TRUE(fs::exists(sidecar));
  EXPECT_TRUE(Rows("cam").empty());

  store_->ClearLive("cam/main/recorder");  // closed: now an orphan like any other
  EXPECT_EQ(Reindex({.Codec = "h264"})->Reindexed, 1);
}

TEST_F(RecoveryTest, LostIndexIsRebuiltFromTheFiles) {
  Init("cam", "aaaa");
  std::vector<std::string> segs;
  for (int i = 0; i < 3; ++i) {
    // Ten seconds in nanoseconds, matching the steps of 10000 ms in the rows below.
    int64_t ns = kNS + int64_t{i} * 10000000000;
    // Sizes of 100, 101 and 102 bytes tell the three files apart when the rows are checked.
    segs.push_back(PutSegment("cam", ns, std::string(100 + i, 'x')));
    Segment row{.Camera = "cam",
                .Stream = "main",
                .StartMS = kMS + i * 10000,
                .EndMS = kMS + i * 10000 + 10000,
                .DurationMS = 10000,
                .Path = segs.back(),
                .SizeBytes = 100 + i,
                .Codec = "h264",
                .InitHash = "aaaa"};
    ASSERT_FALSE(store_->index().InsertSegment(Context::Background(), &row));
  }
  // Only the middle segment gets a sidecar, so a rebuilt row with the wrong audio would show. The
  // rows inserted above do not mention it, which makes it an orphan for now.
  std::string audio = segs[1].substr(0, segs[1].size() - 4) + ".aac";
  Put(audio.substr(root_.size() + 1), "adts");
  std::string stray = Put("cam/main/leftover.m4s");
  EXPECT_EQ(Quarantine(true)->WouldQuarantine, 2);  // the stray and the unindexed sidecar

  // The index is lost while the daemon is down.
  (void)store_->Close();
  store_.reset();
  // fs::remove merely returns false for a name that does not exist, so it does not matter which of
  // the three files are left after closing.
  for (const char* f : {"/index.db", "/index.db-wal", "/index.db-shm"}) fs::remove(root_ + f);
  Open();
  ASSERT_TRUE(Referenced().empty());

  auto preview = Reindex({.Codec = "h264", .DryRun = true});
  ASSERT_EQ(preview->WouldReindex, 3) << preview->JSON();
  EXPECT_EQ(preview->Skipped, 1);  // the stray has no segment name
  EXPECT_TRUE(Referenced().empty());
  auto done = Reindex({.Codec = "h264"});
  // The dry run left the index empty, so the real run finds the same three segments.
  ASSERT_EQ(done->Reindexed, 3) << done->JSON();
  auto rows = Rows("cam");
  ASSERT_EQ(rows.size(), 3u);
  // Compared by position, so this also expects the rows in order of their start.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(rows[i].Path, segs[i]);
    EXPECT_EQ(rows[i].StartMS, kMS + i * 10000);
    EXPECT_EQ(rows[i].SizeBytes, static_cast<int64_t>(fs::file_size(segs[i])));
    EXPECT_EQ(rows[i].InitHash, "aaaa");
    // The sidecar has been attached to its segment, although the index had no record of it before
    // the loss.
    EXPECT_EQ(rows[i].AudioPath, i == 1 ? audio : "");
  }
  // What is left is the stray: quarantined, after which every file in the
  // tree is referenced.
  auto q = Quarantine(false);
  // One file instead of the two counted earlier, because the sidecar is now referenced by its
  // segment's row.
  ASSERT_EQ(q->Quarantined, 1) << q->JSON();
  EXPECT_FALSE(fs::exists(stray));
  std::set<std::string> want(segs.begin(), segs.end());
  want.insert(audio);
  EXPECT_EQ(Referenced(), want);
}

TEST_F(RecoveryTest, AnIndexThatCannotBeReadFailsTheOperation) {
  // Closes the index underneath a store that stays open. Both operations read the referenced paths
  // first, so they fail before a file is touched.
  ASSERT_FALSE(store_->index().Close());
  auto r = Reindex({.Codec = "h264"});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message().starts_with("load referenced segment paths: "))
      << r.error().message();
  EXPECT_FALSE(Quarantine(true).has_value());
}

// The two admin routes on a real loopback server (no access control here;
// the access matrix of the daemon covers the admin rule).
class RecoveryRoutesTest : public RecoveryTest {
 protected:
  void SetUp() override {
    // Comes first, because the routes need the store and the logger it creates.
    RecoveryTest::SetUp();
    auto router = std::make_shared<http::Router>();
    RegisterRoutes(*router, httpsec::Guards{}, store_, logger_);
    http::ServerOptions o;
    // Port 0 lets the system choose a free port; Post asks the server for the resulting address.
    o.addr = "127.0.0.1:0";
    // The handler holds its own reference to the router, which therefore lives as long as the
    // handler does.
    server_ = std::make_unique<http::Server>(
        o, [router](http::ResponseWriter& w, http::Request& r) { router->ServeHTTP(w, r); });
    // Listening starts before the thread does, so a test can send its first request without
    // waiting for Serve to run.
    ASSERT_FALSE(server_->Listen());
    serve_ = std::thread([this] { (void)server_->Serve(); });
  }
  void TearDown() override {
    // Close makes Serve return. Joining first would wait forever, and destroying the thread
    // without a join would end the process.
    server_->Close();
    serve_.join();
  }
  ovix::testing::Response Post(const std::string& op, const std::string& body) {
    return ovix::testing::Request(server_->Addr(), "POST", "/api/admin/storage/" + op,
                                  {{"Content-Type", "application/json"}}, body);
  }

  std::unique_ptr<http::Server> server_;
  std::thread serve_;
};

TEST_F(RecoveryRoutesTest, RequestBodies) {
  Init("cam", "aaaa");
  std::string seg = PutSegment("cam", kNS);
  struct Case {
    std::string op, body;
    int status;
    std::string answer;  // the error text, or for 200 the report's leading keys
  } cases[] = {
      {"reindex", "", 400, "codec required\n"},
      {"reindex", "{}", 400, "codec required\n"},
      {"reindex", "null", 400, "codec required\n"},
      {"reindex", R"({"codec":"  "})", 400, "codec required\n"},
      {"reindex", R"({"codec":"vp9"})", 400, "unsupported codec\n"},
      {"reindex", R"({"codec":"h264","segment_seconds":-1})", 400,
       "segment duration must be non-negative\n"},
      {"reindex", R"({"codec":"h264","segment_duration_ms":-5})", 400,
       "segment duration must be non-negative\n"},
      {"reindex", "{", 400, "bad request\n"},
      {"reindex", "[]", 400, "bad request\n"},
      {"reindex", R"({"codec":5})", 400, "bad request\n"},
      {"reindex", R"({"codec":"h264","execute":"yes"})", 400, "bad request\n"},
      {"reindex", R"({"codec":"h264","segment_seconds":1.5})", 400, "bad request\n"},
      {"reindex", R"({"codec":"h264"} trailing)", 400, "bad request\n"},
      {"reindex", R"({"codec":"h264","pad":")" + std::string(5000, 'p') + R"("})", 413,
       "request body too large\n"},
      {"quarantine", R"({"execute":1})", 400, "bad request\n"},
      {"reindex", R"({"codec":" H264 "})", 200, R"({"dry_run":true,)"},
      {"reindex", R"({"codec":"h265","segment_seconds":7})", 200, R"({"dry_run":true,)"},
      {"quarantine", "", 200, R"({"dry_run":true,)"},
      {"quarantine", R"({"execute":false})", 200, R"({"dry_run":true,)"},
  };
  for (const auto& c : cases) {
    auto r = Post(c.op, c.body);
    // The body is cut short because one case carries 5000 bytes of padding.
    SCOPED_TRACE(c.op + " " + c.body.substr(0, 60));
    EXPECT_EQ(r.status, c.status);
    // Error texts are compared in full. A successful report contains temporary paths, so only its
    // beginning is checked.
    if (c.status != 200) {
      EXPECT_EQ(r.body, c.answer);
      continue;
    }
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    EXPECT_EQ(r.Header("Cache-Control"), "no-store");
    EXPECT_TRUE(r.body.starts_with(c.answer)) << r.body;
    // None of the accepted requests sets "execute" to true, so the segment has to stay where it
    // is.
    EXPECT_TRUE(fs::exists(seg));
  }
  EXPECT_TRUE(Rows("cam").empty());  // nothing above executed

  auto seven = json::parse(Post("reindex", R"({"codec":"h264","segment_seconds":7})").body);
  // 7 s beyond the start taken from the file name, in place of the configured 10 s.
  EXPECT_EQ(seven["entries"][0]["end_ms"], kMS + 7000);
  // Milliseconds win over seconds; the default is storage.segment_seconds.
  auto ms = json::parse(
      Post("reindex", R"({"codec":"h264","segment_seconds":7,"segment_duration_ms":2500})").body);
  EXPECT_EQ(ms["entries"][0]["end_ms"], kMS + 2500);
  auto dflt = json::parse(Post("reindex", R"({"codec":"h264"})").body);
  EXPECT_EQ(dflt["entries"][0]["end_ms"], kMS + 10000);

  // "H265" is accepted in upper case and stored in lower case, as the row check below shows.
  auto executed = Post("reindex", R"({"codec":"H265","execute":true,"allow_missing_init":false})");
  ASSERT_EQ(executed.status, 200) << executed.body;
  auto report = json::parse(executed.body);
  // The key is left out of the report when the run is not a dry one.
  EXPECT_FALSE(report.contains("dry_run"));
  EXPECT_EQ(report["reindexed"], 1);
  ASSERT_EQ(Rows("cam").size(), 1u);
  EXPECT_EQ(Rows("cam")[0].Codec, "h265");

  std::string stray = Put("cam/main/junk.m4s");
  auto moved = Post("quarantine", R"({"execute":true})");
  ASSERT_EQ(moved.status, 200) << moved.body;
  // The segment was indexed by the previous request, so the stray is the only orphan left.
  EXPECT_EQ(json::parse(moved.body)["quarantined"], 1);
  EXPECT_FALSE(fs::exists(stray));
  EXPECT_TRUE(fs::exists(root_ + "/quarantine/cam_main_junk.m4s"));

  // A scan that cannot load the index answers 500 with its error.
  ASSERT_FALSE(store_->index().Close());
  auto failed = Post("quarantine", "");
  EXPECT_EQ(failed.status, 500);
  EXPECT_TRUE(failed.body.starts_with("load referenced segment paths: ")) << failed.body;
}

}  // namespace
}  // namespace ovix::storage
