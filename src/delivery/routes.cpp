#include "delivery/routes.h"

#include "delivery/livestream.h"
#include "delivery/mse.h"

namespace ovix::delivery {

void RegisterRoutes(http::Router& router, const httpsec::Guards& guards,
                    std::shared_ptr<const PublisherProvider> provider, const RouteOptions& opts,
                    const log::Logger& logger) {
  using httpsec::Access;
  auto live = std::make_shared<LiveStreamHandler>(provider, logger, std::chrono::milliseconds(100));
  auto mse = std::make_shared<MSEHandler>(std::move(provider), logger);
  mse->MinFragmentDuration = std::chrono::milliseconds(500);
  mse->WriteTimeout = std::chrono::seconds(5);
  mse->AllowedOrigins = opts.allowed_origins;
  router.Handle("GET /mse/{stream...}",
                guards(Access::kKeyCamera, [mse](http::ResponseWriter& w, http::Request& r) {
                  mse->ServeStream(w, r, r.PathValue("stream"));
                }));
  router.Handle("GET /stream/{cam}/{stream}",
                guards(Access::kCamera, [live](http::ResponseWriter& w, http::Request& r) {
                  live->ServeStream(w, r, r.PathValue("cam") + "/" + r.PathValue("stream"));
                }));
}

}  // namespace ovix::delivery
