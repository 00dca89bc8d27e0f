/*
 * Scans the roots for media files that no index row references and either inserts rows for them or
 * renames them into a quarantine directory. Both operations load the set of referenced paths
 * first, then walk each root with a visitor that decides about one file at a time. The visitor
 * asks CurrentStanding again before it acts, because the loaded set ages while the walk runs. A
 * problem with one file becomes a "skipped" entry and the visitor still returns no error, so once
 * a walk has begun only the end of the context aborts the operation.
 */
#include "storage/recovery.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "storage/store.h"

namespace ovix::storage {
namespace {

// MoveIntoQuarantine tries the bare name and then ".1" up to and including ".10000"; past that the
// file stays where it is and is reported as skipped.
constexpr int kMaxQuarantineProbes = 10000;
// Applies when neither the options nor the store's configuration give a usable positive length.
constexpr int64_t kDefaultSegmentMS = 20000;

// Paths are compared as plain strings with the referenced set, so joining "/" and "a" has to give
// "/a" and not "//a".
std::string Join(const std::string& dir, const std::string& name) {
  return dir == "/" ? "/" + name : dir + "/" + name;
}

// A path without a slash is returned whole, and one that ends in a slash gives an empty name.
std::string BaseName(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The extension of a file name: from its last '.', "" without one.
std::string_view Ext(std::string_view name) {
  // The result points into name, so the caller's string must outlive it. A leading dot counts as
  // well: for ".m4s" the whole name is the extension.
  size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : name.substr(dot);
}

// Used for single entries and for whole directories, so both show up in the log under the same
// message.
void LogUnreadable(const log::Logger& logger, const std::string& path, const Error& err) {
  logger.Warn("orphan scan: skip unreadable entry", {{"path", path}, {"err", err}});
}

// The callback borrows logger by reference, which is enough because ReadDirSorted calls it only
// before returning.
Result<std::vector<DirEntry>> ReadSorted(const std::string& dir, const log::Logger& logger) {
  return ReadDirSorted(dir, [&](const std::string& path, const Error& err) {
    LogUnreadable(logger, path, err);
  });
}

// The init rule covers ".m4s" only: a sidecar inside an init directory is still a candidate when
// include_sidecars is set. The comparison is case sensitive, so "x.M4S" is not a candidate.
bool IsCandidate(std::string_view name, const std::string& parent_base, bool include_sidecars) {
  std::string_view ext = Ext(name);
  if (ext == ".m4s") return parent_base != "init";
  return include_sidecars && (ext == ".ulaw" || ext == ".alaw" || ext == ".aac" || ext == ".audio");
}

// floor rounds towards the past on both sides of 1970: -0.5 ms becomes -1, where duration_cast
// would give 0. A file named 1704164645123456789 thus starts at 1704164645123, the value compared
// with live and indexed starts.
int64_t UnixMS(WallTime t) {
  return std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

int64_t NowMS() { return UnixMS(std::chrono::system_clock::now()); }

// Keeps whatever the entry has gathered so far, so a file skipped late still reports its camera,
// stream and start.
RecoveryEntry Skipped(RecoveryEntry e, std::string reason) {
  e.Action = "skipped";
  e.Reason = std::move(reason);
  return e;
}

// Result<set> of every path the index references.
Result<std::set<std::string>> LoadReferenced(const ContextPtr& ctx, Store& store) {
  // The set holds audio sidecar paths as well as segment paths, which keeps the sidecar of an
  // indexed segment out of quarantine.
  auto paths = store.index().AllSegmentPaths(ctx);
  if (!paths) return Fail(Error::Wrap("load referenced segment paths", paths.error()));
  return std::move(*paths);
}

// Creates {root}/quarantine as a real directory of the root; an existing
// entry of that name must be a directory itself (never a link leading
// elsewhere: a rename must stay within the root).
Error EnsureQuarantineDir(const std::string& qdir) {
  struct stat st {};
  // lstat describes a symbolic link itself, so a link to a directory fails S_ISDIR and is refused
  // with ENOTDIR.
  if (::lstat(qdir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Error::Wrap("mkdir quarantine", files::ErrnoError("mkdir", qdir, ENOTDIR));
  }
  if (errno != ENOENT) {
    return Error::Wrap("mkdir quarantine", files::ErrnoError("mkdir", qdir, errno));
  }
  // EEXIST is let through because the name may have appeared since the first lstat. The second
  // lstat below then decides whether what is there is a real directory.
  if (::mkdir(qdir.c_str(), 0755) != 0 && errno != EEXIST) {
    return Error::Wrap("mkdir quarantine", files::ErrnoError("mkdir", qdir, errno));
  }
  if (::lstat(qdir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return Error::Wrap("mkdir quarantine", files::ErrnoError("mkdir", qdir, ENOTDIR));
  }
  return {};
}

// err is the errno value taken at the call, before the formatting done here can change it.
Error RenameError(const std::string& from, const std::string& to, int err) {
  return Error::Wrap(fmt::format("rename {} -> {}", log::Quote(from), log::Quote(to)),
                     files::ErrnoError("rename", from + " " + to, err));
}

// Moves path into qdir under name, or name + ".N" for the first N whose name
// is free. Never replaces a file that is there.
Result<std::string> MoveIntoQuarantine(const std::string& path, const std::string& qdir,
                                       const std::string& name) {
  // With "a.m4s" and "a.m4s.1" both taken, the file ends up as "a.m4s.2".
  for (int i = 0; i <= kMaxQuarantineProbes; ++i) {
    std::string target = qdir + "/" + (i == 0 ? name : name + "." + std::to_string(i));
    struct stat st {};
    // lstat succeeds on a dangling link too, so such a name counts as taken.
    if (::lstat(target.c_str(), &st) == 0) continue;
    if (errno != ENOENT)
      return Fail(Error::Wrap("probe", files::ErrnoError("lstat", target, errno)));
    // The flag makes the kernel check and rename in one step, so a file created after the probe is
    // not overwritten.
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
      return target;
    }
    if (errno == EEXIST) continue;  // taken since the probe
    // Other errors are final and leave the file in place, for example EXDEV when the quarantine
    // directory is on another file system. EINVAL and ENOSYS mean the flag or the call is not
    // supported and lead to the plain rename.
    if (errno != EINVAL && errno != ENOSYS) return Fail(RenameError(path, target, errno));
    // A file system without the no-replace flag: the probe has to do.
    if (::rename(path.c_str(), target.c_str()) == 0) return target;
    return Fail(RenameError(path, target, errno));
  }
  return Fail(Error::New(fmt::format("no free name for {} in {} after {} tries", log::Quote(name),
                                     log::Quote(qdir), kMaxQuarantineProbes)));
}

// The segment a quarantine candidate belongs to: itself, or for a sidecar
// the segment path beside it.
std::string SegmentPathOf(const std::string& path) {
  // "/r/c/s/5.alaw" becomes "/r/c/s/5.m4s". The arithmetic works because the extension is the tail
  // of path; with no extension, ".m4s" is simply appended.
  const std::string base = BaseName(path);
  std::string_view ext = Ext(base);
  if (ext == ".m4s") return path;
  return path.substr(0, path.size() - ext.size()) + ".m4s";
}

}  // namespace

Result<std::vector<DirEntry>> ReadDirSorted(const std::string& dir,
                                            const UnreadableFn& unreadable) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return Fail(files::ErrnoError("open", dir, errno));
  std::vector<DirEntry> out;
  Error read_err;
  for (;;) {
    // readdir returns null both at the end and on failure. Only errno tells them apart, so it has
    // to be cleared before each call.
    errno = 0;
    struct dirent* de = ::readdir(d);
    if (!de) {
      if (errno != 0) read_err = files::ErrnoError("readdirent", dir, errno);
      break;
    }
    // Copied, because the next readdir may overwrite the entry.
    std::string name = de->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir = de->d_type == DT_DIR;
    // Some file systems do not fill in d_type. Asking without following links then gives the same
    // answer as DT_DIR would: a link to a directory is not a directory.
    if (de->d_type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(::dirfd(d), de->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        unreadable(Join(dir, name), files::ErrnoError("lstat", Join(dir, name), errno));
        continue;
      }
      is_dir = S_ISDIR(st.st_mode);
    }
    out.push_back({std::move(name), is_dir});
  }
  ::closedir(d);
  // What was read before a failing read is still returned.
  if (read_err) unreadable(dir, read_err);
  // std::string compares characters as unsigned bytes, so the order does not depend on the locale
  // and "Cam0" comes before "cam1".
  std::sort(out.begin(), out.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

// The referenced set is loaded once, before a walk; recorders keep closing
// and indexing segments while it runs, so each file is asked about again
// when it is handled.
Result<Standing> CurrentStanding(const ContextPtr& ctx, Store& store, const ParsedSegmentPath& seg,
                                 const std::string& path) {
  int64_t start = UnixMS(seg.Start);
  // The live registry is asked before the index. A segment whose row is written before it leaves
  // the registry is then seen by at least one of the two; asked the other way round, it could slip
  // between them and look like an orphan.
  for (const Segment& live : store.LiveSnapshot(seg.Camera, seg.Stream, start, start, NowMS())) {
    // Starts are compared in milliseconds, the unit the registry uses, although file names carry
    // nanoseconds.
    if (live.StartMS == start) return Standing::kLive;
  }
  auto rows = store.index().QuerySegments(ctx, seg.Camera, seg.Stream, start, start);
  if (!rows) return Fail(rows.error());
  for (const Segment& row : *rows) {
    // A row with the same start that names another file does not make this one indexed. A sidecar
    // is recognised through AudioPath.
    if (row.Path == path || row.AudioPath == path) return Standing::kIndexed;
  }
  return Standing::kOrphan;
}

// Action must be set before the call. An entry with an action other than these five is still
// appended, but no counter moves.
void RecoveryReport::Add(RecoveryEntry e) {
  if (e.Action == "would_reindex") {
    ++WouldReindex;
  } else if (e.Action == "reindexed") {
    ++Reindexed;
  } else if (e.Action == "would_quarantine") {
    ++WouldQuarantine;
  } else if (e.Action == "quarantined") {
    ++Quarantined;
  } else if (e.Action == "skipped") {
    ++Skipped;
  }
  Entries.push_back(std::move(e));
}

std::string RecoveryReport::JSON() const {
  // ordered_json keeps the order of insertion, so the order of the assignments below is the order
  // of the keys in the output.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (DryRun) j["dry_run"] = true;
  if (Entries.empty()) {
    j["entries"] = nullptr;
  } else {
    auto& list = j["entries"] = nlohmann::ordered_json::array();
    for (const RecoveryEntry& e : Entries) {
      nlohmann::ordered_json o;
      o["path"] = e.Path;
      if (!e.Camera.empty()) o["camera"] = e.Camera;
      if (!e.Stream.empty()) o["stream"] = e.Stream;
      if (e.StartMS != 0) o["start_ms"] = e.StartMS;
      if (e.EndMS != 0) o["end_ms"] = e.EndMS;
      if (e.SizeBytes != 0) o["size_bytes"] = e.SizeBytes;
      o["action"] = e.Action;
      if (!e.Reason.empty()) o["reason"] = e.Reason;
      list.push_back(std::move(o));
    }
  }
  if (WouldReindex != 0) j["would_reindex"] = WouldReindex;
  j["reindexed"] = Reindexed;
  if (WouldQuarantine != 0) j["would_quarantine"] = WouldQuarantine;
  j["quarantined"] = Quarantined;
  j["skipped"] = Skipped;
  // Compact output. File names may hold bytes that are not valid UTF-8, on which dump throws by
  // default; the replace handler writes a replacement character instead.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Error walkRecoveryCandidates(const ContextPtr& ctx, const std::string& root,
                             const std::set<std::string>& referenced, bool include_sidecars,
                             const RecoveryVisitFn& visit, const log::Logger& logger) {
  // A directory being worked through: next remembers where to go on once a subdirectory pushed
  // above it has been finished.
  struct Frame {
    std::string dir;
    std::vector<DirEntry> entries;
    size_t next = 0;
  };
  // A null ctx is allowed and means the walk cannot be cancelled.
  if (ctx && ctx->Done()) return ctx->Err();
  auto top = ReadSorted(root, logger);
  if (!top) {
    // An unreadable root ends its walk without an error, so the callers go on to the next root.
    LogUnreadable(logger, root, top.error());
    return {};
  }
  // Iterative, so a deep tree cannot exhaust the stack; one directory is
  // open at a time.
  std::vector<Frame> stack;
  stack.push_back({root, std::move(*top)});
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.next == f.entries.size()) {
      stack.pop_back();
      continue;
    }
    // Checked before each entry, so cancelling takes effect between visits and does not interrupt
    // one.
    if (ctx && ctx->Done()) return ctx->Err();
    const DirEntry& e = f.entries[f.next++];
    bool at_root = stack.size() == 1;
    std::string path = Join(f.dir, e.name);
    if (e.is_dir) {
      // Holds for the top level only: "cam1/quarantine" is entered like any other directory.
      if (at_root && (e.name == "quarantine" || e.name == ".thumbsrc")) continue;
      auto sub = ReadSorted(path, logger);
      if (!sub) {
        LogUnreadable(logger, path, sub.error());
        continue;
      }
      stack.push_back({std::move(path), std::move(*sub)});  // f is not used after this
      continue;
    }
    if (at_root && (e.name == "index.db" || e.name == "index.db-wal" || e.name == "index.db-shm")) {
      continue;
    }
    if (!IsCandidate(e.name, BaseName(f.dir), include_sidecars)) continue;
    if (referenced.contains(path)) continue;
    if (Error err = visit(path)) return err;
  }
  return {};
}

std::optional<std::string> SoleInitHash(const std::string& root, const std::string& cam,
                                        const std::string& stream) {
  std::string dir = root + "/" + cam + "/" + stream + "/init";
  DIR* d = ::opendir(dir.c_str());
  if (!d) return std::nullopt;
  std::optional<std::string> found;
  int count = 0;
  while (struct dirent* de = ::readdir(d)) {
    std::string_view name = de->d_name;
    if (Ext(name) != ".mp4") continue;
    bool is_dir = de->d_type == DT_DIR;
    if (de->d_type == DT_UNKNOWN) {
      struct stat st {};
      // A failed fstatat leaves is_dir false, so the entry is still counted.
      is_dir =
          ::fstatat(::dirfd(d), de->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    if (is_dir) continue;
    // A second file already settles that the answer is ambiguous.
    if (++count > 1) break;
    // Drops the four characters of ".mp4". The copy is needed because name points into the
    // directory entry.
    found = std::string(name.substr(0, name.size() - 4));
  }
  ::closedir(d);
  // A file called just ".mp4" would give an empty hash and is treated as no init file.
  if (count != 1 || found->empty()) return std::nullopt;
  return found;
}

std::optional<std::pair<std::string, std::string>> FindSidecar(const std::string& segment_path) {
  std::string base = segment_path.ends_with(".m4s")
                         ? segment_path.substr(0, segment_path.size() - 4)
                         : segment_path;
  // The order is a priority: with both ".alaw" and ".aac" present, ".alaw" is chosen. Names that
  // are links or directories are passed over and the next extension is tried.
  for (const char* ext : {".ulaw", ".alaw", ".aac"}) {
    std::string p = base + ext;
    struct stat st {};
    if (::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      return std::make_pair(p, SidecarCodec(ext));
    }
  }
  return std::nullopt;
}

Result<RecoveryReport> ReindexMissingSegments(const ContextPtr& ctx, Store& store,
                                              const ReindexOptions& options,
                                              const log::Logger& logger) {
  if (options.Codec.empty()) return Fail("storage recovery: reindex codec required");
  int64_t duration_ms = options.SegmentDuration.count();
  if (duration_ms <= 0) {
    int64_t secs = store.cfg().segment_seconds;
    // The division guards the multiplication against overflow. A setting of 10 gives 10000 ms,
    // while 0 or an oversized value gives 20000 ms.
    duration_ms = secs > 0 && secs <= INT64_MAX / 1000 ? secs * 1000 : kDefaultSegmentMS;
  }
  auto referenced = LoadReferenced(ctx, store);
  if (!referenced) return Fail(referenced.error());

  RecoveryReport report;
  report.DryRun = options.DryRun;
  for (const std::string& root : store.Roots()) {
    auto visit = [&](const std::string& path) -> Error {
      RecoveryEntry entry{.Path = path};
      auto parsed = ParseSegmentPath(root, path);
      if (!parsed) {
        report.Add(Skipped(std::move(entry), parsed.error().message()));
        return {};
      }
      entry.Camera = parsed->Camera;
      entry.Stream = parsed->Stream;
      entry.StartMS = UnixMS(parsed->Start);
      // The builtin stores the wrapped sum even when it overflows, so EndMS is reset to 0, which
      // JSON() leaves out.
      if (__builtin_add_overflow(entry.StartMS, duration_ms, &entry.EndMS)) {
        entry.EndMS = 0;
        report.Add(Skipped(std::move(entry), "segment end out of range"));
        return {};
      }
      auto standing = CurrentStanding(ctx, store, *parsed, path);
      if (!standing) {
        report.Add(Skipped(std::move(entry), "recheck index: " + standing.error().message()));
        return {};
      }
      if (*standing == Standing::kIndexed) return {};
      if (*standing == Standing::kLive) {
        report.Add(Skipped(std::move(entry), "segment is being recorded"));
        return {};
      }

      // The file itself, not what a link would lead to: a row's path is
      // served to viewers and deleted by retention.
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0) {
        Error err = files::ErrnoError("lstat", path, errno);
        report.Add(Skipped(std::move(entry), "stat: " + err.message()));
        return {};
      }
      if (!S_ISREG(st.st_mode)) {
        report.Add(Skipped(std::move(entry), "not a regular file"));
        return {};
      }
      entry.SizeBytes = st.st_size;
      if (st.st_size == 0) {
        report.Add(Skipped(std::move(entry), "empty segment"));
        return {};
      }
      // The segment itself is not read to learn its init file, so the hash is certain only when
      // the stream has exactly one.
      std::optional<std::string> hash = SoleInitHash(root, parsed->Camera, parsed->Stream);
      if (!hash && !options.AllowMissingInit) {
        report.Add(Skipped(std::move(entry), "missing or ambiguous init segment"));
        return {};
      }
      auto sidecar = FindSidecar(path);
      // Placed after all the checks, so a preview gives the same skip reasons as a real run, apart
      // from a failing insert.
      if (options.DryRun) {
        entry.Action = "would_reindex";
        report.Add(std::move(entry));
        return {};
      }
      Segment seg{.Camera = entry.Camera,
                  .Stream = entry.Stream,
                  .StartMS = entry.StartMS,
                  .EndMS = entry.EndMS,
                  .DurationMS = duration_ms,
                  .Path = path,
                  .SizeBytes = entry.SizeBytes,
                  .Codec = options.Codec,
                  .InitHash = hash.value_or("")};
      if (sidecar) {
        seg.AudioPath = sidecar->first;
        seg.AudioCodec = sidecar->second;
      }
      if (Error err = store.index().InsertSegment(ctx, &seg)) {
        report.Add(Skipped(std::move(entry), "insert: " + err.message()));
        return {};
      }
      // The walker reads this same set by reference, so both paths count as referenced for the
      // rest of the scan, later roots included.
      referenced->insert(path);
      if (sidecar) referenced->insert(sidecar->first);
      entry.Action = "reindexed";
      report.Add(std::move(entry));
      return {};
    };
    // Sidecars are not visited here: they get into the index only as the AudioPath of their
    // segment. If the walk fails, the report is dropped, but nothing here undoes the rows already
    // inserted.
    if (Error err = walkRecoveryCandidates(ctx, root, *referenced, /*include_sidecars=*/false,
                                           visit, logger)) {
      return Fail(err);
    }
  }
  return report;
}

Result<RecoveryReport> QuarantineUnindexedFragmentsWithOptions(const ContextPtr& ctx, Store& store,
                                                               bool dry_run,
                                                               const log::Logger& logger) {
  auto referenced = LoadReferenced(ctx, store);
  if (!referenced) return Fail(referenced.error());

  RecoveryReport report;
  report.DryRun = dry_run;
  for (const std::string& root : store.Roots()) {
    // Each root has its own quarantine, since a rename cannot cross file systems.
    std::string qdir = Join(root, "quarantine");
    std::string prefix = root == "/" ? "/" : root + "/";
    auto visit = [&](const std::string& path) -> Error {
      RecoveryEntry entry{.Path = path};
      // Only names of the recorder's layout can belong to a segment that is
      // open or was indexed since the scan began.
      if (auto parsed = ParseSegmentPath(root, SegmentPathOf(path))) {
        // The start comes from the segment's name but path is the candidate itself. A live segment
        // therefore protects its sidecar too, while an indexed one protects only the files its row
        // names.
        auto standing = CurrentStanding(ctx, store, *parsed, path);
        if (!standing) {
          report.Add(Skipped(std::move(entry),
                             "quarantine: recheck index: " + standing.error().message()));
          return {};
        }
        if (*standing == Standing::kIndexed) return {};
        if (*standing == Standing::kLive) {
          report.Add(Skipped(std::move(entry), "segment is being recorded"));
          return {};
        }
      }
      if (dry_run) {
        entry.Action = "would_quarantine";
        report.Add(std::move(entry));
        return {};
      }
      // Done only when there is a file to move, so a dry run or a scan without orphans creates no
      // directory.
      if (Error err = EnsureQuarantineDir(qdir)) {
        report.Add(Skipped(std::move(entry), "quarantine: " + err.message()));
        return {};
      }
      // With root "/rec", "/rec/cam1/main/5.m4s" becomes "cam1_main_5.m4s". Different paths can
      // flatten to one name, such as "a/b_c.m4s" and "a_b/c.m4s"; the numbered suffixes keep both
      // files.
      std::string name = path.starts_with(prefix) ? path.substr(prefix.size()) : BaseName(path);
      std::replace(name.begin(), name.end(), '/', '_');
      auto moved = MoveIntoQuarantine(path, qdir, name);
      if (!moved) {
        report.Add(Skipped(std::move(entry), "quarantine: " + moved.error().message()));
        return {};
      }
      // Logged file by file, so the moves remain on record even if the walk later fails and no
      // report is returned.
      logger.Warn("orphan scan: quarantined unreferenced fragment", {{"path", path}});
      entry.Action = "quarantined";
      report.Add(std::move(entry));
      return {};
    };
    if (Error err = walkRecoveryCandidates(ctx, root, *referenced, /*include_sidecars=*/true, visit,
                                           logger)) {
      return Fail(err);
    }
  }
  return report;
}

}  // namespace ovix::storage
