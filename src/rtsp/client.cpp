/*
 * Pulls media from an RTSP server over one TCP or TLS connection and hands the RTP packets to
 * callbacks. After Start come Describe, Setup for each wanted medium, OnPacket and Play, in that
 * order. Until Play the calling thread sends requests and reads the answers itself; from then on a
 * reader thread owns the read buffer, tells interleaved frames from keep-alive answers, and ends
 * on an error, a timeout or Close. The socket is non-blocking, so waits happen in poll against a
 * deadline, and separate locks guard writing, the TLS object, the request state and the join.
 */
#include "rtsp/client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/encoding.h"
#include "base/net.h"
#include "base/strings.h"
#include "domain/media.h"

namespace ovix::rtsp {
namespace {

using Steady = std::chrono::steady_clock;

std::string PercentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // A percent sign without two hex digits after it stays as it is: "a%41" becomes "aA", while
    // "50%" comes out unchanged.
    if (s[i] == '%' && i + 2 < s.size()) {
      auto hex = encoding::HexDecode(s.substr(i + 1, 2));
      if (hex) {
        out += *hex;
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

std::string MD5Hex(std::string_view s) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), md, &n, EVP_md5(), nullptr);
  return encoding::HexEncode(std::string_view(reinterpret_cast<char*>(md), n));
}

// Value of key in a "k=v, k2="v2"" parameter list (case-insensitive key).
std::string Param(std::string_view list, std::string_view key) {
  std::string lower = strings::ToLower(std::string(list));
  std::string want = strings::ToLower(std::string(key)) + "=";
  size_t at = 0;
  while ((at = lower.find(want, at)) != std::string::npos) {
    // A match counts only at the start or after a separator, so a search for nonce skips the tail
    // of "cnonce=".
    if (at == 0 || lower[at - 1] == ' ' || lower[at - 1] == ',' || lower[at - 1] == ';') break;
    ++at;
  }
  if (at == std::string::npos) return "";
  size_t v = at + want.size();
  if (v < list.size() && list[v] == '"') {
    size_t end = list.find('"', v + 1);
    return std::string(
        list.substr(v + 1, end == std::string::npos ? std::string::npos : end - v - 1));
  }
  size_t end = list.find_first_of(",;", v);
  return strings::Trim(list.substr(v, end == std::string::npos ? std::string::npos : end - v));
}

constexpr int64_t kNTPEpochOffset = 2208988800LL;  // 1900 -> 1970

}  // namespace

// The port appears only when the URL spelled it out, even if it is the default. An IPv6 host gets
// its brackets back: ::1 with written port 8554 gives [::1]:8554.
std::string URL::Authority() const {
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return port_written ? h + ":" + std::to_string(port) : h;
}

std::string URL::String() const { return scheme + "://" + Authority() + path; }

Result<URL> ParseURL(std::string_view s) {
  URL u;
  auto sep = s.find("://");
  if (sep == std::string_view::npos) return Fail("missing scheme in URL");
  u.scheme = strings::ToLower(std::string(s.substr(0, sep)));
  if (u.scheme != "rtsp" && u.scheme != "rtsps")
    return Fail("unsupported scheme \"" + u.scheme + "\"");
  u.port = u.scheme == "rtsps" ? 322 : 554;
  std::string_view rest = s.substr(sep + 3);
  auto slash = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, slash);
  u.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  if (!u.path.empty() && u.path[0] == '?') u.path = "/" + u.path;
  // The last @ ends the credentials, so a password may hold one unescaped. Decoding comes after
  // the split at the first colon; the other way round, an escaped colon in the user name would be
  // taken for the divider.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view cred = authority.substr(0, at);
    authority = authority.substr(at + 1);
    auto colon = cred.find(':');
    u.user = PercentDecode(cred.substr(0, colon));
    if (colon != std::string_view::npos) u.password = PercentDecode(cred.substr(colon + 1));
  }
  std::string_view port;
  if (!authority.empty() && authority[0] == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return Fail("invalid host in URL");
    u.host = std::string(authority.substr(1, close - 1));
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') return Fail("invalid host in URL");
      port = authority.substr(close + 2);
    }
  } else {
    auto colon = authority.rfind(':');
    u.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (u.host.empty()) return Fail("missing host in URL");
  if (!port.empty()) {
    // Five digits at most keep stoi from overflowing; 70000 passes here and fails the range check
    // below. An empty port, as in "host:", keeps the scheme's default.
    if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos) {
      return Fail("invalid port \"" + std::string(port) + "\" in URL");
    }
    u.port = std::stoi(std::string(port));
    if (u.port <= 0 || u.port > 65535)
      return Fail("invalid port \"" + std::string(port) + "\" in URL");
    u.port_written = true;
  }
  return u;
}

Result<Response> ParseResponseHead(std::string_view head_view) {
  std::string head(head_view);
  Response r;
  size_t line_end = head.find("\r\n");
  std::string status = head.substr(0, line_end);
  if (!status.starts_with("RTSP/"))
    return Fail("invalid response status line: " + status.substr(0, 40));
  auto sp1 = status.find(' ');
  // The code needs three characters after the first space. In "RTSP/1.0 200 OK" that space is at
  // 8, the code is at 9 to 11 and the reason starts at 13, after the next space.
  if (sp1 == std::string::npos || sp1 + 4 > status.size())
    return Fail("invalid response status line");
  std::string code = status.substr(sp1 + 1, 3);
  if (code.find_first_not_of("0123456789") != std::string::npos)
    return Fail("invalid response status code");
  r.status = std::stoi(code);
  auto sp2 = status.find(' ', sp1 + 1);
  if (sp2 != std::string::npos) r.reason = status.substr(sp2 + 1);
  size_t at = line_end == std::string::npos ? head.size() : line_end + 2;
  while (at < head.size()) {
    size_t e = head.find("\r\n", at);
    if (e == std::string::npos) e = head.size();
    std::string line = head.substr(at, e - at);
    auto colon = line.find(':');
    if (colon != std::string::npos)
      r.headers.emplace_back(strings::Trim(line.substr(0, colon)),
                             strings::Trim(line.substr(colon + 1)));
    at = e + 2;
  }
  return r;
}

std::string Response::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (strings::ToLower(k) == strings::ToLower(std::string(name))) return v;
  }
  return "";
}

Client::Client(URL url, ClientOptions opts) : url_(std::move(url)), opts_(std::move(opts)) {}

Result<std::unique_ptr<Client>> Client::Start(const ContextPtr& ctx, const URL& url,
                                              ClientOptions opts) {
  if (ctx->Done()) return Fail(ctx->Err());
  std::unique_ptr<Client> c(new Client(url, std::move(opts)));
  auto fd = net::DialTCP(ctx, url.host, std::to_string(url.port),
                         {.timeout = c->opts_.read_timeout, .no_delay = true, .nonblocking = true});
  if (!fd) return Fail(fd.error());
  c->fd_ = *fd;
  if (url.scheme == "rtsps") {
    // A silent peer can hold up the handshake. When the context ends, the shutdown wakes the poll,
    // and the check after Handshake then reports the context's error instead of the TLS failure
    // that follows from it.
    auto hook = ctx->OnDone([fd = c->fd_] { ::shutdown(fd, SHUT_RDWR); });
    Error e = c->Handshake();
    if (ctx->Done()) return Fail(ctx->Err());
    if (e) return Fail(Error::Wrap("tls handshake", e));
  }
  return c;
}

Error Client::Handshake() {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx) return Error::New("cannot create TLS context");
  ssl_ctx_ = ctx;
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_default_verify_paths(ctx);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL* ssl = SSL_new(ctx);
  ssl_ = ssl;
  SSL_set_fd(ssl, fd_);
  in6_addr a6;
  in_addr a4;
  bool is_ip = inet_pton(AF_INET, url_.host.c_str(), &a4) == 1 ||
               inet_pton(AF_INET6, url_.host.c_str(), &a6) == 1;
  // The certificate has to match the host of the URL. An address is compared with the
  // certificate's IP entries, and no server name is sent for it, since SNI carries only host
  // names.
  if (is_ip) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), url_.host.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl, url_.host.c_str());
    SSL_set1_host(ssl, url_.host.c_str());
  }
  auto deadline = Steady::now() + opts_.read_timeout;
  for (;;) {
    ERR_clear_error();
    int rc = SSL_connect(ssl);
    if (rc == 1) return {};
    int err = SSL_get_error(ssl, rc);
    if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
      long verify = SSL_get_verify_result(ssl);
      if (verify != X509_V_OK)
        return Error::New(std::string("certificate: ") + X509_verify_cert_error_string(verify));
      char text[256];
      ERR_error_string_n(ERR_get_error(), text, sizeof text);
      return Error::New(text);
    }
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Steady::now()).count();
    pollfd p{fd_, static_cast<short>(err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return Error::New("timeout");
  }
}

// Behaves like recv over both transports: bytes read, 0 at the end of the stream, or -1 with errno
// set. TLS may need to write before it can read; other_way then tells the caller to poll for
// output, as waiting for input could last until the timeout.
ssize_t Client::ReadSome(char* buf, size_t n, bool* other_way) {
  *other_way = false;
  if (!ssl_) return ::recv(fd_, buf, n, MSG_DONTWAIT);
  // An SSL object must not be used by two threads at once, and the reader may read while another
  // thread sends. The socket does not block, so the lock is held only briefly.
  std::lock_guard lock(ssl_mu_);
  // SSL_get_error also looks at the thread's error queue, so leftovers of an earlier call would be
  // taken for a failure of this one.
  ERR_clear_error();
  int rc = SSL_read(static_cast<SSL*>(ssl_), buf, static_cast<int>(std::min<size_t>(n, 1 << 30)));
  if (rc > 0) return rc;
  int err = SSL_get_error(static_cast<SSL*>(ssl_), rc);
  if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
    *other_way = err == SSL_ERROR_WANT_WRITE;
    errno = EAGAIN;
    return -1;
  }
  if (err == SSL_ERROR_ZERO_RETURN) return 0;
  if (err == SSL_ERROR_SYSCALL && errno == 0) return 0;
  char text[256];
  ERR_error_string_n(ERR_get_error(), text, sizeof text);
  tls_error_ = std::string("ssl error ") + std::to_string(err) + ": " + text;
  errno = EPROTO;
  return -1;
}

// Data that OpenSSL has already taken from the socket is invisible to poll, so waiting without
// this check could stall with records at hand.
bool Client::TLSPending() {
  if (!ssl_) return false;
  std::lock_guard lock(ssl_mu_);
  return SSL_has_pending(static_cast<SSL*>(ssl_)) == 1;
}

ssize_t Client::WriteSome(const char* buf, size_t n, bool* other_way) {
  *other_way = false;
  if (!ssl_) return ::send(fd_, buf, n, MSG_NOSIGNAL | MSG_DONTWAIT);
  std::lock_guard lock(ssl_mu_);
  ERR_clear_error();
  int rc = SSL_write(static_cast<SSL*>(ssl_), buf, static_cast<int>(std::min<size_t>(n, 1 << 30)));
  if (rc > 0) return rc;
  int err = SSL_get_error(static_cast<SSL*>(ssl_), rc);
  if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
    *other_way = err == SSL_ERROR_WANT_READ;
    errno = EAGAIN;
    return -1;
  }
  errno = err == SSL_ERROR_SYSCALL && errno != 0 ? errno : EPROTO;
  return -1;
}

// Close joins the reader before anything is freed, since that thread uses the TLS object and the
// descriptor. A client must not be destroyed from one of its own callbacks, where the join is
// skipped.
Client::~Client() {
  Close();
  if (ssl_) SSL_free(static_cast<SSL*>(ssl_));
  if (ssl_ctx_) SSL_CTX_free(static_cast<SSL_CTX*>(ssl_ctx_));
  if (fd_ >= 0) ::close(fd_);
}

Error Client::Send(const std::string& bytes) {
  // Held until the last byte is out, so a report from the reader cannot land in the middle of
  // another thread's request. The deadline below covers the whole message, not each write.
  std::lock_guard lock(write_mu_);
  size_t off = 0;
  auto deadline = Steady::now() + opts_.write_timeout;
  while (off < bytes.size()) {
    bool other_way = false;
    ssize_t n = WriteSome(bytes.data() + off, bytes.size() - off, &other_way);
    if (n > 0) {
      off += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Steady::now()).count();
      pollfd p{fd_, static_cast<short>(other_way ? POLLIN : POLLOUT), 0};
      if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0)
        return Error::New("write timeout");
      // Nothing was taken, so off is unchanged and the retry passes the same pointer and length,
      // as OpenSSL expects after an unfinished SSL_write.
      continue;
    }
    return Error::New("write: " + strings::ErrnoText(errno));
  }
  return {};
}

// Makes sure that n unread bytes lie at pos_, without consuming them. It may move or reallocate
// buf_, so callers index from pos_ again and take views only after their last call. On false
// end_err_ holds the reason, which is empty when the client itself is closing.
bool Client::Fill(size_t n) {
  if (pos_ > 0 && pos_ >= buf_.size() / 2) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  while (buf_.size() - pos_ < n) {
    if (closing_) {
      end_err_ = Error();
      return false;
    }
    // Progress is a whole answer or frame, so a peer that trickles bytes
    // cannot hold the session open.
    auto left = opts_.read_timeout - (Steady::now() - progress_at_);
    if (left <= Steady::duration::zero()) {
      opts_.logger.Warn("rtsp read timeout", {{"host", url_.Authority()},
                                              {"timeout", opts_.read_timeout},
                                              {"partial", buf_.size() - pos_}});
      end_err_ = Error::New("read timeout");
      return false;
    }
    if (playing_) SendReceiverReports();
    // Wake at least once a second for keep-alives and receiver reports.
    auto wait = static_cast<int>(std::min<int64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(left).count() + 1, 1000));
    if (drained_ && !TLSPending()) {
      // The last read emptied the socket: wait for the next bytes rather than
      // read into EAGAIN (a camera sends a packet at a time).
      pollfd p{fd_, POLLIN, 0};
      int ready = ::poll(&p, 1, wait);
      if (ready == 0) continue;
      drained_ = false;
      if (ready < 0) continue;  // EINTR: the checks above run again
    }
    char tmp[65536];
    bool other_way = false;
    ssize_t got = ReadSome(tmp, sizeof tmp, &other_way);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd_, static_cast<short>(other_way ? POLLOUT : POLLIN), 0};
      ::poll(&p, 1, wait);
      continue;
    }
    if (got <= 0) {
      end_err_ =
          closing_
              ? Error()
              : Error::New(got == 0 ? "EOF"
                                    : "read: " + (tls_error_.empty() ? strings::ErrnoText(errno)
                                                                     : tls_error_));
      return false;
    }
    buf_.append(tmp, static_cast<size_t>(got));
    // A short read took all the socket held. Not so over TLS: a read returns
    // at most one record whatever is queued, and unread records are checked
    // before any wait anyway.
    drained_ = !ssl_ && static_cast<size_t>(got) < sizeof tmp;
  }
  return true;
}

Result<Response> Client::ReadResponse() {
  for (;;) {
    if (!Fill(1)) return Fail(end_err_ ? end_err_ : Error::New("connection closed"));
    if (buf_[pos_] != '$') break;
    // An interleaved frame where a response is due: skip it.
    if (!Fill(4)) return Fail(end_err_);
    // The length is two bytes, high one first: 0x05 0x78 is 1400. Frames that come ahead of an
    // awaited answer reach no callback.
    size_t len = (static_cast<uint8_t>(buf_[pos_ + 2]) << 8) | static_cast<uint8_t>(buf_[pos_ + 3]);
    if (!Fill(4 + len)) return Fail(end_err_);
    pos_ += 4 + len;
  }
  size_t end;
  // Each round asks for one byte more than is there, which makes Fill read again; the search
  // starts over at pos_ because the buffer may have moved.
  while ((end = buf_.find("\r\n\r\n", pos_)) == std::string::npos) {
    if (buf_.size() - pos_ > 64 * 1024) return Fail("response header too large");
    if (!Fill(buf_.size() - pos_ + 1))
      return Fail(end_err_ ? end_err_ : Error::New("connection closed"));
  }
  auto parsed = ParseResponseHead(std::string_view(buf_).substr(pos_, end - pos_));
  pos_ = end + 4;
  if (!parsed) return parsed;
  Response r = std::move(*parsed);
  std::string cl = r.Header("Content-Length");
  if (!cl.empty()) {
    long long n = std::atoll(cl.c_str());
    if (n < 0 || n > 1024 * 1024) return Fail("invalid Content-Length");
    if (!Fill(static_cast<size_t>(n)))
      return Fail(end_err_ ? end_err_ : Error::New("connection closed"));
    r.body = buf_.substr(pos_, static_cast<size_t>(n));
    pos_ += static_cast<size_t>(n);
  }
  return r;
}

// The caller holds req_mu_, since this reads the stored challenge and counts nc_ up. The result is
// empty unless a Basic or Digest challenge was stored. uri has to be the very text of the request
// line, because the server hashes it too.
std::string Client::AuthHeader(const std::string& method, const std::string& uri) {
  if (auth_scheme_ == "basic")
    return "Basic " + encoding::Base64Encode(url_.user + ":" + url_.password);
  if (auth_scheme_ != "digest") return "";
  std::string ha1 = MD5Hex(url_.user + ":" + realm_ + ":" + url_.password);
  std::string ha2 = MD5Hex(method + ":" + uri);
  std::string h = "Digest username=\"" + url_.user + "\", realm=\"" + realm_ + "\", nonce=\"" +
                  nonce_ + "\", uri=\"" + uri + "\"";
  if (!qop_.empty()) {
    char nc[9];
    // The counter and a fresh random value go into the hash, so requests under one nonce get
    // different responses. Eight hex digits and the terminator need nine bytes; a count of 10 is
    // sent as 0000000a.
    std::snprintf(nc, sizeof nc, "%08x", ++nc_);
    unsigned char rnd[8];
    RAND_bytes(rnd, sizeof rnd);
    std::string cnonce =
        encoding::HexEncode(std::string_view(reinterpret_cast<char*>(rnd), sizeof rnd));
    std::string resp = MD5Hex(ha1 + ":" + nonce_ + ":" + nc + ":" + cnonce + ":auth:" + ha2);
    h += ", response=\"" + resp + "\", qop=auth, nc=" + nc + ", cnonce=\"" + cnonce + "\"";
  } else {
    h += ", response=\"" + MD5Hex(ha1 + ":" + nonce_ + ":" + ha2) + "\"";
  }
  if (!opaque_.empty()) h += ", opaque=\"" + opaque_ + "\"";
  return h + ", algorithm=MD5";
}

std::string Client::BuildRequest(const std::string& method, const std::string& url,
                                 const std::vector<std::pair<std::string, std::string>>& headers) {
  // The reader builds keep-alives while another thread may build the teardown in Close; the lock
  // gives each request its own CSeq and nonce count.
  std::lock_guard lock(req_mu_);
  std::string req = method + " " + url + " RTSP/1.0\r\nCSeq: " + std::to_string(++cseq_) +
                    "\r\nUser-Agent: ovixd\r\n";
  if (!session_.empty()) req += "Session: " + session_ + "\r\n";
  if (std::string a = AuthHeader(method, url); !a.empty()) req += "Authorization: " + a + "\r\n";
  for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
  return req + "\r\n";
}

// Sends a request and reads its answer on the calling thread. Use it only before Play: afterwards
// the reader consumes the same buffer, and two threads would compete for the answer.
Result<Response> Client::Request(const ContextPtr& ctx, const std::string& method,
                                 const std::string& url,
                                 std::vector<std::pair<std::string, std::string>> headers) {
  if (ctx->Done()) return Fail(ctx->Err());
  // The context's end shuts the connection: a blocked read or write returns.
  auto hook = ctx->OnDone([fd = fd_] { ::shutdown(fd, SHUT_RDWR); });
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::string req = BuildRequest(method, url, headers);
    progress_at_ = Steady::now();
    Error sent = Send(req);
    auto r = sent ? Result<Response>(Fail(sent)) : ReadResponse();
    if (ctx->Done()) return Fail(ctx->Err());
    if (!r) return r;
    // There is one retry: the first 401 brings the challenge, while a second means the credentials
    // were refused and ends in the status error below. Without a user there is nothing to answer
    // with.
    if (r->status == 401 && attempt == 0 && !url_.user.empty()) {
      // Prefer Digest when offered.
      std::string chosen;
      for (const auto& [k, v] : r->headers) {
        if (strings::ToLower(k) != "www-authenticate") continue;
        std::string scheme = strings::ToLower(v.substr(0, v.find(' ')));
        if (scheme == "digest" || (scheme == "basic" && chosen.empty())) chosen = v;
      }
      if (chosen.empty()) return Fail("401 Unauthorized");
      // The lock ends with this block, before the next round, in which BuildRequest takes it
      // again; held longer, it would deadlock.
      std::lock_guard lock(req_mu_);
      auth_scheme_ = strings::ToLower(chosen.substr(0, chosen.find(' ')));
      realm_ = Param(chosen, "realm");
      nonce_ = Param(chosen, "nonce");
      opaque_ = Param(chosen, "opaque");
      std::string qop = strings::ToLower(Param(chosen, "qop"));
      qop_ = qop.find("auth") != std::string::npos ? "auth" : "";
      continue;
    }
    if (r->status != 200) return Fail(std::to_string(r->status) + " " + r->reason);
    return r;
  }
  return Fail("401 Unauthorized");
}

Result<Client::Description> Client::Describe(const ContextPtr& ctx, const URL& url) {
  auto r = Request(ctx, "DESCRIBE", url.String(), {{"Accept", "application/sdp"}});
  if (!r) return Fail(r.error());
  Description d;
  d.base_url = r->Header("Content-Base");
  if (d.base_url.empty()) d.base_url = r->Header("Content-Location");
  if (d.base_url.empty()) d.base_url = url.String();
  auto sdp = ParseSDP(r->body);
  if (!sdp) return Fail(sdp.error());
  d.sdp = std::move(*sdp);
  return d;
}

Error Client::Setup(const ContextPtr& ctx, const Description& d, size_t index) {
  if (index >= d.sdp.media.size()) return Error::New("no such medium");
  const Media& m = d.sdp.media[index];
  std::string url = ResolveControl(d.base_url, m.control);
  // Medium 0 asks for channels 0-1 and medium 1 for 2-3, RTP on the first and RTCP on the second.
  // If the server's answer names other channels, those are used.
  int ch = static_cast<int>(index) * 2;
  auto r = Request(ctx, "SETUP", url,
                   {{"Transport", "RTP/AVP/TCP;unicast;interleaved=" + std::to_string(ch) + "-" +
                                      std::to_string(ch + 1)}});
  if (!r) {
    // 461: the camera offers RTP over UDP only; we pull over TCP alone.
    if (r.error().message().starts_with("461")) {
      return Error::Wrap("camera refused RTP over TCP (interleaved); it must offer TCP transport",
                         r.error());
    }
    return r.error();
  }
  std::string session = r->Header("Session");
  if (!session.empty()) {
    std::lock_guard lock(req_mu_);
    // A Session header of "1234;timeout=60" stores 1234 as the id and 60 s as the timeout. Without
    // a positive timeout the earlier value stays.
    session_ = strings::Trim(session.substr(0, session.find(';')));
    std::string timeout = Param(session, "timeout");
    if (!timeout.empty() && std::atoi(timeout.c_str()) > 0)
      session_timeout_ = std::chrono::seconds(std::atoi(timeout.c_str()));
  }
  std::string transport = r->Header("Transport");
  std::string inter = Param(transport, "interleaved");
  if (!inter.empty()) ch = std::atoi(inter.c_str());
  Track t;
  const Format* f = m.formats.empty() ? nullptr : &m.formats[0];
  for (const auto& fmt : m.formats) {
    if (fmt.kind != FormatKind::kOther) {
      f = &fmt;
      break;
    }
  }
  if (f && f->clock_rate > 0) t.clock_rate = static_cast<uint32_t>(f->clock_rate);
  t.time_track = time_.AddTrack(t.clock_rate);
  // This replaces the whole track, callback included, so OnPacket has to come after Setup.
  tracks_[index] = std::move(t);
  channel_[ch] = index;
  play_url_ = d.sdp.control.empty() ? d.base_url : ResolveControl(d.base_url, d.sdp.control);
  return {};
}

// Has to be called before Play, because the reader thread uses fn without a lock.
void Client::OnPacket(size_t index, PacketFunc fn) { tracks_[index].fn = std::move(fn); }

Error Client::Play(const ContextPtr& ctx) {
  auto r = Request(ctx, "PLAY", play_url_, {{"Range", "npt=0.000-"}});
  if (!r) return r.error();
  // Set before the thread starts, since Fill sends keep-alives and reports only while playing.
  // last_keepalive_ starts at now, so the first keep-alive waits its full interval.
  playing_ = true;
  last_keepalive_ = progress_at_ = Steady::now();
  std::lock_guard lock(join_mu_);
  reader_ = std::jthread([this] {
    Error e = ReadLoop();
    // On Close, Fill leaves an empty error. The "connection closed" that ReadResponse may return
    // in its place must not overwrite it, or Wait would report a failure.
    if (!closing_) end_err_ = e;
    ended_ = true;
    if (opts_.on_end) opts_.on_end();
  });
  return {};
}

void Client::SendReceiverReports() {
  auto now = Steady::now();
  // The interval is half the session timeout but at least 5 s: 60 s gives a keep-alive every 30 s,
  // 6 s gives one every 5 s. The answer is not awaited here; ReadLoop takes it when it comes.
  if (now - last_keepalive_ >=
      std::max<std::chrono::seconds>(std::chrono::seconds(5), session_timeout_ / 2)) {
    last_keepalive_ = now;
    (void)Send(BuildRequest("GET_PARAMETER", play_url_, {}));
  }
  if (now - last_rr_ < std::chrono::seconds(5)) return;
  last_rr_ = now;
  for (auto& [ch, index] : channel_) {
    Track& t = tracks_[index];
    if (!t.have_ssrc) continue;
    std::string rr(4 + 4 + 24 + 4, '\0');
    rr[0] = static_cast<char>(0x81);
    rr[1] = static_cast<char>(201);
    // RTCP counts its length in 32-bit words less one: the 32 bytes that are kept make 8 words, so
    // 7.
    rr[3] = 7;
    auto put32 = [&](size_t at, uint32_t v) {
      for (int i = 0; i < 4; ++i) rr[at + i] = static_cast<char>(v >> (24 - 8 * i));
    };
    put32(4 + 4, 0x6f766978);  // our SSRC
    put32(8, t.ssrc);
    put32(8 + 8, static_cast<uint32_t>(t.received));  // extended highest sequence (approximate)
    put32(8 + 16, t.last_sr_mid);
    uint32_t dlsr = 0;
    if (t.sr) {
      auto since =
          std::chrono::duration_cast<std::chrono::microseconds>(now - t.last_sr_at).count();
      // The time since the last sender report in units of 1/65536 s: half a second is 500000 *
      // 65536 / 1000000 = 32768. It stays 0 when no report is held.
      dlsr = static_cast<uint32_t>(since * 65536 / 1000000);
    }
    put32(8 + 20, dlsr);
    rr.resize(32);
    std::string frame = {'$', static_cast<char>(ch + 1), static_cast<char>(rr.size() >> 8),
                         static_cast<char>(rr.size())};
    (void)Send(frame + rr);
  }
}

Error Client::ReadLoop() {
  const size_t max_frame =
      opts_.max_packet_size > 0 ? static_cast<size_t>(opts_.max_packet_size) : 65535;
  for (;;) {
    if (!Fill(1)) return end_err_;
    // A "$" starts an interleaved frame; another byte is read as the start of an answer. Each path
    // has to move pos_ past its input exactly once, or the next round would begin inside a frame.
    if (buf_[pos_] != '$') {
      auto r = ReadResponse();  // keep-alive answers
      if (!r) return r.error();
      progress_at_ = Steady::now();
      continue;
    }
    if (!Fill(4)) return end_err_;
    int ch = static_cast<uint8_t>(buf_[pos_ + 1]);
    size_t len = (static_cast<uint8_t>(buf_[pos_ + 2]) << 8) | static_cast<uint8_t>(buf_[pos_ + 3]);
    if (!Fill(4 + len)) return end_err_;
    progress_at_ = Steady::now();
    std::string_view frame(buf_.data() + pos_ + 4, len);
    if (auto it = channel_.find(ch); it != channel_.end()) {
      Track& t = tracks_[it->second];
      if (len > max_frame) {
        if (opts_.on_decode_error) opts_.on_decode_error(Error::New("RTP packet too big"));
      } else {
        // Parsed in place: the callback runs before the buffer moves.
        auto p = ParseRTP(frame);
        if (!p) {
          pos_ += 4 + len;
          if (opts_.on_decode_error) opts_.on_decode_error(p.error());
          continue;
        }
        t.ssrc = p->ssrc;
        t.have_ssrc = true;
        // received holds the latest sequence number, not a count; the receiver report sends it on.
        t.received = p->sequence;
        if (int lost = t.seq.Lost(p->sequence); lost > 0 && opts_.on_packets_lost)
          opts_.on_packets_lost(lost);
        if (t.fn) t.fn(*p);
        pos_ += 4 + len;
        continue;
      }
    } else if (auto rt = channel_.find(ch - 1); ch % 2 == 1 && rt != channel_.end()) {
      // RTCP: sender reports give the absolute time of an RTP timestamp.
      Track& t = tracks_[rt->second];
      size_t at = 0;
      // One frame may hold several RTCP packets. The length field counts words less one, so plen
      // is at least 4 and the loop moves on each time; a plen that reaches past the frame ends it.
      while (at + 8 <= frame.size()) {
        auto b = reinterpret_cast<const uint8_t*>(frame.data() + at);
        size_t plen = (static_cast<size_t>((b[2] << 8) | b[3]) + 1) * 4;
        if (b[1] == 200 && at + 28 <= frame.size()) {
          auto u32 = [&](size_t o) {
            return (static_cast<uint32_t>(b[o]) << 24) | (b[o + 1] << 16) | (b[o + 2] << 8) |
                   b[o + 3];
          };
          uint32_t sec = u32(8), frac = u32(12), rtp = u32(16);
          // NTP seconds count from 1900 and frac is in units of 1/2^32 s: sec 2208988801 with frac
          // 0x80000000 is 1 s and 500000000 ns after the start of 1970.
          auto ns = (static_cast<int64_t>(sec) - kNTPEpochOffset) * 1000000000LL +
                    static_cast<int64_t>((static_cast<uint64_t>(frac) * 1000000000ULL) >> 32);
          t.sr = std::make_pair(std::chrono::system_clock::time_point(std::chrono::nanoseconds(ns)),
                                rtp);
          // The middle 32 bits of the NTP time, which the receiver report sends back: sec
          // 0x00012345 and frac 0x80000000 give 0x23458000.
          t.last_sr_mid = (sec << 16) | (frac >> 16);
          t.last_sr_at = Steady::now();
        }
        at += plen;
      }
    }
    pos_ += 4 + len;
  }
}

// ReadLoop writes sr without a lock, so this and PacketNTP belong in the packet callback, which
// runs on the same thread; time_mu_ covers only the decoder. A medium that was not set up gives no
// value.
std::optional<int64_t> Client::PacketPTS(size_t index, const RTPPacket& p, int64_t* jump) {
  auto it = tracks_.find(index);
  if (it == tracks_.end()) return std::nullopt;
  std::lock_guard lock(time_mu_);
  int64_t j = 0;
  int64_t pts = time_.Decode(it->second.time_track, p.timestamp, TimeDecoder::Clock::now(), &j);
  // The last sender report maps the old clock; absolute times wait for the
  // next one rather than jump with the timestamps.
  if (j != 0) it->second.sr.reset();
  if (jump) *jump = j;
  return pts;
}

std::optional<std::chrono::system_clock::time_point> Client::PacketNTP(size_t index,
                                                                       const RTPPacket& p) {
  auto it = tracks_.find(index);
  if (it == tracks_.end() || !it->second.sr) return std::nullopt;
  auto [at, rtp] = *it->second.sr;
  // The signed difference copes with wrap-around and with packets older than the report:
  // 0x00000100 after 0xffffff00 is +512 ticks.
  auto diff = static_cast<int32_t>(p.timestamp - rtp);
  return at + domain::TicksToDuration(diff, it->second.clock_rate);
}

void Client::Close() {
  // exchange lets only the first call send the teardown. The socket is shut down here and closed
  // in the destructor, because a closed descriptor number could be reused while the reader still
  // polls it.
  if (!closing_.exchange(true) && fd_ >= 0) {
    if (playing_ && !ended_) (void)Send(BuildRequest("TEARDOWN", play_url_, {}));
    ::shutdown(fd_, SHUT_RDWR);
  }
  JoinReader();
}

void Client::JoinReader() {
  // Close and Wait may run on several threads at once; one of them joins.
  std::lock_guard lock(join_mu_);
  // A thread cannot join itself, so a call on the reader thread skips the join.
  if (reader_.joinable() && reader_.get_id() != std::this_thread::get_id()) reader_.join();
}

Error Client::Wait() {
  JoinReader();
  return end_err_;
}

}  // namespace ovix::rtsp
