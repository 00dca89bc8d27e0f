// The snapshot endpoints: a camera's latest picture (the live snapshot, else
// a frame of its newest recording), the picture at a point in time (cached on
// disk per segment and half second), and a server-sent event stream that
// announces fresh pictures of a list of cameras.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/log.h"
#include "http/router.h"
#include "http/server.h"
#include "httpsec/access.h"
#include "snapshot/extractor.h"
#include "snapshot/live.h"
#include "snapshot/recent.h"
#include "storage/store.h"

namespace ovix::snapshot {

class SnapshotHandler {
 public:
  SnapshotHandler(std::shared_ptr<storage::Store> store, Extractor extract, log::Logger logger);

  int64_t BucketMS = 500;
  std::string DefaultStream = "main";
  Duration LiveMaxAge = std::chrono::seconds(5);
  std::shared_ptr<LiveSnapshotter> live;  // null: recorded pictures only
  std::shared_ptr<RecentThumbs> recent;   // null: no statistics route
  // Ends every event stream when it ends (the daemon's run); null: none.
  ContextPtr life;
  // Whether the caller may see a camera (event stream lists); null: all.
  httpsec::CameraFilter camera_visible;
  // Point-in-time pictures kept on disk (the oldest go beyond either bound).
  size_t MaxCachedPictures = 2000;
  int64_t MaxCachedBytes = 512ll << 20;

  // GET /api/snapshot/{cam}/latest.jpg
  void ServeLatest(http::ResponseWriter& w, http::Request& r);
  // GET /api/snapshot/{cam}?at=<ms>[&stream=<id>]
  void ServeAt(http::ResponseWriter& w, http::Request& r);
  // GET /api/snapshot/stream?cams=a,b[&interval_ms=<ms>]
  void ServeLiveStream(http::ResponseWriter& w, http::Request& r);
  // GET /api/stats/recent-thumbnails
  void ServeRecentStats(http::ResponseWriter& w, http::Request& r);

  // The picture of seg at offset_ms (a multiple of BucketMS), made once.
  Result<std::string> Ensure(const ContextPtr& ctx, const storage::Segment& seg, int64_t offset_ms);
  std::string CacheDir() const;

  // The cameras of a "cams" list: trimmed, safe, first occurrence, at most 64.
  static std::vector<std::string> ParseCams(std::string_view list);
  // interval_ms: 5000 when unparsable, clamped to 5..30 s.
  static std::chrono::milliseconds ParseInterval(std::string_view text);

  // Extractions run so far (tests).
  int64_t extractions() const { return extractions_.load(); }

 private:
  void PruneCache();

  std::shared_ptr<storage::Store> store_;
  Extractor extract_;
  log::Logger log_;
  Semaphore extract_sem_{1};  // one extraction at a time; waiters leave with their request
  std::atomic<uint64_t> seq_{0};
  std::atomic<int64_t> extractions_{0};
};

void RegisterRoutes(http::Router& router, const httpsec::Guards& guards,
                    std::shared_ptr<SnapshotHandler> handler);

}  // namespace ovix::snapshot
