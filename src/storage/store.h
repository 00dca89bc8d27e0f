// The recording storage: the ordered storage roots, the recording index,
// the placement of each camera on one root, the registry of segments being
// written, and the lease table that keeps retention from deleting a segment
// while it is read. Also the on-disk naming of every recorded file, which
// the recovery scan parses back, so the scheme is exact:
//
//   segment   {root}/{cam}/{stream}/{YYYY}/{MM}/{DD}/{HH}/{unixns}.m4s  (local time)
//   sidecar   the segment path with .alaw / .ulaw / .aac / .audio
//   init      {root}/{cam}/{stream}/init/{hash}.mp4  (hash: 16 hex of SHA-256)
//
// Thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "config/config.h"
#include "storage/index.h"

namespace ovix::storage {

using WallTime = std::chrono::system_clock::time_point;

// The segment a recorder is writing right now.
struct LiveSegment {
  std::string Camera, Stream;
  int64_t StartMS = 0;
  std::string Codec, InitHash;
  WallTime startWall{};
  std::chrono::steady_clock::time_point startMono{};  // monotonic reading of startWall
  std::function<int64_t()> elapsedMS;                 // media time written so far

  // The segment's end at nowMS: media time when known, else wall time.
  int64_t ResolveEndMS(int64_t now_ms) const;
};

// "h264" and the like; the first 16 lowercase hex digits of SHA-256.
std::string InitHash(std::string_view init_bytes);

// The files playback derives from a segment's audio sidecar, cached until
// retention takes the segment: {first root}/.av-cache/{id}-{tag}.mp4 (video
// with the audio merged in) and {id}-{tag}.audio.mp4 (the audio alone). The
// tag (16 hex digits of a hash of the segment's path) keeps a file from being
// taken for another segment that got the same id in a rebuilt index.
std::string AVCacheDir(const std::string& first_root);
std::string MergedAVPath(const std::string& first_root, int64_t id, const std::string& segment_path);
std::string AudioOnlyPath(const std::string& first_root, int64_t id,
                          const std::string& segment_path);

// Pure path functions.
std::string SegmentPath(const std::string& root, const std::string& cam, const std::string& stream,
                        WallTime start);
std::string SidecarPath(const std::string& segment_path, const std::string& codec);
std::string InitPath(const std::string& root, const std::string& cam, const std::string& stream,
                     const std::string& hash);
std::string ScrubThumbPath(const std::string& root, const std::string& cam,
                           const std::string& stream, int64_t start_ms);
std::string ThumbStagingSegmentPath(const std::string& root, const std::string& cam,
                                    const std::string& stream, WallTime start);
struct ParsedSegmentPath {
  std::string Camera, Stream;
  WallTime Start;
};
Result<ParsedSegmentPath> ParseSegmentPath(const std::string& root, const std::string& path);
// The codec a sidecar extension implies ("" for .audio or anything else).
std::string SidecarCodec(std::string_view extension);

// Stores an init segment once: written to a temporary file and renamed into
// place; a concurrent writer of the same file is not an error.
Error WriteInitIfAbsent(const std::string& root, const std::string& cam, const std::string& stream,
                        const std::string& hash, std::string_view bytes);

class Store {
 public:
  using FreeFn = std::function<Result<int64_t>(const std::string& path)>;

  static Result<std::unique_ptr<Store>> Open(const config::StorageConfig& cfg, log::Logger logger);
  ~Store();
  Error Close();

  const std::string& Root() const { return roots_.front(); }
  const std::vector<std::string>& Roots() const { return roots_; }
  Index& index() { return *index_; }
  const config::StorageConfig& cfg() const { return cfg_; }

  static Result<int64_t> FreeSpace(const std::string& path);
  // Size of the file system holding path.
  static Result<int64_t> FileSystemSize(const std::string& path);
  void SetFreeFn(FreeFn fn) { free_fn_ = std::move(fn); }
  // Free space under path, as the store measures it (FreeSpace unless a
  // test replaced it).
  Result<int64_t> Free(const std::string& path) const { return free_fn_(path); }

  Result<std::string> CameraRoot(const ContextPtr& ctx, const std::string& cam);
  // (path, found)
  std::pair<std::string, bool> FindInit(const std::string& cam, const std::string& stream,
                                        const std::string& hash) const;
  std::string SegmentInitPath(const std::string& segment_path, const std::string& cam,
                              const std::string& stream, const std::string& hash) const;

  // While the index is being rebuilt from the files (it lacks rows for
  // recordings on disk), the free-space floor must not evict: it would take
  // the newest footage, the only footage with rows. Set when a rebuild is
  // due, cleared when one completes.
  void SetRebuilding(bool on) { rebuilding_ = on; }
  bool Rebuilding() const { return rebuilding_; }

  // Leases.
  bool AcquireSegment(int64_t id);
  void ReleaseSegment(int64_t id);
  bool BeginEvict(int64_t id);
  void EndEvict(int64_t id);

  // Live registry.
  void SetLive(const std::string& recorder_id, LiveSegment seg);
  void ClearLive(const std::string& recorder_id);
  std::vector<Segment> LiveSnapshot(const std::string& cam, const std::string& stream,
                                    int64_t from_ms, int64_t to_ms, int64_t now_ms) const;

 private:
  Store() = default;
  // The root containing path (equal to it or below it), or "".
  std::string RootOf(const std::string& path) const;

  std::vector<std::string> roots_;
  std::unique_ptr<Index> index_;
  config::StorageConfig cfg_;
  FreeFn free_fn_ = FreeSpace;
  std::atomic<bool> rebuilding_{false};

  std::mutex cam_mu_;
  std::map<std::string, std::string> cam_root_;

  mutable std::shared_mutex live_mu_;
  std::map<std::string, LiveSegment> live_;

  std::mutex lease_mu_;
  std::map<int64_t, int> refs_;
  std::set<int64_t> evicting_;
};

}  // namespace ovix::storage
