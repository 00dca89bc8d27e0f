// The HTTP/1.1 server and the handler API.
//
// Threads: one acceptor thread, one thread per connection (blocking I/O), and
// one monitor thread that enforces the read-header time-out and notices
// clients that went away while their handler runs. Handlers run on the
// connection's thread and may block (long streaming responses, WebSocket).
//
// Nothing here exposes Boost; the protocol work is done by Beast inside
// server.cpp and websocket.cpp.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "http/header.h"

namespace ovix::http {

class WebSocket;
class ConnIO;  // a connection's transport, owned by the server

// Error values of this module.
extern const Error ErrBodyTooLarge;  // "http: request body too large"
extern const Error ErrNotSupported;  // "feature not supported"
extern const Error ErrServerClosed;  // "http: Server closed"
extern const Error ErrHijacked;      // "http: connection has been hijacked"

class Request {
 public:
  std::string method;
  std::string target;     // request-target as received
  std::string path;       // decoded path
  std::string raw_path;   // path as received (still escaped)
  std::string raw_query;  // after '?', without it
  Header header;
  std::string host;            // Host header
  std::string remote_addr;     // "ip:port" of the peer ("[v6]:port")
  int proto_minor = 1;         // HTTP/1.x
  int64_t content_length = 0;  // -1 when unknown (chunked)
  ContextPtr ctx;              // cancelled on client disconnect and server close

  // Value of a {name} or {name...} wildcard of the matched pattern.
  std::string PathValue(std::string_view name) const;
  void SetPathValue(std::string name, std::string value);
  // First value of a query parameter (decoded), "" when absent.
  std::string Query(std::string_view key) const;
  bool HasQuery(std::string_view key) const;
  // Values middleware attaches to the request (the caller's identity and the
  // like), keyed by the address of a tag the owning module keeps private, so
  // no other module can forge or read them.
  std::map<const void*, std::shared_ptr<const void>> attachments;

  // Reads the whole body, refusing more than limit bytes with ErrBodyTooLarge.
  // Can be called once; later calls return the same bytes.
  Result<std::string> ReadBody(size_t limit);

  // Shuts the connection now, from any thread while the handler runs: reads
  // and writes blocked on it fail at once. A streaming handler uses it to give
  // up on a peer that stopped reading.
  void AbortConnection();

  ConnIO* io = nullptr;  // set by the server

 private:
  std::map<std::string, std::string, std::less<>> path_values_;
};

// The response side of one request. Header() may be changed until the first
// WriteHeader or Write. Write sends the status 200 implicitly.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual Header& header() = 0;
  virtual void WriteHeader(int status) = 0;
  // Fails when the client is gone.
  virtual Error Write(std::string_view data) = 0;
  // Sends what is buffered now (headers included).
  virtual Error Flush() = 0;
  // Takes the connection over (WebSocket upgrades). The default says
  // ErrNotSupported.
  virtual Result<std::shared_ptr<ConnIO>> Hijack() { return Fail(ErrNotSupported); }
  // Sends n bytes of an open file from offset; the server's writer uses
  // sendfile when it can.
  virtual Error WriteFile(int fd, int64_t offset, int64_t n);
};

using Handler = std::function<void(ResponseWriter&, Request&)>;
using Middleware = std::function<Handler(Handler)>;

// Plain-text error answer: status, "text/plain; charset=utf-8", nosniff,
// message and a line feed.
void WriteError(ResponseWriter& w, int status, std::string_view message);
// 404 "404 page not found".
void NotFound(ResponseWriter& w);
std::string_view StatusText(int status);

struct ServerOptions {
  std::string addr = ":8085";
  std::chrono::milliseconds read_header_timeout{5000};
  std::chrono::milliseconds idle_timeout{120000};
  // Bound on one ReadBody call (and on draining an unread body): a body that
  // has not arrived by then ends the connection.
  std::chrono::milliseconds read_body_timeout{30000};
  size_t max_header_bytes = 1 << 20;
  // Connections served at once. Beyond it the oldest idle connection is
  // closed to make room; with none idle the newcomer is answered 503.
  size_t max_connections = 512;
  log::Logger logger;
  // Starts a connection's thread. Empty: a std::jthread. Tests replace it to
  // make thread creation fail; a throw is answered 503 and the server goes on.
  std::function<std::jthread(std::function<void()>)> start_thread;
};

// The largest connection cap that leaves room under the process's descriptor
// limit (RLIMIT_NOFILE) for everything else the daemon opens: at most
// wanted, at most the soft limit less a quarter of it (64 at least).
size_t ConnectionCapForDescriptorLimit(size_t wanted);

class Server {
 public:
  Server(ServerOptions opts, Handler handler);
  ~Server();  // closes
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds the listening socket ("listen tcp :8085: bind: Address already in use").
  Error Listen();
  // The bound address, e.g. "127.0.0.1:40123" (useful with port 0).
  std::string Addr() const;
  // Accepts and serves until Shutdown or Close; returns ErrServerClosed then,
  // or the accept error.
  Error Serve();

  // Stops accepting, closes idle connections and waits for active ones until
  // ctx is done (returns ctx's error then, leaving the rest to Close).
  Error Shutdown(const ContextPtr& ctx);
  // Closes the listener and every connection at once, cancelling request
  // contexts.
  void Close();

  size_t ActiveConnections() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ovix::http
