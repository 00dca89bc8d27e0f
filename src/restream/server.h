// The RTSP restream server: every camera stream the daemon pulls, served
// again as rtsp://{host}{addr}/{cam}/{stream} from the daemon's own
// publishers, so other software need not connect to the camera. Video only
// (H.264, H.265), RTP over the RTSP connection (TCP interleaved; UDP is
// refused with 461).
//
// One publisher subscription per served stream however many clients play
// it: its packets are packetised once (RTP, fragmented at 1400 bytes) and
// the same bytes are queued for every playing client. A client starts at
// the next keyframe. Sender reports go out every 5 s per client.
//
// With accounts (Options::login set) every request but OPTIONS needs Basic
// credentials (an account's password, or an API token as the password) and
// the same camera rights as the live view; without, the server is open.
//
// Bounds: MaxConnections connections (each one thread; at the cap the oldest
// one not playing makes room, so idle connections cannot lock clients out);
// a request must be
// complete within RequestTimeout of its first byte and within MaxRequest
// bytes; a connection that sends no request for IdleTimeout before playing
// is closed; a playing client whose queue passes MaxQueued bytes, or whose
// socket takes nothing for WriteStall, is dropped without touching the
// others.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "delivery/provider.h"
#include "domain/media.h"

namespace ovix::restream {

// "/{cam}/{stream}" to "{cam}/{stream}": exactly two non-empty parts, neither
// containing a dot.
std::optional<std::string> StreamKeyFromPath(std::string_view path);

// The session description of a stream: one video medium, payload type 96,
// with its parameter sets. "unsupported restream codec %s".
Result<std::string> DescriptionFromStreamInfo(const domain::StreamInfo& info);

// With accounts: may the signed-in client watch this camera?
using CameraCheck = std::function<Result<bool>(const std::string& camera)>;
// Basic credentials and the client's address to the account's check;
// ErrDenied for credentials that do not sign in.
using Login = std::function<Result<CameraCheck>(
    const std::string& user, const std::string& password, const std::string& client_ip)>;
extern const Error ErrDenied;

struct Options {
  std::string Addr = ":8554";
  Login login;  // unset: no accounts, open to all
  int MaxConnections = 128;
  size_t MaxRequest = 16 * 1024;
  Duration RequestTimeout = std::chrono::seconds(10);
  Duration IdleTimeout = std::chrono::seconds(60);
  size_t MaxQueued = 4 * 1024 * 1024;
  Duration WriteStall = std::chrono::seconds(10);
  Duration ReportInterval = std::chrono::seconds(5);
};

class Server {
 public:
  Server(Options opts, std::shared_ptr<const delivery::PublisherProvider> provider,
         log::Logger logger);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens on Options::Addr and serves until Close or ctx's end. "restream
  // server already started", "restream rtsp start: ...".
  Error Start(const ContextPtr& ctx);
  // Stops serving: connections closed, subscriptions ended. Idempotent.
  void Close();
  // The bound address ("127.0.0.1:8554"); empty before Start.
  std::string Addr() const;

  // For tests and the benchmark.
  int Connections() const { return connections_.load(); }
  size_t Streams() const;

 private:
  struct Conn;
  struct Stream;
  class Subscriber;

  void AcceptLoop();
  // At the connection cap: the oldest connection that is not playing is let
  // go to make room; false when there is none (the newcomer gets 503).
  bool EvictIdle();
  static constexpr int kEvictingSlack = 16;
  void Serve(const std::shared_ptr<Conn>& c);
  // One request's answer; false closes the connection after it.
  bool Handle(const std::shared_ptr<Conn>& c, const std::string& head, std::string* answer);
  Result<std::shared_ptr<Stream>> GetOrCreate(const std::string& key, int* status);
  void Leave(Conn& c);
  void Reap(bool all);

  Options opts_;
  std::shared_ptr<const delivery::PublisherProvider> provider_;
  log::Logger log_;

  mutable std::mutex mu_;  // the listener, the connections, the streams
  bool started_ = false, closed_ = false, close_done_ = false;
  std::condition_variable closed_cv_;
  int listen_fd_ = -1;
  int wake_fd_ = -1;
  std::string addr_;
  std::thread acceptor_;
  Context::Hook ctx_hook_;
  struct Running {
    std::shared_ptr<Conn> conn;
    std::thread thread;
  };
  std::list<Running> conns_;
  std::map<std::string, std::shared_ptr<Stream>> streams_;
  std::atomic<int> connections_{0};
  std::atomic<uint64_t> session_seq_{0};
};

}  // namespace ovix::restream
