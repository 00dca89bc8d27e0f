// RTSP/1.0 client: one TCP connection carrying the requests and, after PLAY,
// RTP/RTCP interleaved on the same connection (the only transport). Basic and
// Digest authentication from the URL's credentials (retried on 401), read and
// write time-outs, session keep-alive well before the announced time-out, RTCP
// receiver reports, absolute time from sender reports, TEARDOWN on close.
//
// rtsps verifies the camera's certificate against the system's trusted
// certificates (SSL_CERT_FILE / SSL_CERT_DIR may point elsewhere) and the
// URL's host name or address.
//
// Read time-out: the connection must deliver a whole RTSP answer or
// interleaved frame within read_timeout of the previous one (or of the
// request); bytes that never complete a packet do not count as progress.
//
// Cancellation: connect, the TLS handshake and every request up to PLAY watch
// the context they are given; its end shuts the connection and the call
// returns the context's error at once.
//
// Threads: requests up to PLAY run on the caller's thread; after PLAY one
// reader thread owns the connection and calls the packet callbacks. Close()
// may be called from any thread; request state (CSeq, digest nonce count,
// session) is shared by the caller, the reader's keep-alives and Close under
// one lock.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "rtsp/rtp.h"
#include "rtsp/sdp.h"

namespace ovix::rtsp {

struct URL {
  std::string scheme;  // "rtsp" or "rtsps"
  std::string user, password;
  std::string host;  // without brackets
  int port = 554;
  bool port_written = false;
  std::string path;  // path and query, starting with '/'
  // host[:port] as written.
  std::string Authority() const;
  // Without credentials.
  std::string String() const;
};
Result<URL> ParseURL(std::string_view s);

struct Response {
  int status = 0;
  std::string reason;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string Header(std::string_view name) const;
};

// Parses a response's status line and header lines (everything before the
// empty line); the body is not part of it.
Result<Response> ParseResponseHead(std::string_view head);

struct ClientOptions {
  std::chrono::milliseconds read_timeout{10000};
  std::chrono::milliseconds write_timeout{10000};
  int max_packet_size = 0;  // largest interleaved frame accepted; 0 = 65535
  std::function<void(int)> on_packets_lost;
  std::function<void(const Error&)> on_decode_error;
  // Called once on the reader thread when it ends (after PLAY).
  std::function<void()> on_end;
  log::Logger logger;
};

class Client {
 public:
  using PacketFunc = std::function<void(const RTPPacket&)>;

  // Connects ("dial tcp ..."), with TLS for rtsps.
  static Result<std::unique_ptr<Client>> Start(const ContextPtr& ctx, const URL& url,
                                               ClientOptions opts);
  ~Client();  // closes
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  struct Description {
    SessionDescription sdp;
    std::string base_url;
  };
  Result<Description> Describe(const ContextPtr& ctx, const URL& url);
  // Sets up medium `index` of the description (interleaved channels 2i, 2i+1).
  Error Setup(const ContextPtr& ctx, const Description& d, size_t index);
  // Called from the reader thread for each RTP packet of a set-up medium.
  void OnPacket(size_t index, PacketFunc fn);
  // Once playing, the session lives until Close() or its end; ctx only
  // bounds the PLAY request itself.
  Error Play(const ContextPtr& ctx);

  // Presentation time of a packet of medium index on the session timeline
  // (ticks of the medium's clock); none before its clock rate is known.
  // *jump: see TimeDecoder::Decode (non-zero when a discontinuity starts).
  // Called on the reader thread only.
  std::optional<int64_t> PacketPTS(size_t index, const RTPPacket& p, int64_t* jump = nullptr);
  // Absolute time from the medium's RTCP sender reports, when one arrived.
  std::optional<std::chrono::system_clock::time_point> PacketNTP(size_t index, const RTPPacket& p);

  // Ends the session (TEARDOWN when playing) and waits for the reader;
  // idempotent. The descriptor is released by the destructor.
  void Close();
  // Waits for the reader to end and returns why (nil after Close).
  Error Wait();
  // True once the reader has ended.
  bool Ended() const { return ended_.load(); }

 private:
  Client(URL url, ClientOptions opts);
  Error Send(const std::string& bytes);
  // The request text with the next CSeq, the session and the credentials.
  std::string BuildRequest(const std::string& method, const std::string& url,
                           const std::vector<std::pair<std::string, std::string>>& headers);
  Result<Response> Request(const ContextPtr& ctx, const std::string& method, const std::string& url,
                           std::vector<std::pair<std::string, std::string>> headers);
  Result<Response> ReadResponse();
  // One non-blocking read or write on the connection (TLS when rtsps):
  // > 0 bytes, 0 at end of stream, -1 with errno (EAGAIN: try again when
  // the socket is ready for reading, or for writing when *other_way).
  ssize_t ReadSome(char* buf, size_t n, bool* other_way);
  ssize_t WriteSome(const char* buf, size_t n, bool* other_way);
  // TLS bytes already taken off the socket and not yet read.
  bool TLSPending();
  Error Handshake();
  // Reads one interleaved frame or response while playing.
  Error ReadLoop();
  bool Fill(size_t n);
  // Needs req_mu_.
  std::string AuthHeader(const std::string& method, const std::string& uri);
  void JoinReader();
  void SendReceiverReports();

  struct Track {
    uint32_t clock_rate = 90000;
    int time_track = -1;
    PacketFunc fn;
    SequenceTracker seq;
    uint32_t ssrc = 0;
    bool have_ssrc = false;
    int64_t received = 0;
    // Last sender report: NTP time and RTP timestamp.
    std::optional<std::pair<std::chrono::system_clock::time_point, uint32_t>> sr;
    uint32_t last_sr_mid = 0;
    std::chrono::steady_clock::time_point last_sr_at;
  };

  URL url_;
  ClientOptions opts_;
  int fd_ = -1;
  void* ssl_ctx_ = nullptr;  // SSL_CTX, for rtsps
  void* ssl_ = nullptr;      // SSL
  std::mutex ssl_mu_;        // one SSL call at a time (reader and Close)
  std::string tls_error_;
  std::string buf_;
  size_t pos_ = 0;
  // The last read was short: the socket is empty, so the next one waits in
  // poll first.
  bool drained_ = false;
  // When the last whole answer or frame arrived (or the pending request was
  // sent): the read time-out runs from here.
  std::chrono::steady_clock::time_point progress_at_{};
  std::chrono::steady_clock::time_point last_rr_{}, last_keepalive_{};
  std::chrono::seconds session_timeout_{60};
  std::mutex req_mu_;  // request state below
  int cseq_ = 0;
  std::string session_;
  std::string auth_scheme_, realm_, nonce_, opaque_, qop_;
  int nc_ = 0;
  std::atomic<bool> playing_{false};
  std::string play_url_;
  std::map<size_t, Track> tracks_;  // by medium index
  std::map<int, size_t> channel_;   // interleaved RTP channel -> medium index
  TimeDecoder time_;
  std::mutex time_mu_;
  std::mutex write_mu_;
  std::atomic<bool> closing_{false};
  std::atomic<bool> ended_{false};
  Error end_err_;
  std::mutex join_mu_;  // starting and joining the reader
  std::jthread reader_;
};

}  // namespace ovix::rtsp
