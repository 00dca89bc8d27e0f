#include "source/rtspproxy/proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <regex>
#include <vector>

#include "base/net.h"
#include "base/strings.h"

namespace ovix::source::rtspproxy {
namespace {

bool WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Buffered reads from the camera side (4096-byte buffer).
class Reader {
 public:
  explicit Reader(int fd) : fd_(fd) {}
  // Next byte without consuming it; false at end of stream or on error.
  bool Peek(char& c) {
    if (!Fill(1)) return false;
    c = buf_[pos_];
    return true;
  }
  // Reads through the next '\n' (included).
  bool ReadLine(std::string& line) {
    line.clear();
    for (;;) {
      if (!Fill(1)) return false;
      const char* start = buf_ + pos_;
      const char* nl = static_cast<const char*>(std::memchr(start, '\n', len_ - pos_));
      size_t take = nl ? static_cast<size_t>(nl - start) + 1 : len_ - pos_;
      line.append(start, take);
      pos_ += take;
      if (nl) return true;
    }
  }
  bool ReadFull(std::string& out, size_t n) {
    out.clear();
    out.reserve(n);
    while (out.size() < n) {
      if (!Fill(1)) return false;
      size_t take = std::min(n - out.size(), len_ - pos_);
      out.append(buf_ + pos_, take);
      pos_ += take;
    }
    return true;
  }
  int err() const { return err_; }

 private:
  bool Fill(size_t need) {
    if (len_ - pos_ >= need) return true;
    if (pos_ > 0) {
      std::memmove(buf_, buf_ + pos_, len_ - pos_);
      len_ -= pos_;
      pos_ = 0;
    }
    while (len_ < need) {
      ssize_t n = ::recv(fd_, buf_ + len_, sizeof buf_ - len_, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        err_ = n == 0 ? 0 : errno;
        return false;
      }
      len_ += static_cast<size_t>(n);
    }
    return true;
  }
  int fd_;
  char buf_[4096];
  size_t pos_ = 0, len_ = 0;
  int err_ = 0;
};

// MIME canonical form: "content-length" -> "Content-Length". Names with
// characters outside tokens are left as they are.
std::string Canonical(std::string name) {
  for (char c : name) {
    if (c == ' ' || c == '\t' || static_cast<unsigned char>(c) < 0x21 || c == ':') return name;
  }
  bool upper = true;
  for (char& c : name) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return name;
}

// One parsed header block: names in order of first appearance, values in order.
struct Headers {
  std::vector<std::string> order;
  std::map<std::string, std::vector<std::string>> values;
  void Add(const std::string& name, std::string value) {
    auto [it, fresh] = values.try_emplace(name);
    if (fresh) order.push_back(name);
    it->second.push_back(std::move(value));
  }
  std::string Get(const std::string& name) const {
    auto it = values.find(name);
    return it == values.end() || it->second.empty() ? "" : it->second.front();
  }
};

// Client to camera: bytes unchanged, until either side ends; then the
// camera's socket is shut so the other direction ends too.
std::jthread CopyClientToCamera(int client_fd, int up) {
  return std::jthread([client_fd, up] {
    char buf[16384];
    for (;;) {
      ssize_t n = ::recv(client_fd, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || !WriteAll(up, buf, static_cast<size_t>(n))) break;
    }
    ::shutdown(up, SHUT_RDWR);
  });
}

// Camera to client: interleaved frames unchanged, RTSP messages passed on
// with their SDP bodies repaired.
class CameraToClient {
 public:
  CameraToClient(int up, int client_fd) : r_(up), client_fd_(client_fd) {}

  // Relays until either side ends. Returns the camera side's read error (0
  // at its end of stream, or when the client could not be written).
  int Run() {
    while (Next()) {
    }
    return err_;
  }

 private:
  bool Next() {
    char first;
    if (!r_.Peek(first)) return ReadFailed();
    return first == '$' ? RelayFrame() : RelayMessage();
  }

  bool ReadFailed() {
    err_ = r_.err();
    return false;
  }

  // '$', channel, 16-bit length, payload.
  bool RelayFrame() {
    if (!r_.ReadFull(frame_, 4)) return ReadFailed();
    size_t n = (static_cast<unsigned char>(frame_[2]) << 8) | static_cast<unsigned char>(frame_[3]);
    std::string payload;
    if (!r_.ReadFull(payload, n)) return ReadFailed();
    frame_ += payload;
    return WriteAll(client_fd_, frame_.data(), frame_.size());
  }

  // Start line, header block, and the body its Content-Length announces.
  bool RelayMessage() {
    std::string start;
    if (!r_.ReadLine(start)) return ReadFailed();
    Headers h;
    if (!ReadHeaders(h)) return ReadFailed();
    body_.clear();
    std::string cl = h.Get("Content-Length");
    char* end = nullptr;
    long long n = cl.empty() ? 0 : std::strtoll(cl.c_str(), &end, 10);
    if (!cl.empty() && end && *end == '\0' && n > 0) {
      if (!r_.ReadFull(body_, static_cast<size_t>(n))) return ReadFailed();
    }
    RepairSDP(h);
    std::string out = start + header_bytes_ + "\r\n" + body_;
    return WriteAll(client_fd_, out.data(), out.size());
  }

  // Reads the header lines through the empty one: their bytes as received
  // into header_bytes_, the parsed fields into h. False when the stream
  // ends first.
  bool ReadHeaders(Headers& h) {
    header_bytes_.clear();
    while (r_.ReadLine(line_)) {
      if (line_ == "\r\n" || line_ == "\n") return true;
      header_bytes_ += line_;
      std::string bare = line_;
      while (!bare.empty() && (bare.back() == '\n' || bare.back() == '\r')) bare.pop_back();
      auto colon = bare.find(':');
      if (colon != std::string::npos && colon >= 1) {
        h.Add(Canonical(strings::Trim(bare.substr(0, colon))),
              strings::Trim(bare.substr(colon + 1)));
      }
    }
    return false;
  }

  // An SDP body that changes when sanitised replaces the original; the
  // header block is then rebuilt with its new Content-Length.
  void RepairSDP(Headers& h) {
    std::string ct = h.Get("Content-Type");
    if (body_.empty() || (ct != "application/sdp" && ct != "application/sdp;charset=UTF-8")) return;
    std::string fixed = SanitizeSDP(body_);
    if (fixed == body_) return;
    body_ = std::move(fixed);
    h.values["Content-Length"] = {std::to_string(body_.size())};
    if (std::find(h.order.begin(), h.order.end(), "Content-Length") == h.order.end()) {
      h.order.push_back("Content-Length");
    }
    header_bytes_.clear();
    for (const auto& name : h.order) {
      for (const auto& v : h.values[name]) header_bytes_ += name + ": " + v + "\r\n";
    }
  }

  Reader r_;
  int client_fd_;
  std::string line_, header_bytes_, body_, frame_;
  int err_ = 0;
};

}  // namespace

std::string SanitizeSDP(const std::string& sdp) {
  static const std::regex kRule(R"((sprop-(?:vps|sps|pps)=)([^;,\s]+),([^;,\s]+(?:,[^;,\s]+)*))");
  std::string out;
  auto begin = std::sregex_iterator(sdp.begin(), sdp.end(), kRule);
  size_t last = 0;
  for (auto it = begin; it != std::sregex_iterator(); ++it) {
    const std::smatch& m = *it;
    out.append(sdp, last, static_cast<size_t>(m.position(0)) - last);
    std::string items = m.str(3);
    out += m.str(1);
    out += items.substr(items.rfind(',') == std::string::npos ? 0 : items.rfind(',') + 1);
    last = static_cast<size_t>(m.position(0) + m.length(0));
  }
  out.append(sdp, last, std::string::npos);
  return out;
}

struct Proxy::Conn {
  int client_fd = -1;
  int upstream_fd = -1;
  std::mutex mu;  // guards upstream_fd publication against Stop
  std::jthread thread;
  std::atomic<bool> done{false};
};

Result<std::unique_ptr<Proxy>> Proxy::New(std::string upstream, log::Logger logger) {
  std::unique_ptr<Proxy> p(new Proxy(std::move(upstream), std::move(logger)));
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail("listen: socket: " + strings::ErrnoText(errno));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 16) != 0) {
    int e = errno;
    ::close(fd);
    return Fail("listen: listen tcp 127.0.0.1:0: " + strings::ErrnoText(e));
  }
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  p->listen_fd_ = fd;
  p->addr_ = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
  p->accept_thread_ = std::jthread([raw = p.get()] { raw->AcceptLoop(); });
  return p;
}

Proxy::Proxy(std::string upstream, log::Logger logger)
    : upstream_(std::move(upstream)), logger_(std::move(logger)) {}

Proxy::~Proxy() { Stop(); }

void Proxy::AcceptLoop() {
  for (;;) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  // the listener was closed
    }
    std::lock_guard lock(mu_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    // Finished handlers are joined as new connections come in.
    conns_.remove_if([](const std::unique_ptr<Conn>& c) { return c->done.load(); });
    auto& c = conns_.emplace_back(std::make_unique<Conn>());
    c->client_fd = fd;
    Conn* raw = c.get();
    c->thread = std::jthread([this, raw] { Handle(*raw); });
  }
}

void Proxy::Handle(Conn& c) {
  std::string dial_err;
  int up = DialUpstream(dial_err);
  if (up < 0) {
    logger_.Warn("rtspproxy upstream dial", {{"err", dial_err}, {"host", upstream_}});
    {
      // Under the lock Stop() shuts it with: the number may be reused at once.
      std::lock_guard lock(c.mu);
      ::shutdown(c.client_fd, SHUT_RDWR);
      ::close(c.client_fd);
      c.client_fd = -1;
    }
    c.done = true;
    return;
  }
  AttachUpstream(c, up);
  std::jthread copier = CopyClientToCamera(c.client_fd, up);
  int err = CameraToClient(up, c.client_fd).Run();
  if (err != 0 && err != EBADF && err != ENOTCONN && !stopping_) {
    logger_.Debug("rtspproxy upstream→client", {{"err", strings::ErrnoText(err)}});
  }
  ::shutdown(c.client_fd, SHUT_RDWR);
  copier.join();
  {
    std::lock_guard lock(c.mu);
    ::close(up);
    c.upstream_fd = -1;
    ::close(c.client_fd);
    c.client_fd = -1;
  }
  c.done = true;
}

int Proxy::DialUpstream(std::string& dial_err) {
  // No time-out of its own, but Stop() must not wait for a camera that never
  // answers: it cancels the dial.
  auto [host, port] = net::SplitHostPort(upstream_, "554");
  auto dialled = net::DialTCP(stop_ctx_, host, port, {.label = upstream_});
  if (dialled) return *dialled;
  if (stop_ctx_->Done()) {
    dial_err = "dial tcp " + upstream_ + ": connect: " + strings::ErrnoText(ECANCELED);
  } else {
    dial_err = dialled.error().message();
  }
  return -1;
}

void Proxy::AttachUpstream(Conn& c, int up) {
  std::lock_guard lock(c.mu);
  c.upstream_fd = up;
  // Stop() ran before the socket was published: it could not shut it.
  if (stopping_) {
    ::shutdown(up, SHUT_RDWR);
    ::shutdown(c.client_fd, SHUT_RDWR);
  }
}

void Proxy::Stop() {
  if (stopping_.exchange(true)) {
    if (accept_thread_.joinable()) accept_thread_.join();
    return;
  }
  stop_ctx_->Cancel();  // ends dials in progress
  if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);
  if (accept_thread_.joinable()) accept_thread_.join();
  std::list<std::unique_ptr<Conn>> all;
  {
    std::lock_guard lock(mu_);
    all.swap(conns_);
  }
  for (auto& c : all) {
    std::lock_guard lock(c->mu);
    if (c->client_fd >= 0) ::shutdown(c->client_fd, SHUT_RDWR);
    if (c->upstream_fd >= 0) ::shutdown(c->upstream_fd, SHUT_RDWR);
  }
  all.clear();  // joins the handlers
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    listen_fd_ = -1;
  }
}

}  // namespace ovix::source::rtspproxy
