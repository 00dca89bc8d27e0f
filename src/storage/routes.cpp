/*
 * Serves two admin POST endpoints that run storage recovery jobs, reindexing and quarantining, and
 * answer with the job's report as JSON. A handler reads a small JSON body, checks its members with
 * the typed readers, calls the recovery function and passes the result to WriteReport. Both leave
 * execute false unless the body sets it, so an empty body asks for a dry run. Requests reach the
 * handlers through the admin guard applied in RegisterRoutes.
 */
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
#include "storage/store.h"

namespace ovix::storage {
namespace {

constexpr size_t kMaxBody = 4096;

// A request body problem: the status and the text of the answer.
struct BodyError {
  // Handlers start this at 400 "bad request", so a member of the wrong type gets that answer
  // without the readers having to fill it in.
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
  // A blank body counts as no options given, so the caller's defaults apply instead of a parse
  // error.
  if (body->find_first_not_of(" \t\r\n") == std::string::npos) return nlohmann::json::object();
  auto j = http::ParseJSONObject(*body);
  if (!j) {
    *fail = {400, "bad request"};
    return std::nullopt;
  }
  // A JSON null is treated like an empty body, which lets the member readers call find on an
  // object.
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

// Accepts whole numbers only; 20.0 is a floating-point value in JSON terms here and is refused.
bool Int(const nlohmann::json& j, const char* key, int64_t* out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if (it->is_number_unsigned()) {
    uint64_t v = it->get<uint64_t>();
    // The parser keeps non-negative integers as unsigned, so 9223372036854775808 arrives intact
    // and must be refused before the cast, which would turn it negative.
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
  // The unsigned char parameter matters: std::isspace and std::tolower are undefined for negative
  // values, which bytes above 127 can be in a plain char.
  auto space = [](unsigned char c) { return std::isspace(c) != 0; };
  s.erase(s.begin(), std::find_if_not(s.begin(), s.end(), space));
  // base() of the reverse search points just past the last non-space character, so the erase
  // removes the tail alone: " H264 " ends up as "h264".
  s.erase(std::find_if_not(s.rbegin(), s.rend(), space).base(), s.end());
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

void WriteReport(http::ResponseWriter& w, const Result<RecoveryReport>& report) {
  if (!report) return http::WriteError(w, 500, report.error().message());
  // Headers are set before the JSON is written. no-store keeps caches from replaying the report of
  // an earlier run.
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
    // The order matters: a failed read ends the chain before *body is used, and fail then holds
    // the 413 or 400 from ReadBody.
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
    // Seconds are multiplied by 1000 below, so anything above 9223372036854775 would overflow. The
    // check is skipped when a positive duration in milliseconds makes seconds irrelevant.
    if (duration_ms == 0 && seconds > INT64_MAX / 1000) {
      return http::WriteError(w, 400, "segment duration too large");
    }
    // Milliseconds win when both are given: 1500 ms with 20 s yields 1500 ms. With neither, the
    // duration passed on is zero.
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
    // The flag is inverted because the function takes the dry-run setting, not the permission to
    // act.
    WriteReport(w, QuarantineUnindexedFragmentsWithOptions(r.ctx, *store, !execute, logger));
  };
}

void RegisterRoutes(http::Router& router, const httpsec::Guards& guards,
                    std::shared_ptr<Store> store, log::Logger logger) {
  using httpsec::Access;
  router.Handle("POST /api/admin/storage/reindex",
                guards(Access::kAdmin, ReindexHandler(store, logger)));
  // The first route copies store and logger, so moving them is possible only here, in their last
  // use.
  router.Handle("POST /api/admin/storage/quarantine",
                guards(Access::kAdmin, QuarantineHandler(std::move(store), std::move(logger))));
}

}  // namespace ovix::storage
