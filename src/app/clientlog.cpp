/*
 * Accepts batches of debug events from the web client, appends each non-empty batch as one JSON
 * line to a trace file, and copies the events to the daemon's log. A post passes the client's rate
 * limit first, then the strict decoder, then the file store, and last the logger. The rate table
 * and the file store are shared by all calls of the handler, and each guards its state with its
 * own mutex. A batch that cannot be stored is still logged and answered with 204.
 */
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <unordered_map>

#include "app/app.h"
#include "base/files.h"
#include "http/json.h"
#include "httpsec/httpsec.h"

namespace ovix::app {

namespace {

constexpr size_t kMaxBody = 65536;
// Limits only the log: the trace file still receives every event of the batch.
constexpr size_t kMaxLoggedEvents = 200;
constexpr size_t kMaxKeyLen = 40;
constexpr size_t kMaxStringLen = 256;

// The defaults stand for members that are absent or null, so an empty object decodes to a valid
// batch with no events.
struct Batch {
  std::string trace_id;
  nlohmann::json dropped = 0;
  nlohmann::json events = nlohmann::json::array();
};

// Decodes the body strictly: an object whose known members have the right
// types; events must be objects.
bool DecodeBatch(const std::string& body, Batch& b) {
  auto parsed = http::ParseJSONObject(body);
  if (!parsed) return false;
  const nlohmann::json& j = *parsed;
  // A null body counts as an empty batch, not as an error.
  if (j.is_null()) return true;
  if (auto it = j.find("trace_id"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return false;
    b.trace_id = it->get<std::string>();
  }
  if (auto it = j.find("dropped"); it != j.end() && !it->is_null()) {
    // A number with a fraction part, such as 3.0, is refused; 3 passes.
    if (!it->is_number_integer()) return false;
    b.dropped = *it;
  }
  if (auto it = j.find("events"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return false;
    for (const auto& e : *it) {
      // Null entries are let through; the log loop later gives them a line without fields of their
      // own.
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

// Posts per client: a token bucket each, in a table of bounded size.
class ClientRates {
 public:
  explicit ClientRates(const ClientLogLimits& l) : limits_(l) {}

  // Refills the client's bucket for the time since its last post, then spends one token. With a
  // burst of 5 and 1 token per second, a client at 0 tokens that returns after 2 s has min(5, 0 +
  // 2) = 2, is allowed and keeps 1.
  bool Allow(const std::string& client) {
    auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(mu_);
    auto it = buckets_.find(client);
    if (it == buckets_.end()) {
      // Room is made before the insertion, so the table never exceeds max_clients; a limit of 0 is
      // treated as 1.
      if (buckets_.size() >= std::max<size_t>(1, limits_.max_clients)) Evict(now);
      it = buckets_.emplace(client, Bucket{limits_.burst, now}).first;
    }
    Bucket& b = it->second;
    b.tokens = std::min(limits_.burst, b.tokens + Seconds(now - b.last) * limits_.per_second);
    // Moved forward on refusals too, since the time up to now has already been credited; otherwise
    // it would be counted twice.
    b.last = now;
    if (b.tokens < 1) return false;
    b.tokens -= 1;
    return true;
  }

 private:
  struct Bucket {
    double tokens;
    std::chrono::steady_clock::time_point last;
  };
  static double Seconds(std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double>(d).count();
  }
  // Forgets clients whose bucket has refilled (they lose nothing), else the
  // one heard from longest ago.
  void Evict(std::chrono::steady_clock::time_point now) {
    auto oldest = buckets_.end();
    for (auto it = buckets_.begin(); it != buckets_.end();) {
      const Bucket& b = it->second;
      // A full bucket equals the one a new client gets, so erasing it changes no later decision.
      if (b.tokens + Seconds(now - b.last) * limits_.per_second >= limits_.burst) {
        it = buckets_.erase(it);
        continue;
      }
      if (oldest == buckets_.end() || b.last < oldest->second.last) oldest = it;
      ++it;
    }
    // Runs only when the sweep above freed no place. The client dropped here starts again with a
    // full burst.
    if (buckets_.size() >= std::max<size_t>(1, limits_.max_clients) && oldest != buckets_.end()) {
      buckets_.erase(oldest);
    }
  }

  const ClientLogLimits limits_;
  std::mutex mu_;
  std::unordered_map<std::string, Bucket> buckets_;
};

// The trace files of one directory, kept within a size per file and a number
// of files. One mutex orders the size check, the pruning and the append.
class TraceFiles {
 public:
  explicit TraceFiles(const ClientLogLimits& l) : limits_(l) {}

  // Adds one record, refusing it when the file would grow past max_file_bytes. Only the creation
  // of a file triggers pruning, since appending to an existing one leaves their number unchanged.
  Error Append(const std::string& dir, const std::string& name, const std::string& line) {
    std::lock_guard lock(mu_);
    std::string path = dir + "/" + name;
    struct stat st;
    bool exists = ::stat(path.c_str(), &st) == 0;
    uint64_t size = exists ? static_cast<uint64_t>(st.st_size) : 0;
    if (size + line.size() > limits_.max_file_bytes) {
      return Error::New("trace file " + path + " is full (" +
                        std::to_string(limits_.max_file_bytes) + " bytes)");
    }
    if (!exists) {
      // One place is left for the file about to be created: with max_files 10, the 9 newest stay.
      if (Error e = Prune(dir, std::max<size_t>(1, limits_.max_files) - 1)) return e;
    }
    return files::AppendRecord(path, line, 0644);
  }

 private:
  // Removes the oldest trace files (by modification time) until keep remain.
  Error Prune(const std::string& dir, size_t keep) {
    namespace fs = std::filesystem;
    struct Entry {
      fs::file_time_type mtime;
      fs::path path;
    };
    std::vector<Entry> traces;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->path().extension() != ".jsonl" || !it->is_regular_file(ec)) continue;
      auto mtime = it->last_write_time(ec);
      // A file whose time cannot be read is skipped; the next successful increment clears ec, so
      // the listing goes on.
      if (ec) continue;
      traces.push_back({mtime, it->path()});
    }
    if (ec) return Error::New("list " + dir + ": " + ec.message());
    if (traces.size() <= keep) return {};
    // Oldest first; the path decides between equal times, which keeps the order definite.
    std::sort(traces.begin(), traces.end(), [](const Entry& a, const Entry& b) {
      return a.mtime != b.mtime ? a.mtime < b.mtime : a.path < b.path;
    });
    for (size_t i = 0; i < traces.size() - keep; ++i) {
      // A false result without an error code means the file was already gone, which serves as
      // well.
      if (!fs::remove(traces[i].path, ec) && ec) {
        return Error::New("remove " + traces[i].path.string() + ": " + ec.message());
      }
    }
    return {};
  }

  const ClientLogLimits limits_;
  std::mutex mu_;
};

}  // namespace

// Makes a client's id fit for a file name: trims white space, cuts to 64 bytes, then drops
// everything but ASCII letters, digits, '-' and '_'. " ab/c.1 " becomes "abc1". The cut comes
// first, so dropped characters count towards the 64.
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
  // The file name always gets a non-empty id; ids with nothing usable share "unknown".
  return out.empty() ? "unknown" : out;
}

http::Handler ClientLogHandler(const log::Logger& logger, std::string first_root, bool trust_proxy,
                               ClientLogLimits limits) {
  // Held by shared pointers so that copies of the handler keep using the same buckets and the same
  // file lock.
  auto rates = std::make_shared<ClientRates>(limits);
  auto traces = std::make_shared<TraceFiles>(limits);
  return
      [logger, first_root, trust_proxy, rates, traces](http::ResponseWriter& w, http::Request& r) {
        // Every post may write to disk and to the log: a client gets a burst,
        // then a steady trickle.
        if (!rates->Allow(httpsec::ClientIP(r, trust_proxy))) {
          return http::WriteError(w, 429, "too many requests");
        }
        auto body = r.ReadBody(kMaxBody);
        Batch batch;
        if (!body || !DecodeBatch(*body, batch)) return http::WriteError(w, 400, "bad body");
        int64_t dropped = batch.dropped.get<int64_t>();

        if (!first_root.empty() && (!batch.events.empty() || dropped != 0)) {
          std::string dir = first_root + "/debug-traces";
          std::string sanitized = SanitizeTraceID(batch.trace_id);
          Error err = files::MakeDirs(dir, 0755);
          if (!err) {
            // The ordered type writes the members in the order they are set here.
            nlohmann::ordered_json rec;
            rec["dropped"] = batch.dropped;
            rec["events"] = batch.events;
            rec["received_ms"] = std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count();
            rec["trace_id"] = sanitized;
            // Compact output escapes line breaks inside strings, so a record stays on one line.
            // Invalid UTF-8 is replaced, where the default handler would throw.
            std::string line =
                rec.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
            err = traces->Append(dir, LocalDate() + "-" + sanitized + ".jsonl", line);
          }
          if (err) logger.Warn("persist webdebug", {{"err", err}, {"trace_id", batch.trace_id}});
        }

        if (dropped > 0) {
          logger.Info("webdebug_drop",
                      {{"src", "web"}, {"trace_id", batch.trace_id}, {"dropped", dropped}});
        }
        size_t n = 0;
        for (const auto& ev : batch.events) {
          // Counts null events too, and stops after 200.
          if (n++ >= kMaxLoggedEvents) break;
          std::vector<std::pair<std::string, log::Value>> attrs;
          attrs.emplace_back("src", "web");
          if (!batch.trace_id.empty()) attrs.emplace_back("trace_id", batch.trace_id);
          if (ev.is_object()) {
            for (auto it = ev.begin(); it != ev.end(); ++it) {
              const std::string& key = it.key();
              // The batch's id is already among the fields; the event's own is used only when the
              // batch has none.
              if (key == "trace_id" && !batch.trace_id.empty()) continue;
              if (key.size() > kMaxKeyLen) continue;
              if (it->is_string()) {
                std::string s = it->get<std::string>();
                // Measured in bytes: a string of 300 is cut to 256.
                if (s.size() > kMaxStringLen) s.resize(kMaxStringLen);
                attrs.emplace_back(key, s);
              } else {
                attrs.emplace_back(
                    key,
                    log::Value(it->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)));
              }
            }
          }
          logger.LogDynamic(log::Level::kInfo, "webdebug", attrs);
        }
        w.WriteHeader(204);
      };
}

}  // namespace ovix::app
