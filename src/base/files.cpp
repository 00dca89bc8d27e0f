/*
 * Reads, creates, replaces and appends to files through POSIX calls, turning failures into Errors.
 * WriteAtomic and WriteNew both go through CreateSynced, which writes with WriteFull and syncs:
 * the first under a temporary name that it then renames over path, the second directly under the
 * final name.
 */
#include "base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>

namespace ovix::files {
// Loops because a write may take only part of the data: if 4 of 10 bytes are accepted, the next
// call gets the remaining 6. write_fn must set errno when it returns a negative count.
Error WriteFull(int fd, std::string_view data, WriteFn write_fn) {
  while (!data.empty()) {
    ssize_t n = write_fn(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::New(std::strerror(errno));
    }
    // Nothing accepted: retrying would spin for ever on a file that takes no
    // more bytes.
    if (n == 0) return Error::New("write accepted no bytes");
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Error ErrnoError(std::string_view op, std::string_view path, int err) {
  std::string text(op);
  text += ' ';
  text += path;
  text += ": ";
  text += std::strerror(err);
  return Error::New(std::move(text));
}

namespace {

// A bare name such as "a.txt" has no parent path and maps to ".".
std::string DirOf(const std::string& path) {
  std::filesystem::path p(path);
  return p.has_parent_path() ? p.parent_path().string() : ".";
}

// Creates name (which must not exist), writes data, sets mode whatever the
// umask took away, syncs and closes it. On failure nothing is left behind;
// *exists tells a name that was already taken.
Error CreateSynced(const std::string& name, std::string_view data, mode_t mode,
                   bool* exists = nullptr) {
  // O_EXCL means the file was created by this call, so the unlink on failure does not remove one
  // that existed before.
  int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) {
    if (exists) *exists = errno == EEXIST;
    return ErrnoError("open", name, errno);
  }
  Error err = WriteFull(fd, data);
  if (err) err = Error::Wrap("write " + name, err);
  if (!err && ::fchmod(fd, mode) != 0) err = ErrnoError("chmod", name, errno);
  if (!err && ::fsync(fd) != 0) err = ErrnoError("fsync", name, errno);
  // Closes even after an earlier failure, but keeps the first error.
  if (::close(fd) != 0 && !err) err = ErrnoError("close", name, errno);
  if (err) ::unlink(name.c_str());  // never a torn file
  return err;
}

}  // namespace

Error WriteAtomic(const std::string& path, std::string_view data, mode_t mode) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  const std::string dir = DirOf(path);
  // The temporary file sits beside the target because rename cannot cross file systems: "/d/a.txt"
  // may use "/d/.a.txt.42.tmp".
  const std::string tmp = dir + "/." + std::filesystem::path(path).filename().string() + "." +
                          std::to_string(rng() % 1000000000) + ".tmp";
  Error err = CreateSynced(tmp, data, mode);
  if (!err && ::rename(tmp.c_str(), path.c_str()) != 0) {
    err = ErrnoError("rename", path, errno);
    ::unlink(tmp.c_str());
  }
  if (err) return Error::Wrap("write " + path, err);
  // Syncing the directory makes the rename itself durable; a failure here is not reported.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

Result<bool> WriteNew(const std::string& path, std::string_view data, mode_t mode) {
  bool exists = false;
  if (Error err = CreateSynced(path, data, mode, &exists)) {
    // A name already taken is a normal outcome, false, not an error.
    if (exists) return false;
    return Fail(err);
  }
  return true;
}

Result<std::string> ReadAll(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(ErrnoError("open", path, errno));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first because close may overwrite errno.
      int e = errno;
      ::close(fd);
      return Fail(ErrnoError("read", path, e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Error AppendRecord(const std::string& path, std::string_view data, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, mode);
  if (fd < 0) return ErrnoError("open", path, errno);
  // One write with O_APPEND adds the record in one piece. Looping over a remainder could let
  // another writer's bytes in between, so a short write is reported as an error instead.
  ssize_t n;
  do {
    n = ::write(fd, data.data(), data.size());
  } while (n < 0 && errno == EINTR);
  int e = errno;
  ::close(fd);
  if (n < 0) return ErrnoError("write", path, e);
  if (static_cast<size_t>(n) != data.size()) return Error::New("write " + path + ": short write");
  return {};
}

Error MakeDirs(const std::string& path, mode_t /*mode*/) {
  std::error_code ec;
  // Directories that already exist are not an error.
  std::filesystem::create_directories(path, ec);
  if (ec) return Error::New("mkdir " + path + ": " + ec.message());
  return {};
}

}  // namespace ovix::files
