// WebSocket connections (RFC 6455) over the server's connections or dialled
// out. One WebSocket is used by one thread at a time: Read and the writes must
// not overlap (a reply to a ping is written from inside Read). Abort() alone
// may be called from any thread; it unblocks whatever is waiting.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "http/header.h"
#include "http/server.h"

namespace ovix::http {

// True when r asks for a WebSocket upgrade.
bool IsWebSocketUpgrade(const Request& r);

class WebSocket {
 public:
  struct Message {
    bool binary = false;
    std::string data;
  };

  // Takes r's connection over and completes the handshake. A request that
  // is not a valid upgrade is answered 400 and an error is returned.
  static Result<std::unique_ptr<WebSocket>> Accept(ResponseWriter& w, Request& r);
  // The same, admitting a cross-origin request only when its Origin host
  // matches one of the shell-style patterns (case-insensitive; "*" admits
  // every origin). A request whose Origin host equals its Host is always
  // admitted; a refused one is answered 403.
  static Result<std::unique_ptr<WebSocket>> Accept(ResponseWriter& w, Request& r,
                                                   const std::vector<std::string>& origins);
  // Connects to ws://host[:port]/path with extra request headers. ctx bounds
  // the connect and handshake only.
  static Result<std::unique_ptr<WebSocket>> Dial(const ContextPtr& ctx, std::string_view url,
                                                 const Header& extra = {});

  ~WebSocket();
  Result<Message> Read();
  Error WriteText(std::string_view data);
  Error WriteBinary(std::string_view data);
  // One binary message, given up (and the connection shut) after timeout.
  Error WriteBinary(std::string_view data, Duration timeout);
  // Sends a close frame (normal closure) and waits for the peer's reply.
  Error Close(std::string_view reason = "");
  // Sends a close frame with code and reason and does not wait.
  Error SendClose(int code, std::string_view reason);
  // Reads and discards whatever the peer sends, without ever writing (so it
  // may run beside a writer on another thread). Returns when a close frame
  // arrives, the connection ends or fails.
  Error DiscardIncoming();
  void Abort();

 private:
  struct Impl;
  explicit WebSocket(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace ovix::http
