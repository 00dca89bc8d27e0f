#include "http/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <list>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "base/ratelimit.h"
#include "base/strings.h"
#include "http/conn_internal.h"
#include "http/url.h"

namespace ovix::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = boost::asio::ip::tcp;

boost::asio::io_context& IoContext() {
  static boost::asio::io_context ioc;
  return ioc;
}

int64_t SteadyMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch())
      .count();
}

void ConnIO::ShutdownSocket() {
  std::lock_guard lock(fd_mu_);
  if (!closed_ && !shut.exchange(true)) ::shutdown(fd(), SHUT_RDWR);
}

void ConnIO::CloseSocket() {
  std::lock_guard lock(fd_mu_);
  if (!shut.exchange(true)) ::shutdown(fd(), SHUT_RDWR);
  closed_ = true;
  boost::system::error_code ec;
  sock.close(ec);
}

ssize_t ConnIO::PeekByte() {
  std::lock_guard lock(fd_mu_);
  if (closed_) {
    errno = EBADF;
    return -1;
  }
  char b;
  return ::recv(fd(), &b, 1, MSG_PEEK | MSG_DONTWAIT);
}

namespace {

constexpr size_t kBodyDrainLimit = 256 * 1024;
constexpr size_t kWriteBufferLimit = 64 * 1024;

constexpr std::string_view kBusyAnswer =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "X-Content-Type-Options: nosniff\r\nContent-Length: 20\r\nRetry-After: 1\r\n"
    "Connection: close\r\n\r\nservice unavailable\n";

// After an error answer on a connection that is about to close: stop sending
// and read away what the client is still sending (briefly, within bounds), so
// the close does not reset the connection and destroy the answer in transit.
void LingerBeforeClose(int fd) {
  ::shutdown(fd, SHUT_WR);
  const int64_t until = SteadyMillis() + 500;
  size_t left = 1 << 20;
  char sink[16384];
  while (left > 0) {
    int64_t wait = until - SteadyMillis();
    if (wait <= 0) break;
    pollfd p{fd, POLLIN, 0};
    int rc = ::poll(&p, 1, static_cast<int>(wait));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) break;
    ssize_t n = ::recv(fd, sink, std::min(sizeof sink, left), MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    left -= static_cast<size_t>(n);
  }
}

// Answers 503 on a connection we will not serve, without ever blocking the
// caller (the acceptor), then closes it. What the client already sent is read
// away first so the close does not turn into a reset that loses the answer.
void RefuseConnection(int fd) {
  (void)::send(fd, kBusyAnswer.data(), kBusyAnswer.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);
  char sink[4096];
  for (int i = 0; i < 16; ++i) {
    if (::recv(fd, sink, sizeof sink, MSG_DONTWAIT) <= 0) break;
  }
}

Error SysError(std::string_view op, int err) {
  return Error::New(std::string(op) + ": " + strings::ErrnoText(err));
}

Error SendAll(int fd, std::string_view a, std::string_view b = {}) {
  iovec iov[2];
  int n = 0;
  if (!a.empty()) iov[n++] = {const_cast<char*>(a.data()), a.size()};
  if (!b.empty()) iov[n++] = {const_cast<char*>(b.data()), b.size()};
  int first = 0;
  while (first < n) {
    msghdr msg{};
    msg.msg_iov = iov + first;
    msg.msg_iovlen = static_cast<size_t>(n - first);
    ssize_t sent = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return SysError("write", errno);
    }
    auto left = static_cast<size_t>(sent);
    while (first < n && left >= iov[first].iov_len) {
      left -= iov[first].iov_len;
      ++first;
    }
    if (first < n) {
      iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
      iov[first].iov_len -= left;
    }
  }
  return {};
}

std::string HttpDate() {
  thread_local time_t cached_sec = 0;
  thread_local std::string cached;
  time_t now = ::time(nullptr);
  if (now != cached_sec) {
    struct tm tm;
    gmtime_r(&now, &tm);
    char buf[64];
    size_t n = strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    cached.assign(buf, n);
    cached_sec = now;
  }
  return cached;
}

bool BodyAllowed(int status) {
  return !(status >= 100 && status < 200) && status != 204 && status != 304;
}

std::string SanitizeHeaderValue(std::string_view v) {
  std::string out(v);
  for (char& ch : out) {
    if (ch == '\r' || ch == '\n') ch = ' ';
  }
  return out;
}

std::string FormatAddr(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = {0};
  int port = 0;
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    port = ntohs(a->sin_port);
    return std::string(host) + ":" + std::to_string(port);
  }
  auto* a6 = reinterpret_cast<const sockaddr_in6*>(&ss);
  port = ntohs(a6->sin6_port);
  if (IN6_IS_ADDR_V4MAPPED(&a6->sin6_addr)) {
    inet_ntop(AF_INET, reinterpret_cast<const uint8_t*>(&a6->sin6_addr) + 12, host, sizeof host);
    return std::string(host) + ":" + std::to_string(port);
  }
  inet_ntop(AF_INET6, &a6->sin6_addr, host, sizeof host);
  return "[" + std::string(host) + "]:" + std::to_string(port);
}

// The response writer of one request on a server connection.
class ConnWriter : public ResponseWriter {
 public:
  ConnWriter(std::shared_ptr<ConnIO> io, bool head, bool keep_alive, int proto_minor)
      : owner_(std::move(io)),
        io_(*owner_),
        head_(head),
        keep_alive_(keep_alive),
        proto_minor_(proto_minor) {}

  Header& header() override { return header_; }

  void WriteHeader(int status) override {
    if (status_ != 0) return;
    status_ = status;
    std::string cl = header_.Get("Content-Length");
    if (!cl.empty()) {
      char* end = nullptr;
      long long v = std::strtoll(cl.c_str(), &end, 10);
      if (end && *end == '\0' && v >= 0) declared_length_ = v;
    }
  }

  Error Write(std::string_view data) override {
    if (hijacked_) return ErrHijacked;
    if (err_) return err_;
    if (status_ == 0) WriteHeader(200);
    if (data.empty()) return {};
    if (head_ || !BodyAllowed(status_)) {
      body_bytes_ += data.size();
      return {};
    }
    if (!head_sent_ && buf_.size() + data.size() <= kWriteBufferLimit) {
      buf_.append(data);
      body_bytes_ += data.size();
      return {};
    }
    if (Error e = SendHead(false)) return e;
    if (Error e = SendBody(data)) return e;
    body_bytes_ += data.size();
    return {};
  }

  Error Flush() override {
    if (hijacked_) return ErrHijacked;
    if (err_) return err_;
    if (status_ == 0) WriteHeader(200);
    return SendHead(false);
  }

  Result<std::shared_ptr<ConnIO>> Hijack() override {
    if (status_ != 0 || head_sent_) return Fail("http: hijack after response started");
    hijacked_ = true;
    io_.state = ConnState::kHijacked;
    return owner_;
  }

  Error WriteFile(int fd, int64_t offset, int64_t n) override {
    if (hijacked_) return ErrHijacked;
    if (err_) return err_;
    if (status_ == 0) WriteHeader(200);
    // sendfile only when the framing is plain (known length, no chunking).
    if (head_ || !BodyAllowed(status_) || declared_length_ < 0 || head_sent_) {
      return ResponseWriter::WriteFile(fd, offset, n);
    }
    if (Error e = SendHead(false)) return e;
    off_t off = offset;
    int64_t left = n;
    while (left > 0) {
      ssize_t sent =
          ::sendfile(io_.fd(), fd, &off, static_cast<size_t>(std::min<int64_t>(left, 1 << 30)));
      if (sent < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return Broken(SysError("sendfile", errno));
      }
      if (sent == 0) return Broken(Error::New("sendfile: unexpected end of file"));
      left -= sent;
      body_bytes_ += static_cast<size_t>(sent);
    }
    return {};
  }

  // Completes the response after the handler returns.
  Error Finish() {
    if (hijacked_) return {};
    if (err_) return err_;
    if (status_ == 0) WriteHeader(200);
    if (!head_sent_) {
      if (declared_length_ < 0 && BodyAllowed(status_) && !head_) {
        header_.Set("Content-Length", std::to_string(buf_.size()));
        declared_length_ = static_cast<int64_t>(buf_.size());
      } else if (declared_length_ < 0 && head_ && body_bytes_ > 0) {
        header_.Set("Content-Length", std::to_string(body_bytes_));
      }
      return SendHead(true);
    }
    if (chunked_) {
      if (Error e = SendAll(io_.fd(), "0\r\n\r\n")) return Broken(e);
    } else if (declared_length_ >= 0 && !head_ && BodyAllowed(status_) &&
               static_cast<int64_t>(body_bytes_) != declared_length_) {
      // The handler promised more (or fewer) bytes than it wrote; the
      // connection can't carry another response.
      keep_alive_ = false;
    }
    return {};
  }

  bool keep_alive() const { return keep_alive_ && !err_; }
  int status() const { return status_; }
  bool started() const { return head_sent_; }
  bool hijacked() const { return hijacked_; }
  void ForceClose() { keep_alive_ = false; }

 private:
  Error Broken(Error e) {
    err_ = e;
    keep_alive_ = false;
    return e;
  }

  // Sends the status line and headers (once), then whatever is buffered.
  Error SendHead(bool final) {
    if (head_sent_) {
      if (buf_.empty()) return {};
      std::string pending;
      pending.swap(buf_);
      return SendBody(pending);
    }
    head_sent_ = true;
    bool body_ok = BodyAllowed(status_) && !head_;
    if (!final && body_ok && declared_length_ < 0) {
      if (proto_minor_ >= 1) {
        chunked_ = true;
        header_.Set("Transfer-Encoding", "chunked");
      } else {
        keep_alive_ = false;  // HTTP/1.0: the body ends with the connection
      }
    }
    if (!keep_alive_) header_.Set("Connection", "close");
    if (!header_.Has("Date")) header_.Set("Date", HttpDate());
    std::string head;
    head.reserve(256);
    head += proto_minor_ >= 1 ? "HTTP/1.1 " : "HTTP/1.0 ";
    head += std::to_string(status_);
    head += ' ';
    head += StatusText(status_);
    head += "\r\n";
    for (const auto& [k, v] : header_.fields()) {
      head += k;
      head += ": ";
      head += SanitizeHeaderValue(v);
      head += "\r\n";
    }
    head += "\r\n";
    std::string body;
    body.swap(buf_);
    if (!body_ok) body.clear();
    if (chunked_ && !body.empty()) {
      head += ChunkHeader(body.size());
      body += "\r\n";
    }
    if (Error e = SendAll(io_.fd(), head, body)) return Broken(e);
    return {};
  }

  static std::string ChunkHeader(size_t n) {
    char tmp[24];
    int len = std::snprintf(tmp, sizeof tmp, "%zx\r\n", n);
    return std::string(tmp, static_cast<size_t>(len));
  }

  Error SendBody(std::string_view data) {
    if (data.empty()) return {};
    Error e =
        chunked_ ? SendAll(io_.fd(), ChunkHeader(data.size()), data) : SendAll(io_.fd(), data);
    if (!e && chunked_) e = SendAll(io_.fd(), "\r\n");
    if (e) return Broken(e);
    return {};
  }

  std::shared_ptr<ConnIO> owner_;
  ConnIO& io_;
  bool head_;
  bool keep_alive_;
  int proto_minor_;
  Header header_;
  int status_ = 0;
  int64_t declared_length_ = -1;
  bool head_sent_ = false;
  bool chunked_ = false;
  bool hijacked_ = false;
  std::string buf_;
  size_t body_bytes_ = 0;
  Error err_;
};

}  // namespace

Result<std::string> Request::ReadBody(size_t limit) {
  if (!io) return std::string();
  ConnIO& c = *io;
  if (c.body_done) return c.body;
  if (c.body_err) return Fail(c.body_err);
  if (!c.parser || c.parser->is_done()) {
    c.body_done = true;
    return c.body;
  }
  if (content_length > static_cast<int64_t>(limit)) {
    c.body_err = ErrBodyTooLarge;
    c.body_broken = true;
    return Fail(c.body_err);
  }
  if (EqualFold(header.Get("Expect"), "100-continue") && proto_minor >= 1) {
    if (Error e = SendAll(c.fd(), "HTTP/1.1 100 Continue\r\n\r\n")) {
      c.body_err = e;
      c.body_broken = true;
      return Fail(e);
    }
  }
  bhttp::request_parser<bhttp::string_body> p(std::move(*c.parser));
  c.parser.reset();
  p.body_limit(limit);
  beast::error_code ec;
  // A body that dribbles in must not hold the connection (and its thread)
  // for ever: the monitor shuts the socket at this deadline.
  const int64_t deadline = SteadyMillis() + c.body_timeout_ms;
  c.deadline_ms = deadline;
  std::string thrown;
  try {
    bhttp::read(c.sock, c.buf, p, ec);
  } catch (const std::exception& e) {
    // Beast refuses a trailer field of 64 KiB or more by throwing.
    thrown = e.what();
  }
  c.deadline_ms = 0;
  if (ec || !thrown.empty()) {
    c.body_broken = true;
    if (!thrown.empty()) {
      c.body_err = Error::New("read body: " + thrown);
    } else if (ec == bhttp::error::body_limit) {
      c.body_err = ErrBodyTooLarge;
    } else if (SteadyMillis() >= deadline) {
      c.body_err = Error::New("read body: timed out");
    } else {
      c.body_err = Error::New("read body: " + ec.message());
    }
    return Fail(c.body_err);
  }
  c.body = std::move(p.get().body());
  c.body_done = true;
  return c.body;
}

// ---------------------------------------------------------------------------

struct Server::Impl {
  ServerOptions opts;
  Handler handler;
  ContextPtr base_ctx = Context::WithCancel(Context::Background());

  std::atomic<int> listen_fd{-1};  // written by Listen and Close, read by Serve
  std::string bound_addr;
  std::atomic<bool> closing{false};

  struct Conn {
    std::shared_ptr<ConnIO> io;
    std::jthread thread;
    std::atomic<bool> finished{false};
  };
  mutable std::mutex mu;
  std::condition_variable cv;  // connection set changed
  std::list<Conn> conns;       // in accept order; io is released when finished
  std::jthread monitor;
  bool monitor_stop = false;
  std::atomic<bool> monitor_sleeping{false};

  // Acceptor thread only.
  int spare_fd = -1;  // held back to accept-and-refuse when descriptors run out
  // Warnings that a flood repeats at every accept: once per 10 s each, with
  // the number held back.
  log::LogLimiter warn_limit{std::chrono::seconds(10), 8};

  ~Impl() {
    if (spare_fd >= 0) ::close(spare_fd);
  }

  // A connection thread: its requests, one after another, then its end.
  void ServeConn(Conn& conn, const std::string& remote);
  void ServeRequests(Conn& conn, const std::string& remote, bool& hijacked);
  // Marks the connection finished and lets go of its transport.
  void EndConn(Conn& conn, bool hijacked);
  // The steps of one request; each false (or RejectMalformed true) ends the
  // connection. Waits for the first byte within the header (first request)
  // or idle time-out.
  bool AwaitRequest(ConnIO& io, bool first);
  // Reads the header within the header time-out; answers 431/400 itself.
  bool ReadHeader(ConnIO& io);
  // Fills req from the parsed header and resets the body state.
  void ParseRequest(ConnIO& io, const std::string& remote, Request& req, bool& keep_alive);
  // Answers 400 for a bad target, a bad escape or a missing Host.
  bool RejectMalformed(ConnIO& io, Request& req);
  // Runs the handler (500 on a panic), drains an unread body and finishes the
  // response; false when the connection ends (taken over, closing, error).
  bool RunHandler(Conn& conn, Request& req, const std::string& remote, bool keep_alive,
                  bool& hijacked);
  void Monitor(std::stop_token st);
  void ReapFinished();
  // Under mu: true when a new connection may be served, after closing the
  // oldest idle one if the cap is reached.
  bool MakeRoom();
  // Connections shut to make room keep their descriptors until their threads
  // close them; a flood of new connections would outrun those threads and
  // exhaust the descriptor limit. Waits (a second at most) until the
  // connections not yet finished are fewer than the cap plus an eighth.
  void AwaitDescriptors(size_t cap);
  // After accept failed for want of descriptors: frees the spare one to take
  // the pending connection off the backlog and refuse it. False when that
  // could not be done.
  bool RefuseWithSpare();
  // Logs msg through warn_limit.
  void Warn(std::string_view msg, std::initializer_list<log::Attr> attrs);
  // Answers 503 on a connection that will not be served, closes it and
  // says why (rate-limited).
  void Refuse(ConnIO& io, std::string_view msg, std::initializer_list<log::Attr> attrs);
  void CloseListener();
  // Wakes the monitor if it sleeps; called after a connection set a deadline
  // or entered a handler.
  void Watch();
};

Server::Server(ServerOptions opts, Handler handler) : impl_(std::make_unique<Impl>()) {
  impl_->opts = std::move(opts);
  impl_->handler = std::move(handler);
}

Server::~Server() { Close(); }

Error Server::Listen() {
  const std::string& addr = impl_->opts.addr;
  auto colon = addr.rfind(':');
  if (colon == std::string::npos)
    return Error::New("listen tcp " + addr + ": missing port in address");
  std::string host = addr.substr(0, colon), port = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  std::string prefix = "listen tcp " + addr;

  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  hints.ai_family = host.empty() ? AF_INET6 : AF_UNSPEC;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.empty() ? "0" : port.c_str(),
                         &hints, &res);
  if (rc != 0 && host.empty()) {  // no IPv6 on this host: fall back to IPv4
    hints.ai_family = AF_INET;
    rc = ::getaddrinfo(nullptr, port.empty() ? "0" : port.c_str(), &hints, &res);
  }
  if (rc != 0) return Error::New(prefix + ": " + gai_strerror(rc));
  Error last;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last = Error::Wrap(prefix, SysError("socket", errno));
      continue;
    }
    int one = 1, zero = 0;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (ai->ai_family == AF_INET6 && host.empty()) {
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    }
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      last = Error::Wrap(prefix, SysError("bind", errno));
      ::close(fd);
      continue;
    }
    if (::listen(fd, 1024) != 0) {
      last = Error::Wrap(prefix, SysError("listen", errno));
      ::close(fd);
      continue;
    }
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    impl_->bound_addr = FormatAddr(ss);
    impl_->listen_fd = fd;
    ::freeaddrinfo(res);
    return {};
  }
  ::freeaddrinfo(res);
  return last ? last : Error::New(prefix + ": no address");
}

std::string Server::Addr() const { return impl_->bound_addr; }

Error Server::Serve() {
  Impl& s = *impl_;
  if (s.listen_fd < 0) {
    if (Error e = Listen()) return e;
  }
  {
    std::lock_guard lock(s.mu);
    if (!s.monitor.joinable() && !s.closing) {
      try {
        s.monitor = std::jthread([&s](std::stop_token st) { s.Monitor(st); });
      } catch (const std::system_error& e) {
        return Error::New(std::string("http: start monitor: ") + e.what());
      }
    }
  }
  if (s.spare_fd < 0) s.spare_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const size_t cap = std::max<size_t>(1, s.opts.max_connections);
  for (;;) {
    if (s.closing) return ErrServerClosed;
    s.AwaitDescriptors(cap);
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    int fd = ::accept4(s.listen_fd, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      int err = errno;
      if (s.closing) return ErrServerClosed;
      if (err == EINTR || err == ECONNABORTED) continue;
      if (err == EPROTO || err == EPERM || err == ENETDOWN || err == ENOPROTOOPT ||
          err == EHOSTDOWN || err == ENONET || err == EHOSTUNREACH || err == EOPNOTSUPP ||
          err == ENETUNREACH || err == ETIMEDOUT) {
        // An error of that one pending connection (or a firewall's refusal),
        // reported through accept: the listener itself is fine.
        s.Warn("http: accept failed; retrying", {{"err", SysError("accept", err)}});
        continue;
      }
      if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
        s.Warn("http: accept failed; retrying", {{"err", SysError("accept", err)}});
        if ((err == EMFILE || err == ENFILE) && s.RefuseWithSpare()) continue;
        // Out of memory, or the spare is gone: back off, then retry.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      return SysError("accept", err);
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    tcp::socket sock(IoContext());
    boost::system::error_code ec;
    sock.assign(ss.ss_family == AF_INET ? tcp::v4() : tcp::v6(), fd, ec);
    if (ec) {
      ::close(fd);
      continue;
    }
    auto io = std::make_shared<ConnIO>(std::move(sock));
    io->body_timeout_ms = s.opts.read_body_timeout.count();
    std::string remote = FormatAddr(ss);
    s.ReapFinished();
    std::unique_lock lock(s.mu);
    if (s.closing) {
      io->ShutdownSocket();
      continue;
    }
    if (!s.MakeRoom()) {
      lock.unlock();
      s.Refuse(*io, "http: connection limit reached, refusing connections",
               {{"max_connections", cap}});
      continue;
    }
    Impl::Conn& conn = s.conns.emplace_back();
    conn.io = io;
    std::string failed;
    try {
      std::function<void()> body = [&s, &conn, remote]() { s.ServeConn(conn, remote); };
      conn.thread = s.opts.start_thread ? s.opts.start_thread(std::move(body))
                                        : std::jthread(std::move(body));
    } catch (const std::exception& e) {
      failed = e.what();
    }
    if (!failed.empty() || !conn.thread.joinable()) {
      // No thread to serve it (a pids or memory limit): say so and go on.
      s.conns.pop_back();
      lock.unlock();
      s.Refuse(*io, "http: cannot start connection thread",
               {{"err", failed.empty() ? "no thread" : failed}, {"remote", remote}});
      continue;
    }
    s.cv.notify_all();
  }
}

void Server::Impl::AwaitDescriptors(size_t cap) {
  const size_t limit = cap + std::max<size_t>(1, cap / 8);
  std::unique_lock lock(mu);
  auto open = [&] {
    size_t n = 0;
    for (const auto& c : conns) n += c.finished ? 0 : 1;
    return n;
  };
  cv.wait_for(lock, std::chrono::seconds(1), [&] { return closing || open() < limit; });
}

bool Server::Impl::MakeRoom() {
  const size_t cap = std::max<size_t>(1, opts.max_connections);
  size_t live = 0;
  Conn* oldest_idle = nullptr;
  for (auto& c : conns) {
    // Finished or already shut connections are on their way out.
    if (c.finished || c.io->shut) continue;
    ++live;
    if (oldest_idle || c.io->state != ConnState::kIdle) continue;
    // A connection whose request has arrived but not yet been read (its
    // thread is about to) is not idle: closing it would lose the request.
    if (c.io->PeekByte() <= 0) oldest_idle = &c;
  }
  if (live < cap) return true;
  if (!oldest_idle) return false;
  // Its thread wakes from poll, finds the socket shut and ends.
  oldest_idle->io->ShutdownSocket();
  return true;
}

bool Server::Impl::RefuseWithSpare() {
  if (spare_fd < 0) {
    spare_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    return false;
  }
  // accept fails for want of a descriptor even with an empty backlog; only
  // a waiting connection is worth the spare (a blocking accept here would
  // refuse whoever comes next, however long that takes).
  pollfd p{listen_fd, POLLIN, 0};
  if (::poll(&p, 1, 0) != 1 || !(p.revents & POLLIN)) return false;
  ::close(spare_fd);
  spare_fd = -1;
  int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd >= 0) {
    RefuseConnection(fd);
    ::close(fd);
  }
  spare_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  return fd >= 0;
}

void Server::Impl::Warn(std::string_view msg, std::initializer_list<log::Attr> attrs) {
  warn_limit.Warn(opts.logger, msg, attrs);
}

void Server::Impl::Refuse(ConnIO& io, std::string_view msg,
                          std::initializer_list<log::Attr> attrs) {
  RefuseConnection(io.fd());
  io.CloseSocket();
  Warn(msg, attrs);
}

size_t ConnectionCapForDescriptorLimit(size_t wanted) {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return wanted;
  uint64_t soft = rl.rlim_cur;
  uint64_t reserve = std::max<uint64_t>(64, soft / 4);
  uint64_t room = soft > reserve ? soft - reserve : 1;
  return static_cast<size_t>(std::max<uint64_t>(1, std::min<uint64_t>(wanted, room)));
}

void Server::Impl::ReapFinished() {
  std::list<Conn> done;
  {
    std::lock_guard lock(mu);
    for (auto it = conns.begin(); it != conns.end();) {
      if (it->finished) {
        auto next = std::next(it);
        done.splice(done.end(), conns, it);
        it = next;
      } else {
        ++it;
      }
    }
  }
  // jthreads join here, outside the lock.
}

void Server::Impl::Monitor(std::stop_token st) {
  std::unique_lock lock(mu);
  while (!st.stop_requested() && !monitor_stop) {
    // Join finished connection threads here too, so they do not wait for the
    // next accept (which may never come).
    std::list<Conn> done;
    for (auto it = conns.begin(); it != conns.end();) {
      auto next = std::next(it);
      if (it->finished) done.splice(done.end(), conns, it);
      it = next;
    }
    if (!done.empty()) {
      lock.unlock();
      done.clear();
      lock.lock();
      continue;
    }
    int64_t now = SteadyMillis();
    int64_t earliest = INT64_MAX;
    bool handlers = false;
    for (auto& c : conns) {
      if (c.finished) continue;
      ConnIO& io = *c.io;
      int64_t dl = io.deadline_ms.load();
      if (dl != 0 && now >= dl) {
        io.ShutdownSocket();
      } else if (dl != 0) {
        earliest = std::min(earliest, dl);
      }
      if (io.state != ConnState::kInHandler) continue;
      handlers = true;
      // A client that hung up while its handler runs: cancel the request.
      if (io.body_done && io.req_ctx && now - io.handler_since_ms.load() >= 200) {
        ssize_t n = io.PeekByte();
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
          io.req_ctx->Cancel();
        }
      }
    }
    if (earliest == INT64_MAX && !handlers) {
      // Nothing to watch: sleep until a connection starts reading a header or
      // running a handler (Watch() wakes us). Re-check after announcing the
      // sleep so a connection that changed state meanwhile is not missed.
      monitor_sleeping = true;
      bool changed = false;
      for (auto& c : conns) {
        if (!c.finished &&
            (c.io->deadline_ms.load() != 0 || c.io->state == ConnState::kInHandler)) {
          changed = true;
        }
      }
      if (!changed && !monitor_stop) cv.wait(lock);
      monitor_sleeping = false;
      continue;
    }
    // Awake at least once a second while anything is watched: handlers are
    // checked for hung-up clients, and a deadline set while we wait is seen.
    int64_t wake = std::min(earliest, now + 1000);
    cv.wait_for(lock, std::chrono::milliseconds(std::max<int64_t>(1, wake - now)));
  }
}

void Server::Impl::Watch() {
  if (monitor_sleeping.load()) {
    std::lock_guard lock(mu);
    cv.notify_all();
  }
}

void Server::Impl::ServeConn(Conn& conn, const std::string& remote) {
  bool hijacked = false;
  // Nothing may escape a connection thread: std::terminate would take the
  // whole daemon down for one bad peer.
  try {
    ServeRequests(conn, remote, hijacked);
  } catch (const std::exception& e) {
    opts.logger.Error("http: connection failed", {{"remote", remote}, {"err", e.what()}});
  } catch (...) {
    opts.logger.Error("http: connection failed",
                      {{"remote", remote}, {"err", "unknown exception"}});
  }
  EndConn(conn, hijacked);
}

void Server::Impl::EndConn(Conn& conn, bool hijacked) {
  ConnIO& io = *conn.io;
  io.state = ConnState::kClosed;
  if (!hijacked) io.CloseSocket();
  std::lock_guard lock(mu);
  io.req_ctx.reset();
  // Let go of the transport now: a taken-over socket whose handler is done
  // closes here instead of waiting for the connection to be reaped.
  conn.io.reset();
  conn.finished = true;
  cv.notify_all();
}

void Server::Impl::ServeRequests(Conn& conn, const std::string& remote, bool& hijacked) {
  ConnIO& io = *conn.io;
  bool first = true;
  while (!closing) {
    if (!AwaitRequest(io, first)) break;
    first = false;
    if (!ReadHeader(io)) break;
    Request req;
    bool keep_alive = false;
    ParseRequest(io, remote, req, keep_alive);
    if (RejectMalformed(io, req)) break;
    if (!RunHandler(conn, req, remote, keep_alive, hijacked)) break;
  }
}

bool Server::Impl::AwaitRequest(ConnIO& io, bool first) {
  // Wait for the next request's first byte. The connection counts as idle
  // meanwhile, so a graceful shutdown closes it at once; a new connection
  // gets the header time-out, a kept-alive one the idle time-out.
  if (io.buf.size() != 0) return true;
  io.state = ConnState::kIdle;
  if (closing) return false;
  const int idle_ms = static_cast<int>(opts.idle_timeout.count());
  const int first_ms = static_cast<int>(opts.read_header_timeout.count());
  pollfd p{io.fd(), POLLIN, 0};
  int rc;
  do {
    rc = ::poll(&p, 1, first ? first_ms : idle_ms);
  } while (rc < 0 && errno == EINTR);
  return rc > 0 && !closing;
}

bool Server::Impl::ReadHeader(ConnIO& io) {
  io.state = ConnState::kReadingHeader;
  io.deadline_ms = SteadyMillis() + opts.read_header_timeout.count();
  Watch();
  io.parser.emplace();
  io.parser->header_limit(static_cast<uint32_t>(opts.max_header_bytes));
  io.parser->body_limit(boost::none);
  beast::error_code ec;
  size_t before = io.buf.size();
  try {
    bhttp::read_header(io.sock, io.buf, *io.parser, ec);
  } catch (const std::length_error&) {
    // Beast keeps a field's name and value under 64 KiB and throws beyond.
    ec = bhttp::error::header_limit;
  }
  io.deadline_ms = 0;
  if (!ec) return true;
  bool nothing =
      before == 0 && (ec == bhttp::error::end_of_stream || ec == boost::asio::error::eof ||
                      ec == boost::asio::error::connection_reset);
  if (!nothing && !io.shut && !closing) {
    if (ec == bhttp::error::header_limit) {
      (void)SendAll(io.fd(),
                    "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; "
                    "charset=utf-8\r\nConnection: close\r\n\r\n431 Request Header Fields Too Large");
    } else {
      (void)SendAll(io.fd(),
                    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; "
                    "charset=utf-8\r\nConnection: close\r\n\r\n400 Bad Request");
    }
    LingerBeforeClose(io.fd());
  }
  return false;
}

void Server::Impl::ParseRequest(ConnIO& io, const std::string& remote, Request& req,
                                bool& keep_alive) {
  auto& msg = io.parser->get();
  req.io = &io;
  req.method = std::string(msg.method_string());
  req.target = std::string(msg.target());
  req.proto_minor = msg.version() % 10;
  for (const auto& f : msg) req.header.Add(f.name_string(), f.value());
  req.host = req.header.Get("Host");
  req.remote_addr = remote;
  bool has_body = msg.has_content_length() || msg.chunked();
  if (msg.chunked()) {
    req.content_length = -1;
  } else if (auto cl = io.parser->content_length()) {
    req.content_length = static_cast<int64_t>(*cl);
  }
  io.body.clear();
  io.body_err = Error();
  io.body_broken = false;
  io.body_done = !has_body || io.parser->is_done();
  keep_alive = msg.keep_alive();
}

bool Server::Impl::RejectMalformed(ConnIO& io, Request& req) {
  std::string bad;
  if (!SplitTarget(req.target, req.raw_path, req.raw_query))
    bad = "400 Bad Request: malformed request target";
  if (bad.empty()) {
    auto decoded = PathUnescape(req.raw_path);
    if (!decoded)
      bad = "400 Bad Request: invalid URL escape";
    else
      req.path = *decoded;
  }
  if (bad.empty() && req.proto_minor >= 1 && !req.header.Has("Host"))
    bad = "400 Bad Request: missing required Host header";
  if (bad.empty()) return false;
  (void)SendAll(io.fd(),
                "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; "
                "charset=utf-8\r\nConnection: close\r\n\r\n" +
                    bad);
  LingerBeforeClose(io.fd());
  return true;
}

bool Server::Impl::RunHandler(Conn& conn, Request& req, const std::string& remote,
                              bool keep_alive, bool& hijacked) {
  ConnIO& io = *conn.io;
  ContextPtr ctx = Context::WithCancel(base_ctx);
  req.ctx = ctx;
  {
    std::lock_guard lock(mu);
    io.req_ctx = ctx;
  }
  ConnWriter w(conn.io, req.method == "HEAD", keep_alive, req.proto_minor);
  io.handler_since_ms = SteadyMillis();
  io.state = ConnState::kInHandler;
  Watch();
  bool panicked = false;
  try {
    handler(w, req);
  } catch (const std::exception& e) {
    panicked = true;
    opts.logger.Error("http: panic serving", {{"remote", remote}, {"panic", e.what()}});
  } catch (...) {
    panicked = true;
    opts.logger.Error("http: panic serving",
                      {{"remote", remote}, {"panic", "unknown exception"}});
  }
  {
    std::lock_guard lock(mu);
    io.req_ctx.reset();
  }
  ctx->Cancel();
  if (w.hijacked()) {
    hijacked = true;
    return false;
  }
  if (panicked) {
    if (!w.started()) {
      w.header().clear();
      WriteError(w, 500, "Internal Server Error");
    }
    w.ForceClose();
  }
  // Drain an unread body so the next request parses cleanly; close when it
  // is too large to bother.
  if (!io.body_done && !io.body_broken && !io.body_err) {
    if (req.content_length < 0 || req.content_length > static_cast<int64_t>(kBodyDrainLimit)) {
      w.ForceClose();
    } else {
      auto body = req.ReadBody(kBodyDrainLimit);
      if (!body) w.ForceClose();
    }
  }
  if (io.body_broken) w.ForceClose();
  if (closing) w.ForceClose();
  Error fin = w.Finish();
  return !fin && w.keep_alive();
}

void Server::Impl::CloseListener() {
  int fd = listen_fd;
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

Error Server::Shutdown(const ContextPtr& ctx) {
  Impl& s = *impl_;
  s.closing = true;
  s.CloseListener();
  {
    std::lock_guard lock(s.mu);
    s.cv.notify_all();  // an acceptor waiting for descriptors
  }
  for (;;) {
    bool active = false;
    {
      std::lock_guard lock(s.mu);
      for (auto& c : s.conns) {
        if (c.finished) continue;
        ConnState st = c.io->state;
        if (st == ConnState::kIdle) {
          c.io->ShutdownSocket();
        }
        active = true;
      }
    }
    s.ReapFinished();
    if (!active) return {};
    if (ctx->WaitFor(std::chrono::milliseconds(20))) return ctx->Err();
  }
}

void Server::Close() {
  Impl& s = *impl_;
  s.closing = true;
  s.CloseListener();
  s.base_ctx->Cancel();
  std::list<Impl::Conn> all;
  {
    std::lock_guard lock(s.mu);
    for (auto& c : s.conns) {
      if (c.io) c.io->ShutdownSocket();
    }
    all.splice(all.end(), s.conns);
    s.monitor_stop = true;
    s.cv.notify_all();
  }
  all.clear();  // joins connection threads
  if (s.monitor.joinable()) {
    s.monitor.request_stop();
    {
      std::lock_guard lock(s.mu);
      s.cv.notify_all();
    }
    s.monitor.join();
  }
  // Serve, if still looping, sees closing before it could use a reused number.
  if (int fd = s.listen_fd.exchange(-1); fd >= 0) ::close(fd);
}

size_t Server::ActiveConnections() const {
  std::lock_guard lock(impl_->mu);
  size_t n = 0;
  for (auto& c : impl_->conns) n += c.finished ? 0 : 1;
  return n;
}

void Request::AbortConnection() {
  if (io) io->ShutdownSocket();
}

}  // namespace ovix::http
