#include "base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>

namespace ovix::files {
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

Error WriteAtomic(const std::string& path, std::string_view data, mode_t mode) {
  std::filesystem::path p(path);
  std::string dir = p.has_parent_path() ? p.parent_path().string() : ".";
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  std::string tmp =
      dir + "/." + p.filename().string() + ".tmp" + std::to_string(rng() % 1000000000);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return ErrnoError("open", tmp, errno);
  Error err = WriteFull(fd, data);
  if (!err && ::fsync(fd) != 0) err = Error::New(std::strerror(errno));
  if (::close(fd) != 0 && !err) err = Error::New(std::strerror(errno));
  if (!err && ::rename(tmp.c_str(), path.c_str()) != 0) err = ErrnoError("rename", path, errno);
  if (err) {
    ::unlink(tmp.c_str());
    return Error::Wrap("write " + path, err);
  }
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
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
  std::filesystem::create_directories(path, ec);
  if (ec) return Error::New("mkdir " + path + ": " + ec.message());
  return {};
}

}  // namespace ovix::files
