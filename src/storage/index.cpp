/*
 * Stores segments, thumbnail sheets, thumbnail jobs and events as rows of one SQLite file and
 * answers time-range, age and usage queries over them. Open checks an existing file, quarantines a
 * damaged one, brings the schema up to date and only then creates the reader pool; changes go
 * through writer_, plain queries through reader_. Range queries narrow their index scan with the
 * longest span of a stream, kept in a table for segments and in memory for sheets. Reopen swaps
 * both pools after the file was replaced, and Metrics reports what Op counted.
 */
#include "storage/index.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <thread>

namespace ovix::storage {
namespace {

// A range end at or above 2^61 ms counts as open: OverlapIndex then takes the end index without
// probing the stream's limits.
constexpr int64_t kOpenEnd = int64_t{1} << 61;
// Compared with a strict "greater than", so an operation counts as slow from exactly 100 ms
// (100,000,000 ns) on.
constexpr int64_t kSlowNS = 99999999;

// Every schema change of the index, in the order it is applied: the tables
// and indexes, then the columns added after the first release (files written
// before them gain them here), then the tables this build derives from
// segments. Every step is idempotent and the whole list runs at every open;
// no schema version is stored, so a file made by any earlier build, or by a
// build that never ran one of the steps, ends up with the same schema. A new
// step goes at the end, and it must be additive: a table or index created if
// missing, or a column added with a default that stands for "absent" (older
// rows get it, and readers must treat it so). Columns are never dropped,
// renamed or retyped: an older build opening a newer file must still work.
struct MigrationStep {
  const char* statement = nullptr;  // executed as it stands, or:
  const char* table = nullptr;      // ALTER TABLE table ADD COLUMN column decl
  const char* column = nullptr;     // when PRAGMA table_info lists no such column
  const char* decl = nullptr;
};

// A step keeps only the pointers it is given, so the text must live as long as kMigrations does,
// which string literals do.
constexpr MigrationStep Statement(const char* sql) { return {.statement = sql}; }
constexpr MigrationStep AddColumn(const char* table, const char* column, const char* decl) {
  return {.table = table, .column = column, .decl = decl};
}

// Migrate runs this list inside one open transaction. A step of several statements must therefore
// group them with SAVEPOINT and RELEASE, as the usage step does, because SQLite refuses a nested
// BEGIN. In a new file the CREATE TABLE already has the added segment columns and the AddColumn
// steps find nothing to do; in an older file CREATE TABLE does nothing and AddColumn supplies
// them.
const MigrationStep kMigrations[] = {
    Statement(R"(CREATE TABLE IF NOT EXISTS segments (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  camera TEXT NOT NULL,
  stream TEXT NOT NULL,
  start_ms INTEGER NOT NULL,
  end_ms INTEGER NOT NULL,
  duration_ms INTEGER NOT NULL,
  path TEXT NOT NULL UNIQUE,
  size_bytes INTEGER NOT NULL,
  codec TEXT NOT NULL,
  init_hash TEXT NOT NULL,
  audio_path TEXT NOT NULL DEFAULT '',
  audio_codec TEXT NOT NULL DEFAULT '',
  seek_points BLOB NOT NULL DEFAULT X''
))"),
    Statement("CREATE INDEX IF NOT EXISTS idx_seg_camera_stream_start ON segments(camera, stream, "
              "start_ms)"),
    Statement(
        "CREATE INDEX IF NOT EXISTS idx_seg_camera_stream_end ON segments(camera, stream, end_ms)"),
    Statement("CREATE INDEX IF NOT EXISTS idx_seg_start ON segments(start_ms)"),
    Statement(R"(CREATE TABLE IF NOT EXISTS thumbnails (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  camera TEXT NOT NULL,
  stream TEXT NOT NULL,
  start_ms INTEGER NOT NULL,
  end_ms INTEGER NOT NULL,
  duration_ms INTEGER NOT NULL,
  path TEXT NOT NULL,
  cells INTEGER NOT NULL,
  cells_w INTEGER NOT NULL,
  cells_h INTEGER NOT NULL,
  cell_w INTEGER NOT NULL,
  cell_h INTEGER NOT NULL,
  ms_per_cell INTEGER NOT NULL
))"),
    Statement("CREATE INDEX IF NOT EXISTS idx_thumb_cam_stream_start ON thumbnails(camera, stream, "
              "start_ms)"),
    Statement("CREATE INDEX IF NOT EXISTS idx_thumb_cam_stream_end ON thumbnails(camera, stream, "
              "end_ms)"),
    Statement(R"(CREATE TABLE IF NOT EXISTS thumb_jobs (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  camera TEXT NOT NULL,
  stream TEXT NOT NULL,
  source_path TEXT NOT NULL,
  init_path TEXT NOT NULL,
  start_ms INTEGER NOT NULL,
  end_ms INTEGER NOT NULL,
  duration_ms INTEGER NOT NULL,
  cell_w INTEGER NOT NULL,
  cell_h INTEGER NOT NULL,
  ms_per_cell INTEGER NOT NULL,
  jpeg_quality INTEGER NOT NULL,
  status TEXT NOT NULL DEFAULT 'pending',
  attempts INTEGER NOT NULL DEFAULT 0,
  next_attempt_ms INTEGER NOT NULL DEFAULT 0,
  last_error TEXT NOT NULL DEFAULT '',
  created_ms INTEGER NOT NULL
))"),
    Statement("CREATE INDEX IF NOT EXISTS idx_thumbjob_status_next ON thumb_jobs(status, "
              "next_attempt_ms)"),
    Statement(R"(CREATE TABLE IF NOT EXISTS events (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  camera TEXT NOT NULL,
  channel INTEGER NOT NULL,
  time_ms INTEGER NOT NULL,
  event_type TEXT NOT NULL,
  active INTEGER NOT NULL,
  raw BLOB
))"),
    Statement("CREATE INDEX IF NOT EXISTS idx_ev_camera_time ON events(camera, time_ms)"),
    Statement("CREATE INDEX IF NOT EXISTS idx_ev_time ON events(time_ms)"),
    AddColumn("segments", "audio_path", "TEXT NOT NULL DEFAULT ''"),
    AddColumn("segments", "audio_codec", "TEXT NOT NULL DEFAULT ''"),
    AddColumn("segments", "seek_points", "BLOB NOT NULL DEFAULT X''"),
    // The longest segment per stream and the newest segment id folded into
    // it (see UpdateSpans); derived from segments, rebuilt if lost.
    Statement("CREATE TABLE IF NOT EXISTS segment_spans (camera TEXT NOT NULL, stream TEXT NOT "
              "NULL, max_span_ms INTEGER NOT NULL, PRIMARY KEY (camera, stream))"),
    Statement("CREATE TABLE IF NOT EXISTS segment_spans_covered (id INTEGER NOT NULL)"),
    // Recorded bytes and segment count per stream, kept by triggers so that
    // retention and the storage summary never sum millions of rows. Filled
    // from the rows already there when the triggers first appear, in the same
    // transaction; every writer (any build) fires the triggers from then on.
    Statement(R"(SAVEPOINT segment_usage_step;
CREATE TABLE IF NOT EXISTS segment_usage (camera TEXT NOT NULL, stream TEXT NOT NULL,
  bytes INTEGER NOT NULL, count INTEGER NOT NULL, PRIMARY KEY (camera, stream));
CREATE TRIGGER IF NOT EXISTS segment_usage_insert AFTER INSERT ON segments BEGIN
  INSERT INTO segment_usage (camera, stream, bytes, count)
    VALUES (new.camera, new.stream, new.size_bytes, 1)
    ON CONFLICT (camera, stream) DO UPDATE SET bytes = bytes + excluded.bytes, count = count + 1;
END;
CREATE TRIGGER IF NOT EXISTS segment_usage_delete AFTER DELETE ON segments BEGIN
  UPDATE segment_usage SET bytes = bytes - old.size_bytes, count = count - 1
    WHERE camera = old.camera AND stream = old.stream;
  DELETE FROM segment_usage WHERE camera = old.camera AND stream = old.stream AND count <= 0;
END;
CREATE TRIGGER IF NOT EXISTS segment_usage_update AFTER UPDATE OF camera, stream, size_bytes
ON segments BEGIN
  UPDATE segment_usage SET bytes = bytes - old.size_bytes, count = count - 1
    WHERE camera = old.camera AND stream = old.stream;
  DELETE FROM segment_usage WHERE camera = old.camera AND stream = old.stream AND count <= 0;
  INSERT INTO segment_usage (camera, stream, bytes, count)
    VALUES (new.camera, new.stream, new.size_bytes, 1)
    ON CONFLICT (camera, stream) DO UPDATE SET bytes = bytes + excluded.bytes, count = count + 1;
END;
CREATE TABLE IF NOT EXISTS segment_usage_ready (done INTEGER NOT NULL);
INSERT INTO segment_usage (camera, stream, bytes, count)
  SELECT camera, stream, SUM(size_bytes), COUNT(*) FROM segments
  WHERE NOT EXISTS (SELECT 1 FROM segment_usage_ready) GROUP BY camera, stream;
INSERT INTO segment_usage_ready (done) SELECT 1 WHERE NOT EXISTS (SELECT 1 FROM segment_usage_ready);
RELEASE segment_usage_step;)"),
    // Start and end of a stream's segments in start order from the index
    // alone: coverage of a month reads 130,000 entries instead of visiting
    // as many table rows scattered among the other cameras'.
    Statement("CREATE INDEX IF NOT EXISTS idx_seg_camera_stream_span ON segments(camera, stream, "
              "start_ms, end_ms)"),
};

// ScanSegment reads these columns by position, so a column added, removed or moved here needs the
// same change there. Statements that select other columns must not be passed to ScanSegment.
const char* const kSegCols =
    "id, camera, stream, start_ms, end_ms, duration_ms, path, size_bytes, codec, init_hash, "
    "audio_path, audio_codec, seek_points";
// The order is the one ScanThumb reads by number; the two must change together.
const char* const kThumbCols =
    "id, camera, stream, start_ms, end_ms, duration_ms, path, cells, cells_w, cells_h, cell_w, "
    "cell_h, ms_per_cell";
// The order is the one ScanJob reads by number; the two must change together.
const char* const kJobCols =
    "id, camera, stream, source_path, init_path, start_ms, end_ms, duration_ms, cell_w, cell_h, "
    "ms_per_cell, jpeg_quality, status, attempts, next_attempt_ms, last_error, created_ms";

// Column numbers follow kSegCols. This is the only one of the three row readers that can fail: a
// seek point blob that does not decode yields an error in place of a segment with silently missing
// points.
Result<Segment> ScanSegment(const sqlite::Stmt& s) {
  Segment g{.ID = s.Int(0),
            .Camera = s.Text(1),
            .Stream = s.Text(2),
            .StartMS = s.Int(3),
            .EndMS = s.Int(4),
            .DurationMS = s.Int(5),
            .Path = s.Text(6),
            .SizeBytes = s.Int(7),
            .Codec = s.Text(8),
            .InitHash = s.Text(9),
            .AudioPath = s.Text(10),
            .AudioCodec = s.Text(11)};
  // An empty blob, the column's default for rows from before the column existed, decodes to no
  // points and is not an error.
  auto points = DecodeSeekPoints(s.Blob(12));
  if (!points) return Fail(points.error());
  g.SeekPoints = std::move(*points);
  return g;
}

// Column numbers follow kThumbCols, from 0 for the id to 12 for ms_per_cell.
Thumbnail ScanThumb(const sqlite::Stmt& s) {
  return {.ID = s.Int(0),
          .Camera = s.Text(1),
          .Stream = s.Text(2),
          .StartMS = s.Int(3),
          .EndMS = s.Int(4),
          .DurationMS = s.Int(5),
          .Path = s.Text(6),
          .Cells = s.Int(7),
          .CellsW = s.Int(8),
          .CellsH = s.Int(9),
          .CellW = s.Int(10),
          .CellH = s.Int(11),
          .MSPerCell = s.Int(12)};
}

// Column numbers follow kJobCols, from 0 for the id to 16 for created_ms.
ThumbJob ScanJob(const sqlite::Stmt& s) {
  return {.ID = s.Int(0),
          .Camera = s.Text(1),
          .Stream = s.Text(2),
          .SourcePath = s.Text(3),
          .InitPath = s.Text(4),
          .StartMS = s.Int(5),
          .EndMS = s.Int(6),
          .DurationMS = s.Int(7),
          .CellW = s.Int(8),
          .CellH = s.Int(9),
          .MSPerCell = s.Int(10),
          .JPEGQuality = s.Int(11),
          .Status = s.Text(12),
          .Attempts = s.Int(13),
          .NextAttemptMS = s.Int(14),
          .LastError = s.Text(15),
          .CreatedMS = s.Int(16)};
}

// A file that is missing or cannot be examined counts as 0 bytes. Metrics relies on this, since
// the WAL companions need not exist at every moment.
int64_t FileSize(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
}

// Follows symbolic links, so a link to a regular file counts as one. False also covers a failed
// stat, which Open takes to mean that there is no index yet.
bool IsRegularFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Looks at the name itself and does not follow a link, so a dangling symbolic link still counts as
// present and gets moved with the quarantined file.
bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Caps a job's error message at 1024 bytes before it is stored; a shorter one is kept whole.
std::string Truncate1024(std::string_view m) { return std::string(m.substr(0, 1024)); }

// Unsigned LEB128; false when the data ends inside the value, when it runs
// past 10 bytes, or when its tenth byte is above 1.
bool ReadVarint(std::string_view b, size_t* pos, uint64_t* v) {
  // Each byte carries seven bits, lowest group first, and its top bit says that more follow. AC 02
  // gives 0x2C + (2 << 7) = 44 + 256 = 300. On failure *v is left unset, but *pos has moved past
  // the bytes already read.
  uint64_t x = 0;
  for (int i = 0; i < 10; ++i) {
    if (*pos >= b.size()) return false;
    auto c = static_cast<uint8_t>(b[(*pos)++]);
    // Nine bytes hold 63 bits, so the tenth has room for bit 63 alone. A larger value would be
    // shifted out of the result, and a set continuation bit would start an eleventh byte.
    if (i == 9 && c > 1) return false;
    x |= static_cast<uint64_t>(c & 0x7F) << (7 * i);
    if (!(c & 0x80)) {
      *v = x;
      return true;
    }
  }
  return false;
}

// The counterpart of ReadVarint. A negative value is written as 0, so it does not survive a round
// trip; 300 becomes AC 02, and anything below 128 takes one byte.
void WriteVarint(std::string* out, int64_t value) {
  uint64_t v = value < 0 ? 0 : static_cast<uint64_t>(value);
  while (v >= 0x80) {
    out->push_back(static_cast<char>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  out->push_back(static_cast<char>(v));
}

}  // namespace

// Layout: a version byte 1, the number of points, then for each point its relative time and its
// offset as varints, as absolute values and not as differences. The single point (1000, 5000)
// gives 01 01 E8 07 88 27. No points give an empty string, the same as the column's default, so
// that readers need to know just one form of "none".
std::string EncodeSeekPoints(const std::vector<SeekPoint>& points) {
  if (points.empty()) return "";
  std::string out(1, '\x01');
  WriteVarint(&out, static_cast<int64_t>(points.size()));
  for (const auto& p : points) {
    WriteVarint(&out, p.RelativeMS);
    WriteVarint(&out, p.Offset);
  }
  return out;
}

// Accepts exactly what EncodeSeekPoints writes and refuses the blob as a whole otherwise: no
// partial list is returned.
Result<std::vector<SeekPoint>> DecodeSeekPoints(std::string_view b) {
  std::vector<SeekPoint> out;
  if (b.empty()) return out;
  if (b[0] != 1) return Fail("seek points: unsupported encoding version");
  size_t pos = 1;
  uint64_t count;
  if (!ReadVarint(b, &pos, &count)) return Fail("seek points: corrupt count");
  // A point takes at least two bytes, so a larger count cannot be true. The check comes before
  // reserve, which would otherwise allocate whatever amount a damaged count asks for. A blob of 6
  // bytes may claim 3 points at most.
  if (count > b.size() / 2) return Fail("seek points: impossible count");
  out.reserve(count);
  // The fields are signed 64-bit numbers: 2^63 and above fit the varint but would turn negative in
  // the conversion.
  constexpr uint64_t kMax = uint64_t{1} << 63;
  for (uint64_t i = 0; i < count; ++i) {
    uint64_t rel, off;
    if (!ReadVarint(b, &pos, &rel)) return Fail("seek points: corrupt relative ms");
    if (!ReadVarint(b, &pos, &off)) return Fail("seek points: corrupt offset");
    if (rel >= kMax || off >= kMax) return Fail("seek points: value overflow");
    out.push_back({static_cast<int64_t>(rel), static_cast<int64_t>(off)});
  }
  // Bytes left over mean that the count and the data disagree, so the points already read are not
  // trusted either.
  if (pos != b.size()) return Fail("seek points: trailing bytes");
  return out;
}

// The stamp is in UTC and has a resolution of one second: two calls for the same path within one
// second give the same name. Reopen also uses it, with an empty path, to get the stamp alone.
std::string QuarantineName(const std::string& path, std::chrono::system_clock::time_point now) {
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return path + ".corrupt-" + buf;
}

// Measures one read or write of segments or thumbnails.
class Index::Op {
 public:
  // The operation counts as in flight from here on, so the measured time includes the wait for a
  // pooled connection whenever the Op is created before the Get call.
  explicit Op(Counters& c) : c_(c), t0_(std::chrono::steady_clock::now()) { ++c_.in_flight; }
  // Must be called exactly once for each Op: there is no destructor that would lower in_flight, so
  // a path that skipped it would leave the counter one too high for good. This is why the methods
  // put their early returns inside a run lambda and pass its result through here. The reference
  // returned is to the argument, which the caller copies into its own return value in the same
  // expression.
  template <typename T>
  const T& Done(const T& result) {
    Finish(ErrorOf(result));
    return result;
  }

 private:
  template <typename T>
  static Error ErrorOf(const Result<T>& r) {
    return r ? Error() : r.error();
  }
  static Error ErrorOf(const Error& e) { return e; }
  void Finish(const Error& err) {
    int64_t ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0_)
            .count();
    // Failed operations are counted too: they add to ops and to the latency as well as to errors.
    --c_.in_flight;
    ++c_.ops;
    c_.latency += ns;
    if (err) ++c_.errors;
    if (ns > kSlowNS) ++c_.slow;
    // Raises the maximum without a lock. When another thread changed it in between, the failed
    // exchange reloads cur, and the loop goes on only while ns is still larger, so a higher
    // maximum is never overwritten by a lower one.
    int64_t cur = c_.max.load();
    while (ns > cur && !c_.max.compare_exchange_weak(cur, ns)) {
    }
  }
  Counters& c_;
  std::chrono::steady_clock::time_point t0_;
};

Index::Index(std::string path, log::Logger logger)
    : path_(std::move(path)), logger_(std::move(logger)) {}

// Makes p the current pool, or leaves none when p is null. Earlier pools stay in all_, because a
// call that fetched the raw pointer before a Reopen may still be using it; they are freed only
// with the slot or by Take.
void Index::PoolSlot::Set(std::unique_ptr<sqlite::Pool> p) {
  std::lock_guard lock(mu_);
  cur_ = p.get();
  if (p) all_.push_back(std::move(p));
}

// Hands over the current pool and leaves the slot empty. Reopen uses it to strip the temporary
// Index it opened, whose destructor then has no pool left to close.
std::unique_ptr<sqlite::Pool> Index::PoolSlot::Take() {
  std::lock_guard lock(mu_);
  sqlite::Pool* cur = cur_.exchange(nullptr);
  for (auto it = all_.begin(); it != all_.end(); ++it) {
    if (it->get() == cur) {
      auto p = std::move(*it);
      all_.erase(it);
      return p;
    }
  }
  return nullptr;
}

// Notes device and inode of the file now at the path, the identity that FileReplaced compares
// with. If stat fails the old values stay.
void Index::RememberFile() {
  struct stat st {};
  if (::stat(path_.c_str(), &st) != 0) return;
  file_dev_ = static_cast<uint64_t>(st.st_dev);
  file_ino_ = static_cast<uint64_t>(st.st_ino);
}

// True when the path names another file than the one that was opened, or none at all. A stat that
// fails for a reason other than ENOENT proves nothing about the file and reports false.
bool Index::FileReplaced() const {
  // Inode 0 stands for "never recorded", and without an identity to compare with no replacement
  // can be claimed.
  if (file_ino_ == 0) return false;
  struct stat st {};
  if (::stat(path_.c_str(), &st) != 0) return errno == ENOENT;
  return static_cast<uint64_t>(st.st_dev) != file_dev_ ||
         static_cast<uint64_t>(st.st_ino) != file_ino_;
}

namespace {

// Device and inode together identify a file whatever its name is; an inode number alone is unique
// only within one device.
struct FileID {
  uint64_t dev = 0, ino = 0;
  bool operator==(const FileID&) const = default;
};

// No value when the file is missing or cannot be examined. Reopen tests for that first, since two
// missing files would otherwise compare as equal.
std::optional<FileID> IdentityOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileID{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

}  // namespace

// Moves this Index to the file now at its path: note the old companions, close the old pools, wait
// for their connections to go, move left-over companions aside, open the new file, and take over
// its pools. An error after the closing leaves the closed pools in place, so calls keep failing
// until a later Reopen succeeds.
Error Index::Reopen() {
  // One reopening at a time; two at once would each close and replace the other's pools.
  std::lock_guard lock(reopen_mu_);
  // These raw pointers stay valid throughout, because PoolSlot keeps replaced pools alive.
  sqlite::Pool* old_writer = writer_.get();
  sqlite::Pool* old_reader = reader_.get();
  // The old file's -wal and -shm as they are now: SQLite leaves them behind
  // when the file it belongs to was moved or deleted, and a WAL replayed
  // onto the file now at the path (a restored copy) would damage it.
  const auto old_wal = IdentityOf(path_ + "-wal");
  // Both identities have to be taken before the pools close: afterwards a companion at the path
  // may already belong to the other file.
  const auto old_shm = IdentityOf(path_ + "-shm");
  // New calls on the old pools fail from here on; the ones in flight finish
  // against the old file. The new file opens only once they are gone: two
  // databases sharing the -shm name in one process would corrupt it.
  // Another file: its sheets are learnt afresh. Forgotten before the old
  // pools close (a query meanwhile has no lower bound, which is only
  // slower), and a reading of the old file is ended first.
  ForgetThumbSpans();
  if (old_writer) (void)old_writer->Close();
  if (old_reader) (void)old_reader->Close();
  // Connections are polled every 10 ms for at most 10 seconds. Past that the call gives up without
  // opening the new file, because the old -shm may still be in use.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  auto open_left = [&] {
    return (old_writer && old_writer->Stats().OpenConnections > 0) ||
           (old_reader && old_reader->Stats().OpenConnections > 0);
  };
  while (open_left() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (open_left()) {
    return Error::New("reopen index: connections to the replaced file are still in use");
  }
  for (const auto& [suffix, id] : {std::pair{"-wal", old_wal}, std::pair{"-shm", old_shm}}) {
    std::string p = path_ + suffix;
    // Only a companion that is still the very file seen before the closing is moved. One that
    // SQLite removed is gone, and one with another identity came with the new file and has to stay
    // beside it.
    if (id && IdentityOf(p) == id) {
      // "<name>.replaced-<UTC time>", the stamp of the corruption names.
      std::string stamp = QuarantineName("", std::chrono::system_clock::now());
      // QuarantineName with an empty path gives ".corrupt-" and the stamp. Its first '-' is at
      // index 8, so the text from index 9 on is the stamp alone.
      std::string aside = p + ".replaced-" + stamp.substr(stamp.find('-') + 1);
      // A failure here ends the reopening: with the old WAL still at the path, SQLite would apply
      // it to the new file on opening.
      if (std::rename(p.c_str(), aside.c_str()) != 0) {
        return Error::New(fmt::format("reopen index: move the replaced file's {} aside: {}", suffix,
                                      std::strerror(errno)));
      }
      logger_.Warn("index: the replaced file's companion moved aside",
                   {{"path", p}, {"aside", aside}});
    }
  }
  // The new file goes through everything a first start does: the health check, a possible
  // quarantine, the migration and the spans.
  auto fresh = Open(path_, logger_);
  if (!fresh) return Error::Wrap("reopen index", fresh.error());
  writer_.Set((*fresh)->writer_.Take());
  reader_.Set((*fresh)->reader_.Take());

  // Until these are copied, FileReplaced would go on comparing with the old file and report a
  // replacement again after a successful reopening.
  file_dev_ = (*fresh)->file_dev_.load();
  file_ino_ = (*fresh)->file_ino_.load();
  created_ = (*fresh)->created_.load();
  return {};
}

Index::~Index() { (void)Close(); }

// Returns the first error but closes both pools whatever happens. The sheet reading is ended
// first, since its thread works on a connection of the reader pool.
Error Index::Close() {
  ForgetThumbSpans();
  Error first;
  if (reader_) first = reader_->Close();
  // The writer goes last. SQLite folds the WAL into the database when the last connection closes,
  // and that needs a connection that can write.
  if (writer_) {
    Error e = writer_->Close();
    if (!first) first = e;
  }
  return first;
}

namespace {

// PRAGMA quick_check over a read-only connection: "" when the file is
// sound, else the first complaint (damage). An error when the file could not
// be checked for another reason (no access, read-only directory without the
// WAL companions, I/O error): that says nothing about its health. Read-only,
// so that a damaged file's -wal and -shm are left as they are for the
// quarantine.
Result<std::string> QuickCheck(const std::string& path) {
  auto damaged = [](const Error& e) { return Error::Is(e, sqlite::ErrCorrupt); };
  auto c = sqlite::Conn::Open(path, true);
  if (!c) {
    // Damage can already show while connecting, preparing or stepping. All three places turn it
    // into a finding, so that Open quarantines the file, while other errors are passed on as
    // errors.
    if (damaged(c.error())) return "ping: " + c.error().message();
    return Fail(c.error());
  }
  auto q = (*c)->Prepare("PRAGMA quick_check");
  if (!q) {
    if (damaged(q.error())) return q.error().message();
    return Fail(q.error());
  }
  std::string detail;
  for (;;) {
    auto row = q->Step();
    if (!row) {
      if (damaged(row.error())) return row.error().message();
      return Fail(row.error());
    }
    if (!*row) return detail;
    std::string line = q->Text(0);
    if (line != "ok" && detail.empty()) detail = line;
  }
}

// An existing index that could not be opened or checked for a reason other
// than damage: start-up stops and the file stays where it is.
Error NotUsable(const std::string& path, const Error& err) {
  return Error::Wrap(fmt::format("index {} not usable, left untouched (it and its directory must "
                                 "be readable and writable)",
                                 log::Quote(path)),
                     err);
}

// A step with a statement is executed as it is; otherwise the column is added if the table lacks
// it. Errors name the step: the first 40 characters of the statement, or table and column.
Error ApplyStep(sqlite::Conn& c, const MigrationStep& step) {
  if (step.statement) {
    if (Error e = c.Exec(step.statement)) {
      return Error::Wrap(
          fmt::format("apply {}", log::Quote(std::string_view(step.statement).substr(0, 40))), e);
    }
    return {};
  }
  std::string what = fmt::format("pragma table_info({})", step.table);
  // Table and column names cannot be bound as parameters, so they are formatted into the text.
  // They come from kMigrations alone, never from input.
  auto info = c.Prepare(fmt::format("PRAGMA table_info({})", step.table));
  if (!info) return Error::Wrap(what, info.error());
  for (;;) {
    auto row = info->Step();
    if (!row) return Error::Wrap(what, row.error());
    if (!*row) break;
    // Column 1 of table_info is the name. The lookup makes the step repeatable, since SQLite has
    // no "ADD COLUMN IF NOT EXISTS" and reports a duplicate column as an error.
    if (info->Text(1) == step.column) return {};
  }
  if (Error e = c.Exec(
          fmt::format("ALTER TABLE {} ADD COLUMN {} {}", step.table, step.column, step.decl))) {
    return Error::Wrap(fmt::format("add column {}.{}", step.table, step.column), e);
  }
  return {};
}

// One immediate transaction: the write lock is taken (waiting out another
// writer, such as a running daemon beside a tool) before the first read, so
// the steps never need to upgrade a read to a write, which SQLite refuses at
// once when another connection wrote in between.
Error Migrate(sqlite::Conn& c) {
  auto tx = sqlite::Tx::Begin(c);
  if (!tx) return tx.error();
  for (const MigrationStep& step : kMigrations) {
    if (Error e = ApplyStep(c, step)) return e;
  }
  // Reached only when every step succeeded, so that no half-finished schema is committed.
  return tx->Commit();
}

// The longest segment of each stream, kept beside the segments so that a
// range query can bound the index column it scans from both sides (an
// overlapping segment starts at most one span before the range). Rows newer
// than the recorded high-water mark are folded in at open, so the table also
// catches up after another writer. Its tables are made by the migration.
Error UpdateSpans(sqlite::Conn& c) {
  auto tx = sqlite::Tx::Begin(c);
  if (!tx) return tx.error();
  // With no mark recorded, as in a file that has just received these tables, the fold starts from
  // id 0 and reads every segment once.
  int64_t from_id = 0;
  {
    auto covered = c.Prepare("SELECT COALESCE(MAX(id), 0) FROM segment_spans_covered");
    if (!covered) return covered.error();
    auto row = covered->Step();
    if (!row) return row.error();
    if (*row) from_id = covered->Int(0);
  }
  {
    auto fold = c.Prepare(
        "INSERT INTO segment_spans (camera, stream, max_span_ms) "
        "SELECT camera, stream, MAX(end_ms - start_ms) FROM segments WHERE id > ? "
        "GROUP BY camera, stream "
        "ON CONFLICT (camera, stream) DO UPDATE SET "
        "max_span_ms = MAX(max_span_ms, excluded.max_span_ms)");
    if (!fold) return fold.error();
    fold->Args(from_id);
    if (Error e = fold->Run()) return e;
  }
  // The mark is replaced, so the table holds exactly one row afterwards, with 0 for an empty
  // index. InsertSegment depends on that row, because it only updates it. Spans and mark change in
  // the same transaction: a mark committed without its spans would hide those rows from every
  // later fold.
  if (Error e = c.Exec("DELETE FROM segment_spans_covered; INSERT INTO segment_spans_covered (id) "
                       "SELECT COALESCE(MAX(id), 0) FROM segments")) {
    return e;
  }
  return tx->Commit();
}

// Clamps instead of wrapping, so that extreme range ends stay usable as bounds: INT64_MIN plus
// -5000 remains INT64_MIN, and INT64_MAX plus 5000 remains INT64_MAX. An overflow upwards is
// possible only with b above 0, so the sign of b tells which end was passed.
int64_t SaturatingAdd(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? INT64_MAX : INT64_MIN;
  return r;
}

}  // namespace

// Three outcomes for an existing file: sound, and it is opened and migrated; damaged, and it is
// moved aside and an empty index takes its place; not checkable, and the call fails without
// touching it. A missing file is created.
Result<std::unique_ptr<Index>> Index::Open(const std::string& path, log::Logger logger) {
  std::unique_ptr<Index> idx(new Index(path, logger));
  // An existing file is checked before anything writes to it. Only damage
  // sends it to quarantine: a sound index on a read-only or unreadable
  // root must never be moved aside and replaced.
  std::string detail;
  // Decided before the writer pool is used, because connecting creates the file.
  idx->created_ = !IsRegularFile(path);
  if (!idx->created_) {
    auto checked = QuickCheck(path);
    if (!checked) return Fail(NotUsable(path, checked.error()));
    detail = std::move(*checked);
  }
  // An empty detail means a sound file or none at all. The connection below can still discover
  // damage that the read-only check did not meet, and then fills detail for the quarantine branch.
  if (detail.empty()) {
    idx->writer_.Set(std::make_unique<sqlite::Pool>(path, sqlite::SetupWAL, 1, 1));
    auto conn = idx->writer_->Get();
    if (!conn) {
      (void)idx->writer_->Close();
      // Still no regular file at the path: the index could not be created, so there is nothing to
      // preserve and the plain connection error is the useful one.
      if (!IsRegularFile(path)) return Fail(Error::Wrap("ping", conn.error()));
      if (!Error::Is(conn.error(), sqlite::ErrCorrupt)) {
        return Fail(NotUsable(path, conn.error()));
      }
      detail = "ping: " + conn.error().message();
    } else {
      // Schema first, then the spans, whose tables the last migration steps create. A failure in
      // either is returned and does not lead to quarantine.
      Error err = Migrate(**conn);
      if (!err) err = UpdateSpans(**conn);
      if (err) return Fail(Error::Wrap("migrate", err));
    }
  }
  if (!detail.empty()) {
    // The database must be closed before it is renamed, and the slot emptied so that the pool is
    // not closed a second time by the destructor.
    if (idx->writer_) (void)idx->writer_->Close();
    idx->writer_.Set(nullptr);
    std::string quarantine = QuarantineName(path, std::chrono::system_clock::now());
    logger.Error("segment index corrupt; quarantining and recreating",
                 {{"path", path}, {"quarantine", quarantine}, {"detail", detail}});
    // The database is moved before its companions. If this rename fails nothing has been changed
    // on disk, and start-up stops.
    if (std::rename(path.c_str(), quarantine.c_str()) != 0) {
      return Fail(Error::New(fmt::format("rename corrupt index {} -> {}: {}", log::Quote(path),
                                         log::Quote(quarantine), std::strerror(errno))));
    }
    for (const char* suffix : {"-wal", "-shm"}) {
      // SQLite finds a WAL by the database's name plus "-wal", so the companions take the
      // quarantine name as their base. The moved file then still opens together with its last
      // transactions.
      std::string from = path + suffix, to = quarantine + suffix;
      if (!Exists(from)) continue;
      if (std::rename(from.c_str(), to.c_str()) != 0) {
        logger.Warn("move corrupt index sidecar aside",
                    {{"path", from}, {"quarantine", to}, {"err", std::strerror(errno)}});
      }
    }
    // The path is free now, so the nested call takes the branch for a missing file and builds an
    // empty index.
    auto fresh = Open(path, logger);
    if (!fresh) return Fail(Error::Wrap("reopen fresh index after corruption", fresh.error()));
    (*fresh)->created_ = true;
    // The discarded idx has no pool left; the caller gets the nested Index, marked as created so
    // that it can tell that earlier contents are gone.
    return fresh;
  }
  // Created after the migration has committed, so that no reader meets a schema without the
  // columns and indexes its statements name.
  idx->reader_.Set(std::make_unique<sqlite::Pool>(path, sqlite::SetupWAL, 2, 2));
  // By now the file exists even when it was missing at the start, so its identity can be read.
  idx->RememberFile();
  return idx;
}

// ---- segments ---------------------------------------------------------------

Error Index::InsertSegment(const ContextPtr& ctx, Segment* s) {
  Op op(writes_);
  auto run = [&]() -> Error {
    if (s->Camera.empty() || s->Stream.empty() || s->Path.empty()) {
      return Error::New("Segment: camera, stream, path required");
    }
    // A start of 0 counts as "not set". An end equal to the start is allowed and gives a span of
    // 0.
    if (s->StartMS == 0 || s->EndMS < s->StartMS) return Error::New("Segment: invalid start/end");
    // Cancellation is looked at once, before waiting for the writer; once the insert has begun it
    // runs to its end. A null ctx means that the call cannot be cancelled.
    if (ctx && ctx->Done()) return ctx->Err();
    // A missing duration is derived from the times: 1000 to 5000 gives 4000. A given one is stored
    // unchanged, even if it differs from end minus start. The spans below are computed from the
    // times and not from this field.
    if (s->DurationMS == 0) s->DurationMS = s->EndMS - s->StartMS;
    auto c = writer_->Get();
    if (!c) return Error::Wrap("insert", c.error());
    auto tx = sqlite::Tx::Begin(**c);
    if (!tx) return Error::Wrap("insert", tx.error());
    {
      auto st = (*c)->Prepare(
          "INSERT INTO segments (camera, stream, start_ms, end_ms, duration_ms, path, "
          "size_bytes, codec, init_hash, audio_path, audio_codec, seek_points) "
          "VALUES (?,?,?,?,?,?,?,?,?,?,?,?)");
      if (!st) return Error::Wrap("insert", st.error());
      st->Args(s->Camera, s->Stream, s->StartMS, s->EndMS, s->DurationMS, s->Path, s->SizeBytes,
               s->Codec, s->InitHash, s->AudioPath, s->AudioCodec);
      st->BindBlob(12, EncodeSeekPoints(s->SeekPoints));
      if (Error e = st->Run()) return Error::Wrap("insert", e);
    }
    // Has to be read before the next statement: segment_spans is a rowid table as well, so a first
    // insert for a stream would replace the value. The row inserted by the usage trigger does not,
    // since SQLite restores the value when a trigger ends.
    int64_t id = (*c)->LastInsertRowID();
    {
      auto span = (*c)->Prepare(
          "INSERT INTO segment_spans (camera, stream, max_span_ms) VALUES (?,?,?) "
          "ON CONFLICT (camera, stream) DO UPDATE SET "
          "max_span_ms = MAX(max_span_ms, excluded.max_span_ms)");
      if (!span) return Error::Wrap("insert", span.error());
      span->Args(s->Camera, s->Stream, s->EndMS - s->StartMS);
      if (Error e = span->Run()) return Error::Wrap("insert", e);
      // A plain UPDATE is enough because UpdateSpans left one row at open. The next open then
      // folds only segments with a higher id.
      auto mark = (*c)->Prepare("UPDATE segment_spans_covered SET id = ?");
      if (!mark) return Error::Wrap("insert", mark.error());
      mark->Args(id);
      if (Error e = mark->Run()) return Error::Wrap("insert", e);
    }
    if (Error e = tx->Commit()) return Error::Wrap("insert", e);
    s->ID = id;
    return {};
  };
  return op.Done(run());
}

// Chooses the index that leaves fewer entries to scan for an overlap query. The start index has to
// cover everything from the oldest start to the range's end, the end index everything from the
// range's start to the newest end. With data from 0 to 100,000 and a range of 90,000 to 95,000
// these are 95,000 and 10,000, so the end index wins. Time stands in for the number of rows, and a
// tie goes to the start index.
Result<std::string> Index::OverlapIndex(sqlite::Conn& c, const char* table, const char* start_index,
                                        const char* end_index, const std::string& camera,
                                        const std::string& stream, int64_t from_ms, int64_t to_ms) {
  // A range without a real beginning excludes nothing by end time, so the end index could not
  // narrow the scan.
  if (from_ms <= 0) return std::string(start_index);
  if (to_ms >= kOpenEnd) return std::string(end_index);
  auto lo = c.Prepare(
      fmt::format("SELECT MIN(start_ms) FROM {} INDEXED BY {} WHERE camera = ? AND stream = ?",
                  table, start_index));
  if (!lo) return Fail(lo.error());
  lo->Args(camera, stream);
  auto row = lo->Step();
  if (!row) return Fail(row.error());
  // MIN over no rows still returns one row, holding NULL: the stream is empty and either index
  // finds nothing at once.
  if (!*row || lo->IsNull(0)) return std::string(end_index);
  int64_t oldest = lo->Int(0);
  auto hi = c.Prepare(
      fmt::format("SELECT MAX(end_ms) FROM {} INDEXED BY {} WHERE camera = ? AND stream = ?", table,
                  end_index));
  if (!hi) return Fail(hi.error());
  hi->Args(camera, stream);
  row = hi->Step();
  if (!row) return Fail(row.error());
  if (!*row || hi->IsNull(0)) return std::string(end_index);
  int64_t newest = hi->Int(0);
  // A range entirely before the data or after it would give a negative distance. Clamped to 0 it
  // means "nothing to scan on this side".
  int64_t before = std::max<int64_t>(to_ms - oldest, 0);
  int64_t after = std::max<int64_t>(newest - from_ms, 0);
  return std::string(before <= after ? start_index : end_index);
}

// Tells which index QuerySegments would choose for the same arguments, without running the query.
// The result is an index name.
Result<std::string> Index::SegmentOverlapIndex(const std::string& camera, const std::string& stream,
                                               int64_t from_ms, int64_t to_ms) {
  auto c = reader_->Get();
  if (!c) return Fail(c.error());
  return OverlapIndex(**c, "segments", "idx_seg_camera_stream_start", "idx_seg_camera_stream_end",
                      camera, stream, from_ms, to_ms);
}

namespace {

// The longest segment of a stream in ms (segment_spans); -1 when unknown.
Result<int64_t> StreamSpan(sqlite::Conn& c, const std::string& camera, const std::string& stream) {
  auto sp = c.Prepare("SELECT max_span_ms FROM segment_spans WHERE camera = ? AND stream = ?");
  if (!sp) return Fail(sp.error());
  sp->Args(camera, stream);
  auto row = sp->Step();
  if (!row) return Fail(row.error());
  // -1 is kept apart from 0, which is a real span of segments without length: callers may narrow a
  // scan by 0 but not by an unknown span.
  return *row ? std::max<int64_t>(sp->Int(0), 0) : int64_t{-1};
}

}  // namespace

// Returns the segments that overlap the range, ordered by start. Both ends are inclusive: a
// segment ending exactly at from_ms or starting exactly at to_ms is part of the result.
Result<std::vector<Segment>> Index::QuerySegments(const ContextPtr& ctx, const std::string& camera,
                                                  const std::string& stream, int64_t from_ms,
                                                  int64_t to_ms) {
  Op op(reads_);
  auto run = [&]() -> Result<std::vector<Segment>> {
    if (ctx && ctx->Done()) return Fail(ctx->Err());
    auto c = reader_->Get();
    if (!c) return Fail(Error::Wrap("query", c.error()));
    auto which = OverlapIndex(**c, "segments", "idx_seg_camera_stream_start",
                              "idx_seg_camera_stream_end", camera, stream, from_ms, to_ms);
    if (!which) return Fail(Error::Wrap("query", which.error()));
    // With the stream's longest span known, the scanned column gets its
    // second bound; the rows are the same.
    auto known = StreamSpan(**c, camera, stream);
    if (!known) return Fail(Error::Wrap("query", known.error()));
    int64_t span = *known;
    bool by_start = *which == "idx_seg_camera_stream_start";
    // A segment reaching from_ms starts no earlier than from_ms minus the longest span. With from
    // 100,000 and a span of 10,000, one that starts before 90,000 has ended before 100,000. The
    // same reasoning at the other side limits the end to to_ms plus the span. An unknown span adds
    // no bound.
    std::string bound = span < 0 ? "" : by_start ? " AND start_ms >= ?" : " AND end_ms <= ?";
    auto st = (*c)->Prepare(fmt::format(
        "SELECT {} FROM segments INDEXED BY {} WHERE camera = ? AND stream = ? AND end_ms >= ? "
        "AND start_ms <= ?{} ORDER BY start_ms",
        kSegCols, *which, bound));
    if (!st) return Fail(Error::Wrap("query", st.error()));
    st->Args(camera, stream, from_ms, to_ms);
    // Parameter 5 exists in the text only when the bound was added, so both places test the same
    // condition. The span is not negative here, so negating it cannot overflow.
    if (span >= 0)
      st->Bind(5, by_start ? SaturatingAdd(from_ms, -span) : SaturatingAdd(to_ms, span));
    auto rows = sqlite::Rows<Segment>(*st, ScanSegment);
    if (!rows) return Fail(Error::Wrap("query", rows.error()));
    return rows;
  };
  return op.Done(run());
}

// Selects by start alone, with from_ms included and to_ms excluded, so adjoining ranges share no
// segment. One that began before from_ms and still runs is left out; MaxSegmentSpan tells how much
// earlier it can have begun. Each pair is start and end, read from the index without visiting the
// table.
Result<std::vector<std::pair<int64_t, int64_t>>> Index::SegmentSpans(const ContextPtr& ctx,
                                                                     const std::string& camera,
                                                                     const std::string& stream,
                                                                     int64_t from_ms,
                                                                     int64_t to_ms) {
  Op op(reads_);
  auto run = [&]() -> Result<std::vector<std::pair<int64_t, int64_t>>> {
    if (ctx && ctx->Done()) return Fail(ctx->Err());
    auto c = reader_->Get();
    if (!c) return Fail(Error::Wrap("query", c.error()));
    auto st = (*c)->Prepare(
        "SELECT start_ms, end_ms FROM segments INDEXED BY idx_seg_camera_stream_span "
        "WHERE camera = ? AND stream = ? AND start_ms >= ? AND start_ms < ? ORDER BY start_ms");
    if (!st) return Fail(Error::Wrap("query", st.error()));
    st->Args(camera, stream, from_ms, to_ms);
    std::vector<std::pair<int64_t, int64_t>> out;
    for (;;) {
      auto row = st->Step();
      if (!row) return Fail(Error::Wrap("query", row.error()));
      if (!*row) break;
      out.emplace_back(st->Int(0), st->Int(1));
    }
    return out;
  };
  return op.Done(run());
}

// Counts overlapping segments but stops at limit: with 5000 matches and a limit of 1000 the answer
// is 1000. A result equal to limit therefore means "at least this many".
Result<int64_t> Index::CountSegmentsUpTo(const ContextPtr& ctx, const std::string& camera,
                                         const std::string& stream, int64_t from_ms, int64_t to_ms,
                                         int64_t limit) {
  Op op(reads_);
  auto run = [&]() -> Result<int64_t> {
    if (ctx && ctx->Done()) return Fail(ctx->Err());
    auto c = reader_->Get();
    if (!c) return Fail(Error::Wrap("query", c.error()));
    // Starts from (from - the stream's longest span) on: the rows scanned
    // are the rows counted, so the limit bounds the work.
    auto span = StreamSpan(**c, camera, stream);
    if (!span) return Fail(Error::Wrap("query", span.error()));
    auto st = (*c)->Prepare(
        "SELECT COUNT(*) FROM (SELECT 1 FROM segments INDEXED BY idx_seg_camera_stream_span "
        "WHERE camera = ? AND stream = ? AND start_ms >= ? AND start_ms <= ? AND end_ms >= ? "
        "LIMIT ?)");
    if (!st) return Fail(Error::Wrap("query", st.error()));
    // An unknown span gives the lowest possible start, that is, no lower bound. The result is
    // still right, but the scan may then pass many rows that are not counted.
    st->Args(camera, stream, *span < 0 ? INT64_MIN : SaturatingAdd(from_ms, -*span), to_ms, from_ms,
             limit);
    auto row = st->Step();
    if (!row) return Fail(Error::Wrap("query", row.error()));
    return *row ? st->Int(0) : int64_t{0};
  };
  return op.Done(run());
}

// The comparison is strict, so a segment starting exactly at after_ms is skipped and the result
// can be passed back in to step forward. No value means that nothing starts later.
Result<std::optional<int64_t>> Index::NextSegmentStart(const ContextPtr& ctx,
                                                       const std::string& camera,
                                                       const std::string& stream,
                                                       int64_t after_ms) {
  Op op(reads_);
  auto run = [&]() -> Result<std::optional<int64_t>> {
    if (ctx && ctx->Done()) return Fail(ctx->Err());
    auto c = reader_->Get();
    if (!c) return Fail(Error::Wrap("query", c.error()));
    auto st = (*c)->Prepare(
        "SELECT start_ms FROM segments INDEXED BY idx_seg_camera_stream_span "
        "WHERE camera = ? AND stream = ? AND start_ms > ? ORDER BY start_ms LIMIT 1");
    if (!st) return Fail(Error::Wrap("query", st.error()));
    st->Args(camera, stream, after_ms);
    auto row = st->Step();
    if (!row) return Fail(Error::Wrap("query", row.error()));
    return *row ? std::optional<int64_t>(st->Int(0)) : std::nullopt;
  };
  return op.Done(run());
}

// An upper bound, not an exact figure, since the stored span does not shrink when its longest
// segment is deleted. A stream without an entry gives 0.
Result<int64_t> Index::MaxSegmentSpan(const ContextPtr&, const std::string& camera,
                                      const std::string& stream) {
  Op op(reads_);
  auto run = [&]() -> Result<int64_t> {
    auto c = reader_->Get();
    if (!c) return Fail(Error::Wrap("query", c.error()));
    auto span = StreamSpan(**c, camera, stream);
    if (!span) return Fail(Error::Wrap("query", span.error()));
    return std::max<int64_t>(*span, 0);
  };
  return op.Done(run());
}

namespace {

// For statements that yield at most one row. No row is an empty optional and not an error, so
// callers can tell "not found" from "failed".
Result<std::optional<Segment>> OneSegment(sqlite::Stmt& st) {
  auto rows = sqlite::Rows<Segment>(st, ScanSegment);
  if (!rows) return Fail(Error::Wrap("scan", rows.error()));
  if (rows->empty()) return std::optional<Segment>();
  return std::optional<Segment>(std::move(rows->front()));
}

}  // namespace

Result<std::optional<Segment>> Index::SegmentByID(const ContextPtr&, int64_t id) {
  Op op(reads_);
  auto run = [&]() -> Result<std::optional<Segment>> {
    auto c = reader_->Get();
    if (!c) return Fail(Error::Wrap("scan", c.error()));
    auto st = (*c)->Prepare(fmt::format("SELECT {} FROM segments WHERE id = ?", kSegCols));
    if (!st) return Fail(Error::Wrap("scan", st.error()));
    st->Args(id);
    return OneSegment(*st);
  };
  return op.Done(run());
}

Result<std::optional<Segment>> Index::NewestSegment(const ContextPtr& ctx,
                                                    const std::string& camera,
                                                    const std::string& stream) {
  // Of a camera: the newest of its streams' newest, each one index probe
  // (ordering all of a camera's rows by start would sort them).
  std::vector<std::string> streams;
  if (!stream.empty()) {
    streams.push_back(stream);
  } else {
    // Runs before this method's own Op and connection: the nested query is measured separately and
    // has given its connection back, so the call never holds two reader connections at once.
    auto usage = StreamUsages(ctx);
    if (!usage) return Fail(Error::Wrap("scan", usage.error()));
    for (const auto& u : *usage) {
      if (u.Camera == camera) streams.push_back(u.Stream);
    }
  }
  Op op(reads_);
  auto run = [&]() -> Result<std::optional<Segment>> {
    std::optional<Segment> best;
    if (streams.empty()) return best;
    auto c = reader_->Get();
    if (!c) return Fail(Error::Wrap("scan", c.error()));
    for (const auto& s : streams) {
      auto st = (*c)->Prepare(fmt::format(
          "SELECT {} FROM segments INDEXED BY idx_seg_camera_stream_start WHERE camera = ? AND "
          "stream = ? ORDER BY start_ms DESC LIMIT 1",
          kSegCols));
      if (!st) return Fail(Error::Wrap("scan", st.error()));
      st->Args(camera, s);
      auto one = OneSegment(*st);
      if (!one) return Fail(one.error());
      // Strictly later, so of two streams with the same newest start the first by name wins,
      // because StreamUsages sorts them.
      if (*one && (!best || (*one)->StartMS > best->StartMS)) best = std::move(*one);
    }
    return best;
  };
  return op.Done(run());
}

Result<std::vector<Segment>> Index::OldestSegments(const ContextPtr& ctx, const std::string& camera,
                                                   const std::string& stream, int limit) {
  // A named stream needs no listing. The empty root makes OldestOfStreams search by start time and
  // ignore where the files are stored.
  if (!stream.empty()) return OldestOfStreams({{camera, stream}}, "", limit);
  auto streams = StreamUsages(ctx);
  if (!streams) return Fail(streams.error());
  std::vector<std::pair<std::string, std::string>> of;
  for (const auto& u : *streams) {
    if (u.Camera == camera) of.emplace_back(u.Camera, u.Stream);
  }
  return OldestOfStreams(of, "", limit);
}

Result<std::vector<Segment>> Index::OldestOfStreams(
    const std::vector<std::pair<std::string, std::string>>& streams, const std::string& root,
    int limit) {
  Op op(reads_);
  auto run = [&]() -> Result<std::vector<Segment>> {
    // Up to limit rows are taken from each stream, because all of the oldest may belong to a
    // single one. Two streams and a limit of 3 give at most 6 rows, which are merged by start and
    // cut to 3.
    std::vector<Segment> all;
    // A limit of 0 or less returns nothing. Passed on to SQLite, a negative limit would mean no
    // limit at all.
    if (streams.empty() || limit <= 0) return all;
    auto c = reader_->Get();
    // The unary plus in the second statement keeps SQLite from using a camera and stream index for
    // those two conditions. They only filter, and the path index that comes with the UNIQUE
    // constraint does the search and supplies the order.
    if (!c) return Fail(c.error());
    // Under a root, a stream's files are {root}/{cam}/{stream}/..., named
    // by their start (hour directories, then Unix nanoseconds), so the path
    // index walks exactly that stream's rows on that root, oldest first; a
    // stream stored elsewhere costs one probe.
    const std::string sql =
        root.empty() ? fmt::format(
                           "SELECT {} FROM segments INDEXED BY idx_seg_camera_stream_start WHERE "
                           "camera = ? AND stream = ? ORDER BY start_ms LIMIT ?",
                           kSegCols)
                     : fmt::format(
                           "SELECT {} FROM segments WHERE path >= ? AND path < ? AND +camera = ? "
                           "AND +stream = ? ORDER BY path LIMIT ?",
                           kSegCols);
    std::string prefix = root;
    // Exactly one slash between root and camera: "/data" and "/data/" give the same prefix, and
    // "/" stays as it is.
    if (!prefix.empty() && prefix.back() != '/') prefix += '/';
    for (const auto& [cam, stream] : streams) {
      auto st = (*c)->Prepare(sql);
      if (!st) return Fail(st.error());
      if (root.empty()) {
        st->Args(cam, stream, limit);
      } else {
        std::string dir = prefix + cam + "/" + stream + "/";
        // Paths compare byte by byte, and 0xFF does not occur in UTF-8, so the pair encloses every
        // path that begins with dir. The slash at the end of dir keeps out a stream whose name
        // merely begins with this one.
        st->Args(dir, dir + '\xFF', cam, stream, limit);
      }
      auto rows = sqlite::Rows<Segment>(*st, ScanSegment);
      if (!rows) return Fail(rows.error());
      for (auto& r : *rows) all.push_back(std::move(r));
    }
    // The id decides between equal starts, which makes the order, and so the cut below, the same
    // on every call.
    std::stable_sort(all.begin(), all.end(), [](const Segment& a, const Segment& b) {
      return a.StartMS != b.StartMS ? a.StartMS < b.StartMS : a.ID < b.ID;
    });
    if (all.size() > static_cast<size_t>(limit)) all.resize(static_cast<size_t>(limit));
    return all;
  };
  return op.Done(run());
}

// The oldest segments of all streams together, straight from the index on start_ms. Unlike in
// OldestOfStreams, limit goes to SQLite unchanged.
Result<std::vector<Segment>> Index::OldestGlobal(const ContextPtr&, int limit) {
  Op op(reads_);
  auto run = [&]() -> Result<std::vector<Segment>> {
    auto c = reader_->Get();
    if (!c) return Fail(c.error());
    auto st = (*c)->Prepare(fmt::format(
        "SELECT {} FROM segments INDEXED BY idx_seg_start ORDER BY start_ms LIMIT ?", kSegCols));
    if (!st) return Fail(st.error());
    st->Args(limit);
    return sqlite::Rows<Segment>(*st, ScanSegment);
  };
  return op.Done(run());
}

Result<std::vector<Segment>> Index::OldestUnderRoot(const ContextPtr& ctx, std::string root,
                                                    int limit) {
  auto streams = StreamUsages(ctx);
  if (!streams) return Fail(streams.error());
  std::vector<std::pair<std::string, std::string>> of;
  for (const auto& u : *streams) of.emplace_back(u.Camera, u.Stream);
  // An empty root would select the search by start in OldestOfStreams; "/" keeps the search by
  // path and covers every absolute path.
  if (root.empty()) root = "/";
  return OldestOfStreams(of, root, limit);
}

// All or nothing: the ids are deleted in one transaction, and the usage trigger lowers the stream
// totals in it too. Only rows go; removing the files is left to the caller. The stored spans are
// not touched.
Result<int64_t> Index::DeleteSegmentsByIDs(const ContextPtr&, const std::vector<int64_t>& ids) {
  if (ids.empty()) return int64_t{0};
  Op op(writes_);
  auto run = [&]() -> Result<int64_t> {
    auto c = writer_->Get();
    if (!c) return Fail(c.error());
    auto tx = sqlite::Tx::Begin(**c);
    if (!tx) return Fail(tx.error());
    int64_t n = 0;
    for (int64_t id : ids) {
      auto st = (*c)->Prepare("DELETE FROM segments WHERE id = ?");
      if (!st) return Fail(Error::Wrap(fmt::format("delete {}", id), st.error()));
      st->Args(id);
      if (Error e = st->Run()) return Fail(Error::Wrap(fmt::format("delete {}", id), e));
      // Counts rows really deleted, so an id that is unknown or listed twice adds 0 the second
      // time and is not an error.
      n += (*c)->Changes();
    }
    if (Error e = tx->Commit()) return Fail(Error::Wrap("commit", e));
    return n;
  };
  return op.Done(run());
}

namespace {

// Runs a statement that yields one number, with text arguments only, and gives 0 when there is no
// row. SQLite numbers parameters from 1, hence the shift in the loop.
Result<int64_t> Scalar(sqlite::Pool& pool, const std::string& sql,
                       const std::vector<std::string>& args) {
  auto c = pool.Get();
  if (!c) return Fail(c.error());
  auto st = (*c)->Prepare(sql);
  if (!st) return Fail(st.error());
  for (size_t i = 0; i < args.size(); ++i) st->Bind(static_cast<int>(i + 1), args[i]);
  auto row = st->Step();
  if (!row) return Fail(row.error());
  return *row ? st->Int(0) : 0;
}

}  // namespace

// Adds up the few per-stream totals kept by the triggers, not the segments. COALESCE turns the
// NULL of a camera without rows into 0.
Result<int64_t> Index::CameraUsage(const ContextPtr&, const std::string& camera) {
  Op op(reads_);
  return op.Done(Scalar(
      *reader_, "SELECT COALESCE(SUM(bytes), 0) FROM segment_usage WHERE camera = ?", {camera}));
}

Result<int64_t> Index::TotalUsage(const ContextPtr&) {
  Op op(reads_);
  return op.Done(Scalar(*reader_, "SELECT COALESCE(SUM(bytes), 0) FROM segment_usage", {}));
}

// Total is summed from the same rows as the cameras, so the parts always add up to it; a separate
// TotalUsage call could see a later state.
Result<StorageUsage> Index::StorageGroupedUsage(const ContextPtr& ctx) {
  auto streams = StreamUsages(ctx);
  if (!streams) return Fail(Error::Wrap("grouped usage", streams.error()));
  StorageUsage u;
  for (const auto& s : *streams) {
    u.ByCamera[s.Camera] += s.Bytes;
    u.Total += s.Bytes;
  }
  return u;
}

// Also serves as the list of streams that have segments: the triggers drop a stream's row when its
// count reaches 0. NewestSegment, OldestSegments and OldestUnderRoot build their searches on it,
// and the sort order gives them a fixed sequence.
Result<std::vector<Index::StreamUsage>> Index::StreamUsages(const ContextPtr&) {
  Op op(reads_);
  auto run = [&]() -> Result<std::vector<StreamUsage>> {
    auto c = reader_->Get();
    if (!c) return Fail(c.error());
    auto st = (*c)->Prepare(
        "SELECT camera, stream, bytes, count FROM segment_usage ORDER BY camera, stream");
    if (!st) return Fail(st.error());
    return sqlite::Rows<StreamUsage>(*st, [](const sqlite::Stmt& s) {
      return StreamUsage{s.Text(0), s.Text(1), s.Int(2), s.Int(3)};
    });
  };
  return op.Done(run());
}

// Counts whole segments by their start: one that began before from_ms adds nothing, even if most
// of it lies after. The totals in segment_usage cannot answer this, so the sizes are read from the
// segments.
Result<int64_t> Index::BytesSince(const ContextPtr&, const std::string& camera,
                                  const std::string& stream, int64_t from_ms) {
  Op op(reads_);
  auto run = [&]() -> Result<int64_t> {
    auto c = reader_->Get();
    if (!c) return Fail(c.error());
    auto st = (*c)->Prepare(
        "SELECT COALESCE(SUM(size_bytes), 0) FROM segments INDEXED BY "
        "idx_seg_camera_stream_start WHERE camera = ? AND stream = ? AND start_ms >= ?");
    if (!st) return Fail(st.error());
    st->Args(camera, stream, from_ms);
    auto row = st->Step();
    if (!row) return Fail(row.error());
    return *row ? st->Int(0) : 0;
  };
  return op.Done(run());
}

Result<std::vector<std::string>> Index::CameraIDs(const ContextPtr&) {
  Op op(reads_);
  auto run = [&]() -> Result<std::vector<std::string>> {
    auto c = reader_->Get();
    if (!c) return Fail(c.error());
    auto st = (*c)->Prepare("SELECT DISTINCT camera FROM segment_usage ORDER BY camera");
    if (!st) return Fail(st.error());
    return sqlite::Rows<std::string>(*st, [](const sqlite::Stmt& s) { return s.Text(0); });
  };
  return op.Done(run());
}

// Holds every video and audio path in memory at once. It reads the whole table and is not measured
// by Op, so it does not show up in the read figures.
Result<std::set<std::string>> Index::AllSegmentPaths(const ContextPtr&) {
  auto c = reader_->Get();
  if (!c) return Fail(Error::Wrap("query segment paths", c.error()));
  auto st = (*c)->Prepare("SELECT path, audio_path FROM segments");
  if (!st) return Fail(Error::Wrap("query segment paths", st.error()));
  std::set<std::string> out;
  for (;;) {
    auto row = st->Step();
    if (!row) return Fail(Error::Wrap("query segment paths", row.error()));
    if (!*row) return out;
    out.insert(st->Text(0));
    std::string audio = st->Text(1);
    // An empty audio_path means that the segment has no separate audio file; inserted, it would
    // put an empty name into the set.
    if (!audio.empty()) out.insert(std::move(audio));
  }
}

// ---- thumbnails -------------------------------------------------------------

void Index::ForgetThumbSpans() {
  std::jthread reading;
  {
    std::lock_guard lock(thumb_span_mu_);
    thumb_span_gen_++;  // a reading under way publishes nothing
    thumb_span_ready_ = false;
    thumb_span_covered_ = 0;
    thumb_span_.clear();
    reading = std::move(thumb_span_scan_);
  }
  // Outside the lock: the reading takes it to publish.
  if (reading.joinable()) {
    reading.request_stop();
    reading.join();
  }
}

void Index::LearnThumbSpans(std::stop_token stop, uint64_t gen) {
  // Every sheet once, off the request path (seconds on a large index); the
  // rows added meanwhile are folded in by the catch-up of the next query.
  // Whatever way it ends, the next query may start another.
  bool done = false;
  std::map<std::pair<std::string, std::string>, int64_t> spans;
  int64_t covered = 0;
  // The lambda confines the connection and its statements: they are given back before the lock
  // below is awaited, at which point another query may hold the lock and need a connection.
  [&] {
    auto c = reader_->Get();
    if (!c) return;
    auto top = (*c)->Prepare("SELECT IFNULL(MAX(id), 0) FROM thumbnails");
    if (!top) return;
    auto row = top->Step();
    if (!row || !*row) return;
    // The highest id is fixed before the long read and limits it. Whatever is inserted meanwhile
    // has a higher id and stays above the mark, so nothing falls between this reading and the
    // catch-up.
    covered = top->Int(0);
    auto st = (*c)->Prepare(
        "SELECT camera, stream, MAX(end_ms - start_ms) FROM thumbnails WHERE id <= ? "
        "GROUP BY camera, stream");
    if (!st) return;
    st->Args(covered);
    while (!stop.stop_requested()) {
      row = st->Step();
      if (!row) return;
      if (!*row) {
        done = true;
        return;
      }
      spans[{st->Text(0), st->Text(1)}] = std::max<int64_t>(st->Int(2), 0);
    }
  }();
  std::lock_guard lock(thumb_span_mu_);
  // Cleared on every outcome, also for an outdated generation; otherwise no later query could
  // start a reading again.
  thumb_span_scanning_ = false;
  // Another generation means that ForgetThumbSpans ran after this reading began, so its figures
  // may describe a file no longer in use.
  if (!done || gen != thumb_span_gen_) return;
  for (auto& [key, span] : spans) {
    int64_t& have = thumb_span_[key];
    have = std::max(have, span);
  }
  thumb_span_covered_ = std::max(thumb_span_covered_, covered);
  thumb_span_ready_ = true;
}

// The caller holds thumb_span_mu_. Three kinds of result: INT64_MAX while the first reading is not
// finished, -1 for a stream without any sheet seen so far, otherwise an upper bound of its longest
// sheet. Pruning does not lower it, which only lengthens a scan.
Result<int64_t> Index::ThumbSpanLocked(sqlite::Conn& c, const std::string& camera,
                                       const std::string& stream) {
  if (!thumb_span_ready_) {
    if (!thumb_span_scanning_) {
      // The first reading, or another after one that failed. A finished
      // thread is joined here: it has published and only returns.
      if (thumb_span_scan_.joinable()) thumb_span_scan_.join();
      thumb_span_scanning_ = true;
      thumb_span_scan_ = std::jthread(
          [this, gen = thumb_span_gen_](std::stop_token stop) { LearnThumbSpans(stop, gen); });
    }
    return int64_t{INT64_MAX};  // not known yet: no lower bound
  }
  // Rows added since the last look (by any writer: ids only grow), folded
  // into each stream's longest sheet; a walk of the table's own order from
  // the last id seen, usually over nothing.
  auto st = c.Prepare(
      "SELECT camera, stream, MAX(end_ms - start_ms), MAX(id) FROM thumbnails NOT INDEXED "
      "WHERE id > ? GROUP BY camera, stream");
  if (!st) return Fail(st.error());
  st->Args(thumb_span_covered_);
  int64_t covered = thumb_span_covered_;
  while (true) {
    auto row = st->Step();
    if (!row) return Fail(row.error());
    if (!*row) break;
    // A stream seen for the first time starts at 0 here, which is how it stops being reported as
    // -1.
    int64_t& span = thumb_span_[{st->Text(0), st->Text(1)}];
    span = std::max(span, std::max<int64_t>(st->Int(2), 0));
    covered = std::max(covered, st->Int(3));
  }
  // The mark moves only after all rows were read. If the loop fails halfway, the spans already
  // raised do no harm, and the next call reads the same rows again.
  thumb_span_covered_ = covered;
  auto it = thumb_span_.find({camera, stream});
  return it == thumb_span_.end() ? int64_t{-1} : it->second;
}

// Returns the sheets that overlap the range, both ends inclusive, ordered by start. A limit of 0
// or less means no limit, which SQLite expresses as -1.
Result<std::vector<Thumbnail>> Index::QueryThumbnails(const ContextPtr&, const std::string& camera,
                                                      const std::string& stream, int64_t from_ms,
                                                      int64_t to_ms, int64_t limit) {
  Op op(reads_);
  auto run = [&]() -> Result<std::vector<Thumbnail>> {
    auto c = reader_->Get();
    if (!c) return Fail(c.error());
    // With INT64_MAX as the span, the subtraction for the lower bound still fits: INT64_MIN +
    // INT64_MAX is -1, so a from_ms below -1 takes INT64_MIN and any other can be reduced by the
    // span without overflow. The bound is then so low that it excludes no real sheet.
    int64_t span;
    {
      // Held only while the span is looked up, not during the query itself, so that requests do
      // not wait for each other's rows.
      std::lock_guard lock(thumb_span_mu_);
      auto got = ThumbSpanLocked(**c, camera, stream);
      if (!got) return Fail(got.error());
      span = *got;
    }
    if (span < 0) return std::vector<Thumbnail>{};  // the stream has no sheets
    // A sheet that ends at or after from starts no earlier than from minus
    // the stream's longest sheet: both ends of the start index are bounded.
    const int64_t lower = from_ms < INT64_MIN + span ? INT64_MIN : from_ms - span;
    auto st = (*c)->Prepare(fmt::format(
        "SELECT {} FROM thumbnails INDEXED BY idx_thumb_cam_stream_start WHERE camera = ? AND "
        "stream = ? AND start_ms >= ? AND start_ms <= ? AND end_ms >= ? ORDER BY start_ms LIMIT ?",
        kThumbCols));
    if (!st) return Fail(st.error());
    st->Args(camera, stream, lower, to_ms, from_ms, limit > 0 ? limit : int64_t{-1});
    return sqlite::Rows<Thumbnail>(*st, ScanThumb);
  };
  return op.Done(run());
}

Result<std::optional<Thumbnail>> Index::ThumbnailByID(const ContextPtr&, int64_t id) {
  Op op(reads_);
  auto run = [&]() -> Result<std::optional<Thumbnail>> {
    auto c = reader_->Get();
    if (!c) return Fail(c.error());
    auto st = (*c)->Prepare(fmt::format("SELECT {} FROM thumbnails WHERE id = ?", kThumbCols));
    if (!st) return Fail(st.error());
    st->Args(id);
    auto rows = sqlite::Rows<Thumbnail>(*st, ScanThumb);
    if (!rows) return Fail(rows.error());
    if (rows->empty()) return std::optional<Thumbnail>();
    return std::optional<Thumbnail>(rows->front());
  };
  return op.Done(run());
}

// Deletes the sheets of a stream that end at or before cutoff_ms and returns their rows, from
// which the caller learns the paths. When the deletion fails, the rows come back together with the
// error and are still in the table, so the error has to be looked at before the rows are treated
// as gone.
std::pair<std::vector<Thumbnail>, Error> Index::PruneThumbnails(const ContextPtr&,
                                                                const std::string& camera,
                                                                const std::string& stream,
                                                                int64_t cutoff_ms) {
  auto c = writer_->Get();
  if (!c) return {{}, c.error()};
  auto st = (*c)->Prepare(fmt::format(
      "SELECT {} FROM thumbnails WHERE camera = ? AND stream = ? AND end_ms <= ? ORDER BY start_ms",
      kThumbCols));
  if (!st) return {{}, st.error()};
  st->Args(camera, stream, cutoff_ms);
  auto rows = sqlite::Rows<Thumbnail>(*st, ScanThumb);
  if (!rows) return {{}, rows.error()};
  if (rows->empty()) return {{}, {}};
  // The condition must stay the same as in the SELECT above; otherwise rows would vanish without
  // being reported, or be reported and stay.
  auto del =
      (*c)->Prepare("DELETE FROM thumbnails WHERE camera = ? AND stream = ? AND end_ms <= ?");
  if (!del) return {std::move(*rows), Error::Wrap("delete thumbnails", del.error())};
  del->Args(camera, stream, cutoff_ms);
  if (Error e = del->Run()) return {std::move(*rows), Error::Wrap("delete thumbnails", e)};
  return {std::move(*rows), {}};
}

// Each round of the recursion looks up the smallest (camera, stream) pair above the previous one.
// When there is none, both subqueries give NULL, which stops the recursion, and the outer WHERE
// removes that last row.
Result<std::vector<std::pair<std::string, std::string>>> Index::ThumbnailStreams(
    const ContextPtr&) {
  auto c = reader_->Get();
  if (!c) return Fail(c.error());
  // A skip scan over (camera, stream, start_ms): one index probe per stream
  // instead of reading every sheet's entry.
  auto st = (*c)->Prepare(R"(WITH RECURSIVE s(camera, stream) AS (
  SELECT * FROM (SELECT camera, stream FROM thumbnails INDEXED BY idx_thumb_cam_stream_start
    ORDER BY camera, stream LIMIT 1)
  UNION ALL
  SELECT (SELECT t.camera FROM thumbnails t INDEXED BY idx_thumb_cam_stream_start
            WHERE (t.camera, t.stream) > (s.camera, s.stream) ORDER BY t.camera, t.stream LIMIT 1),
         (SELECT t.stream FROM thumbnails t INDEXED BY idx_thumb_cam_stream_start
            WHERE (t.camera, t.stream) > (s.camera, s.stream) ORDER BY t.camera, t.stream LIMIT 1)
  FROM s WHERE s.camera IS NOT NULL)
SELECT camera, stream FROM s WHERE camera IS NOT NULL)");
  if (!st) return Fail(st.error());
  return sqlite::Rows<std::pair<std::string, std::string>>(
      *st, [](const sqlite::Stmt& s) { return std::make_pair(s.Text(0), s.Text(1)); });
}

// ---- thumbnail jobs ---------------------------------------------------------

Error Index::InsertThumbJob(const ContextPtr&, ThumbJob* j, int64_t now_ms) {
  if (j->Camera.empty() || j->Stream.empty() || j->SourcePath.empty() || j->InitPath.empty()) {
    return Error::New("ThumbJob: camera, stream, source_path, init_path required");
  }
  auto c = writer_->Get();
  if (!c) return Error::Wrap("insert thumb job", c.error());
  auto st = (*c)->Prepare(
      "INSERT INTO thumb_jobs (camera, stream, source_path, init_path, start_ms, end_ms, "
      "duration_ms, cell_w, cell_h, ms_per_cell, jpeg_quality, status, attempts, "
      "next_attempt_ms, last_error, created_ms) "
      "VALUES (?,?,?,?,?,?,?,?,?,?,?,'pending',0,?,'',?)");
  if (!st) return Error::Wrap("insert thumb job", st.error());
  st->Args(j->Camera, j->Stream, j->SourcePath, j->InitPath, j->StartMS, j->EndMS, j->DurationMS,
           j->CellW, j->CellH, j->MSPerCell, j->JPEGQuality, now_ms, now_ms);
  if (Error e = st->Run()) return Error::Wrap("insert thumb job", e);
  j->ID = (*c)->LastInsertRowID();
  j->Status = "pending";
  j->Attempts = 0;
  j->NextAttemptMS = now_ms;
  j->LastError.clear();
  j->CreatedMS = now_ms;
  return {};
}

// Leases up to limit due jobs, longest due first. A leased job stays 'pending' and only its next
// attempt moves: with now 1,000,000 and a lease of 60,000 it is hidden until 1,060,000. If the
// worker never reports back, the job becomes due again by itself.
Result<std::vector<ThumbJob>> Index::ClaimDueJobs(const ContextPtr&, int64_t now_ms,
                                                  int64_t lease_ms, int limit) {
  auto c = writer_->Get();
  if (!c) return Fail(c.error());
  // Selecting and leasing share one transaction, so two claims running side by side cannot hand
  // out the same job.
  auto tx = sqlite::Tx::Begin(**c);
  if (!tx) return Fail(tx.error());
  std::vector<ThumbJob> jobs;
  {
    auto st = (*c)->Prepare(
        fmt::format("SELECT {} FROM thumb_jobs WHERE status = 'pending' AND next_attempt_ms <= ? "
                    "ORDER BY next_attempt_ms, id LIMIT ?",
                    kJobCols));
    if (!st) return Fail(st.error());
    st->Args(now_ms, limit);
    auto rows = sqlite::Rows<ThumbJob>(*st, ScanJob);
    if (!rows) return Fail(rows.error());
    jobs = std::move(*rows);
  }
  for (auto& j : jobs) {
    // The attempt is counted when it is claimed and not when it ends, so one that dies with its
    // process counts as well.
    auto st = (*c)->Prepare(
        "UPDATE thumb_jobs SET attempts = attempts + 1, next_attempt_ms = ? WHERE id = ?");
    if (!st) return Fail(Error::Wrap(fmt::format("lease job {}", j.ID), st.error()));
    st->Args(now_ms + lease_ms, j.ID);
    if (Error e = st->Run()) return Fail(Error::Wrap(fmt::format("lease job {}", j.ID), e));
    // The returned copies carry the new values, as a fresh read of the row would.
    j.Attempts += 1;
    j.NextAttemptMS = now_ms + lease_ms;
  }
  if (Error e = tx->Commit()) return Fail(Error::Wrap("commit claim", e));
  return jobs;
}

// Adds the sheet and removes its job in one transaction, so a job cannot disappear without its
// sheet, nor remain due after the sheet was stored. A job id that no longer exists is not an
// error. t->ID is assigned before the commit and counts only if the call succeeds.
Error Index::CompleteThumbJobWithThumbnail(const ContextPtr&, int64_t job_id, Thumbnail* t) {
  Op op(writes_);
  auto run = [&]() -> Error {
    if (t->Camera.empty() || t->Stream.empty() || t->Path.empty() || t->Cells <= 0) {
      return Error::New("Thumbnail: camera, stream, path, cells required");
    }
    if (t->DurationMS == 0) t->DurationMS = t->EndMS - t->StartMS;
    auto c = writer_->Get();
    if (!c) return c.error();
    auto tx = sqlite::Tx::Begin(**c);
    if (!tx) return tx.error();
    {
      auto st = (*c)->Prepare(
          "INSERT INTO thumbnails (camera, stream, start_ms, end_ms, duration_ms, path, cells, "
          "cells_w, cells_h, cell_w, cell_h, ms_per_cell) VALUES (?,?,?,?,?,?,?,?,?,?,?,?)");
      if (!st) return Error::Wrap("insert thumbnail", st.error());
      st->Args(t->Camera, t->Stream, t->StartMS, t->EndMS, t->DurationMS, t->Path, t->Cells,
               t->CellsW, t->CellsH, t->CellW, t->CellH, t->MSPerCell);
      if (Error e = st->Run()) return Error::Wrap("insert thumbnail", e);
      t->ID = (*c)->LastInsertRowID();
    }
    auto del = (*c)->Prepare("DELETE FROM thumb_jobs WHERE id = ?");
    if (!del) return Error::Wrap("complete thumb job", del.error());
    del->Args(job_id);
    if (Error e = del->Run()) return Error::Wrap("complete thumb job", e);
    return tx->Commit();
  };
  return op.Done(run());
}

// Puts a job back for a later attempt. Attempts stays as it is, because ClaimDueJobs has already
// counted the one that failed, and setting the status also revives a job marked 'failed'.
Error Index::RetryThumbJob(const ContextPtr&, int64_t job_id, int64_t next_attempt_ms,
                           std::string_view message) {
  auto c = writer_->Get();
  if (!c) return c.error();
  auto st = (*c)->Prepare(
      "UPDATE thumb_jobs SET status = 'pending', next_attempt_ms = ?, last_error = ? WHERE id = ?");
  if (!st) return st.error();
  st->Args(next_attempt_ms, Truncate1024(message), job_id);
  return st->Run();
}

// Takes the job out of circulation: claims, statistics and the pending sources all ask for
// 'pending'. The row and its last error stay in the table.
Error Index::FailThumbJob(const ContextPtr&, int64_t job_id, std::string_view message) {
  auto c = writer_->Get();
  if (!c) return c.error();
  auto st = (*c)->Prepare("UPDATE thumb_jobs SET status = 'failed', last_error = ? WHERE id = ?");
  if (!st) return st.error();
  st->Args(Truncate1024(message), job_id);
  return st->Run();
}

// Makes claimed jobs due now instead of when their lease ends. Attempts above 0 spares jobs never
// claimed; a job waiting for its retry time looks the same as a leased one and is brought forward
// too. Calling it while workers still hold leases would hand out their jobs again. Returns how
// many were moved.
Result<int64_t> Index::RequeueLeasedJobs(const ContextPtr&, int64_t now_ms) {
  auto c = writer_->Get();
  if (!c) return Fail(c.error());
  auto st = (*c)->Prepare(
      "UPDATE thumb_jobs SET next_attempt_ms = ? WHERE status = 'pending' AND attempts > 0 AND "
      "next_attempt_ms > ?");
  if (!st) return Fail(st.error());
  st->Args(now_ms, now_ms);
  if (Error e = st->Run()) return Fail(e);
  return int64_t{(*c)->Changes()};
}

// Counts the jobs that a claim at now_ms could take; leased ones and those waiting for a retry are
// left out. OldestCreatedMS is 0 when none is due, so Count has to be looked at first.
Result<Index::DueJobs> Index::DueJobStats(const ContextPtr&, int64_t now_ms) {
  auto c = reader_->Get();
  if (!c) return Fail(c.error());
  auto st = (*c)->Prepare(
      "SELECT COUNT(*), IFNULL(MIN(created_ms), 0) FROM thumb_jobs WHERE status = 'pending' AND "
      "next_attempt_ms <= ?");
  if (!st) return Fail(st.error());
  st->Args(now_ms);
  auto row = st->Step();
  if (!row) return Fail(row.error());
  if (!*row) return DueJobs{};
  return DueJobs{.Count = st->Int(0), .OldestCreatedMS = st->Int(1)};
}

// Includes jobs under lease, since these remain 'pending', and leaves out failed ones. Several
// jobs for one source give a single entry.
Result<std::set<std::string>> Index::PendingJobSources(const ContextPtr&) {
  auto c = reader_->Get();
  if (!c) return Fail(c.error());
  auto st = (*c)->Prepare("SELECT source_path FROM thumb_jobs WHERE status = 'pending'");
  if (!st) return Fail(st.error());
  std::set<std::string> out;
  while (true) {
    auto row = st->Step();
    if (!row) return Fail(row.error());
    if (!*row) break;
    out.insert(st->Text(0));
  }
  return out;
}

// ---- events -----------------------------------------------------------------

Error Index::InsertEvent(const ContextPtr&, Event* e) {
  if (e->Camera.empty() || e->EventType.empty()) {
    return Error::New("Event: camera and event_type required");
  }
  // A time of 0 counts as "not set", as a segment's start does.
  if (e->TimeMS == 0) return Error::New("Event: time_ms required");
  auto c = writer_->Get();
  if (!c) return Error::Wrap("insert event", c.error());
  auto st = (*c)->Prepare(
      "INSERT INTO events (camera, channel, time_ms, event_type, active, raw) "
      "VALUES (?,?,?,?,?,?)");
  if (!st) return Error::Wrap("insert event", st.error());
  st->Args(e->Camera, e->Channel, e->TimeMS, e->EventType, int64_t{e->Active ? 1 : 0});
  // Bound separately as a blob, because the bytes are stored as they are and need not be text.
  st->BindBlob(6, e->Raw);
  if (Error err = st->Run()) return Error::Wrap("insert event", err);
  e->ID = (*c)->LastInsertRowID();
  return {};
}

// Deletes in batches of 5000, oldest first, each a statement of its own. 12,000 old events take
// batches of 5000, 5000 and 2000. Cancellation is checked between batches and returns the count so
// far as a success; an error loses the count, but the batches already done stay deleted. Here ctx
// must not be null.
Result<int64_t> Index::DeleteEventsBefore(const ContextPtr& ctx, const std::string& camera,
                                          int64_t before_ms) {
  int64_t total = 0;
  while (!ctx->Done()) {
    // Taken anew for each batch and given back at its end, so that other writes can come in
    // between on a large clean-up.
    auto c = writer_->Get();
    if (!c) return Fail(Error::Wrap("delete events", c.error()));
    auto st = (*c)->Prepare(
        "DELETE FROM events WHERE id IN (SELECT id FROM events WHERE camera = ? AND time_ms < ? "
        "ORDER BY time_ms LIMIT 5000)");
    if (!st) return Fail(Error::Wrap("delete events", st.error()));
    st->Args(camera, before_ms);
    if (Error err = st->Run()) return Fail(Error::Wrap("delete events", err));
    const int n = (*c)->Changes();
    total += n;
    // A batch that is not full was the last. After an exact multiple, such as 10,000 rows, one
    // more round deletes nothing and ends the loop.
    if (n < 5000) break;
  }
  return total;
}

// Both ends of the range are inclusive. An empty event_type matches every type, and a limit of 0
// or less means no limit.
Result<std::vector<Event>> Index::QueryEvents(const ContextPtr&, const std::string& camera,
                                              int64_t from_ms, int64_t to_ms,
                                              const std::string& event_type, int64_t limit) {
  auto c = reader_->Get();
  if (!c) return Fail(Error::Wrap("query events", c.error()));
  std::string sql =
      "SELECT id, camera, channel, time_ms, event_type, active, raw FROM events "
      "WHERE camera = ? AND time_ms >= ? AND time_ms <= ?";
  if (!event_type.empty()) sql += " AND event_type = ?";
  sql += " ORDER BY time_ms LIMIT ?";
  auto st = (*c)->Prepare(sql);
  if (!st) return Fail(Error::Wrap("query events", st.error()));
  st->Args(camera, from_ms, to_ms);
  // Parameters 1 to 3 are bound already. The limit is number 4 without a type filter and number 5
  // with one, which is why the number is counted along with the text.
  int next = 4;
  if (!event_type.empty()) st->Bind(next++, event_type);
  st->Bind(next, limit > 0 ? limit : int64_t{-1});
  auto rows = sqlite::Rows<Event>(*st, [](const sqlite::Stmt& s) {
    return Event{.ID = s.Int(0),
                 .Camera = s.Text(1),
                 .Channel = s.Int(2),
                 .TimeMS = s.Int(3),
                 .EventType = s.Text(4),
                 .Active = s.Int(5) != 0,
                 .Raw = s.Blob(6)};
  });
  if (!rows) return Fail(Error::Wrap("query events", rows.error()));
  return rows;
}

// Each counter is read by itself while operations go on, so the figures can be slightly out of
// step with each other, for example an operation already counted whose latency is not yet added.
IndexMetrics Index::Metrics() const {
  IndexMetrics m;
  m.Path = path_;
  m.ReadOps = reads_.ops;
  m.WriteOps = writes_.ops;
  m.ReadErrors = reads_.errors;
  m.WriteErrors = writes_.errors;
  m.ReadLatencyNS = reads_.latency;
  m.WriteLatencyNS = writes_.latency;
  m.ReadSlowOps = reads_.slow;
  m.WriteSlowOps = writes_.slow;
  m.ReadMaxNS = reads_.max;
  m.WriteMaxNS = writes_.max;
  m.ReadsInFlight = reads_.in_flight;
  m.WritesInFlight = writes_.in_flight;
  // Without a pool its connection figures keep the defaults of IndexMetrics.
  if (reader_) {
    auto s = reader_->Stats();
    m.ReaderOpenConnections = s.OpenConnections;
    m.ReaderInUse = s.InUse;
    m.ReaderWaitCount = s.WaitCount;
    m.ReaderWaitDurationNS = s.WaitDuration.count();
  }
  if (writer_) {
    auto s = writer_->Stats();
    m.WriterOpenConnections = s.OpenConnections;
    m.WriterInUse = s.InUse;
    m.WriterWaitCount = s.WaitCount;
    m.WriterWaitDurationNS = s.WaitDuration.count();
  }
  // Taken from the files at this moment; 0 when a companion does not exist.
  m.WALBytes = FileSize(path_ + "-wal");
  m.SHMBytes = FileSize(path_ + "-shm");
  return m;
}

}  // namespace ovix::storage
