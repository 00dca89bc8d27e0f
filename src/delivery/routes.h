// The live delivery routes: the WebSocket view and fMP4 over plain HTTP.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/log.h"
#include "delivery/provider.h"
#include "http/router.h"
#include "httpsec/access.h"

namespace ovix::delivery {

struct RouteOptions {
  // Extra origins a WebSocket view may come from ("*": any); the same origin
  // is always admitted.
  std::vector<std::string> allowed_origins;
  // H.265 streams transcoded to H.264 at once for viewers that ask
  // (transcode=h264); 0 turns it off.
  int max_transcodes = 2;
  // Viewers of one transcoded stream (0: no limit), as of a camera stream.
  int max_viewers_per_stream = 0;
};

// Registers "GET /mse/{stream...}" and "GET /audio/{stream...}" (the camera
// of the stream key's),
// "GET /stream/{cam}/{stream}" and "GET /hls/{cam}/{stream}/{file}" (the
// camera's). The handlers hold the provider.
void RegisterRoutes(http::Router& router, const httpsec::Guards& guards,
                    std::shared_ptr<const PublisherProvider> provider, const RouteOptions& opts,
                    const log::Logger& logger);

}  // namespace ovix::delivery
