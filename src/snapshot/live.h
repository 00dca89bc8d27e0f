// Live snapshots: a recent still of every live camera, kept fresh in the
// background and on request, for the snapshot wall.
//
// Each camera has two slot files in the directory ("<cam>.0.jpg",
// "<cam>.1.jpg"); a new image replaces the older slot by a rename, so a
// reader always finds a whole file. An image comes from the camera's vendor
// interface when it has one, else from the next keyframe of one of its live
// streams (sub first), wrapped as a one-fragment clip and decoded by the
// extractor. Passes run every Interval over the cameras, starting where the
// last pass stopped, with at most Concurrency captures at once (shared with
// on-demand captures).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "base/timefmt.h"
#include "snapshot/decoder.h"
#include "snapshot/extractor.h"
#include "snapshot/vendor.h"
#include "stream/publisher.h"

namespace ovix::snapshot {

struct SnapshotTarget {
  std::string Cam;
  std::vector<std::string> StreamKeys;  // "{cam}/{stream}", in the order they are tried
};

using TargetsFunc = std::function<std::vector<SnapshotTarget>()>;
using PublisherFunc = std::function<std::shared_ptr<stream::Publisher>(const std::string& key)>;
// Told of every new image (camera, slot path, time).
using ImageObserver =
    std::function<void(const std::string& cam, const std::string& path, timefmt::SysTime t)>;

struct Image {
  std::string Path;
  timefmt::SysTime ModTime{};
};

// A counting semaphore whose wait ends with a context.
class Semaphore {
 public:
  explicit Semaphore(int n) : free_(n) {}
  void SetCapacity(int n) {
    std::lock_guard lock(mu_);
    free_ = n;
  }
  bool TryAcquire();
  Error Acquire(const ContextPtr& ctx);
  void Release();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int free_;
};

// The newest non-empty slot image of a camera in dir.
std::optional<Image> NewestSnapshot(const std::string& dir, const std::string& cam);

class LiveSnapshotter {
 public:
  LiveSnapshotter(PublisherFunc publisher, TargetsFunc targets, Extractor extract, std::string dir,
                  log::Logger logger);
  ~LiveSnapshotter();  // Stop

  // Settings; before Start.
  Duration Interval = std::chrono::seconds(10);
  Duration CaptureTimeout = std::chrono::seconds(12);
  Duration PassTimeout = std::chrono::seconds(30);
  Duration MinRefreshInterval = std::chrono::seconds(5);
  Duration FirstPassDelay = std::chrono::seconds(2);
  int Concurrency = 6;
  // Keep one ffmpeg child per stream for its keyframes (else one run per
  // picture, through the extractor).
  bool PersistentDecoders = true;
  DecoderOptions Decoder;
  VendorSnapshotFunc VendorSnapshot;  // null: none
  ImageObserver Recent;               // null: none

  // Starts the background passes on a context of its own under ctx.
  void Start(const ContextPtr& ctx);
  // Ends the passes and every on-demand capture and waits for them.
  void Stop();

  // A refresh in the background; nothing when the camera is not a target,
  // a capture of it is under way or it was asked for within the minimum
  // refresh interval.
  void Request(const std::string& cam);
  // The newest image, refreshed first unless it is younger than the minimum
  // refresh interval. Errors: "no snapshot target", "snapshot already in
  // flight", "snapshot refresh throttled", "snapshot capture produced no
  // file", the capture's error or the context's.
  Result<Image> Capture(const ContextPtr& ctx, const std::string& cam);
  std::optional<Image> Newest(const std::string& cam) const { return NewestSnapshot(dir_, cam); }
  const std::string& dir() const { return dir_; }

  // One pass over the targets (the background loop runs these).
  void CaptureAll(const ContextPtr& ctx);

 private:
  std::optional<SnapshotTarget> TargetFor(const std::string& cam) const;
  Error CaptureCamera(const ContextPtr& ctx, const SnapshotTarget& t);
  Error CaptureVendor(const ContextPtr& ctx, const std::string& cam);
  Error CaptureStream(const ContextPtr& ctx, const std::string& cam, const std::string& key);
  struct Keyframe {
    domain::StreamInfo info;
    std::string unit;  // the keyframe's Annex-B access unit
    std::string clip;  // init segment + one fragment holding it
  };
  Result<Keyframe> GrabKeyframe(const ContextPtr& ctx, const std::string& key);
  // The stream's long-lived decoder (made on first use).
  struct DecoderSlot {
    std::mutex mu;
    domain::Codec codec = domain::CodecUnknown;
    std::unique_ptr<KeyframeDecoder> decoder;
    std::chrono::steady_clock::time_point used;
  };
  std::shared_ptr<DecoderSlot> DecoderFor(const std::string& key);
  // Decoders of streams not captured for a while go (their children end).
  void DropIdleDecoders(Duration idle);
  Error Place(const std::string& cam, const std::string& tmp);
  std::string TempPath(const std::string& cam, uint64_t seq, const char* ext) const;
  void ReapRequests();

  PublisherFunc publisher_;
  TargetsFunc targets_;
  Extractor extract_;
  std::string dir_;
  log::Logger log_;
  Semaphore sem_{6};
  std::atomic<uint64_t> seq_{0};
  std::atomic<uint64_t> cursor_{0};

  std::mutex req_mu_;
  std::set<std::string> in_flight_;
  std::map<std::string, std::chrono::steady_clock::time_point> last_req_;
  std::mutex place_mu_;  // one slot choice and rename at a time

  std::mutex decoders_mu_;
  std::map<std::string, std::shared_ptr<DecoderSlot>> decoders_;

  std::mutex tasks_mu_;
  std::vector<std::pair<std::shared_ptr<std::atomic<bool>>, std::jthread>> requests_;
  ContextPtr ctx_;
  std::jthread loop_;
};

}  // namespace ovix::snapshot
