// A scripted RTSP camera for the habits real servers will not produce on
// demand: SDPs without (or with comma-joined) parameter sets, Digest
// authentication (with or without qop), a camera that hangs up, one that never
// answers a method, and hostile streams after PLAY (random bytes, random RTP,
// frames dribbled a byte at a time). It answers OPTIONS, DESCRIBE,
// SETUP, PLAY, GET_PARAMETER and TEARDOWN on one TCP connection and, after
// PLAY, loops over the given access units as RTP interleaved on channel 0,
// with scripted timestamps when asked, or sends random payloads.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ovix::testing {

struct ScriptCamOptions {
  std::string sdp;                                     // DESCRIBE body (video medium first)
  std::vector<std::vector<std::string>> access_units;  // NAL units per frame
  bool h265 = false;
  int frame_ms = 40;
  std::string digest_user, digest_password;  // non-empty: Digest required
  int hang_up_after_frames = 0;              // > 0: close after that many frames
  // RTP timestamp of frame n (frames counted from PLAY); default n * 3600.
  std::function<uint32_t(size_t frame)> timestamp;
  // After the last access unit, go on from this one (1 with an IDR first:
  // a camera that never sends another keyframe).
  size_t loop_from = 0;
  // > 0: instead of the access units, send frames of this many RTP packets
  // with random payloads (random lengths up to 1400 bytes, random markers).
  int garbage_packets_per_frame = 0;
  // RTP sequence numbers skipped after each packet (a lossy link).
  int sequence_gap = 0;
  // false: no marker bits (units end only where the next timestamp begins).
  bool markers = true;
  // What follows PLAY.
  enum class AfterPlay {
    kFrames,     // the access units, one frame every frame_ms
    kGarbage,    // 4 KiB of random bytes every frame_ms
    kRandomRTP,  // interleaved frames on channel 0 with random RTP inside
    kDribble,    // the frames' bytes, one byte every dribble_ms
  };
  AfterPlay after_play = AfterPlay::kFrames;
  int dribble_ms = 500;
  bool digest_qop = false;     // Digest with qop=auth: nonce counts must grow
  int session_timeout_s = 60;  // announced with the session
  std::string silent_on;       // a method that is never answered
  bool udp_only = false;       // SETUP over TCP answered 461 (a camera that offers UDP only)
};

class ScriptCam {
 public:
  explicit ScriptCam(ScriptCamOptions opts);
  ~ScriptCam();
  // rtsp://127.0.0.1:PORT/stream
  std::string url() const { return url_; }
  int port() const { return port_; }
  // Requests received, one line each ("DESCRIBE rtsp://...").
  std::vector<std::string> requests();
  int unauthorized() const { return unauthorized_; }
  // CSeq of every request received, in order.
  std::vector<int64_t> cseqs();

 private:
  void Serve(int fd);
  ScriptCamOptions opts_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::string url_;
  std::atomic<bool> stop_{false};
  std::atomic<int> unauthorized_{0};
  std::mutex mu_;
  std::vector<std::string> requests_;
  std::vector<int64_t> cseqs_;
  std::vector<int> conns_;
  std::thread accept_;
  std::vector<std::thread> workers_;
};

// Access units of a short real encoding (testsrc at 25 fps, 320x240 unless
// size is given, the encoder's default rate unless bitrate is given, e.g.
// "2M"), split on access unit delimiters, delimiters removed.
std::vector<std::vector<std::string>> EncodeAccessUnits(bool h265, int frames, int gop,
                                                        const std::string& size = "320x240",
                                                        const std::string& bitrate = "");

}  // namespace ovix::testing
