/*
 * Builds one handler per live transport around the shared provider and puts each behind an access
 * guard on the router. Each route's closure holds its handler by shared_ptr, so all requests on a
 * route share one handler, which lives as long as the closure does. Handler options are set before
 * the route is registered.
 */
#include "delivery/routes.h"

#include "delivery/audio.h"
#include "delivery/hls.h"
#include "delivery/livestream.h"
#include "delivery/mse.h"
#include "delivery/transcode.h"

namespace ovix::delivery {

void RegisterRoutes(http::Router& router, const httpsec::Guards& guards,
                    std::shared_ptr<const PublisherProvider> provider, const RouteOptions& opts,
                    const log::Logger& logger) {
  using httpsec::Access;
  auto live = std::make_shared<LiveStreamHandler>(provider, logger, std::chrono::milliseconds(100));
  auto mse = std::make_shared<MSEHandler>(provider, logger);
  mse->MinFragmentDuration = std::chrono::milliseconds(500);
  mse->WriteTimeout = std::chrono::seconds(5);
  mse->AllowedOrigins = opts.allowed_origins;
  // With zero or a negative limit the handler's Transcoder is left as constructed.
  if (opts.max_transcodes > 0) {
    // The limit counts running streams, not viewers: at 2, a third H.265 stream gets
    // ErrTranscodeLimit, while another viewer of a running one joins its job.
    mse->Transcoder = std::make_shared<VideoTranscoder>(
        logger, VideoTranscoder::Options{.Max = opts.max_transcodes,
                                         .MaxViewers = opts.max_viewers_per_stream});
  }
  // The pattern has no {cam} part, so the guard must work from the stream key: /mse/cam/main
  // yields "cam/main".
  router.Handle("GET /mse/{stream...}",
                guards(Access::kKeyCamera, [mse](http::ResponseWriter& w, http::Request& r) {
                  mse->ServeStream(w, r, r.PathValue("stream"));
                }));
  // Live audio on its own socket, under the same access rule as the view.
  auto audio = std::make_shared<AudioHandler>(provider, logger);
  audio->AllowedOrigins = opts.allowed_origins;
  router.Handle("GET /audio/{stream...}",
                guards(Access::kKeyCamera, [audio](http::ResponseWriter& w, http::Request& r) {
                  audio->ServeStream(w, r, r.PathValue("stream"));
                }));
  // Live HLS; the recorded playlist (vod.m3u8) has a route of its own,
  // which the literal name makes win. The handler closes with the routes.
  auto hls = std::make_shared<HLSHandler>(provider, logger);
  router.Handle("GET /hls/{cam}/{stream}/{file}",
                guards(Access::kCamera, [hls](http::ResponseWriter& w, http::Request& r) {
                  // Rejoins the two path segments into the provider's key form: "cam" and "main"
                  // become "cam/main".
                  hls->ServeStream(w, r, r.PathValue("cam") + "/" + r.PathValue("stream"),
                                   r.PathValue("file"));
                }));
  router.Handle("GET /stream/{cam}/{stream}",
                guards(Access::kCamera, [live](http::ResponseWriter& w, http::Request& r) {
                  live->ServeStream(w, r, r.PathValue("cam") + "/" + r.PathValue("stream"));
                }));
}

}  // namespace ovix::delivery
