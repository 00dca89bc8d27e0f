// File helpers shared by every module that writes state others may read.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace ovix::files {

// Writes data to path atomically: a temporary file in the same directory is
// written, synced and renamed over path, then the directory is synced. Readers
// see either the old or the new contents, never a partial file.
// Errors read "write <path>: ...". The temporary file is named
// ".<name>.<random>.tmp"; a failed write leaves none behind and path as it
// was. The file gets mode exactly, whatever the umask.
Error WriteAtomic(const std::string& path, std::string_view data, mode_t mode = 0644);

// Creates path with data, synced, only when no file of that name exists:
// true when written, false when one was there (left untouched). A failed
// write removes what it created. Errors name the step: "open <path>: ...",
// "write <path>: ...", "fsync <path>: ...".
Result<bool> WriteNew(const std::string& path, std::string_view data, mode_t mode = 0644);

// Writes all of data to fd, resuming after short writes and EINTR. A write
// that accepts no bytes is an error (never retried for ever). write_fn stands
// in for write(2) in tests.
using WriteFn = ssize_t (*)(int, const void*, size_t);
Error WriteFull(int fd, std::string_view data, WriteFn write_fn = ::write);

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
