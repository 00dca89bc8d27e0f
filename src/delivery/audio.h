// The live audio stream: one WebSocket per listener carrying a camera's
// G.711 as AAC in fragmented MP4, independent of the video view, so that
// sound can be switched on and off without touching the picture. Each
// listener has its own ffmpeg child (liveaudio::FMP4Stream); the messages
// are the child's output as read (up to 16 KiB each, not aligned to boxes).
//
// Bounds: at most MaxListeners listeners (so children) at once, beyond the
// per-stream subscriber limit; a write that takes longer than WriteTimeout
// ends the listener; the child's pipes are the only buffers.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "delivery/provider.h"
#include "http/server.h"

namespace ovix::delivery {

class AudioHandler {
 public:
  AudioHandler(std::shared_ptr<const PublisherProvider> provider, log::Logger logger)
      : provider_(std::move(provider)), log_(std::move(logger)) {}

  std::string FFMPEGPath;  // "" means "ffmpeg"
  Duration WriteTimeout = std::chrono::seconds(5);
  std::vector<std::string> AllowedOrigins;
  int MaxListeners = 32;

  // Serves one listener of key "{cam}/{stream}" until its connection ends.
  void ServeStream(http::ResponseWriter& w, http::Request& r, const std::string& key);

  // Listeners now (each with its child).
  int Listeners() const { return listeners_.load(); }

 private:
  std::shared_ptr<const PublisherProvider> provider_;
  log::Logger log_;
  std::atomic<uint64_t> seq_{0};
  std::atomic<int> listeners_{0};
};

}  // namespace ovix::delivery
