// File helpers shared by every module that writes state others may read.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace ovix::files {

// Writes data to path atomically: a temporary file in the same directory is
// written, synced and renamed over path, then the directory is synced. Readers
// see either the old or the new contents, never a partial file.
Error WriteAtomic(const std::string& path, std::string_view data, mode_t mode = 0644);

// Reads a whole file.
Result<std::string> ReadAll(const std::string& path);

// Appends data with a single write call on a file opened with O_APPEND
// (concurrent appenders never interleave within one record).
Error AppendRecord(const std::string& path, std::string_view data, mode_t mode = 0644);

// mkdir -p.
Error MakeDirs(const std::string& path, mode_t mode = 0755);

// errno text as an Error, prefixed by op and path like "open /x: No such file or directory".
Error ErrnoError(std::string_view op, std::string_view path, int err);

}  // namespace ovix::files
