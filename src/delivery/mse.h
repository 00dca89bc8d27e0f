// The main live view: one WebSocket per viewer carrying a stream as
// fragmented MP4 (the initialization segment, then one message per
// low-latency fragment, never split or merged). With audio=1 a camera's G.711
// is transcoded to AAC and muxed as track 2 (one transcoder per stream,
// shared by its audio viewers). With transcode=h264 an H.265 stream comes as
// H.264 from the stream's shared transcode (for browsers that decode no HEVC).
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

class SharedAudio;
class VideoTranscoder;

class MSEHandler {
 public:
  MSEHandler(std::shared_ptr<const PublisherProvider> provider, log::Logger logger);
  ~MSEHandler();

  Duration MinFragmentDuration = std::chrono::milliseconds(500);
  Duration WriteTimeout = std::chrono::seconds(5);
  std::string FFMPEGPath;  // "" means "ffmpeg"
  std::vector<std::string> AllowedOrigins;
  // transcode=h264 viewers of H.265 streams (null: refused).
  std::shared_ptr<VideoTranscoder> Transcoder;

  // Serves one viewer of key "{cam}/{stream}" until its connection ends.
  void ServeStream(http::ResponseWriter& w, http::Request& r, const std::string& key);
  // frag_ms clamped to 100..1000; the default when absent or unparsable.
  Duration FragmentDuration(const http::Request& r) const;

 private:
  std::shared_ptr<const PublisherProvider> provider_;
  log::Logger log_;
  std::atomic<uint64_t> seq_{0};
  // One G.711 transcoder per stream for all its audio viewers.
  std::unique_ptr<SharedAudio> shared_audio_;
};

}  // namespace ovix::delivery
