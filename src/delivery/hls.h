// Live HLS for browsers that cannot play a stream through Media Source
// Extensions: the first request for a stream makes one HLS muxer fed by one
// subscription to the stream's publisher; every playlist and segment request
// of that stream is answered from it; a muxer no request has used for
// IdleTTL is removed with its subscription.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "delivery/provider.h"
#include "http/server.h"
#include "mux/hls.h"
#include "stream/publisher.h"

namespace ovix::delivery {

// Output timestamps of the live HLS muxer, 90 kHz, from the stream's PTS:
// steps of 1 tick to 1.5 s are kept; anything else (a jump back, a repeat, a
// gap) advances by one frame at 30 fps (3000).
class MonotonicPTS {
 public:
  int64_t Next(int64_t pts, uint32_t timescale);

 private:
  bool have_last_ = false;
  int64_t last_src_ = 0, out_ = 0;
};

class HLSHandler {
 public:
  HLSHandler(std::shared_ptr<const PublisherProvider> provider, log::Logger logger);
  ~HLSHandler();  // Close

  std::chrono::milliseconds SegmentMinDuration{1000};
  int SegmentCount = 7;
  std::chrono::milliseconds IdleTTL{30000};
  // Streams served at once (each muxer holds up to 64 MiB of segments).
  int MaxMuxers = 16;
  // How long a first playlist request waits for segments (tests lower it).
  std::chrono::milliseconds PlaylistWait{15000};

  // GET /hls/{cam}/{stream}/{file}: key is "{cam}/{stream}".
  void ServeStream(http::ResponseWriter& w, http::Request& r, const std::string& key,
                   const std::string& file);
  // Removes every muxer; later requests get 503.
  void Close();

  // Muxers in place now (tests).
  size_t Muxers();

 private:
  struct Bridge;
  struct Entry {
    std::shared_ptr<mux::HLSMuxer> muxer;
    std::shared_ptr<Bridge> bridge;
    stream::Subscription sub;
    int refs = 0;
    std::chrono::steady_clock::time_point last_use;
  };

  Result<std::shared_ptr<mux::HLSMuxer>> Acquire(const std::string& key);
  void Release(const std::string& key);
  std::vector<Entry> ReapLocked(std::chrono::steady_clock::time_point now);
  void Reaper(std::stop_token st);

  std::shared_ptr<const PublisherProvider> provider_;
  log::Logger log_;
  std::mutex mu_;
  std::condition_variable_any wake_;
  std::map<std::string, Entry> muxers_;
  // Continuations of a stream's muxer after its bridge stopped.
  std::map<std::string, std::pair<int64_t, int>> next_;
  std::atomic<uint64_t> seq_{0};
  bool closed_ = false;
  bool dirty_ = false;  // a release since the reaper last looked
  std::jthread reaper_;
};

}  // namespace ovix::delivery
