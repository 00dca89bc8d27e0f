// Dialling TCP: one connect path for the RTSP client, the loopback relay, the
// WebSocket client and the test clients.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"

namespace ovix::net {

struct DialOptions {
  // Bound of each address's connect; zero leaves it to the context.
  std::chrono::milliseconds timeout{0};
  bool no_delay = false;     // TCP_NODELAY
  bool nonblocking = false;  // hand back the socket with O_NONBLOCK set
  // What errors name after "dial tcp "; empty: "<host>:<port>".
  std::string label;
};

// Connects to host:port (a name or an address), trying each resolved address
// in turn, and returns the connected descriptor (close-on-exec). Errors read
// "dial tcp <label>: <resolver text>", "dial tcp <label>: connect: <errno
// text>" (the last address's), or "dial tcp <label>: no address". The end of
// ctx aborts a connect in progress (the socket is shut from an OnDone hook) and
// returns ctx->Err(). Name resolution itself cannot be cancelled.
Result<int> DialTCP(const ContextPtr& ctx, const std::string& host, const std::string& port,
                    const DialOptions& opts = {});

// Splits "host:port", "[v6]:port", "host" or "[v6]" into host (brackets
// removed) and port (default_port when none is written).
std::pair<std::string, std::string> SplitHostPort(std::string_view addr,
                                                  std::string_view default_port);

}  // namespace ovix::net
