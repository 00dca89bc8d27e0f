// HTTP handlers of the camera list, camera order and recording switches.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "base/error.h"
#include "base/log.h"
#include "camera/manager.h"
#include "http/router.h"
#include "http/server.h"
#include "httpsec/access.h"

namespace ovix::camera {

// Persist changes into the configuration file; return the history copy's path.
class OrderPersister {
 public:
  virtual ~OrderPersister() = default;
  virtual Result<std::string> SetCameraPositions(const std::vector<std::string>& ids) = 0;
};
class RecordPersister {
 public:
  virtual ~RecordPersister() = default;
  virtual Result<std::string> SetCameraRecord(const std::string& cam, bool enabled) = 0;
};

// Whether the request's caller may see a camera (access control installs one).
using CameraFilter = httpsec::CameraFilter;

// The handlers hold the manager (and the persisters) they are given.
// GET /api/cameras; with a filter only the cameras it allows are listed.
http::Handler ListHandler(std::shared_ptr<const Manager> m, CameraFilter filter = nullptr);
// PUT /api/cameras/order; persister may be null.
http::Handler OrderSetHandler(std::shared_ptr<Manager> m, std::shared_ptr<OrderPersister> persister,
                              log::Logger logger);
// GET /api/cameras/{cam}/recording
http::Handler RecordingGetHandler(std::shared_ptr<const Manager> m);
// PUT /api/cameras/{cam}/recording with {"enabled":bool} (required); persister
// may be null.
http::Handler RecordingSetHandler(std::shared_ptr<Manager> m,
                                  std::shared_ptr<RecordPersister> persister, log::Logger logger);

// Registers the camera routes with their access rules: the list (any
// account; filtered by guards.camera_visible), a camera's recording switch
// (read: the camera's; write: the administrator's) and the camera order (the
// administrator's). Changes are applied to the running daemon only.
void RegisterRoutes(http::Router& router, const httpsec::Guards& guards,
                    const std::shared_ptr<Manager>& m, const log::Logger& logger);

}  // namespace ovix::camera
