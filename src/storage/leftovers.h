// Index rows rebuilt from segment files: the segment a crash left open
// (recovered at start-up, before any recorder runs) and, for an index that was
// lost, every segment file no row names.
//
// A file is indexed from what it holds: the codec and timescale of its init
// file, the media time and keyframe offsets of its whole fragments
// (storage/segscan.h), its sidecar. A torn tail (a fragment cut short by the
// crash) is cut off the file first, so the row's size is the file's. A file
// that cannot be indexed (no usable init, no whole fragment) is logged and
// left where it is, never deleted.
#pragma once

#include <cstdint>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"

namespace ovix::storage {

class Store;

struct LeftoverCounts {
  int64_t Recovered = 0;  // files indexed
  int64_t Left = 0;       // files that could not be indexed (logged)
};

// For each {root}/{cam}/{stream}: the segment files that are newer than the
// stream's newest row and not indexed, looked for in the hour directories
// from two hours before that row's start on (lexically); a stream without
// rows offers only its newest file. Each one indexed is logged "recovered
// segment" (path, duration). Cheap when there is nothing to do: one query
// and a few directory listings per stream. Fails only when ctx ends; a
// directory that cannot be read is logged and passed over.
Result<LeftoverCounts> RecoverOpenSegments(Store& store, const ContextPtr& ctx,
                                           const log::Logger& logger);

struct RebuildCounts {
  int64_t Indexed = 0;
  int64_t Skipped = 0;  // not indexable, or being recorded (each logged)
};

// Indexes every segment file of every root that no row references, with the
// same per-file logic. Safe while recorders run: a segment being recorded
// (a closing one stays in the live registry until its row is in) is skipped,
// and one indexed meanwhile is passed over. Fails when the index's
// paths cannot be loaded or ctx ends.
Result<RebuildCounts> RebuildIndex(Store& store, const ContextPtr& ctx, const log::Logger& logger);

// Whether the index needs the rows of the files on disk rebuilt: it was
// just created (a deleted or damaged index) while the roots hold
// recordings (files_on_disk: start-up recovery found some), or a rebuild
// was cut short (its marker, "<index>.rebuild", is still there). Marks the
// store as rebuilding when it does.
bool RebuildDue(Store& store, bool files_on_disk);

// RebuildIndex, with its marker written first and removed once it has
// walked every root, and the store's rebuilding flag cleared then. A cut
// short run (shutdown, an unreadable root) leaves both for the next try.
Result<RebuildCounts> RebuildIndexMarked(Store& store, const ContextPtr& ctx,
                                         const log::Logger& logger);

// An index file deleted or replaced under the running daemon (an operator's
// rm, a restore): when the path no longer names the file the index has open,
// logs it at error level, reopens the index at its path (a fresh one, or the
// restored file) and rebuilds the rows of every segment file on disk, so the
// timeline loses nothing written before or after. True when it did so.
bool CheckIndexFile(Store& store, const ContextPtr& ctx, const log::Logger& logger);

}  // namespace ovix::storage
