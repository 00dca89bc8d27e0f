/*
 * Turns HTTP requests into calls on the camera manager and its replies into JSON. Each factory
 * returns a handler that shares ownership of the manager it was given. A PUT checks its body,
 * applies the change to the manager, then offers it to a persister if there is one, so a change
 * the manager refuses is never saved. A failed save does not undo the change; the answer reports
 * it instead. The routes registered here pass no persister.
 */
#include "camera/handlers.h"

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>

#include "http/json.h"

namespace ovix::camera {
namespace {

constexpr size_t kMaxBody = 65536;

using http::WriteJSON;

// Fills "persisted", "history_path" and "reason" of a change's answer from
// the persister's result (nullopt: there is no persister).
void PersistOutcome(nlohmann::ordered_json& res, const std::optional<Result<std::string>>& saved,
                    const char* no_path_reason,
                    const std::function<void(const Error&)>& log_failure) {
  // An absent result means nobody tried to save, while a present result may still hold an error.
  // The two need separate tests, and both end in "persisted": false with a reason.
  if (!saved) {
    res["persisted"] = false;
    res["reason"] = no_path_reason;
    return;
  }
  if (!*saved) {
    // The caller supplies the logging because only it knows which camera or change to name in the
    // entry.
    log_failure(saved->error());
    res["persisted"] = false;
    res["reason"] = "applied to running daemon but not persisted: " + saved->error().message();
    return;
  }
  res["persisted"] = true;
  // An empty path is still a successful save; the key is then left out of the answer.
  if (!(*saved)->empty()) res["history_path"] = **saved;
}

}  // namespace

// The filter is asked once per camera with the current request, so two callers can get different
// lists from the same handler. Without a filter the whole list goes out.
http::Handler ListHandler(std::shared_ptr<const Manager> m, CameraFilter filter) {
  return [m = std::move(m), filter = std::move(filter)](http::ResponseWriter& w, http::Request& r) {
    std::vector<CameraStatus> list = m->List();
    if (filter) std::erase_if(list, [&](const CameraStatus& c) { return !filter(r, c.ID); });
    WriteJSON(w, ListJSON(list));
  };
}

http::Handler OrderSetHandler(std::shared_ptr<Manager> m, std::shared_ptr<OrderPersister> persister,
                              log::Logger logger) {
  return [m = std::move(m), persister = std::move(persister), logger](http::ResponseWriter& w,
                                                                      http::Request& r) {
    std::vector<std::string> order;
    auto body = http::ReadJSONObject(r, kMaxBody);
    bool ok = body && body->is_object();
    // A missing or null "order" leaves the vector empty and gets the second error below: {}
    // answers "order must be non-empty", while {"order":"a"} or {"order":[1]} answers "bad body".
    if (ok && body->contains("order") && !(*body)["order"].is_null()) {
      const nlohmann::json& list = (*body)["order"];
      if (!list.is_array()) ok = false;
      if (ok) {
        for (const auto& v : list) {
          if (!v.is_string()) {
            ok = false;
            break;
          }
          order.push_back(v.template get<std::string>());
        }
      }
    }
    if (!ok) return http::WriteError(w, 400, R"(bad body: expected {"order":["cam",...]})");
    if (order.empty()) return http::WriteError(w, 400, "order must be non-empty");
    // SetOrder checks the whole list before it moves a camera, so after this error the old order
    // still stands.
    if (Error e = m->SetOrder(order)) return http::WriteError(w, 400, e.message());
    nlohmann::ordered_json res;
    res["order"] = order;
    std::optional<Result<std::string>> saved;
    // Left as nullopt without a persister, which PersistOutcome reports with the reason given
    // below.
    if (persister) saved = persister->SetCameraPositions(order);
    PersistOutcome(res, saved, "no config path; order applied to running daemon only",
                   [&](const Error& e) {
                     logger.Warn("persist camera order", {{"err", e}});
                   });
    WriteJSON(w, res.dump());
  };
}

http::Handler RecordingGetHandler(std::shared_ptr<const Manager> m) {
  return [m = std::move(m)](http::ResponseWriter& w, http::Request& r) {
    auto [enabled, found] = m->Recording(r.PathValue("cam"));
    // The flag reads false for an unknown camera too, so only "found" tells a switched-off camera
    // from a missing one.
    if (!found) return http::WriteError(w, 404, "camera not found");
    WriteJSON(w, nlohmann::ordered_json{{"enabled", enabled}}.dump());
  };
}

http::Handler RecordingSetHandler(std::shared_ptr<Manager> m,
                                  std::shared_ptr<RecordPersister> persister, log::Logger logger) {
  return [m = std::move(m), persister = std::move(persister), logger](http::ResponseWriter& w,
                                                                      http::Request& r) {
    auto body = http::ReadJSONObject(r, kMaxBody);
    // No default: a body that does not say on or off switches nothing.
    if (!body || !body->is_object() || !body->contains("enabled") ||
        !(*body)["enabled"].is_boolean()) {
      return http::WriteError(w, 400, R"(bad body: expected {"enabled":bool})");
    }
    bool enabled = (*body)["enabled"].get<bool>();
    std::string cam = r.PathValue("cam");
    // An unknown camera is the one error SetRecording returns, hence 404. Setting the value the
    // camera already has succeeds and still reaches the persister.
    if (Error e = m->SetRecording(cam, enabled)) return http::WriteError(w, 404, e.message());
    nlohmann::ordered_json res;
    res["enabled"] = enabled;
    std::optional<Result<std::string>> saved;
    if (persister) saved = persister->SetCameraRecord(cam, enabled);
    PersistOutcome(res, saved, "no config path; change applied to running daemon only",
                   [&](const Error& e) {
                     logger.Warn("persist recording toggle", {{"cam", cam}, {"err", e}});
                   });
    WriteJSON(w, res.dump());
  };
}

void RegisterRoutes(http::Router& router, const httpsec::Guards& guards,
                    const std::shared_ptr<Manager>& m, const log::Logger& logger) {
  using httpsec::Access;
  router.Handle("GET /api/cameras", guards(Access::kUser, ListHandler(m, guards.camera_visible)));
  router.Handle("GET /api/cameras/{cam}/recording",
                guards(Access::kCamera, RecordingGetHandler(m)));
  // Recording switches and the camera order change what every account
  // gets: the administrator's.
  router.Handle("PUT /api/cameras/{cam}/recording",
                guards(Access::kAdmin, RecordingSetHandler(m, nullptr, logger)));
  // With a null persister these PUT routes answer "persisted": false, and the new order lives only
  // in the manager's memory.
  router.Handle("PUT /api/cameras/order",
                guards(Access::kAdmin, OrderSetHandler(m, nullptr, logger)));
}

}  // namespace ovix::camera
