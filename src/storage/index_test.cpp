#include "storage/index.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sqlite3.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/encoding.h"
#include "support/hex.h"
#include "support/tempdir.h"

namespace ovix::storage {
namespace {

namespace fs = std::filesystem;

using ovix::testing::Hex;

log::Logger Quiet(std::shared_ptr<log::MemorySink> sink = std::make_shared<log::MemorySink>()) {
  return log::Logger(sink, log::Level::kDebug);
}

std::unique_ptr<Index> MustOpen(const std::string& path,
                                std::shared_ptr<log::MemorySink> sink = nullptr) {
  auto idx = Index::Open(path, sink ? Quiet(sink) : Quiet());
  EXPECT_TRUE(idx.has_value()) << idx.error().message();
  return idx ? std::move(*idx) : nullptr;
}

Segment Seg(std::string cam, std::string stream, int64_t start, int64_t end, std::string path) {
  return {.Camera = std::move(cam),
          .Stream = std::move(stream),
          .StartMS = start,
          .EndMS = end,
          .Path = std::move(path),
          .SizeBytes = 1000,
          .Codec = "h264",
          .InitHash = "0123456789abcdef"};
}

TEST(SeekPoints, EncodingAndItsErrors) {
  std::vector<SeekPoint> pts = {{0, 0}, {2000, 1048576}};
  EXPECT_EQ(EncodeSeekPoints(pts), Hex("010200 00d00f808040"));
  EXPECT_EQ(*DecodeSeekPoints(Hex("01020000d00f808040")), pts);
  EXPECT_EQ(EncodeSeekPoints({}), "");
  EXPECT_TRUE(DecodeSeekPoints("")->empty());
  EXPECT_EQ(EncodeSeekPoints({{-5, -1}}), Hex("01010000"));  // negatives written as 0
  std::vector<SeekPoint> big = {{int64_t{1} << 40, (int64_t{1} << 62) + 7}};
  EXPECT_EQ(*DecodeSeekPoints(EncodeSeekPoints(big)), big);
  struct {
    const char* hex;
    const char* want;
  } bad[] = {
      {"0200", "seek points: unsupported encoding version"},
      {"01", "seek points: corrupt count"},
      {"0180", "seek points: corrupt count"},
      {"01050000", "seek points: impossible count"},
      {"010180", "seek points: corrupt relative ms"},
      {"010100", "seek points: corrupt offset"},
      {"01010000 00", "seek points: trailing bytes"},
      {"0101 80808080808080808001 00", "seek points: value overflow"},
      {"0101 80808080808080808002 00", "seek points: corrupt relative ms"},    // tenth byte > 1
      {"0101 8080808080808080808001 00", "seek points: corrupt relative ms"},  // 11 bytes
  };
  for (const auto& c : bad) {
    auto r = DecodeSeekPoints(Hex(c.hex));
    ASSERT_FALSE(r.has_value()) << c.hex;
    EXPECT_EQ(r.error().message(), c.want) << c.hex;
  }
}

TEST(Index, SegmentsInsertQueryAndDelete) {
  ovix::testing::TempDir dir;
  auto idx = MustOpen(dir.path() + "/index.db");
  ASSERT_TRUE(idx);
  auto ctx = Context::Background();

  struct {
    Segment s;
    const char* want;
  } refused[] = {
      {Seg("", "main", 1, 2, "/p"), "Segment: camera, stream, path required"},
      {Seg("c", "main", 1, 2, ""), "Segment: camera, stream, path required"},
      {Seg("c", "main", 0, 2, "/p"), "Segment: invalid start/end"},
      {Seg("c", "main", 5, 4, "/p"), "Segment: invalid start/end"},
  };
  for (auto& c : refused) EXPECT_EQ(idx->InsertSegment(ctx, &c.s).message(), c.want);

  // cam1/main: ten 20 s segments from t=1000000 under /data; one under /data2.
  std::vector<int64_t> ids;
  for (int i = 0; i < 10; ++i) {
    auto s = Seg("cam1", "main", 1000000 + i * 20000, 1000000 + (i + 1) * 20000,
                 "/data/cam1/main/" + std::to_string(i) + ".m4s");
    if (i == 3) {
      s.AudioPath = "/data/cam1/main/3.alaw";
      s.AudioCodec = "pcma";
      s.SeekPoints = {{0, 0}, {2000, 4096}};
    }
    ASSERT_FALSE(idx->InsertSegment(ctx, &s));
    EXPECT_EQ(s.DurationMS, 20000);  // zero duration becomes end - start
    ids.push_back(s.ID);
  }
  auto other = Seg("cam2", "sub", 500000, 520000, "/data2/cam2/sub/1.m4s");
  ASSERT_FALSE(idx->InsertSegment(ctx, &other));
  auto dup = Seg("cam2", "sub", 600000, 620000, "/data2/cam2/sub/1.m4s");
  EXPECT_EQ(idx->InsertSegment(ctx, &dup).message(),
            "insert: UNIQUE constraint failed: segments.path");

  auto q = idx->QuerySegments(ctx, "cam1", "main", 1045000, 1061000);
  ASSERT_TRUE(q.has_value()) << q.error().message();
  ASSERT_EQ(q->size(), 2u);  // [1040000,1060000] and [1060000,1080000] (ends inclusive)
  EXPECT_EQ((*q)[0].StartMS, 1040000);
  EXPECT_EQ((*q)[1].StartMS, 1060000);
  EXPECT_EQ((*q)[1].AudioCodec, "pcma");
  EXPECT_EQ((*q)[1].SeekPoints, (std::vector<SeekPoint>{{0, 0}, {2000, 4096}}));
  EXPECT_TRUE(idx->QuerySegments(ctx, "cam1", "sub", 0, int64_t{1} << 62)->empty());

  auto by_id = idx->SegmentByID(ctx, ids[3]);
  ASSERT_TRUE(by_id.has_value() && by_id->has_value());
  EXPECT_EQ((*by_id)->Path, "/data/cam1/main/3.m4s");
  EXPECT_FALSE(idx->SegmentByID(ctx, 999)->has_value());
  EXPECT_EQ((*idx->NewestSegment(ctx, "cam1", ""))->StartMS, 1180000);
  EXPECT_FALSE(idx->NewestSegment(ctx, "nobody", "")->has_value());
  EXPECT_EQ(idx->OldestSegments(ctx, "cam1", "main", 2)->at(1).StartMS, 1020000);
  EXPECT_EQ(idx->OldestGlobal(ctx, 1)->at(0).Camera, "cam2");
  auto under = idx->OldestUnderRoot(ctx, "/data", 100);
  EXPECT_EQ(under->size(), 10u);  // not /data2
  EXPECT_EQ(idx->OldestUnderRoot(ctx, "/data2/", 100)->size(), 1u);
  EXPECT_EQ(*idx->CameraUsage(ctx, "cam1"), 10000);
  EXPECT_EQ(*idx->CameraUsage(ctx, "none"), 0);
  EXPECT_EQ(*idx->TotalUsage(ctx), 11000);
  auto grouped = idx->StorageGroupedUsage(ctx);
  EXPECT_EQ(grouped->ByCamera.at("cam2"), 1000);
  EXPECT_EQ(grouped->Total, 11000);
  EXPECT_EQ(*idx->CameraIDs(ctx), (std::vector<std::string>{"cam1", "cam2"}));
  auto paths = idx->AllSegmentPaths(ctx);
  EXPECT_EQ(paths->size(), 12u);
  EXPECT_TRUE(paths->count("/data/cam1/main/3.alaw"));

  EXPECT_EQ(*idx->DeleteSegmentsByIDs(ctx, {ids[0], ids[1], 12345}), 2);
  EXPECT_EQ(*idx->DeleteSegmentsByIDs(ctx, {}), 0);
  EXPECT_EQ(idx->OldestSegments(ctx, "cam1", "", 1)->at(0).ID, ids[2]);

  auto m = idx->Metrics();
  EXPECT_EQ(m.Path, dir.path() + "/index.db");
  EXPECT_GE(m.WriteOps, 15);
  EXPECT_EQ(m.WriteErrors, 5);  // four refused, one duplicate
  EXPECT_GE(m.ReadOps, 10);
  EXPECT_EQ(m.ReadErrors, 0);  // lookups that found nothing are no errors
  EXPECT_EQ(m.WriterOpenConnections, 1);
  EXPECT_GE(m.ReaderOpenConnections, 1);
  EXPECT_LE(m.ReaderOpenConnections, 2);
  EXPECT_GT(m.WALBytes, 0);
  EXPECT_FALSE(idx->Close());
}

// A second opener (a tool, a test reading the rows) beside a writer that
// keeps committing: the opener waits for the write lock instead of failing
// when the writer commits between its reads and its first write. The writer
// commits a thousand times a second, far busier than any recorder, but it
// lets go of the lock between commits as a recorder does: SQLite's lock is
// not fair, and a writer that takes it back at once can hold off a waiting
// opener past its busy time-out (seen under ThreadSanitizer).
TEST(Index, OpensBesideAWriterThatKeepsCommitting) {
  ovix::testing::TempDir dir;
  const std::string path = dir.path() + "/index.db";
  auto writer = MustOpen(path);
  ASSERT_TRUE(writer);
  std::atomic<bool> stop = false;
  std::thread busy([&] {
    for (int i = 0; !stop; i++) {
      auto s = Seg("c", "main", 1000 + i, 2000 + i, "/p/" + std::to_string(i));
      EXPECT_FALSE(writer->InsertSegment(Context::Background(), &s));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  for (int i = 0; i < 30; i++) {
    auto other = Index::Open(path, Quiet());
    EXPECT_TRUE(other.has_value()) << i << ": " << other.error().message();
    if (!other) break;
  }
  stop = true;
  busy.join();
}

TEST(Index, RangeQueriesNameTheCheaperIndex) {
  ovix::testing::TempDir dir;
  auto idx = MustOpen(dir.path() + "/index.db");
  auto ctx = Context::Background();
  for (int i = 0; i < 100; ++i) {
    auto s = Seg("c", "m", 1000000 + i * 1000, 1001000 + i * 1000, "/r/" + std::to_string(i));
    ASSERT_FALSE(idx->InsertSegment(ctx, &s));
  }
  EXPECT_EQ(*idx->SegmentOverlapIndex("c", "m", 0, 1050000), "idx_seg_camera_stream_start");
  EXPECT_EQ(*idx->SegmentOverlapIndex("c", "m", 1050000, int64_t{1} << 61),
            "idx_seg_camera_stream_end");
  EXPECT_EQ(*idx->SegmentOverlapIndex("empty", "m", 5, 6), "idx_seg_camera_stream_end");
  // Near the oldest rows the start index is narrower; near the newest, the end index.
  EXPECT_EQ(*idx->SegmentOverlapIndex("c", "m", 1001000, 1005000), "idx_seg_camera_stream_start");
  EXPECT_EQ(*idx->SegmentOverlapIndex("c", "m", 1095000, 1099000), "idx_seg_camera_stream_end");
  EXPECT_EQ(idx->QuerySegments(ctx, "c", "m", 1095000, 1099000)->size(), 6u);

  // A segment far longer than the rest still overlaps ranges well inside it,
  // whichever index is scanned: the scan bounds follow the longest span.
  auto long_seg = Seg("c", "m", 1010500, 1090500, "/r/long");
  ASSERT_FALSE(idx->InsertSegment(ctx, &long_seg));
  for (auto [from, to] : std::vector<std::pair<int64_t, int64_t>>{
           {1020100, 1020200}, {1089100, 1089200}, {1000, 1001}, {1090400, 1090400}}) {
    auto rows = idx->QuerySegments(ctx, "c", "m", from, to);
    ASSERT_TRUE(rows.has_value());
    size_t want = from < 1000000 ? 0 : 2;  // the long one and the short one under it
    EXPECT_EQ(rows->size(), want) << from;
  }
  idx.reset();

  // Rows written by another writer (no span bookkeeping) are folded in at
  // the next open.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((dir.path() + "/index.db").c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db,
                         "INSERT INTO segments (camera, stream, start_ms, end_ms, duration_ms, "
                         "path, size_bytes, codec, init_hash) VALUES "
                         "('c','m',900000,1099500,199500,'/r/huge',1,'h264','h')",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  idx = MustOpen(dir.path() + "/index.db");
  EXPECT_EQ(idx->QuerySegments(ctx, "c", "m", 1050500, 1050500)->size(), 3u);
  EXPECT_EQ(idx->QuerySegments(ctx, "c", "m", 1097500, 1097600)->size(), 2u);
}

TEST(Index, CorruptFileIsQuarantinedWithItsCompanions) {
  ovix::testing::TempDir dir;
  std::string path = dir.path() + "/index.db";
  dir.Write("index.db", std::string(8192, '\x5a'));
  dir.Write("index.db-wal", "wal");
  dir.Write("index.db-shm", "shm");
  auto sink = std::make_shared<log::MemorySink>();
  auto idx = MustOpen(path, sink);
  ASSERT_TRUE(idx);
  EXPECT_NE(sink->Text().find("segment index corrupt; quarantining and recreating"),
            std::string::npos)
      << sink->Text();
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path())) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  ASSERT_GE(names.size(), 4u);
  std::string q;
  for (const auto& n : names) {
    if (n.starts_with("index.db.corrupt-") &&
        n.size() == std::string("index.db.corrupt-").size() + 16) {
      q = n;
    }
  }
  ASSERT_FALSE(q.empty()) << ::testing::PrintToString(names);
  EXPECT_EQ(q[q.size() - 1], 'Z');
  EXPECT_EQ(q[q.size() - 8], 'T');
  std::ifstream in(dir.path() + "/" + q + "-wal");
  std::string wal((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(wal, "wal");
  EXPECT_TRUE(fs::exists(dir.path() + "/" + q + "-shm"));
  // The fresh index works.
  auto s = Seg("c", "m", 1, 2, "/x");
  EXPECT_FALSE(idx->InsertSegment(Context::Background(), &s));

  EXPECT_EQ(QuarantineName("/d/index.db",
                           std::chrono::system_clock::time_point(std::chrono::seconds(1765791296))),
            "/d/index.db.corrupt-20251215T093456Z");
}

// Sets or clears the immutable attribute (chattr +i): the one way here to
// make a file or directory unwritable even for root, who ignores modes.
bool SetImmutable(const std::string& path, bool on) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (ok) {
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return ok;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// A sound index that cannot be written (read-only root, unwritable file) is
// not damage: the open fails with a clear error, nothing is moved aside and
// the rows are still there once the file is writable again.
TEST(Index, SoundFileThatCannotBeWrittenIsLeftAloneAndOpenFails) {
  struct Case {
    const char* name;
    bool immutable_dir;
  };
  for (const Case& c : {Case{"read-only directory", true}, Case{"read-only file", false}}) {
    SCOPED_TRACE(c.name);
    ovix::testing::TempDir dir;
    std::string path = dir.path() + "/index.db";
    {
      auto idx = MustOpen(path);
      ASSERT_TRUE(idx);
      auto s = Seg("c", "m", 1000, 2000, "/r/a.m4s");
      ASSERT_FALSE(idx->InsertSegment(Context::Background(), &s));
    }
    ASSERT_FALSE(fs::exists(path + "-wal"));
    const std::string before = ReadFile(path);
    const std::string target = c.immutable_dir ? dir.path() : path;
    if (!SetImmutable(target, true)) GTEST_SKIP() << "no immutable attribute here";
    auto sink = std::make_shared<log::MemorySink>();
    auto idx = Index::Open(path, Quiet(sink));
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir.path())) {
      names.push_back(e.path().filename().string());
    }
    ASSERT_TRUE(SetImmutable(target, false));
    ASSERT_FALSE(idx.has_value());
    EXPECT_NE(idx.error().message().find("not usable, left untouched"), std::string::npos)
        << idx.error().message();
    EXPECT_EQ(sink->Text().find("corrupt"), std::string::npos) << sink->Text();
    for (const auto& n : names) EXPECT_EQ(n.find("corrupt"), std::string::npos) << n;
    EXPECT_EQ(ReadFile(path), before);
    auto again = MustOpen(path);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->QuerySegments(Context::Background(), "c", "m", 0, 5000)->size(), 1u);
  }
}

TEST(Index, OlderDatabaseGainsTheNewColumns) {
  ovix::testing::TempDir dir;
  std::string path = dir.path() + "/index.db";
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(
      sqlite3_exec(db,
                   "CREATE TABLE segments (id INTEGER PRIMARY KEY AUTOINCREMENT, camera TEXT "
                   "NOT NULL, stream TEXT NOT NULL, start_ms INTEGER NOT NULL, end_ms INTEGER "
                   "NOT NULL, duration_ms INTEGER NOT NULL, path TEXT NOT NULL UNIQUE, "
                   "size_bytes INTEGER NOT NULL, codec TEXT NOT NULL, init_hash TEXT NOT "
                   "NULL);"
                   "INSERT INTO segments (camera, stream, start_ms, end_ms, duration_ms, "
                   "path, size_bytes, codec, init_hash) VALUES ('c','m',1,2,1,'/old',5,"
                   "'h264','aaaa');",
                   nullptr, nullptr, nullptr),
      SQLITE_OK);
  sqlite3_close(db);
  auto idx = MustOpen(path);
  ASSERT_TRUE(idx);
  auto rows = idx->QuerySegments(Context::Background(), "c", "m", 0, 10);
  ASSERT_TRUE(rows.has_value()) << rows.error().message();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].AudioPath, "");
  EXPECT_EQ((*rows)[0].AudioCodec, "");
  EXPECT_TRUE((*rows)[0].SeekPoints.empty());
  idx.reset();
  EXPECT_TRUE(MustOpen(path));  // a second open migrates nothing and succeeds

  // A file a newer build has extended (a column, a table) still opens and
  // serves this build: every step is additive and queries name their columns.
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db,
                         "ALTER TABLE segments ADD COLUMN later TEXT NOT NULL DEFAULT 'x';"
                         "CREATE TABLE later_things (id INTEGER PRIMARY KEY);",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  idx = MustOpen(path);
  ASSERT_TRUE(idx);
  Segment s{.Camera = "c",
            .Stream = "m",
            .StartMS = 3,
            .EndMS = 4,
            .DurationMS = 1,
            .Path = "/newer",
            .SizeBytes = 6,
            .Codec = "h264",
            .InitHash = "bbbb"};
  ASSERT_FALSE(idx->InsertSegment(Context::Background(), &s));
  rows = idx->QuerySegments(Context::Background(), "c", "m", 0, 10);
  ASSERT_TRUE(rows.has_value()) << rows.error().message();
  EXPECT_EQ(rows->size(), 2u);
  // The usage table was filled from the old row once and kept since.
  EXPECT_EQ(*idx->TotalUsage(Context::Background()), 11);
}

// Usage figures come from a table the index keeps by triggers: they must
// equal the sums over the rows through inserts, deletes and size changes,
// and a stream whose last segment goes leaves no entry.
TEST(Index, UsageFiguresFollowTheRows) {
  ovix::testing::TempDir dir;
  auto idx = MustOpen(dir.path() + "/index.db");
  ASSERT_TRUE(idx);
  auto ctx = Context::Background();
  std::vector<int64_t> ids;
  int n = 0;
  for (const char* cam : {"a", "b"}) {
    for (const char* stream : {"main", "sub"}) {
      for (int i = 0; i < 3; ++i) {
        Segment s = Seg(cam, stream, 1000 + i, 2000 + i, "/p" + std::to_string(n++));
        s.SizeBytes = 100 * (i + 1);
        ASSERT_FALSE(idx->InsertSegment(ctx, &s));
        ids.push_back(s.ID);
      }
    }
  }
  EXPECT_EQ(*idx->TotalUsage(ctx), 2400);
  EXPECT_EQ(*idx->CameraUsage(ctx, "a"), 1200);
  EXPECT_EQ(*idx->CameraIDs(ctx), (std::vector<std::string>{"a", "b"}));
  // b's sub stream loses all three, a's main its first.
  ASSERT_EQ(*idx->DeleteSegmentsByIDs(ctx, {ids[9], ids[10], ids[11], ids[0]}), 4);
  auto usages = idx->StreamUsages(ctx);
  ASSERT_TRUE(usages.has_value());
  std::vector<std::tuple<std::string, std::string, int64_t, int64_t>> got;
  for (const auto& u : *usages) got.emplace_back(u.Camera, u.Stream, u.Bytes, u.Count);
  EXPECT_EQ(got,
            (decltype(got){{"a", "main", 500, 2}, {"a", "sub", 600, 3}, {"b", "main", 600, 3}}));
  EXPECT_EQ(idx->StorageGroupedUsage(ctx)->ByCamera.at("b"), 600);
  // Oldest of a camera across its streams, merged by start.
  auto oldest = idx->OldestSegments(ctx, "a", "", 3);
  ASSERT_TRUE(oldest.has_value());
  ASSERT_EQ(oldest->size(), 3u);
  EXPECT_EQ((*oldest)[0].Path, "/p3");  // sub, start 1000
  EXPECT_EQ((*oldest)[1].Path, "/p1");  // main, start 1001
  EXPECT_EQ((*oldest)[2].Path, "/p4");
  auto under = idx->OldestUnderRoot(ctx, "/p1", 10);  // "/p1/..." only: none
  ASSERT_TRUE(under.has_value());
  EXPECT_TRUE(under->empty());
  EXPECT_EQ(*idx->BytesSince(ctx, "a", "sub", 1001), 500);
}

// A backup restored by renaming it over index.db while the index has frames
// in its WAL: the old WAL must not be replayed onto the restored file.
TEST(Index, RestoredFileIsOpenedAsRestored) {
  ovix::testing::TempDir dir;
  std::string path = dir.path() + "/index.db";
  auto idx = MustOpen(path);
  ASSERT_TRUE(idx);
  auto ctx = Context::Background();
  Segment a = Seg("c", "m", 1, 2, "/a");
  ASSERT_FALSE(idx->InsertSegment(ctx, &a));
  std::string backup = dir.path() + "/backup.db";
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, ("VACUUM INTO '" + backup + "'").c_str(), nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
  }
  for (int i = 0; i < 50; ++i) {  // pages the backup never had, in the WAL
    Segment b = Seg("c", "m", 10 + i, 11 + i, "/b" + std::to_string(i) + std::string(500, 'x'));
    ASSERT_FALSE(idx->InsertSegment(ctx, &b));
  }
  ASSERT_TRUE(fs::exists(path + "-wal"));
  ASSERT_EQ(std::rename(backup.c_str(), path.c_str()), 0);
  ASSERT_TRUE(idx->FileReplaced());
  ASSERT_FALSE(idx->Reopen());
  auto rows = idx->QuerySegments(ctx, "c", "m", 0, 1000);
  ASSERT_TRUE(rows.has_value()) << rows.error().message();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(rows->front().Path, "/a");
  EXPECT_FALSE(idx->Created());
  // Nothing was taken for damage; the old file's WAL was moved aside.
  int aside = 0;
  for (const auto& e : fs::directory_iterator(dir.path())) {
    EXPECT_EQ(e.path().string().find(".corrupt-"), std::string::npos) << e.path();
    aside += e.path().string().find("index.db-wal.replaced-") != std::string::npos;
  }
  EXPECT_EQ(aside, 1);
}

// An index file deleted under the running index is noticed and replaced by
// a fresh one; writes after the reopen land in the new file.
TEST(Index, ReplacedFileIsNoticedAndReopened) {
  ovix::testing::TempDir dir;
  std::string path = dir.path() + "/index.db";
  auto idx = MustOpen(path);
  ASSERT_TRUE(idx);
  auto ctx = Context::Background();
  Segment s = Seg("c", "m", 1, 2, "/one");
  ASSERT_FALSE(idx->InsertSegment(ctx, &s));
  EXPECT_FALSE(idx->FileReplaced());
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(path + suffix);
  EXPECT_TRUE(idx->FileReplaced());
  ASSERT_FALSE(idx->Reopen());
  EXPECT_FALSE(idx->FileReplaced());
  EXPECT_EQ(*idx->TotalUsage(ctx), 0);
  Segment t = Seg("c", "m", 3, 4, "/two");
  ASSERT_FALSE(idx->InsertSegment(ctx, &t));
  idx.reset();
  auto again = MustOpen(path);
  ASSERT_TRUE(again);
  auto rows = again->QuerySegments(ctx, "c", "m", 0, 10);
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(rows->front().Path, "/two");
}

// Sheet ranges are read between two bounds of the start index: the lower
// one is the range's start minus the stream's longest sheet, learnt from
// every row however it was added (here also by another connection).
TEST(Index, SheetRangesFindLongSheetsAndRowsAddedByOthers) {
  testing::TempDir dir;
  auto idx = MustOpen(dir.path() + "/index.db");
  auto ctx = Context::Background();
  int job = 0;
  auto add = [&](const std::string& stream, int64_t start, int64_t end) {
    ThumbJob j{.Camera = "c",
               .Stream = stream,
               .SourcePath = "/s" + std::to_string(job++),
               .InitPath = "/i",
               .StartMS = start,
               .EndMS = end,
               .DurationMS = end - start,
               .CellW = 1,
               .CellH = 1,
               .MSPerCell = 1000,
               .JPEGQuality = 5};
    ASSERT_FALSE(idx->InsertThumbJob(ctx, &j, 1));
    Thumbnail t{.Camera = "c",
                .Stream = stream,
                .StartMS = start,
                .EndMS = end,
                .Path = "/t",
                .Cells = 1,
                .CellsW = 1,
                .CellsH = 1,
                .CellW = 1,
                .CellH = 1,
                .MSPerCell = 1000};
    ASSERT_FALSE(idx->CompleteThumbJobWithThumbnail(ctx, j.ID, &t));
  };
  auto starts = [&](const std::string& stream, int64_t from, int64_t to) {
    std::vector<int64_t> out;
    auto rows = idx->QueryThumbnails(ctx, "c", stream, from, to);
    EXPECT_TRUE(rows.has_value());
    if (rows) {
      for (const auto& t : *rows) out.push_back(t.StartMS);
    }
    return out;
  };
  EXPECT_TRUE(starts("m", 0, INT64_MAX).empty());
  for (int64_t t = 1000000; t < 1200000; t += 20000) add("m", t, t + 20000);
  EXPECT_EQ(starts("m", 1050000, 1070000), (std::vector<int64_t>{1040000, 1060000}));
  EXPECT_EQ(starts("m", 1060000, 1060000), (std::vector<int64_t>{1040000, 1060000}));
  EXPECT_TRUE(starts("other", 0, INT64_MAX).empty());
  // A sheet of an hour from long ago that reaches into the range.
  add("m", 0, 1055000);
  EXPECT_EQ(starts("m", 1050000, 1070000), (std::vector<int64_t>{0, 1040000, 1060000}));
  // Rows written by another connection are seen at the next query.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((dir.path() + "/index.db").c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db,
                         "INSERT INTO thumbnails (camera, stream, start_ms, end_ms, duration_ms, "
                         "path, cells, cells_w, cells_h, cell_w, cell_h, ms_per_cell) VALUES "
                         "('c', 'm', 500, 1065000, 1064500, '/t', 1, 1, 1, 1, 1, 1000), "
                         "('c', 'n', 7, 9, 2, '/t', 1, 1, 1, 1, 1, 1000)",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  EXPECT_EQ(starts("m", 1062000, 1063000), (std::vector<int64_t>{500, 1060000}));
  EXPECT_EQ(starts("n", 0, 100), std::vector<int64_t>{7});
  EXPECT_EQ(starts("m", INT64_MIN, INT64_MIN + 1).size(), 0u);
}

TEST(Index, ThumbnailJobsAndEvents) {
  ovix::testing::TempDir dir;
  auto idx = MustOpen(dir.path() + "/index.db");
  auto ctx = Context::Background();
  ThumbJob bad;
  EXPECT_EQ(idx->InsertThumbJob(ctx, &bad, 1).message(),
            "ThumbJob: camera, stream, source_path, init_path required");
  std::vector<ThumbJob> jobs(3);
  for (int i = 0; i < 3; ++i) {
    jobs[i] = {.Camera = "c", .Stream = "m", .SourcePath = "/s", .InitPath = "/i"};
    ASSERT_FALSE(idx->InsertThumbJob(ctx, &jobs[i], i == 2 ? 50 : 100));
    EXPECT_EQ(jobs[i].Status, "pending");
    EXPECT_EQ(jobs[i].CreatedMS, i == 2 ? 50 : 100);
  }
  auto claimed = idx->ClaimDueJobs(ctx, 1000, 60000, 2);
  ASSERT_TRUE(claimed.has_value()) << claimed.error().message();
  ASSERT_EQ(claimed->size(), 2u);
  EXPECT_EQ((*claimed)[0].ID, jobs[2].ID);  // smallest next attempt first
  EXPECT_EQ((*claimed)[1].ID, jobs[0].ID);  // then by ID
  EXPECT_EQ((*claimed)[0].Attempts, 1);
  EXPECT_EQ((*claimed)[0].NextAttemptMS, 61000);
  EXPECT_EQ(idx->ClaimDueJobs(ctx, 1000, 60000, 5)->size(), 1u);  // the rest
  EXPECT_EQ(*idx->RequeueLeasedJobs(ctx, 2000), 3);
  EXPECT_EQ(idx->ClaimDueJobs(ctx, 2000, 1000, 5)->size(), 3u);

  ASSERT_FALSE(idx->RetryThumbJob(ctx, jobs[0].ID, 99999, std::string(5000, 'e')));
  ASSERT_FALSE(idx->FailThumbJob(ctx, jobs[1].ID, "ffmpeg: exit status 1"));
  auto due = idx->ClaimDueJobs(ctx, 100000, 1, 5);
  ASSERT_EQ(due->size(), 2u);  // the failed one stays out
  for (const auto& j : *due) {
    if (j.ID == jobs[0].ID) {
      EXPECT_EQ(j.LastError, std::string(1024, 'e'));
    }
  }

  Thumbnail t{.Camera = "c",
              .Stream = "m",
              .StartMS = 1000,
              .EndMS = 61000,
              .Path = "/t.jpg",
              .Cells = 60,
              .CellsW = 10,
              .CellsH = 6,
              .CellW = 160,
              .CellH = 90,
              .MSPerCell = 1000};
  Thumbnail none{.Camera = "c", .Stream = "m", .Path = "/x"};
  EXPECT_EQ(idx->CompleteThumbJobWithThumbnail(ctx, jobs[2].ID, &none).message(),
            "Thumbnail: camera, stream, path, cells required");
  ASSERT_FALSE(idx->CompleteThumbJobWithThumbnail(ctx, jobs[2].ID, &t));
  EXPECT_EQ(t.DurationMS, 60000);
  EXPECT_EQ((*idx->ThumbnailByID(ctx, t.ID))->Cells, 60);
  EXPECT_EQ(idx->QueryThumbnails(ctx, "c", "m", 0, 5000)->size(), 1u);
  EXPECT_EQ(idx->ThumbnailStreams(ctx)->size(), 1u);
  auto [kept, err] = idx->PruneThumbnails(ctx, "c", "m", 60000);
  EXPECT_TRUE(kept.empty());
  auto [pruned, err2] = idx->PruneThumbnails(ctx, "c", "m", 61000);
  EXPECT_FALSE(err2);
  EXPECT_EQ(pruned.size(), 1u);
  EXPECT_FALSE(idx->ThumbnailByID(ctx, t.ID)->has_value());

  Event e1{.Camera = "c",
           .Channel = 1,
           .TimeMS = 5000,
           .EventType = "motion",
           .Active = true,
           .Raw = std::string("<x>\0</x>", 8)};
  Event e2{.Camera = "c", .Channel = 1, .TimeMS = 6000, .EventType = "tamper"};
  Event bad_event{.Camera = "c", .EventType = "motion"};
  EXPECT_EQ(idx->InsertEvent(ctx, &bad_event).message(), "Event: time_ms required");
  Event no_type{.Camera = "c", .TimeMS = 1};
  EXPECT_EQ(idx->InsertEvent(ctx, &no_type).message(), "Event: camera and event_type required");
  ASSERT_FALSE(idx->InsertEvent(ctx, &e2));
  ASSERT_FALSE(idx->InsertEvent(ctx, &e1));
  auto evs = idx->QueryEvents(ctx, "c", 0, 10000, "");
  ASSERT_EQ(evs->size(), 2u);
  EXPECT_EQ((*evs)[0].Raw, e1.Raw);
  EXPECT_TRUE((*evs)[0].Active);
  EXPECT_EQ(idx->QueryEvents(ctx, "c", 0, 10000, "tamper")->size(), 1u);
  EXPECT_TRUE(idx->QueryEvents(ctx, "c", 5001, 5999, "")->empty());
}

}  // namespace
}  // namespace ovix::storage
