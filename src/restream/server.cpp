/*
 * Serves live streams to RTSP clients, with the RTP packets interleaved in the same TCP
 * connection. AcceptLoop gives each connection a thread running Serve, which cuts requests out of
 * the input and has Handle answer them. Clients of one key share a Stream: the first PLAY
 * subscribes it to its publisher, WritePacket turns each picture into frames once, and Push queues
 * these for every reader, whose own thread sends them. Locks are taken in the order sub_mu, then
 * the server's mu_ or the stream's mu, then the connection's mu. Leave undoes a PLAY and ends the
 * subscription with the last reader.
 */
#include "restream/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <deque>
#include <random>
#include <vector>

#include "base/encoding.h"
#include "base/net.h"
#include "base/strings.h"
#include "http/header.h"
#include "http/url.h"
#include "rtsp/rtp.h"
#include "stream/publisher.h"

namespace ovix::restream {

// Handle answers 401 whatever error the login callback gives; this one marks a plain refusal,
// which is not logged, while other errors are.
const Error ErrDenied = Error::New("restream: credentials refused");

namespace {

using Clock = std::chrono::steady_clock;

// The path of a request URI ("rtsp://host:port/a/b?q" or "/a/b"), decoded,
// without its query and without one trailing slash; "" for a malformed
// escape.
std::string URIPath(std::string_view uri) {
  if (auto scheme = uri.find("://"); scheme != std::string_view::npos) {
    auto slash = uri.find('/', scheme + 3);
    uri = slash == std::string_view::npos ? std::string_view("/") : uri.substr(slash);
  }
  uri = uri.substr(0, uri.find('?'));
  std::string path = http::PathUnescape(uri).value_or("");
  if (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// Fills the digits from the right and pads with zeros: Hex(10, 8) gives "0000000a". Bits above the
// asked width are dropped.
std::string Hex(uint64_t v, int digits) {
  static const char* kDigits = "0123456789abcdef";
  std::string s(static_cast<size_t>(digits), '0');
  for (int i = digits - 1; i >= 0; --i, v >>= 4) s[static_cast<size_t>(i)] = kDigits[v & 15];
  return s;
}

// A parsed request head.
struct Request {
  std::string method, uri, version;
  std::vector<std::pair<std::string, std::string>> headers;
  // The first match wins, without regard to case. A missing header and an empty one both give "".
  std::string Header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (http::EqualFold(k, name)) return v;
    }
    return {};
  }
};

// Takes the head without its closing blank line, as Serve cuts it. One bad line refuses the whole
// request; nothing is repaired.
std::optional<Request> ParseRequest(std::string_view head) {
  Request r;
  size_t eol = head.find("\r\n");
  std::string_view line = head.substr(0, eol);
  size_t a = line.find(' ');
  size_t b = a == std::string_view::npos ? a : line.find(' ', a + 1);
  if (a == std::string_view::npos || b == std::string_view::npos || a == 0 || b == a + 1) {
    return std::nullopt;
  }
  // No control characters anywhere (an echoed URI must not carry a line
  // break into an answer); header values may hold tabs.
  for (char ch : head) {
    auto u = static_cast<unsigned char>(ch);
    if ((u < 0x20 && ch != '\r' && ch != '\n' && ch != '\t') || u == 0x7f) return std::nullopt;
  }
  // The loop above lets tabs and line breaks through for the sake of the header lines, so the
  // request line needs its own check.
  if (line.find_first_of("\t\r\n") != std::string_view::npos) return std::nullopt;
  r.method = line.substr(0, a);
  r.uri = line.substr(a + 1, b - a - 1);
  // The version is everything after the second space, so a line with a third space fails the
  // comparison below.
  r.version = line.substr(b + 1);
  if (r.version != "RTSP/1.0") return std::nullopt;
  for (char ch : r.method) {
    if (!std::isupper(static_cast<unsigned char>(ch)) && ch != '_') return std::nullopt;
  }
  // eol is the break that ended the previous line. When the search finds no further one, the rest
  // of the head is the last line and the loop ends after it.
  while (eol != std::string_view::npos) {
    size_t start = eol + 2;
    eol = head.find("\r\n", start);
    std::string_view h = head.substr(start, eol == std::string_view::npos ? eol : eol - start);
    if (h.empty()) continue;
    size_t colon = h.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    if (h.find('\n') != std::string_view::npos || h.find('\r') != std::string_view::npos) {
      return std::nullopt;  // a bare line break
    }
    // Repeated headers are kept in order, which lets Serve count the Content-Length lines.
    r.headers.emplace_back(strings::Trim(h.substr(0, colon), " \t"),
                           strings::Trim(h.substr(colon + 1), " \t"));
  }
  return r;
}

const char* Reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 413:
      return "Request Entity Too Large";
    case 454:
      return "Session Not Found";
    case 455:
      return "Method Not Valid in This State";
    case 459:
      return "Aggregate Operation Not Allowed";
    case 461:
      return "Unsupported Transport";
    case 501:
      return "Not Implemented";
    case 503:
      return "Service Unavailable";
    default:
      return "Error";
  }
}

// Must match the methods Handle accepts; it is sent with OPTIONS and with the 501 for an unknown
// method.
const char kPublic[] = "OPTIONS, DESCRIBE, SETUP, PLAY, TEARDOWN, GET_PARAMETER";

// NTP time (seconds since 1900 in 32.32 fixed point) of a wall-clock time.
uint64_t NTP(std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  // A time before 1970 counts as 1970; a negative remainder cast to unsigned would give a huge
  // fraction.
  if (ns < 0) ns = 0;
  // The constant is the number of seconds between 1900 and 1970.
  uint64_t secs = static_cast<uint64_t>(ns / 1000000000) + 2208988800ULL;
  // Half a second, 500000000 ns, gives 0x80000000. The shifted value stays below 2^62, so it fits
  // in 64 bits.
  uint64_t frac = (static_cast<uint64_t>(ns % 1000000000) << 32) / 1000000000ULL;
  return (secs << 32) | frac;
}

// Most significant byte first, the order RTCP uses on the wire.
void Put32(std::string& s, uint32_t v) {
  for (int i = 3; i >= 0; --i) s += static_cast<char>(v >> (8 * i));
}

}  // namespace

// Accepts exactly two non-empty segments without dots: "/cam1/main" gives "cam1/main", while
// "/cam1", "/a/b/c" and "/a.b/c" give nothing. One leading slash is removed, so "//a/b" fails on
// its empty first segment.
std::optional<std::string> StreamKeyFromPath(std::string_view path) {
  if (path.starts_with('/')) path.remove_prefix(1);
  size_t slash = path.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view cam = path.substr(0, slash), stream = path.substr(slash + 1);
  if (cam.empty() || stream.empty() || stream.find('/') != std::string_view::npos) {
    return std::nullopt;
  }
  if (cam.find('.') != std::string_view::npos || stream.find('.') != std::string_view::npos) {
    return std::nullopt;
  }
  return std::string(path);
}

Result<std::string> DescriptionFromStreamInfo(const domain::StreamInfo& info) {
  std::string fmtp, encoding;
  if (info.Codec == domain::CodecH264) {
    // The profile id below reads bytes 1 to 3 of the SPS, hence the minimum of four. An SPS
    // starting 67 42 00 1f gives "42001f".
    if (info.SPS.size() < 4 || info.PPS.empty()) {
      return Fail("restream: stream parameters not known yet");
    }
    encoding = "H264";
    fmtp = "packetization-mode=1;profile-level-id=" +
           Hex((static_cast<uint8_t>(info.SPS[1]) << 16) |
                   (static_cast<uint8_t>(info.SPS[2]) << 8) | static_cast<uint8_t>(info.SPS[3]),
               6) +
           ";sprop-parameter-sets=" + encoding::Base64Encode(info.SPS) + "," +
           encoding::Base64Encode(info.PPS);
  } else if (info.Codec == domain::CodecH265) {
    if (info.VPS.empty() || info.SPS.empty() || info.PPS.empty()) {
      return Fail("restream: stream parameters not known yet");
    }
    encoding = "H265";
    fmtp = "sprop-vps=" + encoding::Base64Encode(info.VPS) +
           ";sprop-sps=" + encoding::Base64Encode(info.SPS) +
           ";sprop-pps=" + encoding::Base64Encode(info.PPS);
  } else {
    return Fail("unsupported restream codec " + std::string(domain::String(info.Codec)));
  }
  // Three values here are tied to other code: payload type 96 to the packetizer made in OnStart,
  // the 90000 clock to the scaling in WritePacket, and "trackID=0" to the URL that SETUP takes
  // apart.
  return "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=ovixd\r\nc=IN IP4 0.0.0.0\r\nt=0 0\r\n"
         "a=control:*\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 " +
         encoding + "/90000\r\na=fmtp:96 " + fmtp + "\r\na=control:trackID=0\r\n";
}

// One access unit as interleaved frames on channel 0, shared by every
// client of the stream.
struct Unit {
  // Each frame is '$', a channel byte, a two-byte length and one RTP packet. The bytes are shared
  // between threads, so they must not change once the unit is handed out.
  std::string bytes;
  bool keyframe = false;
  uint32_t timestamp = 0;
  // Sent as "seq" in the RTP-Info of a client that starts with this picture.
  uint16_t first_sequence = 0;
  std::chrono::system_clock::time_point wall;
  uint32_t packets = 0, octets = 0;
};

// One client connection and its (single) session.
struct Server::Conn {
  int fd = -1;
  int wake = -1;  // eventfd: data queued, or stop
  std::string peer;
  // Set by other threads and followed by Wake; Serve looks at it at the top of each round.
  std::atomic<bool> stop{false};
  // The last thing Serve sets, so a join after seeing it is short.
  std::atomic<bool> done{false};
  std::atomic<bool> streaming{false};  // playing, as other threads see it
  // EvictIdle sends away the connection with the earliest value first.
  std::chrono::steady_clock::time_point opened = std::chrono::steady_clock::now();

  // Session state, on the connection's thread only.
  std::string session;
  // Set by SETUP. A later PLAY uses it in place of the key in its own URL.
  std::string key;
  bool setup = false;
  bool playing = false;
  int rtcp_channel = 1;
  std::shared_ptr<Stream> stream;  // the stream it plays
  // Authorization value -> the account's check and when it was verified.
  std::map<std::string, std::pair<CameraCheck, std::chrono::steady_clock::time_point>> logins;

  // Filled by the stream's delivery thread.
  std::mutex mu;
  std::deque<std::shared_ptr<const std::string>> out;
  // Counts unsent bytes, including the rest of a partly sent piece. It must change together with
  // the queue, as the drop limit is measured against it.
  size_t out_bytes = 0;
  bool waiting_key = true;
  // Once set it stays set: PushLocked adds no more pictures and Serve closes the connection.
  bool dropped = false;
  int rtp_channel = 0;
  uint32_t ssrc = 0;
  // Timestamp and wall time belong to the same picture; a sender report carries the pair so that
  // the client can relate the two clocks.
  uint32_t last_ts = 0;
  std::chrono::system_clock::time_point last_wall;
  // Totals for the sender reports, counted when a picture is queued, not when it is sent. They
  // wrap at 32 bits.
  uint32_t packets = 0, octets = 0;

  // The socket is closed by the connection's thread; the wake descriptor
  // only here, as Close and the stream's delivery may still wake it.
  ~Conn() {
    if (wake >= 0) ::close(wake);
  }
  // Wakes that come before Serve reads the counter merge into one. The result of the write can be
  // ignored: it would block only with the counter near its maximum, and then the descriptor is
  // readable anyway.
  void Wake() {
    uint64_t one = 1;
    (void)!::write(wake, &one, sizeof one);
  }
  // Queues bytes to send (an answer, a report); false past the bound.
  void QueueLocked(std::shared_ptr<const std::string> b, size_t max) {
    // Past the bound nothing is queued and the flag tells Serve to close. With a bound of 1000 and
    // 900 queued, a piece of 100 still fits and one of 101 drops the client.
    if (out_bytes + b->size() > max) {
      dropped = true;
      return;
    }
    out_bytes += b->size();
    out.push_back(std::move(b));
  }
  void Queue(std::string s, size_t max) {
    {
      std::lock_guard lock(mu);
      QueueLocked(std::make_shared<const std::string>(std::move(s)), max);
    }
    // Done after the lock is released, so that the woken thread does not run straight into it.
    Wake();
  }
  // An access unit for a playing client; from its first keyframe on.
  void Push(const std::shared_ptr<const Unit>& u, const std::shared_ptr<const std::string>& bytes,
            size_t max) {
    {
      std::lock_guard lock(mu);
      PushLocked(u, bytes, max);
    }
    Wake();
  }
  // The caller holds mu. Kept apart from Push because PLAY queues its answer and the cached
  // pictures under one hold of the lock.
  void PushLocked(const std::shared_ptr<const Unit>& u,
                  const std::shared_ptr<const std::string>& bytes, size_t max) {
    {
      if (dropped) return;
      // Pictures before a keyframe refer to ones this client never got, so it could not decode
      // them.
      if (waiting_key && !u->keyframe) return;
      waiting_key = false;
      std::shared_ptr<const std::string> b = bytes;
      if (rtp_channel != 0) {
        // Another channel than the one the frames were built for.
        auto copy = std::make_shared<std::string>(*bytes);
        // Steps from frame to frame by the length field: with length bytes 05 78 (1400), i moves
        // on by 1404 to the next '$'. The shared bytes stay untouched because this works on a
        // copy.
        for (size_t i = 0; i + 4 <= copy->size();) {
          (*copy)[i + 1] = static_cast<char>(rtp_channel);
          i += 4 +
               ((static_cast<uint8_t>((*copy)[i + 2]) << 8) | static_cast<uint8_t>((*copy)[i + 3]));
        }
        b = std::move(copy);
      }
      QueueLocked(std::move(b), max);
      last_ts = u->timestamp;
      last_wall = u->wall;
      packets += u->packets;
      octets += u->octets;
    }
  }
};

// The stream's one subscriber: packetises each picture once for all clients.
class Server::Subscriber : public domain::Subscriber {
 public:
  Subscriber(std::string key, Stream* stream) : id_("restream:" + std::move(key)), s_(stream) {}
  std::string ID() const override { return id_; }
  Error OnStart(const domain::StreamInfo& info) override;
  Error WritePacket(const domain::Packet& p) override;
  void OnStop(const Error& err) override;

 private:
  std::string id_;
  // A plain pointer, as the stream owns this object and a shared pointer back would keep both
  // alive. The stream ends its subscription before its members go.
  Stream* s_;
};

// One served stream.
struct Server::Stream {
  std::string key;
  // GetOrCreate compares this with the provider's current publisher to notice that a stream is
  // outdated.
  std::shared_ptr<stream::Publisher> pub;
  std::string sdp;
  bool h265 = false;
  uint32_t ssrc = 0;
  size_t max_queued = 0;
  std::shared_ptr<Subscriber> sub;
  // Taken for subscribing and for the last reader's leaving, so that a
  // stream has one subscription at a time.
  std::mutex sub_mu;
  // Guarded by sub_mu. While it is empty the stream gets no pictures, even if clients have already
  // described it or set it up.
  stream::Subscription subscription;  // while somebody plays

  std::mutex mu;
  // Empty until OnStart; WritePacket ignores packets while it is.
  std::optional<rtsp::VideoPacketizer> packer;
  std::vector<std::shared_ptr<Conn>> readers;
  // The pictures since the last keyframe, so that a new client starts at
  // once (at most kGOPUnits pictures and half a client's queue; beyond, none
  // until the next keyframe).
  static constexpr size_t kGOPUnits = 300;
  std::vector<std::shared_ptr<const Unit>> gop;
  size_t gop_bytes = 0;
  // Goes from false to true once. An ended stream is not revived; GetOrCreate makes a new one in
  // its place.
  std::atomic<bool> ended{false};
  // Scratch space kept between calls to save allocations. The views point into the packet being
  // written and mean nothing after WritePacket returns.
  std::vector<std::string_view> nalus;

  // The subscriber's OnStop uses the members above: the subscription ends
  // first.
  ~Stream() { subscription.Reset(); }
};

Error Server::Subscriber::OnStart(const domain::StreamInfo& info) {
  if (info.Codec != domain::CodecH264 && info.Codec != domain::CodecH265) {
    return Error::New("unsupported restream format " + std::string(domain::String(info.Codec)));
  }
  std::lock_guard lock(s_->mu);
  // Payload type 96 and the ssrc must agree with the SDP and the SETUP answer. The sequence starts
  // at a random number, as RTP advises.
  s_->packer.emplace(info.Codec == domain::CodecH265, 96, s_->ssrc,
                     static_cast<uint16_t>(std::random_device{}()));
  return {};
}

// Runs on the publisher's delivery. It makes one unit, updates the keyframe cache and hands the
// unit to every reader, all under the stream's lock, so a PLAY joining meanwhile sees a picture
// either in the cache or as a new one, not twice or not at all.
Error Server::Subscriber::WritePacket(const domain::Packet& p) {
  if (p.Audio || (p.Codec != domain::CodecH264 && p.Codec != domain::CodecH265)) return {};
  std::lock_guard lock(s_->mu);
  if (!s_->packer) return {};
  domain::SplitNALs(p.Data, &s_->nalus);
  if (s_->nalus.empty()) return {};
  int64_t pts = p.PTS;
  // Scales to the 90 kHz clock: a PTS of 40 with a time scale of 1000 becomes 3600. A time scale
  // of 0 is taken as already 90 kHz.
  if (p.TimeScale != 0 && p.TimeScale != 90000) pts = pts * 90000 / p.TimeScale;
  auto u = std::make_shared<Unit>();
  u->keyframe = p.Keyframe;
  // Keeping the low 32 bits is intended: RTP timestamps wrap.
  u->timestamp = static_cast<uint32_t>(pts);
  u->wall = p.Received == std::chrono::system_clock::time_point{} ? std::chrono::system_clock::now()
                                                                  : p.Received;
  // Read before Pack, which uses up one number for each packet.
  u->first_sequence = s_->packer->NextSequence();
  s_->packer->Pack(s_->nalus, u->timestamp, [&](const std::string& rtp) {
    // Channel 0 is a default; PushLocked rewrites it for clients that chose another.
    u->bytes += '$';
    u->bytes += '\0';
    u->bytes += static_cast<char>(rtp.size() >> 8);
    u->bytes += static_cast<char>(rtp.size());
    u->bytes += rtp;
    ++u->packets;
    // Leaves out the 12-byte fixed RTP header, since a sender report counts payload bytes.
    u->octets += static_cast<uint32_t>(rtp.size() - 12);
  });
  // Points at the bytes but shares ownership of the whole unit, so a client's queue keeps the unit
  // alive without copying the text.
  auto bytes = std::shared_ptr<const std::string>(u, &u->bytes);
  if (u->keyframe) {
    s_->gop.clear();
    s_->gop_bytes = 0;
  }
  // A picture is cached only behind a keyframe. When the 301st picture arrives, size is 300, the
  // test fails and the cache is emptied; it then stays empty until the next keyframe, because a
  // group with a gap could not be decoded.
  if ((u->keyframe || !s_->gop.empty()) && s_->gop.size() < Stream::kGOPUnits &&
      s_->gop_bytes + u->bytes.size() <= s_->max_queued / 2) {
    s_->gop.push_back(u);
    s_->gop_bytes += u->bytes.size();
  } else {
    s_->gop.clear();
    s_->gop_bytes = 0;
  }
  for (const auto& c : s_->readers) c->Push(u, bytes, s_->max_queued);
  return {};
}

void Server::Subscriber::OnStop(const Error&) {
  // The publisher is gone (a camera reconnect makes a new one): its clients
  // are let go so that they come back to the new one.
  s_->ended.store(true);
  // The ended flag is set before this lock is taken, and PLAY checks it under the same lock. A
  // client added earlier is therefore found in the loop below, and a later one sees the flag and
  // is not added.
  std::lock_guard lock(s_->mu);
  for (const auto& c : s_->readers) {
    c->stop.store(true);
    c->Wake();
  }
}

Server::Server(Options opts, std::shared_ptr<const delivery::PublisherProvider> provider,
               log::Logger logger)
    : opts_(std::move(opts)), provider_(std::move(provider)), log_(std::move(logger)) {}

Server::~Server() {
  // Released first, so that the context cannot call Close on an object being destroyed.
  ctx_hook_.Release();
  Close();
}

// Empty until Start has bound the socket, then the real address and port, even when port 0 was
// configured.
std::string Server::Addr() const {
  std::lock_guard lock(mu_);
  return addr_;
}

size_t Server::Streams() const {
  std::lock_guard lock(mu_);
  return streams_.size();
}

Error Server::Start(const ContextPtr& ctx) {
  std::unique_lock lock(mu_);
  if (started_) return Error::New("restream server already started");
  auto [host, port] = net::SplitHostPort(opts_.Addr, "8554");
  addrinfo hints{};
  // Without a host the server listens on the IPv6 wildcard address, which also takes IPv4 clients
  // once IPV6_V6ONLY is switched off below.
  hints.ai_family = host.empty() ? AF_INET6 : AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0 && host.empty()) {
    hints.ai_family = AF_INET;  // no IPv6 here
    rc = ::getaddrinfo(nullptr, port.c_str(), &hints, &res);
  }
  if (rc != 0) {
    return Error::Wrap("restream rtsp start",
                       Error::New(std::string("resolve: ") + gai_strerror(rc)));
  }
  int fd = -1;
  int err = 0;
  // The first address that can be bound and listened on is used. If none can, err holds the reason
  // of the last attempt.
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      err = errno;
      continue;
    }
    int one = 1, zero = 0;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (ai->ai_family == AF_INET6 && host.empty()) {
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    }
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) == 0 && ::listen(fd, 64) == 0) break;
    // Saved before close, which may overwrite errno.
    err = errno;
    ::close(fd);
    fd = -1;
  }
  ::freeaddrinfo(res);
  if (fd < 0) {
    return Error::Wrap("restream rtsp start",
                       Error::New("listen " + opts_.Addr + ": " + std::strerror(err)));
  }
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  char buf[INET6_ADDRSTRLEN] = {};
  int bound_port = 0;
  if (ss.ss_family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
    bound_port = ntohs(in->sin_port);
    addr_ = std::string(buf) + ":" + std::to_string(bound_port);
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
    bound_port = ntohs(in6->sin6_port);
    addr_ = "[" + std::string(buf) + "]:" + std::to_string(bound_port);
  }
  // Close writes to this descriptor and nobody reads it, so it stays readable and the accept loop
  // cannot miss the signal.
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) {
    int e = errno;
    ::close(fd);
    return Error::Wrap("restream rtsp start",
                       Error::New(std::string("eventfd: ") + std::strerror(e)));
  }
  // Both descriptors must be set before the thread starts, as AcceptLoop reads them without the
  // lock.
  listen_fd_ = fd;
  started_ = true;
  acceptor_ = std::thread([this] { AcceptLoop(); });
  lock.unlock();  // a context already done closes at once
  auto hook = ctx->OnDone([this] { Close(); });
  lock.lock();
  ctx_hook_ = std::move(hook);
  return {};
}

// Shuts down in dependency order: the acceptor first, so that no connection is added, then the
// connection threads, then the descriptors, and the subscriptions last. It returns at once if
// Start never succeeded, and later callers wait until the first has finished.
void Server::Close() {
  std::thread acceptor;
  std::list<Running> conns;
  std::map<std::string, std::shared_ptr<Stream>> streams;
  {
    std::unique_lock lock(mu_);
    if (!started_) return;
    if (closed_) {
      // Another caller is closing: return once it is done.
      closed_cv_.wait(lock, [&] { return close_done_; });
      return;
    }
    closed_ = true;
    uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
    // Moved out so that the join happens without the lock; AcceptLoop takes the same lock in Reap
    // and would otherwise never end.
    acceptor = std::move(acceptor_);
  }
  if (acceptor.joinable()) acceptor.join();
  {
    std::lock_guard lock(mu_);
    for (auto& r : conns_) {
      r.conn->stop.store(true);
      r.conn->Wake();
    }
    conns.swap(conns_);
  }
  // Also without the lock, because a connection thread needs it in Leave and in GetOrCreate.
  for (auto& r : conns) {
    if (r.thread.joinable()) r.thread.join();
  }
  {
    std::lock_guard lock(mu_);
    // Taken out under the lock but reset outside it, as ending a subscription can wait for another
    // thread.
    streams.swap(streams_);
    ::close(listen_fd_);
    ::close(wake_fd_);
    listen_fd_ = wake_fd_ = -1;
  }
  for (auto& [key, s] : streams) s->subscription.Reset();
  {
    std::lock_guard lock(mu_);
    close_done_ = true;
  }
  closed_cv_.notify_all();
}

// Joins the threads of finished connections. They are moved to a local list first, so that no join
// happens under the lock.
void Server::Reap(bool all) {
  std::list<Running> finished;
  {
    std::lock_guard lock(mu_);
    for (auto it = conns_.begin(); it != conns_.end();) {
      if (all || it->conn->done.load()) {
        // The iterator steps on before the splice, because its node then belongs to the other
        // list.
        finished.splice(finished.end(), conns_, it++);
      } else {
        ++it;
      }
    }
  }
  for (auto& r : finished) {
    if (r.thread.joinable()) r.thread.join();
  }
}

// Makes room by telling the oldest connection that is not playing to stop. True means the newcomer
// may be taken although the old thread still counts, so the limit can be passed for a moment: with
// a limit of 100 and a slack of 8, nothing more is evicted from 108 on.
bool Server::EvictIdle() {
  // Connections already told to go still count until their thread ends:
  // a few may be in flight, not an unbounded number.
  if (connections_.load() >= opts_.MaxConnections + kEvictingSlack) return false;
  std::lock_guard lock(mu_);
  Conn* oldest = nullptr;
  for (const auto& r : conns_) {
    Conn& c = *r.conn;
    // One already told to stop is skipped, since choosing it again would free no further place.
    if (c.done.load() || c.stop.load() || c.streaming.load()) continue;
    if (!oldest || c.opened < oldest->opened) oldest = &c;
  }
  if (!oldest) return false;
  oldest->stop.store(true);
  oldest->Wake();
  return true;
}

void Server::AcceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    // The timeout of one second lets Reap join finished threads even when nobody connects.
    int rc = ::poll(fds, 2, 1000);
    if (rc < 0 && errno != EINTR) break;
    if (fds[1].revents) break;
    Reap(false);
    if (!(fds[0].revents & POLLIN)) continue;
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    int fd =
        ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      // Out of descriptors, the waiting connection stays in the queue and keeps the socket
      // readable. Without the pause this loop would spin.
      if (errno == EMFILE || errno == ENFILE)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    // Full, or no resources for one more: a short answer and the door.
    auto refuse = [fd] {
      // CSeq is 0 because no request has been read whose number could be repeated.
      static const char kBusy[] = "RTSP/1.0 503 Service Unavailable\r\nCSeq: 0\r\n\r\n";
      (void)!::send(fd, kBusy, sizeof kBusy - 1, MSG_NOSIGNAL);
      ::close(fd);
    };
    if (connections_.load() >= opts_.MaxConnections && !EvictIdle()) {
      refuse();
      continue;
    }
    // Small pieces such as answers and reports go out without waiting for earlier data to be
    // acknowledged.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto c = std::make_shared<Conn>();
    c->fd = fd;
    c->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (c->wake < 0) {
      refuse();
      continue;
    }
    char host[INET6_ADDRSTRLEN] = {};
    if (ss.ss_family == AF_INET) {
      ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&ss)->sin_addr, host, sizeof host);
    } else {
      ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&ss)->sin6_addr, host, sizeof host);
    }
    c->peer = host;
    // An IPv4 client on the IPv6 socket appears with the seven-character prefix "::ffff:", which
    // is cut so that the peer reads as a plain IPv4 address.
    if (c->peer.starts_with("::ffff:")) c->peer = c->peer.substr(7);
    // Counted before the thread exists, since Serve subtracts one when it ends. The catch below
    // takes it back if no thread could be started.
    ++connections_;
    std::lock_guard lock(mu_);
    try {
      conns_.push_back({c, std::thread([this, c] { Serve(c); })});
    } catch (const std::system_error&) {
      // No thread to be had (a task limit): this client is turned away,
      // the daemon goes on.
      --connections_;
      refuse();
    }
  }
}

Result<std::shared_ptr<Server::Stream>> Server::GetOrCreate(const std::string& key, int* status) {
  *status = 404;
  // Asked before the lock is taken, so a slow provider does not hold up the rest of the server.
  auto pub = provider_ ? provider_->Publisher(key) : nullptr;
  std::lock_guard lock(mu_);
  if (closed_) return Fail("restream: closed");
  auto it = streams_.find(key);
  // Reused only while its publisher is the current one. After a camera reconnect the provider
  // returns another publisher, and a new stream is made even if the old one has not ended yet.
  if (it != streams_.end() && !it->second->ended.load() && it->second->pub == pub) {
    return it->second;
  }
  if (!pub) return Fail("restream: unknown stream " + log::Quote(key));
  auto sdp = DescriptionFromStreamInfo(pub->Info());
  if (!sdp) {
    log_.Warn("restream describe", {{"stream", key}, {"err", sdp.error()}});
    return Fail(sdp.error());
  }
  // An entry of an ended publisher is replaced; its clients (which hold it)
  // have been let go.
  if (it != streams_.end()) streams_.erase(it);
  auto s = std::make_shared<Stream>();
  s->key = key;
  s->pub = pub;
  s->sdp = std::move(*sdp);
  s->h265 = pub->Info().Codec == domain::CodecH265;
  s->ssrc = static_cast<uint32_t>(std::random_device{}());
  s->max_queued = opts_.MaxQueued;
  s->sub = std::make_shared<Subscriber>(key, s.get());
  // The entry has no subscription yet; the first PLAY makes it.
  streams_[key] = s;
  return s;
}

// Takes the connection out of its stream. It runs after TEARDOWN and again when Serve ends; the
// second call finds playing false and does nothing.
void Server::Leave(Conn& c) {
  if (!c.playing) return;
  c.playing = false;
  c.streaming.store(false);
  std::shared_ptr<Stream> st = std::move(c.stream);
  if (!st) return;
  // Declared outside the locked block so that the subscription outlives the locks. OnStop takes
  // the stream's lock, so waiting for it with that lock held would never end.
  stream::Subscription ending;
  {
    std::lock_guard g(st->sub_mu);
    bool empty;
    {
      std::lock_guard lock(st->mu);
      auto& r = st->readers;
      r.erase(std::remove_if(r.begin(), r.end(), [&](const auto& x) { return x.get() == &c; }),
              r.end());
      empty = r.empty();
    }
    if (empty) {
      // Emptying the subscription and removing the map entry both happen under sub_mu. A PLAY
      // waiting for that lock then finds the stream gone from the map and looks up a new one.
      ending = std::move(st->subscription);
      std::lock_guard lock(mu_);
      auto it = streams_.find(st->key);
      // The key may already belong to a newer stream, which must stay.
      if (it != streams_.end() && it->second == st) streams_.erase(it);
    }
  }
  ending.Reset();  // outside every lock: waits for the subscriber's OnStop
}

// Answers one request, leaving the text in *answer. False means that the connection closes once
// the answer is sent. A PLAY that starts playback queues its answer itself and leaves *answer
// empty.
bool Server::Handle(const std::shared_ptr<Conn>& cp, const std::string& head, std::string* answer) {
  Conn& c = *cp;
  auto req = ParseRequest(head);
  auto respond = [&](int status, const std::string& cseq, const std::string& extra,
                     const std::string& body = "") {
    std::string out = "RTSP/1.0 " + std::to_string(status) + " " + Reason(status) + "\r\n";
    if (!cseq.empty()) out += "CSeq: " + cseq + "\r\n";
    out += "Server: ovixd\r\n" + extra;
    if (!body.empty()) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    out += "\r\n" + body;
    *answer = std::move(out);
  };
  if (!req) {
    respond(400, "", "");
    return false;  // not RTSP: nothing more is read
  }
  const std::string cseq = req->Header("CSeq");
  // The value is echoed in every later answer, so it must be a plain number of at most 16 digits.
  // The refusal carries no CSeq but keeps the connection.
  if (cseq.empty() || cseq.size() > 16 ||
      cseq.find_first_not_of("0123456789") != std::string::npos) {
    respond(400, "", "");
    return true;
  }
  const std::string& m = req->method;
  if (m == "OPTIONS") {
    respond(200, cseq, std::string("Public: ") + kPublic + "\r\n");
    return true;
  }
  if (m != "DESCRIBE" && m != "SETUP" && m != "PLAY" && m != "TEARDOWN" && m != "GET_PARAMETER") {
    respond(501, cseq, std::string("Public: ") + kPublic + "\r\n");
    return true;
  }
  // The session the request names must be this connection's.
  const std::string named = req->Header("Session").substr(0, req->Header("Session").find(';'));
  if ((m == "SETUP" || m == "PLAY" || m == "TEARDOWN" || m == "GET_PARAMETER") && !named.empty() &&
      named != c.session) {
    respond(454, cseq, "");
    return true;
  }
  // Works as a keep-alive: Serve restarts the idle time at every complete request.
  if (m == "GET_PARAMETER") {
    respond(200, cseq, c.session.empty() ? "" : "Session: " + c.session + "\r\n");
    return true;
  }
  if (m == "TEARDOWN") {
    Leave(c);
    c.setup = false;
    respond(200, cseq, "");
    return false;
  }

  // DESCRIBE, SETUP, PLAY: the stream key of the path (a SETUP names the
  // track after it).
  std::string path = URIPath(req->uri);
  // -1 means that the URL names no track, which SETUP accepts like track 0.
  int track = -1;
  if (m == "SETUP" || m == "PLAY") {
    auto slash = path.rfind('/');
    if (slash != std::string::npos && path.compare(slash + 1, 8, "trackID=") == 0) {
      std::string n = path.substr(slash + 9);
      // "/cam1/main/trackID=0" gives track 0 and the path "/cam1/main". Anything but one to six
      // digits becomes 99, which SETUP answers with 404; the length limit also keeps stoi within
      // range.
      track = n.empty() || n.size() > 6 || n.find_first_not_of("0123456789") != std::string::npos
                  ? 99
                  : std::stoi(n);
      path = path.substr(0, slash);
    }
  }
  std::optional<std::string> key = StreamKeyFromPath(path);
  if (m == "PLAY" && !key && !c.key.empty()) key = c.key;  // an aggregate URL
  if (!key) {
    respond(400, cseq, "");
    return true;
  }
  // The key from SETUP wins over the URL, so the rights check and the lookup below concern the
  // stream that was set up.
  if (m == "PLAY" && !c.key.empty()) key = c.key;

  // With accounts: Basic credentials, then the camera's rights.
  if (opts_.login) {
    const std::string authz = req->Header("Authorization");
    auto challenge = [&] {
      respond(401, cseq, "WWW-Authenticate: Basic realm=\"ovixd\"\r\n");
      return true;
    };
    if (authz.size() < 6 || !http::EqualFold(std::string_view(authz).substr(0, 6), "basic ")) {
      return challenge();
    }
    // bcrypt reads 72 bytes, tokens are 38: longer credentials are refused
    // unread.
    if (authz.size() > 512) return challenge();
    // The whole header value is the key, so other credentials on the same connection are checked
    // afresh.
    auto it = c.logins.find(authz);
    // Verified credentials are trusted for a minute on this connection, so
    // a changed password or a revoked token takes effect soon.
    if (it != c.logins.end() && Clock::now() - it->second.second > std::chrono::minutes(1)) {
      c.logins.erase(it);
      it = c.logins.end();
    }
    if (it == c.logins.end()) {
      auto decoded =
          encoding::Base64Decode(strings::Trim(std::string_view(authz).substr(6), " \t"));
      // The first colon separates the two parts: "a:b:c" gives "a" and "b:c", so a password may
      // contain colons.
      size_t colon = decoded ? decoded->find(':') : std::string::npos;
      if (colon == std::string::npos) return challenge();
      auto check = opts_.login(decoded->substr(0, colon), decoded->substr(colon + 1), c.peer);
      if (!check) {
        if (!Error::Is(check.error(), ErrDenied)) {
          log_.Warn("restream login", {{"peer", c.peer}, {"err", Error(check.error())}});
        }
        return challenge();
      }
      // Bounds the memory of one connection; after clearing, earlier credentials are simply
      // checked again.
      if (c.logins.size() >= 4) c.logins.clear();
      it = c.logins.emplace(authz, std::make_pair(std::move(*check), Clock::now())).first;
    }
    // Asked on each request, even with remembered credentials. An error counts as a refusal.
    auto may = it->second.first(std::string(domain::SplitStreamKey(*key).first));
    if (!may || !*may) {
      respond(403, cseq, "");
      return true;
    }
  }

  int status = 404;
  auto s = GetOrCreate(*key, &status);
  if (!s) {
    respond(status, cseq, "");
    return true;
  }
  if (m == "DESCRIBE") {
    std::string url = req->uri.substr(0, req->uri.find('?'));
    // The SDP names its track relative to this URL. Without the final slash, "trackID=0" would
    // replace the last path segment instead of following it.
    if (!url.ends_with('/')) url += '/';
    respond(200, cseq, "Content-Type: application/sdp\r\nContent-Base: " + url + "\r\n", (*s)->sdp);
    return true;
  }
  if (m == "SETUP") {
    if (track > 0) {
      respond(404, cseq, "");  // one track only
      return true;
    }
    // A repeated SETUP for the same key before PLAY is allowed and may change the channels.
    if (c.playing || (c.setup && c.key != *key)) {
      respond(459, cseq, "");
      return true;
    }
    std::string transport = req->Header("Transport");
    // Only RTP over this connection; a client offering several transports
    // lists them separated by commas.
    std::string chosen;
    // Takes the first TCP offer: from "RTP/AVP;unicast,RTP/AVP/TCP;interleaved=0-1" the second is
    // chosen.
    for (size_t from = 0; from <= transport.size();) {
      size_t comma = std::min(transport.find(',', from), transport.size());
      std::string t = strings::Trim(std::string_view(transport).substr(from, comma - from), " \t");
      if (t.starts_with("RTP/AVP/TCP")) {
        chosen = t;
        break;
      }
      from = comma + 1;
    }
    if (chosen.empty()) {
      respond(461, cseq, "");
      return true;
    }
    // "RTP/AVP/TCP[;...]" for playing, on two distinct channels 0..255.
    int rtp = 0, rtcp = 1;
    // The prefix test above would also let a longer name such as "RTP/AVP/TCPX" through.
    bool usable = chosen == "RTP/AVP/TCP" || chosen.starts_with("RTP/AVP/TCP;");
    if (usable && chosen.find("mode=record") != std::string::npos) usable = false;
    if (auto at = chosen.find("interleaved="); usable && at != std::string::npos) {
      std::string_view v = std::string_view(chosen).substr(at + 12);
      v = v.substr(0, v.find(';'));
      auto dash = v.find('-');
      // The whole text must be a number that fits in the one-byte channel field; "1x" and "256"
      // both fail.
      auto number = [](std::string_view t, int* out) {
        auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), *out);
        return ec == std::errc() && p == t.data() + t.size() && *out >= 0 && *out <= 255;
      };
      if (!number(v.substr(0, dash), &rtp)) usable = false;
      if (usable && dash != std::string_view::npos) {
        usable = number(v.substr(dash + 1), &rtcp);
      } else {
        // With a single channel the next one is used for RTCP: "interleaved=4" gives 4 and 5, and
        // 255 is refused because 256 does not fit.
        rtcp = rtp + 1;
      }
      if (rtcp > 255 || rtcp == rtp) usable = false;
    }
    if (!usable) {
      respond(461, cseq, "");
      return true;
    }
    if (c.session.empty()) {
      // The counter keeps ids distinct even if two random halves are equal. Later SETUPs on the
      // connection keep the id.
      c.session = Hex(std::random_device{}(), 8) + Hex(++session_seq_, 8);
    }
    c.key = *key;
    c.setup = true;
    c.rtcp_channel = rtcp;
    {
      // PushLocked reads this channel on the delivery thread, hence the lock; the RTCP channel is
      // used by this thread alone.
      std::lock_guard lock(c.mu);
      c.rtp_channel = rtp;
    }
    respond(200, cseq,
            "Transport: RTP/AVP/TCP;unicast;interleaved=" + std::to_string(rtp) + "-" +
                std::to_string(rtcp) + ";ssrc=" + Hex((*s)->ssrc, 8) + "\r\nSession: " + c.session +
                ";timeout=60\r\n");
    return true;
  }
  // PLAY
  if (!c.setup) {
    respond(455, cseq, "");
    return true;
  }
  if (c.playing) {
    respond(200, cseq, "Session: " + c.session + "\r\n");
    return true;
  }
  std::shared_ptr<Stream> st = *s;
  // The answer is queued before any picture: a client drops what arrives
  // while it waits for the answer. It names the track's URL on the authority
  // the client used.
  std::string play_url = "/" + *key + "/trackID=0";
  if (auto scheme = req->uri.find("://"); scheme != std::string::npos) {
    play_url = req->uri.substr(0, req->uri.find('/', scheme + 3)) + play_url;
  }
  // Needs the connection's lock held. Without a cached picture the first sequence number is
  // unknown here, so seq and rtptime are left out.
  auto answer_with = [&](const std::shared_ptr<const Unit>& first) {
    std::string info = "RTP-Info: url=" + play_url;
    if (first) {
      info += ";seq=" + std::to_string(first->first_sequence) +
              ";rtptime=" + std::to_string(first->timestamp);
    }
    std::string out = "RTSP/1.0 200 OK\r\nCSeq: " + cseq +
                      "\r\nServer: ovixd\r\nSession: " + c.session + "\r\nRange: npt=0.000-\r\n" +
                      info + "\r\n\r\n";
    c.QueueLocked(std::make_shared<const std::string>(std::move(out)), opts_.MaxQueued);
  };
  // Joins the current stream for the key. A stale one is looked up again at tries 0, 1 and 2; if
  // it is stale once more at 3, the answer is 503.
  for (int tries = 0;; ++tries) {
    std::unique_lock g(st->sub_mu);
    {
      // A stream that ended, or that its last client let go meanwhile, is
      // not joined: the current one is looked up again.
      std::unique_lock lock(mu_);
      auto it = streams_.find(*key);
      if (st->ended.load() || it == streams_.end() || it->second != st) {
        // GetOrCreate takes the server's lock itself. The stream's lock must go too, as the old
        // stream may be freed when st changes.
        lock.unlock();
        g.unlock();
        int again_status = 404;
        auto again = tries < 3 ? GetOrCreate(*key, &again_status)
                               : Result<std::shared_ptr<Stream>>(Fail("restream: stream gone"));
        if (!again) {
          respond(tries < 3 ? again_status : 503, cseq, "");
          return true;
        }
        st = *again;
        continue;
      }
    }
    // sub_mu is held from this test to the end of the round, so two clients starting together
    // cannot both subscribe.
    if (!st->subscription) {
      // The first client subscribes; the pictures wait in the stream's
      // group-of-pictures cache until it is added below.
      Result<stream::Subscription> sub = Fail("restream: no thread for the subscription");
      try {
        sub = st->pub->Subscribe(st->sub);
      } catch (const std::system_error&) {
      }
      if (!sub) {
        log_.Warn("restream subscribe", {{"stream", *key}, {"err", sub.error()}});
        respond(503, cseq, "");
        return true;
      }
      st->subscription = std::move(*sub);
    }
    // Under the stream's lock: the answer, the cached pictures from the last
    // keyframe, then every new one, with nothing in between.
    std::lock_guard lock(st->mu);
    // The publisher may have stopped since the check above. OnStop has then already gone through
    // the readers and would not reach this client.
    if (st->ended.load()) {
      respond(503, cseq, "");
      return true;
    }
    {
      std::lock_guard cl(c.mu);
      c.ssrc = st->ssrc;
      c.waiting_key = true;
      // A cache that would fill half of the client's queue is left out: the
      // client starts at the next keyframe instead of being dropped at once.
      const bool replay = !st->gop.empty() && st->gop_bytes <= opts_.MaxQueued / 2;
      answer_with(replay ? st->gop.front() : nullptr);
      // These pass through the same path as live pictures, so they are counted for the reports and
      // get the client's channel. The first is a keyframe, which ends the waiting.
      for (size_t i = 0; replay && i < st->gop.size(); ++i) {
        const auto& u = st->gop[i];
        c.PushLocked(u, std::shared_ptr<const std::string>(u, &u->bytes), opts_.MaxQueued);
      }
    }
    st->readers.push_back(cp);
    break;
  }
  c.Wake();
  c.stream = st;
  c.playing = true;
  c.streaming.store(true);
  answer->clear();  // already queued
  return true;
}

// Owns the socket and runs until the connection ends. Each round checks the stop and drop flags
// and the time limits, queues a report if one is due, waits for the socket or a wake, sends what
// is queued, and then reads and answers complete requests. Other threads only add to the queue or
// set flags, so sending and parsing need no further locking.
void Server::Serve(const std::shared_ptr<Conn>& cp) {
  Conn& c = *cp;
  std::string in;
  auto last_request = Clock::now();
  // When the request being read began (in_request).
  bool in_request = false;
  Clock::time_point request_started{};
  auto last_progress = Clock::now();
  auto next_report = Clock::now() + opts_.ReportInterval;
  // Once set, no more input is read, and the loop ends when the queue has drained.
  bool closing = false;  // answer queued, then the door
  std::string why;
  std::vector<char> buf(64 * 1024);

  // Sends until the queue is empty or the socket is full, both of which give true; false means
  // that the connection is broken and why tells the reason.
  auto write_some = [&]() -> bool {
    for (;;) {
      std::shared_ptr<const std::string> front;
      {
        std::lock_guard lock(c.mu);
        if (c.out.empty()) return true;
        // Holding a share of the piece lets send run without the lock. Other threads append at the
        // back, so the front is still this piece afterwards.
        front = c.out.front();
      }
      ssize_t n = ::send(c.fd, front->data(), front->size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
        if (errno == EINTR) continue;
        why = std::string("write: ") + std::strerror(errno);
        return false;
      }
      last_progress = Clock::now();
      std::lock_guard lock(c.mu);
      c.out_bytes -= static_cast<size_t>(n);
      if (static_cast<size_t>(n) == front->size()) {
        c.out.pop_front();
      } else {
        // The rest of a partly written piece stays first.
        c.out.front() = std::make_shared<const std::string>(front->substr(static_cast<size_t>(n)));
      }
    }
  };

  for (;;) {
    if (c.stop.load()) {
      why = "stopped";
      break;
    }
    bool pending;
    {
      std::lock_guard lock(c.mu);
      if (c.dropped) {
        why = "too slow";
        log_.Info("restream client dropped", {{"stream", c.key}, {"peer", c.peer}});
        break;
      }
      pending = !c.out.empty();
    }
    if (closing && !pending) break;
    auto now = Clock::now();
    // The stall time runs only while something waits to be sent; otherwise a quiet connection
    // would look stalled at its next picture.
    if (!pending) last_progress = now;
    if (pending && now - last_progress > opts_.WriteStall) {
      why = "write stalled";
      log_.Info("restream client dropped", {{"stream", c.key}, {"peer", c.peer}});
      break;
    }
    // Measured from the first byte of the request, so data trickling in does not extend it.
    if (in_request && now - request_started > opts_.RequestTimeout) {
      why = "request not finished in time";
      break;
    }
    // A playing client need not send anything, so only the others can be idle.
    if (!c.playing && !in_request && now - last_request > opts_.IdleTimeout) {
      why = "idle";
      break;
    }
    if (c.playing && now >= next_report) {
      next_report = now + opts_.ReportInterval;
      std::string sr;
      {
        std::lock_guard lock(c.mu);
        // Before the first packet there is no timestamp to report.
        if (c.packets > 0) {
          sr = "$";
          sr += static_cast<char>(c.rtcp_channel);
          sr += '\0';
          // The report is 28 bytes: a 4-byte head and six 32-bit words. RTCP gives its length in
          // words less one, hence the 6 below; 0x80 is version 2 and 200 the sender report type.
          sr += static_cast<char>(28);
          sr += static_cast<char>(0x80);
          sr += static_cast<char>(200);
          sr += '\0';
          sr += static_cast<char>(6);
          Put32(sr, c.ssrc);
          uint64_t ntp = NTP(c.last_wall);
          Put32(sr, static_cast<uint32_t>(ntp >> 32));
          Put32(sr, static_cast<uint32_t>(ntp));
          Put32(sr, c.last_ts);
          Put32(sr, c.packets);
          Put32(sr, c.octets);
        }
      }
      // Queue takes the connection's lock itself, so the block above must have released it.
      if (!sr.empty()) c.Queue(std::move(sr), opts_.MaxQueued);
      continue;
    }
    pollfd fds[2] = {
        {c.fd, static_cast<short>((closing ? 0 : POLLIN) | (pending ? POLLOUT : 0)), 0},
        {c.wake, POLLIN, 0}};
    // The 200 ms limit makes the time checks above run even when nothing happens on either
    // descriptor.
    int rc = ::poll(fds, 2, 200);
    if (rc < 0) {
      if (errno == EINTR) continue;
      why = std::string("poll: ") + std::strerror(errno);
      break;
    }
    // Reading sets the counter back to zero; left alone, it would make every poll return at once.
    if (fds[1].revents & POLLIN) {
      uint64_t v;
      (void)!::read(c.wake, &v, sizeof v);
    }
    // A hang-up with input still unread is not the end yet: the remaining data is read first.
    if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL) && !(fds[0].revents & POLLIN)) {
      why = "connection closed";
      break;
    }
    if (fds[0].revents & POLLOUT) {
      if (!write_some()) break;
    }
    if (!(fds[0].revents & POLLIN) || closing) continue;
    ssize_t n = ::recv(c.fd, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n == 0) {
      why = "connection closed";
      break;
    }
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      why = std::string("read: ") + std::strerror(errno);
      break;
    }
    in.append(buf.data(), static_cast<size_t>(n));
    // Every complete item: interleaved frames from the client (receiver
    // reports) are skipped, requests answered in order.
    while (!in.empty() && !closing) {
      if (in[0] == '$') {
        if (in.size() < 4) break;
        // With length bytes 00 34 (52), 56 bytes are removed. An incomplete frame stays in the
        // buffer until more arrives.
        size_t len = (static_cast<uint8_t>(in[2]) << 8) | static_cast<uint8_t>(in[3]);
        if (in.size() < 4 + len) break;
        in.erase(0, 4 + len);
        continue;
      }
      if (!in_request) {
        in_request = true;
        request_started = Clock::now();
      }
      size_t end = in.find("\r\n\r\n");
      if (end == std::string::npos) {
        // Without this bound, input that never reaches a blank line would keep growing the buffer.
        if (in.size() > opts_.MaxRequest) {
          c.Queue("RTSP/1.0 400 Bad Request\r\nServer: ovixd\r\n\r\n", opts_.MaxQueued);
          closing = true;
        }
        break;
      }
      if (end + 4 > opts_.MaxRequest) {
        c.Queue("RTSP/1.0 400 Bad Request\r\nServer: ovixd\r\n\r\n", opts_.MaxQueued);
        closing = true;
        break;
      }
      std::string head = in.substr(0, end);
      // A body (none of ours needs one) is read and dropped, within bounds.
      size_t body = 0;
      // A head that does not parse gets no body length; Handle then answers 400 and ends the
      // connection.
      if (auto r = ParseRequest(head)) {
        int lengths = 0;
        std::string cl;
        for (const auto& [k, v] : r->headers) {
          if (http::EqualFold(k, "Content-Length")) {
            ++lengths;
            cl = v;
          }
        }
        // Nine digits at most keep stoul within range.
        if (lengths > 1 ||
            (lengths == 1 && (cl.empty() || cl.size() > 9 ||
                              cl.find_first_not_of("0123456789") != std::string::npos))) {
          // Which body length counts would be a guess.
          c.Queue("RTSP/1.0 400 Bad Request\r\nServer: ovixd\r\n\r\n", opts_.MaxQueued);
          closing = true;
          break;
        }
        if (lengths == 1 && std::stoul(cl) > opts_.MaxRequest) {
          c.Queue("RTSP/1.0 413 Request Entity Too Large\r\nServer: ovixd\r\n\r\n",
                  opts_.MaxQueued);
          closing = true;
          break;
        }
        if (lengths == 1) body = std::stoul(cl);
      }
      // The body is not complete: the head stays in the buffer and is parsed again with the next
      // data, and the request's time limit keeps running.
      if (in.size() < end + 4 + body) break;
      in.erase(0, end + 4 + body);
      in_request = false;
      last_request = Clock::now();
      std::string answer;
      bool keep = Handle(cp, head, &answer);
      if (!answer.empty()) c.Queue(std::move(answer), opts_.MaxQueued);
      if (!keep) closing = true;
    }
    if (!in.empty() && !in_request && in[0] != '$') {
      in_request = true;
      request_started = Clock::now();
    }
  }
  if (!why.empty() && why != "connection closed" && why != "stopped") {
    log_.Debug("restream connection closed", {{"peer", c.peer}, {"why", why}});
  }
  // Comes before the socket is closed, so that no stream still lists this connection as a reader.
  Leave(c);
  if (why == "too slow" || why == "write stalled") {
    // What the kernel still holds for a dropped client goes at once (a
    // reset), not after it has been read at the client's pace.
    linger now{1, 0};
    ::setsockopt(c.fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
  } else {
    ::shutdown(c.fd, SHUT_RDWR);
  }
  ::close(c.fd);
  --connections_;
  // Must stay last: Reap joins the thread once it sees this, and the count above is already
  // corrected by then.
  c.done.store(true);
}

}  // namespace ovix::restream
