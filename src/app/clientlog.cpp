#include <time.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "app/app.h"
#include "base/files.h"

namespace ovix::app {

namespace {

constexpr size_t kMaxBody = 65536;
constexpr size_t kMaxLoggedEvents = 200;
constexpr size_t kMaxKeyLen = 40;
constexpr size_t kMaxStringLen = 256;

struct Batch {
  std::string trace_id;
  nlohmann::json dropped = 0;
  nlohmann::json events = nlohmann::json::array();
};

// Decodes the body strictly: an object whose known members have the right
// types; events must be objects.
bool DecodeBatch(const std::string& body, Batch& b) {
  auto j = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded() || !(j.is_object() || j.is_null())) return false;
  if (j.is_null()) return true;
  if (auto it = j.find("trace_id"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return false;
    b.trace_id = it->get<std::string>();
  }
  if (auto it = j.find("dropped"); it != j.end() && !it->is_null()) {
    if (!it->is_number_integer()) return false;
    b.dropped = *it;
  }
  if (auto it = j.find("events"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return false;
    for (const auto& e : *it) {
      if (!e.is_object() && !e.is_null()) return false;
    }
    b.events = *it;
  }
  return true;
}

std::string LocalDate() {
  time_t now = ::time(nullptr);
  struct tm tm;
  localtime_r(&now, &tm);
  char buf[16];
  strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

}  // namespace

std::string SanitizeTraceID(std::string_view id) {
  auto b = id.find_first_not_of(" \t\r\n\v\f");
  id = b == std::string_view::npos ? std::string_view()
                                   : id.substr(b, id.find_last_not_of(" \t\r\n\v\f") - b + 1);
  id = id.substr(0, 64);
  std::string out;
  for (char c : id) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_') {
      out.push_back(c);
    }
  }
  return out.empty() ? "unknown" : out;
}

http::Handler ClientLogHandler(const log::Logger& logger, std::string first_root) {
  return [logger, first_root](http::ResponseWriter& w, http::Request& r) {
    auto body = r.ReadBody(kMaxBody);
    Batch batch;
    if (!body || !DecodeBatch(*body, batch)) return http::WriteError(w, 400, "bad body");
    int64_t dropped = batch.dropped.get<int64_t>();

    if (!first_root.empty() && (!batch.events.empty() || dropped != 0)) {
      std::string dir = first_root + "/debug-traces";
      std::string sanitized = SanitizeTraceID(batch.trace_id);
      Error err = files::MakeDirs(dir, 0755);
      if (!err) {
        nlohmann::ordered_json rec;
        rec["dropped"] = batch.dropped;
        rec["events"] = batch.events;
        rec["received_ms"] = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
        rec["trace_id"] = sanitized;
        std::string line =
            rec.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
        err = files::AppendRecord(dir + "/" + LocalDate() + "-" + sanitized + ".jsonl", line, 0644);
      }
      if (err) logger.Warn("persist webdebug", {{"err", err}, {"trace_id", batch.trace_id}});
    }

    if (dropped > 0) {
      logger.Info("webdebug_drop",
                  {{"src", "web"}, {"trace_id", batch.trace_id}, {"dropped", dropped}});
    }
    size_t n = 0;
    for (const auto& ev : batch.events) {
      if (n++ >= kMaxLoggedEvents) break;
      std::vector<std::pair<std::string, log::Value>> attrs;
      attrs.emplace_back("src", "web");
      if (!batch.trace_id.empty()) attrs.emplace_back("trace_id", batch.trace_id);
      if (ev.is_object()) {
        for (auto it = ev.begin(); it != ev.end(); ++it) {
          const std::string& key = it.key();
          if (key == "trace_id" && !batch.trace_id.empty()) continue;
          if (key.size() > kMaxKeyLen) continue;
          if (it->is_string()) {
            std::string s = it->get<std::string>();
            if (s.size() > kMaxStringLen) s.resize(kMaxStringLen);
            attrs.emplace_back(key, s);
          } else {
            attrs.emplace_back(key, log::Value(it->dump(-1, ' ', false,
                                                        nlohmann::json::error_handler_t::replace)));
          }
        }
      }
      logger.LogDynamic(log::Level::kInfo, "webdebug", attrs);
    }
    w.WriteHeader(204);
  };
}

}  // namespace ovix::app
