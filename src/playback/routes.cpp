// The playback routes and their access rules.
#include "playback/handler.h"

namespace ovix::playback {

// Binds each URL pattern to a handler method behind an access guard. Patterns that name a camera
// use the camera level, while those that carry only a row id use the user level and leave the
// camera check to the handler. The handlers read the placeholders by name, so renaming one here
// means changing its PathValue call too.
void RegisterRoutes(http::Router& router, const httpsec::Guards& guards,
                    std::shared_ptr<PlaybackHandler> handler) {
  using httpsec::Access;
  // Turns a method pointer into a plain route function. The shared pointer is copied into each
  // one, so the handler lives as long as any route that may call it.
  auto op = [handler](void (PlaybackHandler::*fn)(http::ResponseWriter&, http::Request&)) {
    return [handler, fn](http::ResponseWriter& w, http::Request& r) { ((*handler).*fn)(w, r); };
  };
  router.Handle("GET /api/recordings/{cam}/{stream}",
                guards(Access::kCamera, op(&PlaybackHandler::ListRecordings)));
  router.Handle("GET /api/recordings/{cam}/{stream}/coverage",
                guards(Access::kCamera, op(&PlaybackHandler::Coverage)));
  router.Handle("GET /api/recordings/{cam}/{stream}/seekpoint",
                guards(Access::kCamera, op(&PlaybackHandler::ServeSeekPoint)));
  router.Handle("GET /api/thumbnails/{cam}/{stream}",
                guards(Access::kCamera, op(&PlaybackHandler::ListThumbnails)));
  router.Handle("GET /api/events/{cam}", guards(Access::kCamera, op(&PlaybackHandler::ListEvents)));
  router.Handle("GET /rec/{cam}/{stream}/init/{file}",
                guards(Access::kCamera, op(&PlaybackHandler::ServeInit)));
  // The segment and thumbnail routes find the camera from the row and ask
  // the handler's authorizer.
  router.Handle("GET /rec/segment/{id}", guards(Access::kUser, op(&PlaybackHandler::ServeSegment)));
  router.Handle("GET /rec/segmentav/{id}",
                guards(Access::kUser, op(&PlaybackHandler::ServeSegmentAV)));
  router.Handle("GET /rec/segmentaudio/{id}",
                guards(Access::kUser, op(&PlaybackHandler::ServeSegmentAudio)));
  router.Handle("GET /rec/thumb/{id}", guards(Access::kUser, op(&PlaybackHandler::ServeThumb)));
  // ServePlayback also calls Authorized for the camera itself, in addition to this guard.
  router.Handle("GET /playback/{cam}/{stream}",
                guards(Access::kCamera, op(&PlaybackHandler::ServePlayback)));
  router.Handle("GET /hls/{cam}/{stream}/vod.m3u8",
                guards(Access::kCamera, op(&PlaybackHandler::ServeVOD)));
}

}  // namespace ovix::playback
