/*
 * Keeps a copy of each accepted picture on disk and answers listings, lookups by id and statistics
 * about the copies. Capture copies the file, stamps it with the capture time, indexes it through
 * Register and then lets CleanupSoon start a background sweep. The directory is the lasting record
 * and by_id_ an index in memory: List rescans the camera's directory and registers what it finds,
 * which is how ByID can resolve ids after a restart. mu_ guards the index and the counters, while
 * cleanup_mu_ guards the sweep thread and is taken before mu_ where both are held.
 */
#include "snapshot/recent.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <set>

#include "base/files.h"
#include "base/strings.h"
#include "snapshot/scratch.h"

namespace ovix::snapshot {
namespace {

int64_t UnixMS(timefmt::SysTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

timefmt::SysTime MTime(const struct stat& st) {
  return timefmt::SysTime(std::chrono::duration_cast<timefmt::SysTime::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

// The regular "*.jpg" files of a directory: (name, stat).
std::vector<std::pair<std::string, struct stat>> JPEGs(const std::string& dir) {
  // A directory that can't be opened gives an empty list, so a camera without pictures is no
  // error. lstat does not follow links, so a symbolic link named like a picture is left out.
  std::vector<std::pair<std::string, struct stat>> out;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return out;
  while (dirent* ent = ::readdir(d)) {
    std::string name = ent->d_name;
    if (name.starts_with(".") || !name.ends_with(".jpg")) continue;
    struct stat st;
    if (::lstat((dir + "/" + name).c_str(), &st) == 0 && S_ISREG(st.st_mode))
      out.emplace_back(name, st);
  }
  ::closedir(d);
  return out;
}

std::vector<std::string> Subdirs(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return out;
  while (dirent* ent = ::readdir(d)) {
    std::string name = ent->d_name;
    struct stat st;
    if (strings::SafeIdent(name) && ::lstat((dir + "/" + name).c_str(), &st) == 0 &&
        S_ISDIR(st.st_mode)) {
      out.push_back(name);
    }
  }
  ::closedir(d);
  return out;
}

// Copies src to dst through a temporary beside dst, so a reader never sees
// half a picture.
Error CopyFile(const std::string& src, const std::string& dst, const std::string& tmp) {
  auto read = files::ReadAll(src);
  if (!read) return read.error();
  if (Error e = WriteScratch(tmp, *read)) return e;
  if (::rename(tmp.c_str(), dst.c_str()) != 0) {
    // The error is built before the unlink, which may overwrite errno.
    Error e = files::ErrnoError("rename", tmp, errno);
    ::unlink(tmp.c_str());
    return e;
  }
  return {};
}

}  // namespace

int64_t RecentThumbs::ID(const std::string& cam, int64_t ms) {
  uint64_t h = 14695981039346656037ull;
  auto mix = [&](unsigned char c) {
    h ^= c;
    h *= 1099511628211ull;
  };
  for (char c : cam) mix(static_cast<unsigned char>(c));
  // The zero byte parts the name from the digits: without it "cam1" at 23 and "cam12" at 3 would
  // hash the same bytes and share an id.
  mix(0);
  for (char c : std::to_string(ms)) mix(static_cast<unsigned char>(c));
  // With the top bit clear and 0 moved to 1, h lies in 1 to 2^63-1, so the negation can't overflow
  // and the id is below zero, as ByID expects.
  h &= ~(uint64_t{1} << 63);
  if (h == 0) h = 1;
  return -static_cast<int64_t>(h);
}

RecentThumbs::RecentThumbs(std::string dir, log::Logger logger, CaptureFilter filter)
    : dir_(std::move(dir)), log_(std::move(logger)), filter_(std::move(filter)) {}

// The sweep thread uses dir_, mu_ and by_id_, so it is joined before the members go.
RecentThumbs::~RecentThumbs() {
  std::lock_guard order(cleanup_mu_);
  if (cleanup_.joinable()) cleanup_.join();
}

// Returns 0, which ID never yields, when the file is missing or empty. Registering the same camera
// and time again overwrites the entry, refreshing its size and mtime.
int64_t RecentThumbs::Register(const std::string& cam, const std::string& path, int64_t ms) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || st.st_size <= 0) return 0;
  RecentThumbEntry e{ID(cam, ms), cam, path, ms, static_cast<int64_t>(st.st_size), MTime(st)};
  std::lock_guard lock(mu_);
  by_id_[e.ID] = e;
  return e.ID;
}

void RecentThumbs::Capture(const std::string& cam, const std::string& src, timefmt::SysTime t) {
  if (dir_.empty() || !strings::SafeIdent(cam) || src.empty()) return;
  if (filter_ && !filter_(cam)) {
    std::lock_guard lock(mu_);
    skipped_[cam]++;
    return;
  }
  if (t == timefmt::SysTime{}) t = std::chrono::system_clock::now();
  const int64_t ms = UnixMS(t);
  const std::string cam_dir = dir_ + "/" + cam;
  if (Error e = files::MakeDirs(cam_dir, 0755)) {
    log_.Debug("recent thumb mkdir failed", {{"cam", cam}, {"err", e}});
    return;
  }
  const std::string path = cam_dir + "/" + std::to_string(ms) + ".jpg";
  // The leading dot and the ".tmp" ending hide the temporary from JPEGs and let the sweep find
  // leftovers. seq_ keeps two copies for the same millisecond from writing to one temporary; the
  // later rename then replaces the earlier picture.
  if (Error e = CopyFile(
          src, path, cam_dir + "/." + std::to_string(ms) + "." + std::to_string(++seq_) + ".tmp")) {
    log_.Debug("recent thumb copy failed", {{"cam", cam}, {"err", e}});
    return;
  }
  // The sweep judges age by mtime, so the file gets the capture time instead of the time of the
  // copy. A failure here is just logged: the picture stays and ages from when it was copied.
  const int64_t ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  const struct timespec at {
    static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)
  };
  const struct timespec times[2] = {at, at};
  if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) {
    log_.Debug("recent thumb chtimes failed", {{"cam", cam}, {"err", strings::ErrnoText(errno)}});
  }
  Register(cam, path, ms);
  {
    std::lock_guard lock(mu_);
    captured_[cam]++;
    last_capture_[cam] = ms;
  }
  CleanupSoon();
}

void RecentThumbs::CleanupSoon() {
  // cleanup_mu_ orders the cleanups; the one before is joined without mu_,
  // which it takes at its end.
  std::lock_guard order(cleanup_mu_);
  {
    std::lock_guard lock(mu_);
    const auto now = std::chrono::steady_clock::now();
    // cleaned_ marks the first call. A steady clock may start near zero at boot, so comparing with
    // the zero last_cleanup_ alone could hold back the first sweep.
    if (cleaned_ && now - last_cleanup_ < CleanupEvery) return;
    cleaned_ = true;
    last_cleanup_ = now;
  }
  if (cleanup_.joinable()) cleanup_.join();
  // MaxAge is copied when the sweep starts, so the thread does not read the public setting while
  // it runs.
  cleanup_ = std::jthread([this, max_age = MaxAge] {
    const auto cutoff = std::chrono::system_clock::now() - max_age;
    const auto stale_tmp = std::chrono::system_clock::now() - std::chrono::minutes(10);
    for (const auto& cam : Subdirs(dir_)) {
      for (const auto& [name, st] : JPEGs(dir_ + "/" + cam)) {
        if (MTime(st) < cutoff) ::unlink((dir_ + "/" + cam + "/" + name).c_str());
      }
      // Temporaries a crash left behind.
      if (DIR* d = ::opendir((dir_ + "/" + cam).c_str())) {
        while (dirent* ent = ::readdir(d)) {
          std::string_view n = ent->d_name;
          struct stat st;
          const std::string p = dir_ + "/" + cam + "/" + std::string(n);
          // A copy in progress has a fresh mtime, so the ten-minute limit spares its temporary.
          if (n.starts_with(".") && n.ends_with(".tmp") && ::lstat(p.c_str(), &st) == 0 &&
              S_ISREG(st.st_mode) && MTime(st) < stale_tmp) {
            ::unlink(p.c_str());
          }
        }
        ::closedir(d);
      }
    }
    // Entries of pictures past their age go with them.
    const int64_t cutoff_ms = UnixMS(cutoff);
    std::lock_guard l(mu_);
    std::erase_if(by_id_, [&](const auto& kv) { return kv.second.TimeMS < cutoff_ms; });
  });
}

// The stream name is checked but selects nothing, since pictures are stored per camera. Bad names,
// a reversed range or a camera the filter refuses give an empty list.
std::vector<RecentThumbEntry> RecentThumbs::List(const std::string& cam, const std::string& stream,
                                                 int64_t from_ms, int64_t to_ms) {
  std::vector<RecentThumbEntry> out;
  if (dir_.empty() || !strings::SafeIdent(cam) || !strings::SafeIdent(stream) || to_ms < from_ms)
    return out;
  if (filter_ && !filter_(cam)) return out;
  const std::string cam_dir = dir_ + "/" + cam;
  for (const auto& [name, st] : JPEGs(cam_dir)) {
    const std::string stem = name.substr(0, name.size() - 4);
    int64_t t = 0;
    auto [p, ec] = std::from_chars(stem.data(), stem.data() + stem.size(), t);
    // The whole stem must be a number: "12a.jpg" parses as 12 but stops before the "a", so it is
    // skipped.
    if (ec != std::errc() || p != stem.data() + stem.size()) continue;
    // Both ends count as inside. With from_ms 10000, a picture at 7500 reaches exactly 10000 and
    // is kept, while one at 7499 is dropped.
    if (t + kHalfSpanMS < from_ms || to_ms < t - kHalfSpanMS) continue;
    // The file may have been swept since the scan; Register then returns 0 and the picture is left
    // out.
    if (Register(cam, cam_dir + "/" + name, t) == 0) continue;
    std::lock_guard lock(mu_);
    out.push_back(by_id_[ID(cam, t)]);
  }
  // readdir promises no order, so the time order is made here.
  std::sort(out.begin(), out.end(),
            [](const auto& a, const auto& b) { return a.TimeMS < b.TimeMS; });
  return out;
}

std::optional<RecentThumbEntry> RecentThumbs::ByID(int64_t id) {
  if (id >= 0) return std::nullopt;
  RecentThumbEntry e;
  {
    std::lock_guard lock(mu_);
    auto it = by_id_.find(id);
    if (it == by_id_.end()) return std::nullopt;
    // The entry is copied out so that the filter and the stat run without mu_.
    e = it->second;
  }
  struct stat st;
  const bool ok =
      (!filter_ || filter_(e.Camera)) && ::stat(e.Path.c_str(), &st) == 0 && st.st_size > 0;
  // A lookup fails once the file is gone or empty, or the filter no longer accepts the camera. The
  // entry is dropped, and a later List can register the picture again.
  if (!ok) {
    std::lock_guard lock(mu_);
    by_id_.erase(id);
    return std::nullopt;
  }
  return e;
}

nlohmann::ordered_json RecentThumbs::Stats(const std::function<bool(const std::string&)>& visible) {
  auto shown = [&](const std::string& cam) { return !visible || visible(cam); };
  auto object = [&](const std::map<std::string, int64_t>& m) {
    // Starting from an object makes an empty map print as {} and not as null.
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    for (const auto& [k, v] : m) {
      if (shown(k)) j[k] = v;
    }
    return j;
  };
  // The counters are copied under mu_ and the directories are walked without it, so a slow disk
  // does not hold up captures. The counters cover this run; the file figures come from disk.
  std::map<std::string, int64_t> captured, skipped, last, files, bytes;
  if (!dir_.empty()) {
    std::lock_guard lock(mu_);
    captured = captured_;
    skipped = skipped_;
    last = last_capture_;
  }
  int64_t total_files = 0, total_bytes = 0;
  std::vector<std::string> served, skipped_now;
  if (!dir_.empty()) {
    for (const auto& cam : Subdirs(dir_)) {
      if (!shown(cam)) continue;
      for (const auto& [name, st] : JPEGs(dir_ + "/" + cam)) {
        if (st.st_size < 1) continue;
        total_files++;
        total_bytes += st.st_size;
        files[cam]++;
        bytes[cam] += st.st_size;
      }
      // Reading files[cam] inserts a zero for a camera without pictures, which the erase below
      // takes out again.
      if (files[cam] > 0) ((!filter_ || filter_(cam)) ? served : skipped_now).push_back(cam);
    }
  }
  std::erase_if(files, [](const auto& kv) { return kv.second == 0; });
  std::sort(served.begin(), served.end());
  std::sort(skipped_now.begin(), skipped_now.end());
  auto list = [](const std::vector<std::string>& v) {
    return v.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(v);
  };
  nlohmann::ordered_json j;
  j["total_files"] = total_files;
  j["total_bytes"] = total_bytes;
  j["captured_by_camera"] = object(captured);
  j["skipped_not_recording_by_camera"] = object(skipped);
  j["files_by_camera"] = object(files);
  j["bytes_by_camera"] = object(bytes);
  j["last_capture_ms_by_camera"] = object(last);
  j["currently_served_cams"] = list(served);
  j["currently_skipped_cams"] = list(skipped_now);
  return j;
}

}  // namespace ovix::snapshot
