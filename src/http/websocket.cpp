#include "http/websocket.h"

#include <sys/socket.h>

#include <boost/asio/connect.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>

#include "http/conn_internal.h"
#include "http/url.h"

namespace ovix::http {

namespace beast = boost::beast;
namespace ws = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;

struct WebSocket::Impl {
  // Accepted: the server's connection, kept alive here.
  std::shared_ptr<ConnIO> conn;
  // Dialled: our own socket.
  std::unique_ptr<tcp::socket> own;
  std::unique_ptr<ws::stream<tcp::socket&>> stream;

  int fd() { return conn ? conn->fd() : own->native_handle(); }
};

bool IsWebSocketUpgrade(const Request& r) {
  std::string up = r.header.Get("Upgrade");
  return EqualFold(up, "websocket");
}

WebSocket::WebSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

WebSocket::~WebSocket() {
  if (impl_ && impl_->conn) impl_->conn->ShutdownSocket();
}

Result<std::unique_ptr<WebSocket>> WebSocket::Accept(ResponseWriter& w, Request& r) {
  if (!IsWebSocketUpgrade(r) || r.method != "GET") {
    WriteError(w, 400, "Bad Request");
    return Fail("websocket: not a websocket handshake");
  }
  if (!r.io || !r.io->parser) {
    WriteError(w, 500, "Internal Server Error");
    return Fail("websocket: request has no connection");
  }
  auto hijacked = w.Hijack();
  if (!hijacked) return Fail(Error::Wrap("websocket: hijack", hijacked.error()));
  auto impl = std::make_unique<Impl>();
  impl->conn = *hijacked;
  impl->stream = std::make_unique<ws::stream<tcp::socket&>>(impl->conn->sock);
  impl->stream->set_option(ws::stream_base::decorator(
      [](ws::response_type& res) { res.set(beast::http::field::server, "ovixd"); }));
  beast::error_code ec;
  impl->stream->accept(impl->conn->parser->get(), ec);
  if (ec) {
    impl->conn->ShutdownSocket();
    return Fail("websocket: handshake: " + ec.message());
  }
  impl->stream->read_message_max(16 << 20);
  return std::unique_ptr<WebSocket>(new WebSocket(std::move(impl)));
}

Result<std::unique_ptr<WebSocket>> WebSocket::Dial(const ContextPtr& ctx, std::string_view url,
                                                   const Header& extra) {
  auto u = ParseURL(url);
  if (!u || u->scheme != "ws") return Fail("websocket: unsupported URL " + std::string(url));
  std::string host = u->host, port = "80";
  if (!host.empty() && host.front() == '[') {
    auto close = host.find(']');
    if (close == std::string::npos) return Fail("websocket: bad host " + u->host);
    if (close + 1 < host.size() && host[close + 1] == ':') port = host.substr(close + 2);
    host = host.substr(1, close - 1);
  } else if (auto colon = host.rfind(':'); colon != std::string::npos) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  auto impl = std::make_unique<Impl>();
  impl->own = std::make_unique<tcp::socket>(IoContext());
  tcp::resolver resolver(IoContext());
  beast::error_code ec;
  auto results = resolver.resolve(host, port, ec);
  if (ec) return Fail("websocket: resolve " + host + ": " + ec.message());
  tcp::socket* sock = impl->own.get();
  std::atomic<bool> opened{false};
  // Cancellation shuts the socket down, which ends a blocking connect or read.
  auto hook = ctx->OnDone([sock, &opened] {
    if (opened) ::shutdown(sock->native_handle(), SHUT_RDWR);
  });
  for (const auto& ep : results) {
    beast::error_code cec;
    sock->open(ep.endpoint().protocol(), cec);
    if (cec) continue;
    opened = true;
    sock->connect(ep.endpoint(), cec);
    if (!cec) {
      ec = {};
      break;
    }
    ec = cec;
    opened = false;
    sock->close(cec);
  }
  if (ctx->Done()) return Fail(ctx->Err());
  if (ec || !sock->is_open()) return Fail("websocket: dial " + u->host + ": " + ec.message());
  impl->stream = std::make_unique<ws::stream<tcp::socket&>>(*sock);
  impl->stream->set_option(ws::stream_base::decorator([extra](ws::request_type& req) {
    for (const auto& [k, v] : extra.fields()) req.set(k, v);
  }));
  std::string target = u->path.empty() ? "/" : u->path;
  if (!u->raw_query.empty()) target += "?" + u->raw_query;
  impl->stream->handshake(u->host, target, ec);
  hook.Release();
  if (ctx->Done()) return Fail(ctx->Err());
  if (ec) return Fail("websocket: handshake: " + ec.message());
  impl->stream->read_message_max(16 << 20);
  return std::unique_ptr<WebSocket>(new WebSocket(std::move(impl)));
}

Result<WebSocket::Message> WebSocket::Read() {
  beast::flat_buffer buf;
  beast::error_code ec;
  impl_->stream->read(buf, ec);
  if (ec) {
    if (ec == ws::error::closed) return Fail("websocket: closed");
    return Fail("websocket: read: " + ec.message());
  }
  Message m;
  m.binary = impl_->stream->got_binary();
  m.data = beast::buffers_to_string(buf.data());
  return m;
}

Error WebSocket::WriteText(std::string_view data) {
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

Error WebSocket::Close(std::string_view reason) {
  beast::error_code ec;
  impl_->stream->close(ws::close_reason(ws::close_code::normal, std::string(reason)), ec);
  if (ec) return Error::New("websocket: close: " + ec.message());
  return {};
}

void WebSocket::Abort() { ::shutdown(impl_->fd(), SHUT_RDWR); }

}  // namespace ovix::http
