/*
 * Names recording files, reads those names back, and tracks where cameras live and which segments
 * are being written, read or deleted. Store::Open must succeed first: it fills roots_ and index_,
 * which the other members use without changing them. CameraRoot picks the root that the path
 * functions take as their first argument, and RootOf goes the other way, from a path to its root.
 * Three mutexes guard separate state: cam_mu_ the placements, live_mu_ the live segments,
 * lease_mu_ the reader counts and evictions. No method here takes two of them at once.
 */
#include "storage/store.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <ctime>
#include <filesystem>

#include "base/encoding.h"
#include "base/files.h"

namespace ovix::storage {
namespace {

int64_t UnixNS(WallTime t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// Requires a slash right after the root, so "/data2/x" is not under "/data" although the string
// starts with it.
bool Under(const std::string& path, const std::string& root) {
  return path == root ||
         (path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/');
}

// An absolute path comes back unchanged. Only relative input is joined to the working directory
// and normalised, and the path need not exist.
Result<std::string> Absolute(const std::string& p) {
  if (!p.empty() && p[0] == '/') return p;
  char buf[PATH_MAX];
  if (!getcwd(buf, sizeof buf)) return Fail(files::ErrnoError("getwd", "", errno));
  // Clean "./", ".." and trailing slashes the way a path join would.
  std::string clean = (std::filesystem::path(buf) / p).lexically_normal().string();
  if (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  return clean;
}

}  // namespace

// Tries media time first, then the monotonic clock, then now_ms. The monotonic reading is used
// only when both start times are set and it is positive, so a change of the wall clock does not
// move the end of a running segment.
int64_t LiveSegment::ResolveEndMS(int64_t now_ms) const {
  int64_t elapsed = elapsedMS ? elapsedMS() : 0;
  if (elapsed <= 0) {
    elapsed = now_ms - StartMS;
    if (startWall != WallTime{}) {
      auto wall = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - startMono)
                      .count();
      if (startMono != std::chrono::steady_clock::time_point{} && wall > 0) elapsed = wall;
    }
  }
  // The end never falls before the start: with StartMS 1000, now_ms 900 and no other source,
  // elapsed is -100 and the result is 1000.
  return StartMS + std::max<int64_t>(elapsed, 0);
}

std::string InitHash(std::string_view init) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(init.data()), init.size(), digest);
  // Eight digest bytes give the 16 hex digits used as the init file's name.
  return encoding::HexEncode(std::string_view(reinterpret_cast<char*>(digest), 8));
}

std::string SegmentPath(const std::string& root, const std::string& cam, const std::string& stream,
                        WallTime start) {
  std::time_t t = std::chrono::system_clock::to_time_t(start);
  // to_time_t truncates toward zero; a start before the epoch is not a thing
  // a recorder produces.
  std::tm tm{};
  localtime_r(&t, &tm);
  // The directories follow local time, but the file name is nanoseconds since the epoch. The name
  // therefore stays unique when a clock change repeats an hour, and ParseSegmentPath needs no time
  // zone.
  return fmt::format("{}/{}/{}/{:04d}/{:02d}/{:02d}/{:02d}/{}.m4s", root, cam, stream,
                     tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, UnixNS(start));
}

std::string AVCacheDir(const std::string& first_root) { return first_root + "/.av-cache"; }

namespace {

std::string AVTag(const std::string& segment_path) {
  uint64_t h = 14695981039346656037ull;  // FNV-1a
  // The unsigned type matters: a signed char of 0x80 or more would be sign-extended and change the
  // hash, and with it the names of files already cached.
  for (unsigned char c : segment_path) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return fmt::format("{:016x}", h);
}

}  // namespace

std::string MergedAVPath(const std::string& first_root, int64_t id, const std::string& segment_path) {
  return fmt::format("{}/{}-{}.mp4", AVCacheDir(first_root), id, AVTag(segment_path));
}

std::string AudioOnlyPath(const std::string& first_root, int64_t id,
                          const std::string& segment_path) {
  return fmt::format("{}/{}-{}.audio.mp4", AVCacheDir(first_root), id, AVTag(segment_path));
}

// Swaps the suffix, so "/r/c/s/1.m4s" with "pcma" gives "/r/c/s/1.alaw". Codecs without their own
// extension share ".audio", which SidecarCodec cannot turn back into a name.
std::string SidecarPath(const std::string& segment_path, const std::string& codec) {
  std::string base = segment_path.ends_with(".m4s")
                         ? segment_path.substr(0, segment_path.size() - 4)
                         : segment_path;
  if (codec == "pcma") return base + ".alaw";
  if (codec == "pcmu") return base + ".ulaw";
  if (codec == "aac") return base + ".aac";
  return base + ".audio";
}

std::string SidecarCodec(std::string_view ext) {
  if (ext == ".ulaw") return "pcmu";
  if (ext == ".alaw") return "pcma";
  if (ext == ".aac") return "aac";
  return "";
}

std::string InitPath(const std::string& root, const std::string& cam, const std::string& stream,
                     const std::string& hash) {
  return root + "/" + cam + "/" + stream + "/init/" + hash + ".mp4";
}

std::string ScrubThumbPath(const std::string& root, const std::string& cam,
                           const std::string& stream, int64_t start_ms) {
  return fmt::format("{}/{}/{}/scrub/{}.jpg", root, cam, stream, start_ms);
}

// The staging directory comes before the camera, so the path has four parts below the root and
// ParseSegmentPath rejects it by depth.
std::string ThumbStagingSegmentPath(const std::string& root, const std::string& cam,
                                    const std::string& stream, WallTime start) {
  return fmt::format("{}/.thumbsrc/{}/{}/{}.m4s", root, cam, stream, UnixNS(start));
}

// Works on text alone and does not touch the file. The start comes from the file name; the four
// date directories count towards the depth but are not compared with it.
Result<ParsedSegmentPath> ParseSegmentPath(const std::string& root, const std::string& path) {
  auto abs_root = Absolute(root);
  auto abs_path = Absolute(path);
  if (!abs_root || !abs_path) {
    return Fail(Error::Wrap("rel", abs_root ? abs_path.error() : abs_root.error()));
  }
  std::string rel;
  if (*abs_path == *abs_root) {
    rel = ".";
  } else if (Under(*abs_path, *abs_root)) {
    // A root of "/" already ends in the separator, so there is no extra character to skip.
    rel = abs_path->substr(abs_root->size() + (*abs_root == "/" ? 0 : 1));
  } else {
    // Outside the root: the relative form starts with "..", which has the
    // wrong shape for a segment.
    rel = "../" + *abs_path;
  }
  std::vector<std::string> parts;
  size_t i = 0;
  for (;;) {
    size_t j = rel.find('/', i);
    parts.push_back(rel.substr(i, j == std::string::npos ? std::string::npos : j - i));
    if (j == std::string::npos) break;
    i = j + 1;
  }
  // Seven parts are camera, stream, year, month, day, hour and file name.
  if (parts.size() != 7) return Fail("path: wrong depth for a segment");
  const std::string& name = parts[6];
  if (!name.ends_with(".m4s")) return Fail("path: missing .m4s suffix");
  std::string digits = name.substr(0, name.size() - 4);
  int64_t ns = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), ns);
  // from_chars stops quietly at the first character it cannot use, so "12a" parses as 12 without
  // an error; comparing p with the end catches that. A leading minus is accepted.
  if (digits.empty() || ec != std::errc() || p != digits.data() + digits.size()) {
    std::string why =
        ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax";
    return Fail(Error::New(fmt::format("path: bad unix-ns: strconv.ParseInt: parsing {}: {}",
                                       log::Quote(digits), why)));
  }
  return ParsedSegmentPath{
      parts[0], parts[1],
      WallTime(std::chrono::duration_cast<WallTime::duration>(std::chrono::nanoseconds(ns)))};
}

Error WriteInitIfAbsent(const std::string& root, const std::string& cam, const std::string& stream,
                        const std::string& hash, std::string_view bytes) {
  std::string path = InitPath(root, cam, stream, hash);
  struct stat st {};
  // An existing file is kept without comparing its contents, which relies on the hash naming the
  // bytes.
  if (::stat(path.c_str(), &st) == 0) return {};
  // Only a missing file leads to a write. Other failures, such as a denied directory, are reported
  // instead of being taken for absence.
  if (errno != ENOENT) return Error::Wrap("stat init", files::ErrnoError("stat", path, errno));
  std::string dir = path.substr(0, path.rfind('/'));
  if (Error e = files::MakeDirs(dir, 0755)) return Error::Wrap("mkdir init dir", e);
  // Init files are read for as long as their segments exist: the bytes are
  // durable before the name appears. Writers of the same hash write the same
  // bytes, so the last rename wins harmlessly.
  if (Error e = files::WriteAtomic(path, bytes, 0644)) {
    if (::stat(path.c_str(), &st) == 0) return {};  // another writer won
    return Error::Wrap("write init", e);
  }
  return {};
}

// The order of the roots carries meaning: the first one is Root(), holds the index unless
// index_path is set, and wins ties in CameraRoot. cfg.path counts only when cfg.paths is empty.
Result<std::unique_ptr<Store>> Store::Open(const config::StorageConfig& cfg, log::Logger logger) {
  std::vector<std::string> roots = cfg.paths;
  if (roots.empty() && !cfg.path.empty()) roots.push_back(cfg.path);
  if (roots.empty()) return Fail("storage: Path or Paths required");
  std::unique_ptr<Store> s(new Store());
  s->cfg_ = cfg;
  for (const auto& r : roots) {
    if (Error e = files::MakeDirs(r, 0755)) {
      return Fail(Error::Wrap(fmt::format("mkdir root {}", log::Quote(r)), e));
    }
    auto abs = Absolute(r);
    if (!abs) return Fail(Error::Wrap(fmt::format("abs path {}", log::Quote(r)), abs.error()));
    // Roots are kept absolute because RootOf compares them with segment paths as plain text.
    s->roots_.push_back(*abs);
  }
  std::string index_dir = cfg.index_path.empty() ? s->roots_.front() : cfg.index_path;
  if (Error e = files::MakeDirs(index_dir, 0755)) {
    return Fail(Error::Wrap(fmt::format("mkdir index dir {}", log::Quote(index_dir)), e));
  }
  auto idx = Index::Open(index_dir + "/index.db", logger);
  if (!idx) return Fail(idx.error());
  s->index_ = std::move(*idx);
  return s;
}

Store::~Store() { (void)Close(); }

// index_ is still null when Open fails early and the half-built store is destroyed. After an
// explicit Close, the destructor calls this again.
Error Store::Close() { return index_ ? index_->Close() : Error(); }

Result<int64_t> Store::FreeSpace(const std::string& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return Fail(files::ErrnoError("statfs", path, errno));
  // f_bavail leaves out blocks reserved for privileged users, and counts in units of f_frsize.
  // Widening before the multiplication keeps large volumes from overflowing a narrower type.
  return static_cast<int64_t>(st.f_bavail) * static_cast<int64_t>(st.f_frsize);
}

Result<int64_t> Store::FileSystemSize(const std::string& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return Fail(files::ErrnoError("statfs", path, errno));
  return static_cast<int64_t>(st.f_blocks) * static_cast<int64_t>(st.f_frsize);
}

std::string Store::RootOf(const std::string& path) const {
  for (const auto& r : roots_) {
    if (Under(path, r)) return r;
  }
  return "";
}

// A camera's first answer is cached and holds for the life of the store. cam_mu_ stays locked
// through the index query and the free-space calls, so concurrent first requests agree on one
// root; free_fn_ must not call back into this method.
Result<std::string> Store::CameraRoot(const ContextPtr& ctx, const std::string& cam) {
  std::lock_guard lock(cam_mu_);
  if (auto it = cam_root_.find(cam); it != cam_root_.end()) return it->second;
  if (roots_.size() == 1) return cam_root_[cam] = roots_.front();
  // A camera with recordings stays on the root of its newest segment. If the query fails, or that
  // path lies outside the current roots, free space decides.
  if (auto newest = index_->NewestSegment(ctx, cam, ""); newest && *newest) {
    std::string r = RootOf((*newest)->Path);
    if (!r.empty()) return cam_root_[cam] = r;
  }
  std::string best;
  int64_t best_free = -1;
  for (const auto& r : roots_) {
    auto free = free_fn_(r);
    if (!free) continue;
    // The strict comparison gives ties to the earlier root: 100 and 100 picks the first, 100 and
    // 200 the second. A root that cannot be measured is skipped.
    if (best.empty() || *free > best_free) {
      best = r;
      best_free = *free;
    }
  }
  // This failure is not cached, so a later call tries again.
  if (best.empty()) return Fail("storage: no available root");
  return cam_root_[cam] = best;
}

std::pair<std::string, bool> Store::FindInit(const std::string& cam, const std::string& stream,
                                             const std::string& hash) const {
  for (const auto& r : roots_) {
    std::string p = InitPath(r, cam, stream, hash);
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) return {p, true};
  }
  return {"", false};
}

// Keeps the init on the same root as its segment and falls back to the first root for a path
// outside them all. Whether the file exists is not checked; FindInit does that.
std::string Store::SegmentInitPath(const std::string& segment_path, const std::string& cam,
                                   const std::string& stream, const std::string& hash) const {
  std::string r = RootOf(segment_path);
  return InitPath(r.empty() ? roots_.front() : r, cam, stream, hash);
}

// Each true result needs one ReleaseSegment. False means the segment is being evicted and no lease
// was taken.
bool Store::AcquireSegment(int64_t id) {
  std::lock_guard lock(lease_mu_);
  if (evicting_.count(id)) return false;
  ++refs_[id];
  return true;
}

void Store::ReleaseSegment(int64_t id) {
  std::lock_guard lock(lease_mu_);
  auto it = refs_.find(id);
  if (it == refs_.end()) return;
  // The last lease removes the entry, so refs_ holds only counts of one or more and does not grow
  // with each segment ever read.
  if (it->second < 2) {
    refs_.erase(it);
  } else {
    --it->second;
  }
}

// The check and the mark happen under one lock, so no reader can slip in between. After true,
// AcquireSegment refuses the id until EndEvict.
bool Store::BeginEvict(int64_t id) {
  std::lock_guard lock(lease_mu_);
  if (auto it = refs_.find(id); it != refs_.end() && it->second > 0) return false;
  evicting_.insert(id);
  return true;
}

void Store::EndEvict(int64_t id) {
  std::lock_guard lock(lease_mu_);
  evicting_.erase(id);
}

void Store::SetLive(const std::string& recorder_id, LiveSegment seg) {
  std::unique_lock lock(live_mu_);
  live_[recorder_id] = std::move(seg);
}

// Waits for running snapshots to finish. Once it returns, the removed elapsedMS is no longer
// called, and whatever it refers to may go away.
void Store::ClearLive(const std::string& recorder_id) {
  std::unique_lock lock(live_mu_);
  live_.erase(recorder_id);
}

std::vector<Segment> Store::LiveSnapshot(const std::string& cam, const std::string& stream,
                                         int64_t from_ms, int64_t to_ms, int64_t now_ms) const {
  std::vector<Segment> out;
  std::shared_lock lock(live_mu_);
  for (const auto& [id, l] : live_) {
    if (l.Camera != cam || l.Stream != stream) continue;
    // This may run elapsedMS while live_mu_ is held shared, so that callback must not call SetLive
    // or ClearLive.
    int64_t end = l.ResolveEndMS(now_ms);
    // Both ends are inclusive: a segment from 1000 to 5000 matches a query starting at 5000 but
    // not one starting at 5001.
    if (to_ms < l.StartMS || end < from_ms) continue;
    out.push_back({.ID = 0,
                   .Camera = l.Camera,
                   .Stream = l.Stream,
                   .StartMS = l.StartMS,
                   .EndMS = end,
                   .DurationMS = end - l.StartMS,
                   .Codec = l.Codec,
                   .InitHash = l.InitHash});
  }
  return out;
}

}  // namespace ovix::storage
