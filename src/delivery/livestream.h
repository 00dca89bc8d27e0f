// Live fMP4 over plain HTTP: one long GET whose body is the stream's
// initialization segment followed by low-latency fragments, each flushed as
// soon as it is cut. No audio transcoding: camera audio travels only when it
// is AAC.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/log.h"
#include "delivery/provider.h"
#include "http/server.h"

namespace ovix::delivery {

class LiveStreamHandler {
 public:
  LiveStreamHandler(std::shared_ptr<const PublisherProvider> provider, log::Logger logger,
                    Duration min_fragment = std::chrono::milliseconds(100))
      : provider_(std::move(provider)), log_(std::move(logger)), min_fragment_(min_fragment) {}

  // Each write (init segment, fragment) must be taken by the viewer within
  // this time; past it the connection is shut and the viewer dropped.
  Duration WriteTimeout = std::chrono::seconds(5);

  // Serves "GET /stream/{cam}/{stream}" for the key "{cam}/{stream}" until
  // the client goes away or the publisher drops the viewer.
  void ServeStream(http::ResponseWriter& w, http::Request& r, const std::string& key);

 private:
  std::shared_ptr<const PublisherProvider> provider_;
  log::Logger log_;
  Duration min_fragment_;
  std::atomic<uint64_t> seq_{0};
};

}  // namespace ovix::delivery
