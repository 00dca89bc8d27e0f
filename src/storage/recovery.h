// Storage recovery: finding media files in the roots that no index row
// references (after an index was lost or recreated, after a crash between
// writing a segment and indexing it, or files copied in by hand) and either
// indexing them again (reindex) or moving them into {root}/quarantine
// (quarantine). Both default to a dry run that only reports.
//
// Segments being recorded right now are never touched: a candidate that the
// store's live registry names is reported "skipped" ("segment is being
// recorded"), and a candidate the index came to reference while the scan ran
// is passed over like any referenced file.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"

namespace ovix::storage {

class Store;
struct ParsedSegmentPath;

// One file examined. JSON: "path" always, the other keys omitted when empty
// or 0.
struct RecoveryEntry {
  std::string Path;
  std::string Camera, Stream;
  int64_t StartMS = 0, EndMS = 0, SizeBytes = 0;
  // "reindexed", "would_reindex", "quarantined", "would_quarantine", "skipped".
  std::string Action;
  std::string Reason;  // why it was skipped
};

struct RecoveryReport {
  bool DryRun = false;
  std::vector<RecoveryEntry> Entries;  // scan order
  int64_t WouldReindex = 0, Reindexed = 0, WouldQuarantine = 0, Quarantined = 0, Skipped = 0;

  // Appends e and counts it under its action.
  void Add(RecoveryEntry e);
  // {"dry_run":true (omitted when false), "entries":[...] or null,
  //  "would_reindex" (omitted when 0), "reindexed", "would_quarantine"
  //  (omitted when 0), "quarantined", "skipped"}
  std::string JSON() const;
};

struct ReindexOptions {
  std::string Codec;  // required: the codec recorded in the rows ("h264", "h265")
  // Assumed length of each segment; zero: storage.segment_seconds, else 20 s.
  std::chrono::milliseconds SegmentDuration{0};
  bool AllowMissingInit = false;  // index a segment whose init file is unknown
  bool DryRun = false;
};

// Inserts index rows for the segment files (.m4s outside init directories)
// of every root that no row references. Per-file problems become "skipped"
// entries; loading the referenced paths, a root's walk or the context's end
// fails the whole operation.
Result<RecoveryReport> ReindexMissingSegments(const ContextPtr& ctx, Store& store,
                                              const ReindexOptions& options,
                                              const log::Logger& logger);

// Moves every unreferenced segment file and audio sidecar of every root into
// {root}/quarantine under its root-relative path with "/" replaced by "_"
// (".1", ".2", ... appended when that name is taken). Failure handling as
// above.
Result<RecoveryReport> QuarantineUnindexedFragmentsWithOptions(const ContextPtr& ctx, Store& store,
                                                               bool dry_run,
                                                               const log::Logger& logger);

// Visits one candidate (its full path). A non-nil error stops the walk and is
// returned by it.
using RecoveryVisitFn = std::function<Error(const std::string& path)>;

// Walks the tree of one root in lexical (byte) order and visits every
// candidate file not in referenced: ".m4s" files whose parent directory is
// not named "init", and with include_sidecars ".ulaw", ".alaw", ".aac" and
// ".audio" files. {root}/quarantine and {root}/.thumbsrc are not entered,
// {root}/index.db and its -wal/-shm are ignored, and symbolic links to
// directories are not followed. An entry that cannot be read is logged
// ("orphan scan: skip unreadable entry") and passed over. referenced is read
// at each candidate, so the visitor may add to it. Returns the context's
// error when it ends during the walk.
Error walkRecoveryCandidates(const ContextPtr& ctx, const std::string& root,
                             const std::set<std::string>& referenced, bool include_sidecars,
                             const RecoveryVisitFn& visit, const log::Logger& logger);

// A directory entry; is_dir only for real directories (a symbolic link to
// one is not entered).
struct DirEntry {
  std::string name;
  bool is_dir = false;
};
// dir's entries in byte order. An entry whose type cannot be learnt, or a
// read that fails part way, goes to unreadable(path, err) (what was read is
// still returned); a directory that cannot be opened is an error.
using UnreadableFn = std::function<void(const std::string& path, const Error& err)>;
Result<std::vector<DirEntry>> ReadDirSorted(const std::string& dir, const UnreadableFn& unreadable);

// What the store says about a segment file at this moment: a recorder is
// writing it (its start is in the live registry), a row names it (as
// segment or sidecar), or neither.
enum class Standing { kOrphan, kLive, kIndexed };
Result<Standing> CurrentStanding(const ContextPtr& ctx, Store& store, const ParsedSegmentPath& seg,
                                 const std::string& path);

// The hash (file name without ".mp4") of the only init file of a stream:
// the single ".mp4" entry that is not a directory in
// {root}/{cam}/{stream}/init. nullopt when there is none or more than one, or
// the directory cannot be read.
std::optional<std::string> SoleInitHash(const std::string& root, const std::string& cam,
                                        const std::string& stream);

// The audio sidecar beside a segment: the first regular file among the
// segment path with ".m4s" replaced by ".ulaw", ".alaw" and ".aac", as
// (path, codec "pcmu" / "pcma" / "aac"). A ".audio" sidecar is not picked up
// (no codec is known for it).
std::optional<std::pair<std::string, std::string>> FindSidecar(const std::string& segment_path);

}  // namespace ovix::storage
