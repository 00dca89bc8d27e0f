// HTTP handlers of the camera list, camera order and recording switches.
#pragma once

#include <functional>
#include <string>
#include <utility>

#include "base/error.h"
#include "base/log.h"
#include "camera/manager.h"
#include "http/server.h"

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
using CameraFilter = std::function<bool(const http::Request&, const std::string& cam)>;

// GET /api/cameras; with a filter only the cameras it allows are listed.
http::Handler ListHandler(const Manager* m, CameraFilter filter = nullptr);
// PUT /api/cameras/order; persister may be null.
http::Handler OrderSetHandler(Manager* m, OrderPersister* persister, log::Logger logger);
// GET /api/cameras/{cam}/recording
http::Handler RecordingGetHandler(const Manager* m);
// PUT /api/cameras/{cam}/recording with {"enabled":bool} (required); persister
// may be null.
http::Handler RecordingSetHandler(Manager* m, RecordPersister* persister, log::Logger logger);

}  // namespace ovix::camera
