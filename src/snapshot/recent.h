// Recent thumbnails: copies of the live snapshots of recording cameras, kept
// 24 hours, so the timeline has pictures for the last stretch before the
// thumbnail sheets are made. One directory per camera, one "<ms>.jpg" per
// picture (its mtime is the capture time); ids are negative and stable
// across restarts (a hash of camera and time).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/timefmt.h"

namespace ovix::snapshot {

struct RecentThumbEntry {
  int64_t ID = 0;  // < 0
  std::string Camera, Path;
  int64_t TimeMS = 0, Size = 0;
  timefmt::SysTime ModTime{};
};

// Whether pictures of a camera are kept (the daemon: it records).
using CaptureFilter = std::function<bool(const std::string& cam)>;

class RecentThumbs {
 public:
  static constexpr int64_t kHalfSpanMS = 2500;  // a picture stands for t ± 2.5 s

  // An empty dir disables the registry; a null filter keeps every camera.
  RecentThumbs(std::string dir, log::Logger logger, CaptureFilter filter);
  ~RecentThumbs();  // waits for a cleanup under way

  std::chrono::hours MaxAge{24};
  std::chrono::minutes CleanupEvery{10};

  // Copies src as the camera's picture at t (now when zero).
  void Capture(const std::string& cam, const std::string& src, timefmt::SysTime t);
  // The camera's pictures whose span meets [from_ms, to_ms], by time.
  std::vector<RecentThumbEntry> List(const std::string& cam, const std::string& stream,
                                     int64_t from_ms, int64_t to_ms);
  std::optional<RecentThumbEntry> ByID(int64_t id);
  // The statistics document; cameras the visible filter refuses are left out.
  nlohmann::ordered_json Stats(const std::function<bool(const std::string&)>& visible = nullptr);

  // FNV-1a 64 of cam, 0x00 and the decimal ms; top bit cleared, 0 → 1, negated.
  static int64_t ID(const std::string& cam, int64_t ms);

 private:
  int64_t Register(const std::string& cam, const std::string& path, int64_t ms);
  void CleanupSoon();

  std::string dir_;
  log::Logger log_;
  CaptureFilter filter_;
  std::mutex mu_;
  std::map<int64_t, RecentThumbEntry> by_id_;
  std::chrono::steady_clock::time_point last_cleanup_{};
  bool cleaned_ = false;
  std::map<std::string, int64_t> captured_, skipped_, last_capture_;
  std::mutex cleanup_mu_;
  std::jthread cleanup_;
  std::atomic<uint64_t> seq_{0};
};

}  // namespace ovix::snapshot
