// Scratch files of the snapshot module: written whole for one use, not
// synced (a crash loses nothing that matters), removed again on failure.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "base/files.h"

namespace ovix::snapshot {

inline Error WriteScratch(const std::string& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return files::ErrnoError("open", path, errno);
  Error e = files::WriteFull(fd, data);
  ::close(fd);
  if (e) {
    ::unlink(path.c_str());
    return Error::Wrap("write " + path, e);
  }
  return {};
}

}  // namespace ovix::snapshot
