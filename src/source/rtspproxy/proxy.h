// A one-camera RTSP relay on the loopback interface that repairs SDP bodies.
//
// Some cameras put several comma-joined values into one sprop-vps, sprop-sps
// or sprop-pps attribute, which RTSP clients reject. The proxy passes the
// client's bytes to the camera untouched, passes interleaved RTP/RTCP frames
// back untouched, and rewrites only SDP bodies of the camera's responses so
// that each of those attributes keeps its last value. One proxy serves one
// session; Stop() closes every connection and waits for every thread.
#pragma once

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"

namespace ovix::source::rtspproxy {

// Keeps the last of two or more comma-joined sprop-vps/sps/pps values.
std::string SanitizeSDP(const std::string& sdp);

class Proxy {
 public:
  // Listens on 127.0.0.1 with a port chosen by the system ("listen: ..."),
  // relaying every accepted connection to upstream ("host:port").
  static Result<std::unique_ptr<Proxy>> New(std::string upstream, log::Logger logger);
  ~Proxy();  // stops
  Proxy(const Proxy&) = delete;
  Proxy& operator=(const Proxy&) = delete;

  // "127.0.0.1:<port>"
  std::string Addr() const { return addr_; }
  void Stop();

 private:
  Proxy(std::string upstream, log::Logger logger);
  struct Conn;
  void AcceptLoop();
  // One accepted connection: dial the camera, then relay both ways until
  // either side ends.
  void Handle(Conn& c);
  // The connected camera socket, or -1 with err saying why.
  int DialUpstream(std::string& err);
  // Publishes the camera socket to Stop().
  void AttachUpstream(Conn& c, int up);

  std::string upstream_;
  log::Logger logger_;
  int listen_fd_ = -1;
  std::string addr_;
  std::atomic<bool> stopping_{false};
  ContextPtr stop_ctx_ = Context::WithCancel(Context::Background());  // cancelled by Stop
  std::mutex mu_;
  std::list<std::unique_ptr<Conn>> conns_;
  std::jthread accept_thread_;
};

}  // namespace ovix::source::rtspproxy
