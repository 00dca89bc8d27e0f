// Internal to the http module: the transport of one connection. Included only
// by the translation units that speak the wire protocol (they see Beast).
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>

#include "base/context.h"
#include "http/server.h"

namespace ovix::http {

// A process-wide io_context that is never run: sockets use blocking calls.
boost::asio::io_context& IoContext();

enum class ConnState : int { kIdle, kReadingHeader, kInHandler, kHijacked, kClosed };

class ConnIO {
 public:
  explicit ConnIO(boost::asio::ip::tcp::socket s) : sock(std::move(s)) {}
  int fd() { return sock.native_handle(); }
  // Wakes any blocked read or write on this connection (safe from any thread).
  void ShutdownSocket();
  // Shuts and closes the socket; a later ShutdownSocket from another thread
  // is a no-op and never touches a descriptor number that was reused.
  void CloseSocket();
  // Peeks at one byte without blocking or consuming it: recv's result, errno
  // kept. Done under the descriptor lock, so a close on the connection's own
  // thread can never make it look at a descriptor number already reused by
  // another connection; once closed it answers -1 with EBADF.
  ssize_t PeekByte();

  boost::asio::ip::tcp::socket sock;
  boost::beast::flat_buffer buf;
  std::optional<boost::beast::http::request_parser<boost::beast::http::empty_body>> parser;

  // Body of the current request.
  std::atomic<bool> body_done{false};  // read completely (or there was none); the monitor reads it
  bool body_broken = false;            // the stream can't be reused for another request
  std::string body;
  Error body_err;

  std::atomic<ConnState> state{ConnState::kIdle};
  std::atomic<int64_t> deadline_ms{0};  // steady ms; 0 = none
  int64_t body_timeout_ms = 30000;      // bound on one body read (ServerOptions)
  std::atomic<int64_t> handler_since_ms{0};
  std::atomic<bool> shut{false};
  ContextPtr req_ctx;  // guarded by the server's connection mutex

 private:
  std::mutex fd_mu_;  // orders shutdown against close
  bool closed_ = false;
};

int64_t SteadyMillis();

}  // namespace ovix::http
