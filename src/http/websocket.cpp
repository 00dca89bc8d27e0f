/*
 * Runs both ends of a WebSocket connection over blocking sockets, with Beast doing the handshake
 * and the framing. Accept takes over the connection of an HTTP request, and Dial opens a socket of
 * its own; either way the result is one Impl whose stream refers to that socket. Read, the writes
 * and Close go through the stream, while SendClose and DiscardIncoming handle frames directly on
 * the descriptor, past the stream's own state. Time limits, cancellation and Abort all work by
 * shutting the socket down, which makes a blocked call return.
 */
#include "http/websocket.h"

#include <fnmatch.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>
#include <cerrno>
#include <cstring>

#include "base/log.h"
#include "base/net.h"
#include "http/conn_internal.h"
#include "http/url.h"

namespace ovix::http {

namespace beast = boost::beast;
namespace ws = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;

// Either conn or own is set, and stream holds a reference to that one's socket. Members are
// destroyed in reverse order, so stream has to stay declared last to go before the socket it
// refers to.
struct WebSocket::Impl {
  // Accepted: the server's connection, kept alive here.
  std::shared_ptr<ConnIO> conn;
  // Dialled: our own socket.
  std::unique_ptr<tcp::socket> own;
  std::unique_ptr<ws::stream<tcp::socket&>> stream;

  int fd() { return conn ? conn->fd() : own->native_handle(); }
};

// Compares the whole header value, ignoring case. Beast checks the rest of the handshake when
// Accept calls it.
bool IsWebSocketUpgrade(const Request& r) {
  std::string up = r.header.Get("Upgrade");
  return EqualFold(up, "websocket");
}

WebSocket::WebSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// A dialled socket needs no step here, because destroying own closes it.
WebSocket::~WebSocket() {
  if (impl_ && impl_->conn) impl_->conn->ShutdownSocket();
}

Result<std::unique_ptr<WebSocket>> WebSocket::Accept(ResponseWriter& w, Request& r) {
  if (!IsWebSocketUpgrade(r) || r.method != "GET") {
    WriteError(w, 400, "Bad Request");
    return Fail("websocket: not a websocket handshake");
  }
  // Tested before Hijack, while an HTTP error can still be written through w; later failures are
  // only returned to the caller.
  if (!r.io || !r.io->parser) {
    WriteError(w, 500, "Internal Server Error");
    return Fail("websocket: request has no connection");
  }
  auto hijacked = w.Hijack();
  if (!hijacked) return Fail(Error::Wrap("websocket: hijack", hijacked.error()));
  auto impl = std::make_unique<Impl>();
  impl->conn = *hijacked;
  impl->stream = std::make_unique<ws::stream<tcp::socket&>>(impl->conn->sock);
  // Has to be set before accept, since the decorator edits the handshake response that accept
  // sends.
  impl->stream->set_option(ws::stream_base::decorator(
      [](ws::response_type& res) { res.set(beast::http::field::server, "ovixd"); }));
  beast::error_code ec;
  // The HTTP parser has already consumed the upgrade request from the socket, so it is handed over
  // here rather than read again.
  impl->stream->accept(impl->conn->parser->get(), ec);
  if (ec) {
    // No WebSocket exists yet, so its destructor will not shut the connection down.
    impl->conn->ShutdownSocket();
    return Fail("websocket: handshake: " + ec.message());
  }
  // 16 << 20 is 16777216 bytes; a longer incoming message makes Read fail.
  impl->stream->read_message_max(16 << 20);
  return std::unique_ptr<WebSocket>(new WebSocket(std::move(impl)));
}

namespace {

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

// Checks the Origin header, then leaves the handshake to the other Accept. A request without
// Origin passes. Otherwise its host must equal the request's Host or match one of the patterns,
// and a refusal is sent as a 403 before the connection is hijacked.
Result<std::unique_ptr<WebSocket>> WebSocket::Accept(ResponseWriter& w, Request& r,
                                                     const std::vector<std::string>& origins) {
  std::string origin = r.header.Get("Origin");
  if (!origin.empty()) {
    auto u = ParseURL(origin);
    if (!u || u->host.empty()) {
      std::string msg = "request Origin " + log::Quote(origin) + " is not a valid URL with a host";
      WriteError(w, 403, msg);
      return Fail("websocket: " + msg);
    }
    bool ok = EqualFold(u->host, r.host);
    for (const auto& pattern : origins) {
      if (ok) break;
      // fnmatch is case-sensitive, so both sides are lowered. The host still carries its port:
      // "*.lan" matches "a.lan" but not "a.lan:8080", which needs "*.lan:*".
      ok = ::fnmatch(Lower(pattern).c_str(), Lower(u->host).c_str(), 0) == 0;
    }
    if (!ok) {
      std::string msg = "request Origin " + log::Quote(origin) + " is not authorized for Host " +
                        log::Quote(r.host);
      WriteError(w, 403, msg);
      return Fail("websocket: " + msg);
    }
  }
  return Accept(w, r);
}

// Connects, wraps the descriptor in an Asio socket and runs the client handshake, with ctx able to
// interrupt it. ctx governs only the dialling; the hook is released before the WebSocket is
// returned. The scheme must be exactly "ws", in lower case.
Result<std::unique_ptr<WebSocket>> WebSocket::Dial(const ContextPtr& ctx, std::string_view url,
                                                   const Header& extra) {
  auto u = ParseURL(url);
  if (!u || u->scheme != "ws") return Fail("websocket: unsupported URL " + std::string(url));
  // An opening bracket without its partner is refused before the host is split from its port.
  if (u->host.starts_with('[') && u->host.find(']') == std::string::npos)
    return Fail("websocket: bad host " + u->host);
  auto [host, port] = net::SplitHostPort(u->host, "80");
  auto fd = net::DialTCP(ctx, host, port);
  if (!fd) return Fail(ctx->Done() ? fd.error() : Error::Wrap("websocket", fd.error()));
  auto impl = std::make_unique<Impl>();
  impl->own = std::make_unique<tcp::socket>(IoContext());
  tcp::socket* sock = impl->own.get();
  // assign needs the protocol, and the descriptor alone does not say whether the connection is
  // IPv4 or IPv6, so the family is read from the local address.
  sockaddr_storage local{};
  socklen_t local_len = sizeof local;
  ::getsockname(*fd, reinterpret_cast<sockaddr*>(&local), &local_len);
  beast::error_code ec;
  sock->assign(local.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), *fd, ec);
  // After a failed assign the descriptor is not owned by the socket and must be closed by hand;
  // after a good one, own closes it.
  if (ec) {
    ::close(*fd);
    return Fail("websocket: dial " + u->host + ": " + ec.message());
  }
  // Cancellation shuts the socket down, which ends a blocking read.
  auto hook = ctx->OnDone([sock] { ::shutdown(sock->native_handle(), SHUT_RDWR); });
  if (ctx->Done()) return Fail(ctx->Err());
  impl->stream = std::make_unique<ws::stream<tcp::socket&>>(*sock);
  // Captures extra by value, because the stream keeps the decorator after this call has returned.
  impl->stream->set_option(ws::stream_base::decorator([extra](ws::request_type& req) {
    for (const auto& [k, v] : extra.fields()) req.set(k, v);
  }));
  std::string target = u->path.empty() ? "/" : u->path;
  if (!u->raw_query.empty()) target += "?" + u->raw_query;
  impl->stream->handshake(u->host, target, ec);
  hook.Release();
  // Tested before ec, so a cancelled handshake reports the context's error and not the socket
  // error that the shutdown caused.
  if (ctx->Done()) return Fail(ctx->Err());
  if (ec) return Fail("websocket: handshake: " + ec.message());
  impl->stream->read_message_max(16 << 20);
  return std::unique_ptr<WebSocket>(new WebSocket(std::move(impl)));
}

// Blocks until a whole message has arrived, joining its fragments. A close by the peer is an error
// too, with text such as "websocket: closed (1000 bye)".
Result<WebSocket::Message> WebSocket::Read() {
  beast::flat_buffer buf;
  beast::error_code ec;
  impl_->stream->read(buf, ec);
  if (ec) {
    if (ec == ws::error::closed) {
      // The peer's close code (and reason) tell a normal end from a refusal.
      const auto& why = impl_->stream->reason();
      std::string text = "websocket: closed (" + std::to_string(static_cast<int>(why.code));
      if (!why.reason.empty()) text += " " + std::string(why.reason.data(), why.reason.size());
      return Fail(text + ")");
    }
    return Fail("websocket: read: " + ec.message());
  }
  Message m;
  m.binary = impl_->stream->got_binary();
  m.data = beast::buffers_to_string(buf.data());
  return m;
}

Error WebSocket::WriteText(std::string_view data) {
  // The text or binary mode stays set on the stream, so each write sets its own first.
  impl_->stream->text(true);
  beast::error_code ec;
  impl_->stream->write(boost::asio::buffer(data.data(), data.size()), ec);
  if (ec) return Error::New("websocket: write: " + ec.message());
  return {};
}

Error WebSocket::WriteBinary(std::string_view data) {
  impl_->stream->binary(true);
  beast::error_code ec;
  impl_->stream->write(boost::asio::buffer(data.data(), data.size()), ec);
  if (ec) return Error::New("websocket: write: " + ec.message());
  return {};
}

// Runs the plain WriteBinary with a deadline beside it. After a timeout the socket is shut down,
// so the connection cannot be used again.
Error WebSocket::WriteBinary(std::string_view data, Duration timeout) {
  auto deadline = Context::WithTimeout(Context::Background(), timeout);
  int fd = impl_->fd();
  // A write that cannot finish in time is cut off by shutting the socket.
  // (The hook is released before the deadline context goes away.)
  Context* dl = deadline.get();
  auto hook = deadline->OnDone([dl, fd] {
    // The context can also end by being cancelled, which must not cut the connection; only an
    // expired deadline does.
    if (Error::Is(dl->Err(), ErrDeadlineExceeded)) ::shutdown(fd, SHUT_RDWR);
  });
  Error e = WriteBinary(data);
  hook.Release();
  // Sampled before Cancel, which ends the context itself. The result counts only if the write
  // failed.
  bool late = Error::Is(deadline->Err(), ErrDeadlineExceeded);
  deadline->Cancel();
  if (e && late) return Error::New("websocket: write: " + ErrDeadlineExceeded.message());
  return e;
}

// Writes the close frame straight to the descriptor and does not wait for the peer's answer,
// unlike Close. It must not overlap a write on the stream, or the bytes of two frames could mix.
Error WebSocket::SendClose(int code, std::string_view reason) {
  // A server frame is not masked: FIN + close opcode, length, code, reason.
  std::string frame;
  // A control frame carries at most 125 bytes: 2 for the code and up to 123 of the reason, the
  // rest being cut. Reason "bye" gives len 5 and a frame of 7 bytes.
  size_t len = 2 + std::min<size_t>(reason.size(), 123);
  frame.push_back(static_cast<char>(0x88));
  frame.push_back(static_cast<char>(len));
  // High byte first: 1000 is 0x03E8, sent as 0x03 then 0xE8.
  frame.push_back(static_cast<char>(code >> 8));
  frame.push_back(static_cast<char>(code & 0xFF));
  frame.append(reason.substr(0, len - 2));
  int fd = impl_->fd();
  size_t done = 0;
  while (done < frame.size()) {
    // send may take only part of the frame, hence the loop. MSG_NOSIGNAL turns a vanished peer
    // into an error instead of a SIGPIPE.
    ssize_t n = ::send(fd, frame.data() + done, frame.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Error::New(std::string("websocket: close: ") + std::strerror(errno));
    done += static_cast<size_t>(n);
  }
  return {};
}

// Reads and drops frames until the peer closes or the socket fails, so it always ends with an
// error. Payloads are never unmasked or kept. It takes bytes from the descriptor itself, so it
// must not be mixed with Read.
Error WebSocket::DiscardIncoming() {
  int fd = impl_->fd();
  std::string buf;
  uint64_t skip = 0;  // payload bytes of the current frame still to come
  char chunk[4096];
  for (;;) {
    // Whole frame headers at the front of buf: drop their payloads, stop at
    // a close frame.
    for (;;) {
      if (buf.size() < 2) break;
      auto b = [&](size_t i) { return static_cast<uint8_t>(buf[i]); };
      uint8_t opcode = b(0) & 0x0F;
      uint64_t len = b(1) & 0x7F;
      size_t head = 2;
      // 126 means a 2-byte length follows, 127 an 8-byte one, both high byte first: 0x01 0x00 is
      // 256. Until those bytes are in, buf is left as it is for the next recv.
      if (len == 126) {
        if (buf.size() < 4) break;
        len = static_cast<uint64_t>(b(2)) << 8 | b(3);
        head = 4;
      } else if (len == 127) {
        if (buf.size() < 10) break;
        len = 0;
        for (size_t i = 0; i < 8; ++i) len = len << 8 | b(2 + i);
        head = 10;
      }
      if (b(1) & 0x80) head += 4;  // masking key
      if (buf.size() < head) break;
      if (opcode == 0x8) return Error::New("websocket: closed");
      // Subtracting on this side avoids head + len, which could wrap for a huge 64-bit length.
      if (buf.size() - head >= len) {
        buf.erase(0, head + static_cast<size_t>(len));
      } else {
        // With len 256 and 100 payload bytes in buf, 156 are still to come. They are dropped as
        // they arrive, so a large frame is never held in memory.
        skip = len - (buf.size() - head);
        buf.clear();
      }
    }
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) return Error::New("websocket: closed");
    if (n < 0) return Error::New(std::string("websocket: read: ") + std::strerror(errno));
    std::string_view got(chunk, static_cast<size_t>(n));
    // While skip is above zero buf is empty, so whatever is appended after the drop starts at a
    // frame header.
    size_t drop = static_cast<size_t>(std::min<uint64_t>(skip, got.size()));
    skip -= drop;
    buf.append(got.substr(drop));
  }
}

// Sends a normal close and waits for the peer's close frame, so it can block; Abort does not wait.
Error WebSocket::Close(std::string_view reason) {
  beast::error_code ec;
  impl_->stream->close(ws::close_reason(ws::close_code::normal, std::string(reason)), ec);
  if (ec) return Error::New("websocket: close: " + ec.message());
  return {};
}

// Shuts down without closing, so the descriptor stays valid for a call still blocked on it, which
// then returns.
void WebSocket::Abort() {
  if (impl_->conn) {
    impl_->conn->ShutdownSocket();
  } else {
    ::shutdown(impl_->fd(), SHUT_RDWR);
  }
}

}  // namespace ovix::http
