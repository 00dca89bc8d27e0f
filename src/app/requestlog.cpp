/*
 * Wraps a handler so that each request leaves one debug record once it has been answered. The
 * handler writes to a DebugResponseWriter, which passes everything on to the real writer and notes
 * the status and body size for the record.
 */
#include <chrono>

#include "app/app.h"

namespace ovix::app {
namespace {

// Records the first status and the body bytes of one response.
class DebugResponseWriter : public http::ResponseWriter {
 public:
  explicit DebugResponseWriter(http::ResponseWriter& inner) : inner_(inner) {}

  http::Header& header() override { return inner_.header(); }
  void WriteHeader(int status) override {
    // Later calls are still passed on but do not change the recorded status.
    if (status_ == 0) status_ = status;
    inner_.WriteHeader(status);
  }
  Error Write(std::string_view data) override {
    // A body without an explicit status implies 200.
    if (status_ == 0) status_ = 200;
    bytes_ += data.size();
    return inner_.Write(data);
  }
  Error Flush() override { return inner_.Flush(); }
  Result<std::shared_ptr<http::ConnIO>> Hijack() override { return inner_.Hijack(); }
  Error WriteFile(int fd, int64_t offset, int64_t n) override {
    if (status_ == 0) status_ = 200;
    // Counts the length asked for, before the inner writer has sent it.
    bytes_ += static_cast<size_t>(n);
    return inner_.WriteFile(fd, offset, n);
  }

  // A handler that wrote nothing at all is reported as 200 too.
  int status() const { return status_ == 0 ? 200 : status_; }
  size_t bytes() const { return bytes_; }

 private:
  http::ResponseWriter& inner_;
  int status_ = 0;
  size_t bytes_ = 0;
};

}  // namespace

http::Handler DebugRequestLogger(const log::Logger& logger, http::Handler next) {
  return [logger, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    auto start = std::chrono::steady_clock::now();
    DebugResponseWriter dw(w);
    // Runs to its end first, so the duration covers the whole handler and the counters are final.
    next(dw, r);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - start)
                  .count();
    logger.Debug("http request", {{"method", r.method},
                                  {"path", r.path},
                                  {"query", r.raw_query},
                                  {"status", dw.status()},
                                  {"bytes", dw.bytes()},
                                  {"duration_ms", ms},
                                  {"remote", r.remote_addr},
                                  {"user_agent", r.header.Get("User-Agent")}});
  };
}

}  // namespace ovix::app
