/*
 * Adds index rows for segment files the index doesn't name, taking what each row says from the
 * bytes on disk. Two walks lead to the same per-file step: RecoverStream lists a stream's files
 * from its newest row on, and RebuildIndex goes through the roots with the set of paths already
 * indexed. IndexFile then checks that nobody holds or has indexed the file, picks its init, scans
 * it, cuts a torn tail and inserts the row, in that order. Its outcome tells the walk what to
 * count and log. The store's rebuilding flag and a marker file beside the index are set before a
 * marked rebuild and cleared only after it succeeds.
 */
#include "storage/leftovers.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "base/files.h"
#include "storage/recovery.h"
#include "storage/segscan.h"
#include "storage/store.h"

namespace ovix::storage {
namespace {

// How far before the newest row's hour the start-up scan looks: the hour
// directories are local time, which may step back an hour.
constexpr int64_t kLookBackSeconds = 2 * 3600;
// An init may be written a moment after the segment it belongs to opened.
constexpr int64_t kInitSlackNS = 1'000'000'000;
// Files the rebuild (which runs beside recorders) leaves alone when written
// this recently.
// Empty hour directories the newest-file search steps over before it gives up.
constexpr int kMaxNewestDirs = 64;

// Floors rather than cutting toward zero, so the millisecond is never later than the moment
// itself.
int64_t UnixMS(WallTime t) {
  return std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
}
int64_t UnixNS(WallTime t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

using Entry = DirEntry;

// A directory's entries sorted by name; nullopt (logged unless absent) when
// it cannot be read.
std::optional<std::vector<Entry>> List(const std::string& dir, const log::Logger& logger) {
  // Serves both for what ReadDirSorted reports while reading and for the directory itself below.
  auto warn = [&](const std::string& path, const Error& err) {
    logger.Warn("crash recovery: skip unreadable directory", {{"path", path}, {"err", err}});
  };
  auto entries = ReadDirSorted(dir, warn);
  if (!entries) {
    struct stat st {};
    // A second stat tells a missing directory from an unreadable one: only ENOENT stays silent, as
    // when a directory is removed between its parent's listing and this call.
    if (::stat(dir.c_str(), &st) == 0 || errno != ENOENT) warn(dir, entries.error());
    return std::nullopt;
  }
  return std::move(*entries);
}

// The width alone would not do: "init", which lies beside the year directories, has four
// characters just as a year does.
bool Digits(const std::string& s, size_t n) {
  return s.size() == n &&
         std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The widths of the YYYY/MM/DD/HH directory levels.
constexpr size_t kLevelWidth[4] = {4, 2, 2, 2};

// "YYYY/MM/DD/HH" of a moment in local time, as SegmentPath names it.
std::string HourKey(int64_t unix_seconds) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  localtime_r(&t, &tm);
  // The fields are zero-padded to fixed widths, so comparing two keys as strings orders them by
  // local time; HoursFrom depends on that. tm_year counts from 1900 and tm_mon from 0, hence the
  // additions.
  return fmt::format("{:04d}/{:02d}/{:02d}/{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour);
}

// The init a segment was recorded with: the stream's only init; among several
// the newest one that existed when the segment opened (mtime no later than
// its start + 1 s). "" with a reason when there is none.
std::string ChooseInit(const std::string& root, const std::string& cam, const std::string& stream,
                       WallTime start, std::string* why) {
  // With a single init there is nothing to choose between, so its mtime is not compared with the
  // segment's start.
  if (auto sole = SoleInitHash(root, cam, stream)) return *sole;
  std::string dir = root + "/" + cam + "/" + stream + "/init";
  DIR* d = ::opendir(dir.c_str());
  if (!d) {
    *why = "no init file";
    return "";
  }
  std::string best;
  int64_t best_ns = 0;
  int seen = 0;
  // For a segment that starts at 10.0 s, an init with an mtime of up to 11.0 s still qualifies.
  const int64_t limit = UnixNS(start) + kInitSlackNS;
  while (struct dirent* de = ::readdir(d)) {
    std::string name = de->d_name;
    // A file called just ".mp4" would give an empty hash, which the caller reads as no init found.
    if (!name.ends_with(".mp4") || name.size() == 4) continue;
    struct stat st {};
    // Looked up relative to the open directory and without following links, so a symlink fails the
    // regular-file test and is not counted either.
    if (::fstatat(::dirfd(d), de->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
      continue;
    }
    // Counted before the time limit is applied, so that the reason can tell a stream without inits
    // from one whose inits are all too new.
    ++seen;
    int64_t ns = int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec;
    if (ns > limit) continue;
    // The empty test lets the first candidate win even with an mtime of 0 or earlier. readdir
    // promises no order, so equal mtimes are settled by name to give the same choice on each run.
    if (best.empty() || ns > best_ns || (ns == best_ns && name > best)) {
      best = name.substr(0, name.size() - 4);
      best_ns = ns;
    }
  }
  ::closedir(d);
  if (best.empty()) {
    *why = seen == 0 ? "no init file"
                     : fmt::format("none of the {} init files is older than the segment", seen);
  }
  return best;
}

// kIndexed means a row was inserted by this call. kLeft means the file stays without a row for a
// stated reason, which both walks count and log. kPassed means someone else's row already names
// it, which is neither counted nor logged.
enum class Outcome { kIndexed, kLeft, kPassed };

struct Done {
  Outcome outcome = Outcome::kLeft;
  std::string reason;  // kLeft, kPassed
  Segment row;         // kIndexed
};

Done Left(std::string reason) { return {Outcome::kLeft, std::move(reason), {}}; }

// Whether the index names path now ("indexed"), or why it must be left.
std::optional<std::string> StandingOf(Store& store, const ContextPtr& ctx,
                                      const ParsedSegmentPath& seg, const std::string& path) {
  // No value means the file may be indexed. An index that cannot be asked counts as a reason to
  // leave the file, so doubt never leads to a cut or an insert.
  auto standing = CurrentStanding(ctx, store, seg, path);
  if (!standing) return "recheck index: " + standing.error().message();
  if (*standing == Standing::kLive) return "segment is being recorded";
  // IndexFile compares against this exact text to tell a passed file from one left behind; change
  // both together.
  if (*standing == Standing::kIndexed) return "indexed";
  return std::nullopt;
}

// Cuts the file to length bytes, durably.
Error CutTail(const std::string& path, int64_t length) {
  // O_NOFOLLOW makes the open fail when the last part of the path is a symlink, so the cut cannot
  // land on a file elsewhere.
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return files::ErrnoError("open", path, errno);
  if (::ftruncate(fd, static_cast<off_t>(length)) != 0) {
    // Saved first because close may overwrite errno.
    int e = errno;
    ::close(fd);
    return files::ErrnoError("truncate", path, e);
  }
  // The shorter length has to reach the disk before IndexFile inserts a row that states it;
  // otherwise a power loss could leave a row whose size differs from the file's.
  if (::fsync(fd) != 0) {
    int e = errno;
    ::close(fd);
    return files::ErrnoError("sync", path, e);
  }
  if (::close(fd) != 0) return files::ErrnoError("close", path, errno);
  return {};
}

// Indexes one unreferenced segment file of root from its bytes.
Done IndexFile(Store& store, const ContextPtr& ctx, const std::string& root,
               const std::string& path, const ParsedSegmentPath& seg, const log::Logger& logger) {
  // Asked before anything touches the file. The walk's list may be old by now, and a file still
  // being recorded can end in an unfinished fragment, which the cut below would take from under
  // its recorder.
  if (auto standing = StandingOf(store, ctx, seg, path)) {
    if (*standing == "indexed") return {Outcome::kPassed, *standing, {}};
    return Left(*standing);
  }
  struct stat st {};
  // lstat describes a symlink itself rather than its target, so the next test turns links away.
  if (::lstat(path.c_str(), &st) != 0) {
    return Left("stat: " + files::ErrnoError("lstat", path, errno).message());
  }
  // The file itself: a row's path is served and deleted by retention.
  if (!S_ISREG(st.st_mode)) return Left("not a regular file");

  std::string why;
  std::string hash = ChooseInit(root, seg.Camera, seg.Stream, seg.Start, &why);
  if (hash.empty()) return Left(why);
  // The scan needs the init's contents, so a damaged init ends the attempt while the segment is
  // still unchanged.
  auto init = ReadInit(InitPath(root, seg.Camera, seg.Stream, hash));
  if (!init) return Left("init: " + init.error().message());
  auto scan = ScanSegmentFile(*init, path);
  if (!scan) return Left("scan: " + scan.error().message());
  // A capped scan has not seen the rest of the file. Cutting at ValidLength here could drop whole
  // fragments, so the file is left as it is.
  if (scan->Capped) return Left("scan stopped at its limit: " + scan->Stop);
  // This return comes before the cut: a file without one whole fragment keeps its bytes instead of
  // being shortened to nothing.
  if (scan->Fragments == 0) {
    return Left(scan->Stop.empty() ? "no complete fragment (empty file)"
                                   : "no complete fragment: " + scan->Stop);
  }
  // Only what follows the last whole fragment goes: with a FileSize of 9000 and a ValidLength of
  // 8000, the last 1000 bytes are cut. If the cut fails no row is written, since its size would
  // not match the file.
  if (scan->ValidLength < scan->FileSize) {
    if (Error e = CutTail(path, scan->ValidLength)) return Left("cut torn tail: " + e.message());
    logger.Info("cut torn segment tail", {{"path", path},
                                          {"bytes", scan->FileSize},
                                          {"kept", scan->ValidLength},
                                          {"why", scan->Stop}});
  }
  // At least 1 ms, so that EndMS lies after StartMS even when the scan measured no time.
  int64_t duration = scan->DurationMS > 0 ? scan->DurationMS : 1;
  int64_t start = UnixMS(seg.Start);
  // SizeBytes is the file's size whether or not a tail was cut, because the two lengths are equal
  // by now.
  Segment row{.Camera = seg.Camera,
              .Stream = seg.Stream,
              .StartMS = start,
              .EndMS = start + duration,
              .DurationMS = duration,
              .Path = path,
              .SizeBytes = scan->ValidLength,
              .Codec = init->Codec,
              .InitHash = hash,
              .SeekPoints = std::move(scan->SeekPoints)};
  // Audio is optional: without a sidecar, or with one that cannot be read by stat, the row goes in
  // with empty audio fields.
  if (auto sidecar = FindSidecar(path)) {
    // An empty sidecar holds no audio; the recorder would not name one.
    struct stat ast {};
    if (::stat(sidecar->first.c_str(), &ast) == 0 && ast.st_size > 0) {
      row.AudioPath = sidecar->first;
      row.AudioCodec = sidecar->second;
    }
  }
  // A cut made above stays even if the insert fails. A later attempt then finds the file ending at
  // its last whole fragment and only has to insert.
  if (Error e = store.index().InsertSegment(ctx, &row)) {
    // Indexed by someone else since the check?
    if (auto again = StandingOf(store, ctx, seg, path); again && *again == "indexed") {
      return {Outcome::kPassed, *again, {}};
    }
    return Left("index insert: " + e.message());
  }
  return {Outcome::kIndexed, "", std::move(row)};
}

// The .m4s files (path, start) of one hour directory, sorted by start.
std::vector<std::pair<std::string, ParsedSegmentPath>> SegmentsIn(const std::string& root,
                                                                  const std::string& dir,
                                                                  const log::Logger& logger) {
  std::vector<std::pair<std::string, ParsedSegmentPath>> out;
  auto entries = List(dir, logger);
  if (!entries) return out;
  for (const auto& e : *entries) {
    if (e.is_dir || !e.name.ends_with(".m4s")) continue;
    std::string path = dir + "/" + e.name;
    auto parsed = ParseSegmentPath(root, path);
    // A name that doesn't parse is dropped here without a word; RebuildIndex is the walk that logs
    // and counts such files.
    if (!parsed) continue;
    out.emplace_back(std::move(path), std::move(*parsed));
  }
  // Sorted by the parsed start, not by name. NewestFile takes the last element as the newest, and
  // RecoverStream indexes each hour's files from oldest to newest.
  std::sort(out.begin(), out.end(),
            [](const auto& a, const auto& b) { return a.second.Start < b.second.Start; });
  return out;
}

// The hour directories of a stream at or after floor ("YYYY/MM/DD/HH"),
// in order.
void HoursFrom(const std::string& dir, const std::string& floor, int level, std::string key,
               std::vector<std::string>* out, const log::Logger& logger) {
  auto entries = List(dir, logger);
  if (!entries) return;
  for (const auto& e : *entries) {
    if (!e.is_dir || !Digits(e.name, kLevelWidth[level])) continue;
    // The key grows by one level per call and is compared with as much of the floor. With floor
    // 2024/05/01/10, "2023" is dropped, "2024" is entered, then "2024/04" is dropped and "2024/06"
    // is newer than the floor. Below that one the floor is passed on empty, and since no key sorts
    // before an empty string, everything there is kept.
    std::string k = key.empty() ? e.name : key + "/" + e.name;
    // Below floor's prefix of the same length: too old.
    if (k < floor.substr(0, k.size())) continue;
    // Level 3 is the hour, where the recursion ends. Entries come sorted at each level, so out
    // fills in key order.
    if (level == 3) {
      out->push_back(dir + "/" + e.name);
    } else {
      // Past the floor's prefix, everything below is new enough.
      HoursFrom(dir + "/" + e.name, k > floor.substr(0, k.size()) ? std::string() : floor,
                level + 1, k, out, logger);
    }
  }
}

// The newest segment file of a stream: the last .m4s of the lexically last
// hour directory that has one.
std::optional<std::pair<std::string, ParsedSegmentPath>> NewestFile(const std::string& root,
                                                                    const std::string& stream_dir,
                                                                    const log::Logger& logger) {
  // Reaching the first hour directory costs four (stream, year, month and day), which leaves 60.
  // Each hour directory without segments costs one more, as does each further day, month or year
  // opened, so a long run of empty directories cannot hold up start-up.
  int budget = kMaxNewestDirs;
  std::optional<std::pair<std::string, ParsedSegmentPath>> found;
  // Depth-first from the newest name down.
  auto descend = [&](auto& self, const std::string& dir, int level) -> bool {
    if (--budget < 0) return true;  // give up: stop the search
    auto entries = List(dir, logger);
    if (!entries) return false;
    // Names of equal width in digits sort by time, so walking backwards meets the newest first.
    for (auto it = entries->rbegin(); it != entries->rend(); ++it) {
      if (!it->is_dir || !Digits(it->name, kLevelWidth[level])) continue;
      std::string sub = dir + "/" + it->name;
      if (level == 3) {
        auto segs = SegmentsIn(root, sub, logger);
        if (!segs.empty()) {
          // SegmentsIn sorts by start, so the last one is the newest.
          found = std::move(segs.back());
          return true;
        }
        if (--budget < 0) return true;
      } else if (self(self, sub, level + 1)) {
        return true;
      }
    }
    return false;
  };
  descend(descend, stream_dir, 0);
  return found;
}

// The {cam}/{stream} directories of a root.
std::vector<std::pair<std::string, std::string>> Streams(const std::string& root,
                                                         const log::Logger& logger) {
  std::vector<std::pair<std::string, std::string>> out;
  auto cams = List(root, logger);
  if (!cams) return out;
  for (const auto& cam : *cams) {
    // A camera whose directory is named "quarantine", or starts with a dot, is not visited by the
    // start-up scan.
    if (!cam.is_dir || cam.name.starts_with(".") || cam.name == "quarantine") continue;
    auto streams = List(root + "/" + cam.name, logger);
    if (!streams) continue;
    for (const auto& s : *streams) {
      if (s.is_dir && !s.name.starts_with(".")) out.emplace_back(cam.name, s.name);
    }
  }
  return out;
}

Result<LeftoverCounts> RecoverStream(Store& store, const ContextPtr& ctx, const std::string& root,
                                     const std::string& cam, const std::string& stream,
                                     const log::Logger& logger) {
  LeftoverCounts counts;
  std::string dir = root + "/" + cam + "/" + stream;
  auto newest = store.index().NewestSegment(ctx, cam, stream);
  // A failed query costs only this stream: it reports zero counts and the caller goes on with the
  // next one.
  if (!newest) {
    logger.Warn("crash recovery: stream skipped",
                {{"cam", cam}, {"stream", stream}, {"err", newest.error()}});
    return counts;
  }
  std::vector<std::pair<std::string, ParsedSegmentPath>> candidates;
  if (*newest) {
    int64_t newest_start = (*newest)->StartMS;
    // The floor only narrows which directories are read. For a row that starts at 10:30 local time
    // it ends in /08, barring a clock change; the exact test on the start follows for each file.
    std::string floor = HourKey(newest_start / 1000 - kLookBackSeconds);
    std::vector<std::string> hours;
    HoursFrom(dir, floor, 0, "", &hours, logger);
    for (const auto& h : hours) {
      for (auto& c : SegmentsIn(root, h, logger)) {
        // A different file with the very same start still qualifies, which is why the row's own
        // file is excluded by path and not by time. Files that start earlier and have no row are
        // not picked up here; RebuildIndex finds those.
        if (UnixMS(c.second.Start) >= newest_start && c.first != (*newest)->Path) {
          candidates.push_back(std::move(c));
        }
      }
    }
  } else if (auto f = NewestFile(root, dir, logger)) {
    candidates.push_back(std::move(*f));
  }
  for (const auto& [path, seg] : candidates) {
    // Checked between files, so a file already begun is finished first. Rows inserted before the
    // context ended stay in the index, though the counts are lost.
    if (ctx && ctx->Done()) return Fail(ctx->Err());
    Done d = IndexFile(store, ctx, root, path, seg, logger);
    if (d.outcome == Outcome::kIndexed) {
      ++counts.Recovered;
      logger.Info("recovered segment", {{"path", path},
                                        {"duration", std::chrono::milliseconds(d.row.DurationMS)},
                                        {"bytes", d.row.SizeBytes},
                                        {"seek_points", d.row.SeekPoints.size()}});
    } else if (d.outcome == Outcome::kLeft) {
      ++counts.Left;
      logger.Warn("segment left unindexed", {{"path", path}, {"reason", d.reason}});
    }
  }
  return counts;
}

}  // namespace

Result<LeftoverCounts> RecoverOpenSegments(Store& store, const ContextPtr& ctx,
                                           const log::Logger& logger) {
  LeftoverCounts total;
  for (const std::string& root : store.Roots()) {
    for (const auto& [cam, stream] : Streams(root, logger)) {
      if (ctx && ctx->Done()) return Fail(ctx->Err());
      auto c = RecoverStream(store, ctx, root, cam, stream, logger);
      // The one error RecoverStream returns is that of an ended context, so going on with other
      // streams would be pointless.
      if (!c) return Fail(c.error());
      total.Recovered += c->Recovered;
      total.Left += c->Left;
    }
  }
  return total;
}

Result<RebuildCounts> RebuildIndex(Store& store, const ContextPtr& ctx, const log::Logger& logger) {
  // Loaded once for the whole run. Rows that recorders add later are not in this set, which is why
  // IndexFile asks the index again for each file.
  auto referenced = store.index().AllSegmentPaths(ctx);
  if (!referenced)
    return Fail(Error::Wrap("rebuild index: load segment paths", referenced.error()));
  RebuildCounts counts;
  for (const std::string& root : store.Roots()) {
    // Returns no error even for a file that cannot be indexed, so one bad file does not end the
    // walk.
    auto visit = [&](const std::string& path) -> Error {
      auto parsed = ParseSegmentPath(root, path);
      if (!parsed) {
        ++counts.Skipped;
        logger.Warn("segment left unindexed", {{"path", path}, {"reason", parsed.error()}});
        return {};
      }
      Done d = IndexFile(store, ctx, root, path, *parsed, logger);
      if (d.outcome == Outcome::kIndexed) {
        ++counts.Indexed;
        // The walks of later roots are handed this same set, so it is kept in step with the rows
        // just added.
        referenced->insert(path);
        logger.Debug("reindexed segment",
                    {{"path", path}, {"duration", std::chrono::milliseconds(d.row.DurationMS)}});
      } else if (d.outcome == Outcome::kLeft) {
        ++counts.Skipped;
        logger.Warn("segment left unindexed", {{"path", path}, {"reason", d.reason}});
      }
      return {};
    };
    // An error here ends the rebuild without trying the remaining roots. The rows inserted so far
    // stay, and the next run loads them as referenced.
    if (Error e = walkRecoveryCandidates(ctx, root, *referenced, /*include_sidecars=*/false, visit,
                                         logger)) {
      return Fail(Error::Wrap("rebuild index", e));
    }
  }
  logger.Info("index rebuilt from segment files",
              {{"indexed", counts.Indexed}, {"skipped", counts.Skipped}});
  return counts;
}

namespace {

// RebuildIndexMarked writes and removes this file and RebuildDue looks for it, so the name has to
// come from one place.
std::string RebuildMarker(Store& store) { return store.index().path() + ".rebuild"; }

}  // namespace

bool RebuildDue(Store& store, bool files_on_disk) {
  struct stat st {};
  // A new index alone is no reason: a first start with no recordings has nothing to rebuild. The
  // marker counts by its existence alone.
  bool due = (store.index().Created() && files_on_disk) ||
             ::stat(RebuildMarker(store).c_str(), &st) == 0;
  // Only ever turns the flag on; RebuildIndexMarked turns it off.
  if (due) store.SetRebuilding(true);
  return due;
}

Result<RebuildCounts> RebuildIndexMarked(Store& store, const ContextPtr& ctx,
                                         const log::Logger& logger) {
  store.SetRebuilding(true);
  const std::string marker = RebuildMarker(store);
  // A marker that cannot be written is only logged and the rebuild still runs, but a run cut short
  // then leaves nothing on disk for RebuildDue to find.
  if (Error e = files::WriteAtomic(marker, "", 0644)) {
    logger.Warn("index rebuild marker", {{"path", marker}, {"err", e}});
  }
  auto counts = RebuildIndex(store, ctx, logger);
  if (!counts) return counts;
  // A marker that was never written gives ENOENT, which is fine. One that cannot be removed makes
  // RebuildDue report true again at its next call.
  if (::unlink(marker.c_str()) != 0 && errno != ENOENT) {
    logger.Warn("index rebuild marker", {{"path", marker}, {"err", files::ErrnoError("remove", marker, errno)}});
  }
  store.SetRebuilding(false);
  return counts;
}

bool CheckIndexFile(Store& store, const ContextPtr& ctx, const log::Logger& logger) {
  Index& idx = store.index();
  if (!idx.FileReplaced()) return false;
  logger.Error("index file replaced or removed under the running daemon; reopening it and "
               "rebuilding from the segment files",
               {{"path", idx.path()}});
  // From here until a rebuild completes the index lacks rows for files.
  store.SetRebuilding(true);
  if (Error e = idx.Reopen()) {
    logger.Error("reopen index", {{"path", idx.path()}, {"err", e}});
    // True says that the replacement was noticed, not that the rows are back: here, and when the
    // rebuild below fails, the store stays marked as rebuilding.
    return true;
  }
  if (auto r = RebuildIndexMarked(store, ctx, logger); !r) {
    logger.Error("rebuild index", {{"err", r.error()}});
  }
  return true;
}

}  // namespace ovix::storage
