#include "storage/routes.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <climits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "http/json.h"
#include "storage/recovery.h"
#include "storage/retention.h"
#include "storage/store.h"

namespace ovix::storage {
namespace {

constexpr size_t kMaxBody = 4096;

// A request body problem: the status and the text of the answer.
struct BodyError {
  int status;
  const char* message;
};

// The body as an object (empty: {}), or the answer to give.
std::optional<nlohmann::json> ReadBody(http::Request& r, BodyError* fail) {
  auto body = r.ReadBody(kMaxBody);
  if (!body) {
    *fail = IsError(body.error(), http::ErrBodyTooLarge) ? BodyError{413, "request body too large"}
                                                         : BodyError{400, "bad request"};
    return std::nullopt;
  }
  if (body->find_first_not_of(" \t\r\n") == std::string::npos) return nlohmann::json::object();
  auto j = http::ParseJSONObject(*body);
  if (!j) {
    *fail = {400, "bad request"};
    return std::nullopt;
  }
  if (j->is_null()) return nlohmann::json::object();
  return j;
}

// Reads an optional member: absent or null leaves out as it is; a value of
// another type is false.
bool Bool(const nlohmann::json& j, const char* key, bool* out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_boolean()) return false;
  *out = it->get<bool>();
  return true;
}

bool Int(const nlohmann::json& j, const char* key, int64_t* out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if (it->is_number_unsigned()) {
    uint64_t v = it->get<uint64_t>();
    if (v > static_cast<uint64_t>(INT64_MAX)) return false;
    *out = static_cast<int64_t>(v);
    return true;
  }
  if (!it->is_number_integer()) return false;
  *out = it->get<int64_t>();
  return true;
}

bool String(const nlohmann::json& j, const char* key, std::string* out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  *out = it->get<std::string>();
  return true;
}

std::string TrimLower(std::string s) {
  auto space = [](unsigned char c) { return std::isspace(c) != 0; };
  s.erase(s.begin(), std::find_if_not(s.begin(), s.end(), space));
  s.erase(std::find_if_not(s.rbegin(), s.rend(), space).base(), s.end());
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

void WriteReport(http::ResponseWriter& w, const Result<RecoveryReport>& report) {
  if (!report) return http::WriteError(w, 500, report.error().message());
  w.header().Set("Cache-Control", "no-store");
  http::WriteJSON(w, report->JSON());
}

}  // namespace

http::Handler ReindexHandler(std::shared_ptr<Store> store, log::Logger logger) {
  return [store = std::move(store), logger = std::move(logger)](http::ResponseWriter& w,
                                                                http::Request& r) {
    BodyError fail{400, "bad request"};
    auto body = ReadBody(r, &fail);
    std::string codec;
    int64_t duration_ms = 0, seconds = 0;
    bool allow_missing_init = false, execute = false;
    if (!body || !String(*body, "codec", &codec) ||
        !Int(*body, "segment_duration_ms", &duration_ms) ||
        !Int(*body, "segment_seconds", &seconds) ||
        !Bool(*body, "allow_missing_init", &allow_missing_init) ||
        !Bool(*body, "execute", &execute)) {
      return http::WriteError(w, fail.status, fail.message);
    }
    codec = TrimLower(std::move(codec));
    if (codec.empty()) return http::WriteError(w, 400, "codec required");
    if (codec != "h264" && codec != "h265") return http::WriteError(w, 400, "unsupported codec");
    if (duration_ms < 0 || seconds < 0) {
      return http::WriteError(w, 400, "segment duration must be non-negative");
    }
    if (duration_ms == 0 && seconds > INT64_MAX / 1000) {
      return http::WriteError(w, 400, "segment duration too large");
    }
    ReindexOptions opts{.Codec = codec,
                        .SegmentDuration = std::chrono::milliseconds(
                            duration_ms > 0 ? duration_ms : seconds * 1000),
                        .AllowMissingInit = allow_missing_init,
                        .DryRun = !execute};
    WriteReport(w, ReindexMissingSegments(r.ctx, *store, opts, logger));
  };
}

http::Handler QuarantineHandler(std::shared_ptr<Store> store, log::Logger logger) {
  return [store = std::move(store), logger = std::move(logger)](http::ResponseWriter& w,
                                                                http::Request& r) {
    BodyError fail{400, "bad request"};
    auto body = ReadBody(r, &fail);
    bool execute = false;
    if (!body || !Bool(*body, "execute", &execute)) {
      return http::WriteError(w, fail.status, fail.message);
    }
    WriteReport(w, QuarantineUnindexedFragmentsWithOptions(r.ctx, *store, !execute, logger));
  };
}

http::Handler SummaryHandler(std::shared_ptr<Retention> retention,
                             httpsec::CameraFilter visible) {
  return [retention = std::move(retention), visible = std::move(visible)](http::ResponseWriter& w,
                                                                          http::Request& r) {
    auto sum = retention->Summary(r.ctx, [&](const std::string& cam) {
      return !visible || visible(r, cam);
    });
    if (!sum) {
      http::WriteJSON(w, nlohmann::json{{"error", sum.error().message()}}.dump(), 500);
      return;
    }
    nlohmann::json cams = nlohmann::json::array();
    for (const auto& c : sum->Cameras) {
      nlohmann::json j{{"camera", c.Camera},
                       {"bytes", c.Bytes},
                       {"segments", c.Segments},
                       {"oldest_ms", c.OldestMS},
                       {"newest_ms", c.NewestMS},
                       {"retained_days", c.RetainedDays},
                       {"bytes_per_day", c.BytesPerDay},
                       {"projected_days", nullptr}};
      if (c.ProjectedDays) {
        j["projected_days"] = *c.ProjectedDays;
        j["limited_by"] = c.LimitedBy;
      }
      cams.push_back(std::move(j));
    }
    nlohmann::json roots = nlohmann::json::array();
    for (const auto& rt : sum->Roots) {
      nlohmann::json j{{"root", rt.Floor.Root},
                       {"fs_bytes", rt.Floor.FSBytes},
                       {"used_bytes", rt.UsedBytes},
                       {"floor_bytes", rt.Floor.FloorBytes},
                       {"floor", rt.Floor.Configured ? "min_free_gb" : "emergency default"},
                       {"free_bytes", nullptr}};
      if (rt.FreeBytes >= 0) j["free_bytes"] = rt.FreeBytes;
      roots.push_back(std::move(j));
    }
    w.header().Set("Cache-Control", "no-store");
    http::WriteJSON(w,
                    nlohmann::json{{"cameras", std::move(cams)},
                                   {"roots", std::move(roots)},
                                   {"limits",
                                    {{"per_camera_gb", sum->PerCameraGB},
                                     {"total_gb", sum->TotalGB},
                                     {"min_free_gb", sum->MinFreeGB},
                                     {"max_age_hours", sum->MaxAgeHours}}}}
                        .dump());
  };
}

void RegisterRoutes(http::Router& router, const httpsec::Guards& guards,
                    std::shared_ptr<Store> store, std::shared_ptr<Retention> retention,
                    log::Logger logger) {
  using httpsec::Access;
  if (retention) {
    router.Handle("GET /api/storage",
                  guards(Access::kUser, SummaryHandler(std::move(retention), guards.camera_visible)));
  }
  router.Handle("POST /api/admin/storage/reindex",
                guards(Access::kAdmin, ReindexHandler(store, logger)));
  router.Handle("POST /api/admin/storage/quarantine",
                guards(Access::kAdmin, QuarantineHandler(std::move(store), std::move(logger))));
}

}  // namespace ovix::storage
