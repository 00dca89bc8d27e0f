// The daemon's one outgoing HTTP client, over libcurl.
//
// A Client owns a libcurl transfer handle and its connection cache, so the
// requests made through one Client reuse a kept-alive connection. Transfers
// are driven by a multi handle that sleeps in poll(): an idle never-ending
// response costs no CPU, and the end of the request's context wakes the poll
// and aborts the transfer at once. Responses are handed over as they arrive
// (head, then body chunks), so a never-ending body is read piece by piece.
//
// A Client is used by one thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace ovix::httpclient {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The first value of the header `name` (compared without case); "" if none.
std::string HeaderValue(const Headers& headers, std::string_view name);

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  // Sent with a Content-Length for any method but GET and HEAD (an empty
  // body as Content-Length: 0).
  std::string body;
};

struct ResponseHead {
  int status = 0;
  Headers headers;
};

struct Response {
  int status = 0;
  Headers headers;
  std::string body;
};

// Receives one response as it arrives: OnHead once (the final head; interim
// 1xx answers are not passed on), then OnData for each piece of the body.
// Returning false from either aborts the transfer (Do returns ErrAborted).
class ResponseHandler {
 public:
  virtual ~ResponseHandler() = default;
  virtual bool OnHead(const ResponseHead& head) = 0;
  virtual bool OnData(std::string_view chunk) = 0;
};

struct Options {
  using Duration = std::chrono::milliseconds;
  Duration connect_timeout{10000};  // TCP connect; 0 = libcurl's default
  Duration timeout{0};              // the whole transfer; 0 = none
  Duration head_timeout{0};         // from the start until the response head; 0 = none
  // Abort when fewer than low_speed_bytes arrive per second for
  // low_speed_time; 0 = no such limit.
  Duration low_speed_time{0};
  int64_t low_speed_bytes = 1;
  // TCP keep-alive probes, so a peer that vanished is noticed on an idle
  // connection (after about idle + probes * interval, with the system's
  // probe count, 9 by default).
  bool tcp_keepalive = true;
  Duration keepalive_idle{30000};
  Duration keepalive_interval{10000};
  // Basic authentication sent with every request when user is non-empty
  // (Digest is layered on top by DigestTransport instead).
  std::string basic_user, basic_password;
};

// A transfer stopped by a handler.
extern const Error ErrAborted;
// A time-out of the options ran out (connect, whole transfer, head, low speed).
extern const Error ErrTimeout;
// A buffered body grew beyond the caller's limit.
extern const Error ErrBodyTooLarge;

// Something that sends requests: a Client, or a transport layered over one.
class Transport {
 public:
  virtual ~Transport() = default;
  // One request; the response goes to h. nil once the response ended
  // normally (any status). Transport failures, time-outs (ErrTimeout), the
  // context's end (its error) and handler aborts (ErrAborted) are errors.
  virtual Error Do(const ContextPtr& ctx, const Request& req, ResponseHandler& h) = 0;
  // The whole response, the body read up to max_body bytes; a longer body is
  // ErrBodyTooLarge and the connection is dropped.
  Result<Response> Fetch(const ContextPtr& ctx, const Request& req, size_t max_body);
};

class Client : public Transport {
 public:
  explicit Client(Options opts = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  Error Do(const ContextPtr& ctx, const Request& req, ResponseHandler& h) override;
  using Transport::Fetch;

  const Options& options() const { return opts_; }

 private:
  struct Impl;
  Options opts_;
  std::unique_ptr<Impl> impl_;
};

// The path and query of a URL ("/" when it has none): what goes on the
// request line.
std::string RequestURI(std::string_view url);

}  // namespace ovix::httpclient
