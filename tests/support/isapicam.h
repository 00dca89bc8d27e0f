// A scripted ISAPI camera on loopback: the vendor HTTP interface next to a
// camera's RTSP stream. It speaks HTTP/1.1 with keep-alive and Digest
// authentication (qop=auth, MD5; nonces that expire and are then answered
// 401 with stale=true), serves a real JPEG still per channel and stream kind,
// keeps a clock (manual or NTP mode, a time zone) that PUTs can set, and plays
// a scripted, never-ending alertStream of multipart parts. Every request is
// recorded so tests can check what went over the wire.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ovix::testing {

// One step of an alertStream script, played in order on one connection.
struct AlertStep {
  enum class Kind {
    kPart,        // one multipart part: boundary line, headers, body, CRLF; one write
    kSplitPart,   // the same part sent in several writes (split_at byte offsets), with pauses
    kRaw,         // bytes as they are
    kSleep,       // pause for `ms`
    kHangUp,      // close the connection (no closing boundary)
    kClose,       // the closing boundary "--B--", then close (a clean end)
  };
  Kind kind = Kind::kPart;
  std::string body;                 // kPart, kSplitPart: the part's body; kRaw: the bytes
  std::string content_type = "application/xml; charset=\"UTF-8\"";
  std::vector<size_t> split_at;     // kSplitPart: offsets into the whole encoded part
  int ms = 0;                       // kSleep; kSplitPart: pause between writes (default 20)

  static AlertStep Part(std::string body) { return {Kind::kPart, std::move(body)}; }
  static AlertStep Split(std::string body, std::vector<size_t> at, int pause_ms = 20) {
    AlertStep s{Kind::kSplitPart, std::move(body)};
    s.split_at = std::move(at);
    s.ms = pause_ms;
    return s;
  }
  static AlertStep Raw(std::string bytes) { return {Kind::kRaw, std::move(bytes)}; }
  static AlertStep Sleep(int ms) {
    AlertStep s{Kind::kSleep};
    s.ms = ms;
    return s;
  }
  static AlertStep HangUp() { return {Kind::kHangUp}; }
  static AlertStep Close() { return {Kind::kClose}; }
};

// An EventNotificationAlert document as Hikvision cameras send it.
std::string AlertXML(const std::string& event_type, const std::string& state, int channel = 1,
                     const std::string& date_time = "2026-12-16T10:00:00+01:00",
                     int dyn_channel = 0);

struct IsapiRequest {
  std::string method, target;   // target: path and query as sent
  std::string authorization;    // the Authorization header, "" when none
  std::string content_type;
  std::string body;
  int status = 0;               // what the camera answered
  bool authorized = false;      // the digest answer checked out
};

struct IsapiCamOptions {
  std::string user = "admin";
  std::string password = "secret";
  std::string realm = "IP Camera(C1234)";
  bool qop = true;                                  // qop="auth" offered (else no qop)
  std::string opaque;                               // sent when non-empty
  std::chrono::milliseconds nonce_lifetime{60000};  // then 401 stale=true
  std::string boundary = "boundary";                // the alertStream's multipart boundary
  // The alertStream's Content-Type; empty = "multipart/mixed; boundary=<boundary>".
  std::string alert_content_type;
  // Played on each alertStream connection in turn (connection i plays
  // scripts[min(i, size-1)]); after its last step the connection stays open
  // and silent until the camera stops. Empty: silent stream.
  std::vector<std::vector<AlertStep>> alert_scripts;
  // Heartbeat: when > 0, after its script a stream sends a videoloss/inactive
  // part every heartbeat_ms.
  int heartbeat_ms = 0;
};

class IsapiCam {
 public:
  explicit IsapiCam(IsapiCamOptions opts = {});
  ~IsapiCam();  // closes the listener and every connection, joins threads
  IsapiCam(const IsapiCam&) = delete;
  IsapiCam& operator=(const IsapiCam&) = delete;

  uint16_t port() const { return port_; }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }

  // The JPEG GET /ISAPI/Streaming/channels/{c*100+s}/picture serves (s = 1, 2, 3;
  // a real JPEG made once per channel and stream with ffmpeg, distinct bytes each).
  std::string Jpeg(int channel, int stream);
  // Replaces the picture answer: status, content type and body (once set,
  // every picture request gets it). delay_ms > 0 holds the answer that long.
  void SetPictureAnswer(int status, std::string content_type, std::string body, int delay_ms = 0);
  void ClearPictureAnswer();

  // The clock: camera time = system time + offset. mode is "manual" or "NTP";
  // zone like "CST-1:00:00". GET /ISAPI/System/time answers
  //   <?xml version="1.0" encoding="UTF-8"?>
  //   <Time version="2.0" xmlns="http://www.isapi.org/ver20/XMLSchema">
  //   <timeMode>{mode}</timeMode><localTime>{RFC 3339 with the zone's offset}</localTime>
  //   <timeZone>{zone}</timeZone></Time>
  // PUT /ISAPI/System/time sets mode, offset (from localTime) and zone (when
  // given); PUT /ISAPI/System/time/ntpServers/1 stores the document.
  void SetClock(std::chrono::seconds offset, std::string mode, std::string zone = "CST+0:00:00");
  std::chrono::seconds ClockOffset();
  std::string ClockMode();
  std::string ClockZone();
  std::string NTPServerDoc();  // the last document PUT to ntpServers/1
  // > 0: answer PUTs with this status instead of 200.
  void SetPutStatus(int status);

  // Makes the current nonces stale: the next request with one is answered
  // 401 with stale=true and a fresh nonce.
  void ExpireNonces();
  // Changes the password the camera accepts.
  void SetPassword(std::string password);

  std::vector<IsapiRequest> Requests();
  void ClearRequests();
  int AlertConnections() const { return alert_connections_.load(); }
  // Waits until n alertStream connections were accepted (authorized ones) or timeout.
  bool WaitAlertConnections(int n, std::chrono::milliseconds timeout);
  // Connections accepted in all (any path, authorized or not).
  int Connections() const { return connections_.load(); }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  uint16_t port_ = 0;
  std::atomic<int> alert_connections_{0};
  std::atomic<int> connections_{0};
};

}  // namespace ovix::testing
