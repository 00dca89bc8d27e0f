/*
 * Opens TCP connections under a context and splits address text into host and port. DialTCP
 * resolves the name, then tries the addresses in order with a non-blocking connect and a poll, so
 * that both a timeout and the end of the context can cut an attempt short. The first socket to
 * connect is returned and belongs to the caller; the others are closed on the way.
 */
#include "base/net.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "base/strings.h"

namespace ovix::net {

Result<int> DialTCP(const ContextPtr& ctx, const std::string& host, const std::string& port,
                    const DialOptions& opts) {
  if (ctx->Done()) return Fail(ctx->Err());
  const std::string where = "dial tcp " + (opts.label.empty() ? host + ":" + port : opts.label);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) return Fail(where + ": " + gai_strerror(rc));
  Error last = Error::New(where + ": no address");
  int connected = -1;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    int fd =
        ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) continue;
    int e = ::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0 ? 0 : errno;
    if (e == EINPROGRESS) {
      // Shutting a socket that is still connecting aborts the attempt and
      // wakes the poll below.
      auto hook = ctx->OnDone([fd] { ::shutdown(fd, SHUT_RDWR); });
      pollfd p{fd, POLLOUT, 0};
      // A negative timeout makes poll wait without limit, leaving the end of the context to wake
      // it. The limit applies per address: with 5000 ms and three silent addresses the call can
      // take 15 seconds.
      int n = ::poll(&p, 1, opts.timeout.count() > 0 ? static_cast<int>(opts.timeout.count()) : -1);
      if (n <= 0) {
        e = ETIMEDOUT;
      } else {
        // Being writable only means the attempt has ended. SO_ERROR tells how, and overwrites
        // EINPROGRESS in e with 0 on success.
        socklen_t len = sizeof e;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &e, &len);
      }
    }
    // Must come before the test of e: the hook's shutdown would otherwise count as a failed
    // connect and the next address would be tried. A socket that did connect is closed too.
    if (ctx->Done()) {
      ::close(fd);
      ::freeaddrinfo(res);
      return Fail(ctx->Err());
    }
    if (e != 0) {
      last = Error::New(where + ": connect: " + strings::ErrnoText(e));
      ::close(fd);
      continue;
    }
    connected = fd;
    break;
  }
  ::freeaddrinfo(res);
  if (connected < 0) return Fail(last);
  if (opts.no_delay) {
    int one = 1;
    ::setsockopt(connected, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  // The socket was opened non-blocking for the poll above, so blocking mode has to be restored
  // unless the caller asked otherwise.
  if (!opts.nonblocking) ::fcntl(connected, F_SETFL, ::fcntl(connected, F_GETFL) & ~O_NONBLOCK);
  return connected;
}

std::pair<std::string, std::string> SplitHostPort(std::string_view addr,
                                                  std::string_view default_port) {
  std::string host(addr), port(default_port);
  if (!host.empty() && host.front() == '[') {
    auto close = host.find(']');
    // The port must be taken before host is overwritten. For "[::1]:8085", close is 4, so the port
    // starts at index 6 and the host is the 3 characters from index 1.
    if (close != std::string::npos && close + 2 <= host.size() && host[close + 1] == ':')
      port = host.substr(close + 2);
    host = host.substr(1, close == std::string::npos ? std::string::npos : close - 1);
  } else if (auto colon = host.rfind(':'); colon != std::string::npos) {
    // Splits at the last colon, so a v6 address must come in brackets. A trailing colon gives an
    // empty port, not the default.
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  return {host, port};
}

}  // namespace ovix::net
