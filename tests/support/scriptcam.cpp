/*
 * Plays an RTSP camera on a loopback TCP port, with one thread accepting and one thread per
 * connection running Serve. Serve answers requests from its buffer and, after PLAY, also sends
 * video frames or random bytes when they are due, both on the same socket. Frame position,
 * sequence number and random generator belong to the connection, while the request logs and the
 * socket list are shared under mu_. EncodeAccessUnits stands apart: it makes NAL units that a
 * caller can put in the options, and Payloads cuts them to RTP size.
 */
#include "support/scriptcam.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>

#include "base/encoding.h"
#include "domain/media.h"
#include "proc/proc.h"
#include "support/httpclient.h"

namespace ovix::testing {
namespace {

std::string MD5Hex(const std::string& s) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), md, &n, EVP_md5(), nullptr);
  return encoding::HexEncode(std::string_view(reinterpret_cast<char*>(md), n));
}

std::string Field(const std::string& list, const std::string& key) {
  auto at = list.find(key + "=\"");
  if (at == std::string::npos) return "";
  auto start = at + key.size() + 2;
  return list.substr(start, list.find('"', start) - start);
}

// RTP payloads for one NAL unit: single unit or fragmentation units.
std::vector<std::string> Payloads(const std::string& nal, bool h265) {
  // A 3000-byte H.264 unit loses its 1-byte header and its 2999-byte body goes out as 1400, 1400
  // and 199 bytes, each behind 2 new bytes (3 for H.265).
  constexpr size_t kMax = 1400;
  if (nal.size() <= kMax) return {nal};
  std::vector<std::string> out;
  size_t hdr = h265 ? 2 : 1;
  std::string body = nal.substr(hdr);
  for (size_t off = 0; off < body.size(); off += kMax) {
    bool start = off == 0, end = off + kMax >= body.size();
    std::string p;
    if (h265) {
      // Payload type 49 marks a fragmentation unit and the real type moves to the third byte: 0x26
      // (type 19) becomes 0x62, then 0x93 on the first fragment and 0x53 on the last.
      int type = (static_cast<uint8_t>(nal[0]) >> 1) & 0x3F;
      p += static_cast<char>((static_cast<uint8_t>(nal[0]) & 0x81) | (49 << 1));
      p += nal[1];
      p += static_cast<char>((start ? 0x80 : 0) | (end ? 0x40 : 0) | type);
    } else {
      // Type 28 is FU-A, with the top three bits kept from the original header: 0x65 becomes 0x7C,
      // then 0x85 on the first fragment, 0x05 between and 0x45 on the last.
      auto h = static_cast<uint8_t>(nal[0]);
      p += static_cast<char>((h & 0xE0) | 28);
      p += static_cast<char>((start ? 0x80 : 0) | (end ? 0x40 : 0) | (h & 0x1F));
    }
    p += body.substr(off, kMax);
    out.push_back(p);
  }
  return out;
}

}  // namespace

std::vector<std::vector<std::string>> EncodeAccessUnits(bool h265, int frames, int gop,
                                                        const std::string& size,
                                                        const std::string& bitrate) {
  // testsrc for the default size keeps the tests' encodings as they were.
  std::string src = (size == "320x240" ? "testsrc=size=" : "testsrc2=size=") + size + ":rate=25";
  std::vector<std::string> argv = {"ffmpeg",
                                   "-hide_banner",
                                   "-loglevel",
                                   "error",
                                   "-y",
                                   "-f",
                                   "lavfi",
                                   "-i",
                                   src,
                                   "-frames:v",
                                   std::to_string(frames),
                                   "-pix_fmt",
                                   "yuv420p",
                                   "-g",
                                   std::to_string(gop)};
  if (!bitrate.empty()) argv.insert(argv.end(), {"-b:v", bitrate});
  // mkstemp reserves a unique name by creating the file, so ffmpeg needs -y to overwrite it, and
  // -f because the name has no extension.
  char tmpl[] = "/tmp/ovix-encode-XXXXXX";
  int fd = ::mkstemp(tmpl);
  if (fd >= 0) ::close(fd);
  const std::string out = tmpl;
  if (h265) {
    argv.insert(argv.end(), {"-c:v", "libx265", "-x265-params", "log-level=error:aud=1:open-gop=0",
                             "-f", "hevc", out});
  } else {
    argv.insert(argv.end(),
                {"-c:v", "libx264", "-bsf:v", "h264_metadata=aud=insert", "-f", "h264", out});
  }
  // Through a file: captured output keeps only its tail.
  auto res = proc::Run(Context::WithTimeout(Context::Background(), std::chrono::seconds(60)), argv);
  // A failed encode is only reported; the result then holds whatever reached the file, possibly
  // nothing.
  if (res.err)
    std::fprintf(stderr, "encode: %s: %s\n", res.err.message().c_str(), res.output.c_str());
  std::ifstream in(out, std::ios::binary);
  std::string stream((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::remove(out.c_str());
  std::vector<std::vector<std::string>> aus;
  domain::ForEachNAL(stream, [&](std::string_view nal) {
    if (nal.empty()) return;
    int type = domain::NALType(h265 ? domain::CodecH265 : domain::CodecH264, nal);
    // Types 35 and 9 are the access unit delimiters of H.265 and H.264, which the encoder options
    // above ask for. Each opens a new unit and is itself dropped.
    if (type == (h265 ? 35 : 9)) {
      aus.emplace_back();
      return;
    }
    if (aus.empty()) aus.emplace_back();
    aus.back().emplace_back(nal);
  });
  std::erase_if(aus, [](const auto& au) { return au.empty(); });
  return aus;
}

ScriptCam::ScriptCam(ScriptCamOptions opts) : opts_(std::move(opts)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  ::listen(listen_fd_, 8);
  socklen_t len = sizeof sa;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&sa), &len);
  port_ = ntohs(sa.sin_port);
  url_ = "rtsp://127.0.0.1:" + std::to_string(port_) + "/stream";
  accept_ = std::thread([this] {
    for (;;) {
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      std::lock_guard lock(mu_);
      if (stop_) {
        ::close(fd);
        return;
      }
      conns_.push_back(fd);
      workers_.emplace_back([this, fd] { Serve(fd); });
    }
  });
}

ScriptCam::~ScriptCam() {
  // The order matters. shutdown wakes the blocked accept4, and once accept_ is joined neither list
  // can grow. Shutting the connections down then wakes workers in poll or recv, and the sockets
  // are closed only after the joins, so no worker can use a descriptor number that has been given
  // out again.
  stop_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  accept_.join();
  {
    std::lock_guard lock(mu_);
    for (int fd : conns_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& t : workers_) t.join();
  for (int fd : conns_) ::close(fd);
  ::close(listen_fd_);
}

std::vector<std::string> ScriptCam::requests() {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<int64_t> ScriptCam::cseqs() {
  std::lock_guard lock(mu_);
  return cseqs_;
}

// Runs one connection until the client closes it, TEARDOWN, a failed send, a scripted hang-up or
// stop_. Each turn waits for input or the next frame's time, takes complete messages off buf, then
// sends at most one due item, so requests are still answered while streaming.
void ScriptCam::Serve(int fd) {
  std::string buf;
  const std::string nonce = "5ab7c0de";
  bool playing = false;
  size_t frame = 0;
  uint16_t seq = 0;
  auto next_frame = std::chrono::steady_clock::now();
  using AfterPlay = ScriptCamOptions::AfterPlay;
  std::mt19937 rng(1);  // the same hostile bytes on every run
  std::string dribble;  // frame bytes not sent yet
  int64_t last_nc = 0;
  while (!stop_) {
    // Requests first; frames when playing and due.
    pollfd p{fd, POLLIN, 0};
    // Rounded up: a wait cut down to 0 in the last millisecond before a
    // frame would spin, and a farm of these would eat a core.
    int wait = playing ? std::max<int>(
                             0, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(
                                                     next_frame - std::chrono::steady_clock::now())
                                                     .count()))
                       : 200;
    int rc = ::poll(&p, 1, wait);
    if (rc > 0) {
      char tmp[4096];
      ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
      if (n <= 0) return;
      buf.append(tmp, static_cast<size_t>(n));
    }
    // Interleaved frames from the client (receiver reports) are skipped.
    while (!buf.empty() && buf[0] == '$') {
      // The header is '$', a channel byte and a 16-bit big-endian length: 0x01 0x2C means 300
      // bytes, so 304 are dropped. An incomplete frame stays in buf until more arrives.
      if (buf.size() < 4) break;
      size_t len = (static_cast<uint8_t>(buf[2]) << 8) | static_cast<uint8_t>(buf[3]);
      if (buf.size() < 4 + len) break;
      buf.erase(0, 4 + len);
    }
    size_t end;
    // A request ends at its blank line and is taken to have no body. Several may wait in buf; a
    // '$' after one ends this loop and is skipped on the next turn.
    while (!buf.empty() && buf[0] != '$' && (end = buf.find("\r\n\r\n")) != std::string::npos) {
      std::string req = buf.substr(0, end);
      buf.erase(0, end + 4);
      std::string first = req.substr(0, req.find("\r\n"));
      std::string method = first.substr(0, first.find(' '));
      std::string uri = first.substr(first.find(' ') + 1);
      uri = uri.substr(0, uri.rfind(' '));
      {
        std::lock_guard lock(mu_);
        requests_.push_back(first);
      }
      std::string cseq;
      if (auto at = req.find("CSeq: "); at != std::string::npos)
        cseq = req.substr(at + 6, req.find("\r\n", at) - at - 6);
      {
        std::lock_guard lock(mu_);
        cseqs_.push_back(std::atoll(cseq.c_str()));
      }
      if (method == opts_.silent_on) continue;
      std::string head = "RTSP/1.0 200 OK\r\nCSeq: " + cseq + "\r\n";
      if (!opts_.digest_user.empty()) {
        auto at = req.find("Authorization: Digest ");
        std::string auth = at == std::string::npos ? "" : req.substr(at, req.find("\r\n", at) - at);
        // The realm in HA1 must be the one sent in the 401 challenge below, or a client's correct
        // response would not match.
        std::string ha1 = MD5Hex(opts_.digest_user + ":cam:" + opts_.digest_password);
        std::string ha2 = MD5Hex(method + ":" + Field(auth, "uri"));
        std::string want = MD5Hex(ha1 + ":" + nonce + ":" + ha2);
        bool nc_ok = true;
        if (opts_.digest_qop) {
          // nc=00000001, unquoted, must grow with every request on the nonce.
          std::string nc;
          if (auto nc_at = auth.find("nc="); nc_at != std::string::npos)
            nc = auth.substr(nc_at + 3, 8);
          // The count is eight hexadecimal digits: 0000000a is 10. A missing one reads as 0, which
          // never exceeds last_nc, so the request is refused.
          int64_t n = std::strtoll(nc.c_str(), nullptr, 16);
          nc_ok = n > last_nc;
          if (nc_ok) last_nc = n;
          want =
              MD5Hex(ha1 + ":" + nonce + ":" + nc + ":" + Field(auth, "cnonce") + ":auth:" + ha2);
        }
        if (auth.empty() || Field(auth, "response") != want ||
            Field(auth, "username") != opts_.digest_user || !nc_ok) {
          // The connection stays open for the retry. Basic is offered too, but only a Digest
          // answer gets through.
          ++unauthorized_;
          SendAll(fd, "RTSP/1.0 401 Unauthorized\r\nCSeq: " + cseq +
                          "\r\nWWW-Authenticate: Basic realm=\"cam\"\r\nWWW-Authenticate: Digest "
                          "realm=\"cam\", nonce=\"" +
                          nonce + "\"" + (opts_.digest_qop ? ", qop=\"auth\"" : "") + "\r\n\r\n");
          continue;
        }
      }
      std::string reply;
      if (method == "DESCRIBE") {
        reply = head + "Content-Base: " + url_ +
                "/\r\nContent-Type: application/sdp\r\nContent-Length: " +
                std::to_string(opts_.sdp.size()) + "\r\n\r\n" + opts_.sdp;
      } else if (method == "SETUP" && opts_.udp_only) {
        reply = "RTSP/1.0 461 Unsupported transport\r\nCSeq: " + cseq + "\r\n\r\n";
      } else if (method == "SETUP") {
        std::string transport = "RTP/AVP/TCP;unicast;interleaved=0-1";
        // Echoes the channels the client asked for, though the frames below always go out on
        // channel 0.
        if (auto at = req.find("interleaved="); at != std::string::npos) {
          transport = "RTP/AVP/TCP;unicast;interleaved=" +
                      req.substr(at + 12, req.find("\r\n", at) - at - 12);
        }
        reply = head + "Transport: " + transport +
                "\r\nSession: 12345678;timeout=" + std::to_string(opts_.session_timeout_s) +
                "\r\n\r\n";
      } else if (method == "PLAY") {
        reply = head + "Session: 12345678\r\nRange: npt=0.000-\r\n\r\n";
        playing = true;
        next_frame = std::chrono::steady_clock::now();
      } else if (method == "TEARDOWN") {
        SendAll(fd, head + "\r\n");
        return;
      } else {
        reply = head + "Public: OPTIONS, DESCRIBE, SETUP, PLAY, GET_PARAMETER, TEARDOWN\r\n\r\n";
      }
      if (!SendAll(fd, reply)) return;
    }
    if (playing && std::chrono::steady_clock::now() >= next_frame &&
        opts_.after_play == AfterPlay::kGarbage) {
      std::string junk(4096, '\0');
      for (auto& c : junk) c = static_cast<char>(rng());
      if (!SendAll(fd, junk)) return;
      // Added to the due time rather than to now, so a late turn does not slow the average pace.
      next_frame += std::chrono::milliseconds(opts_.frame_ms);
      continue;
    }
    if (playing && std::chrono::steady_clock::now() >= next_frame &&
        opts_.after_play == AfterPlay::kRandomRTP) {
      std::string out;
      for (int i = 0; i < 8; ++i) {
        // Lengths run from 1 to 1500 bytes. The interleaved header gives the true length, so the
        // client keeps its framing and the noise reaches its RTP parser.
        std::string rtp(1 + rng() % 1500, '\0');
        for (auto& c : rtp) c = static_cast<char>(rng());
        if (i % 2 == 0) rtp[0] = static_cast<char>(0x80);  // half pass the version check
        out +=
            std::string{'$', 0, static_cast<char>(rtp.size() >> 8), static_cast<char>(rtp.size())} +
            rtp;
      }
      if (!SendAll(fd, out)) return;
      next_frame += std::chrono::milliseconds(opts_.frame_ms);
      continue;
    }
    if (playing && std::chrono::steady_clock::now() >= next_frame && !dribble.empty()) {
      if (!SendAll(fd, dribble.substr(0, 1))) return;
      dribble.erase(0, 1);
      next_frame += std::chrono::milliseconds(opts_.dribble_ms);
      continue;
    }
    if (playing && std::chrono::steady_clock::now() >= next_frame &&
        (!opts_.access_units.empty() || opts_.garbage_packets_per_frame > 0)) {
      // frame counts those already sent, so 3 lets frames 0, 1 and 2 out and hangs up when the
      // fourth is due.
      if (opts_.hang_up_after_frames > 0 && static_cast<int>(frame) >= opts_.hang_up_after_frames) {
        ::shutdown(fd, SHUT_RDWR);  // the camera hangs up
        return;
      }
      std::vector<std::vector<std::string>> au_payloads;  // per NAL unit
      std::vector<bool> markers;
      if (opts_.garbage_packets_per_frame > 0) {
        std::uniform_int_distribution<size_t> len(1, 1400);
        std::uniform_int_distribution<int> byte(0, 255);
        for (int k = 0; k < opts_.garbage_packets_per_frame; ++k) {
          std::string junk(len(rng), '\0');
          for (auto& c : junk) c = static_cast<char>(byte(rng));
          au_payloads.push_back({junk});
          markers.push_back(byte(rng) < 64);
        }
      } else {
        const auto& units = opts_.access_units;
        size_t n = units.size();
        // With 10 units and loop_from 1, frames 0 to 9 play in order, frame 10 is unit 1, frame 18
        // is unit 9 and frame 19 is unit 1 again. A loop_from past the end falls back to plain
        // looping, which also avoids a zero modulus.
        size_t at = frame < n || opts_.loop_from >= n
                        ? frame % n
                        : opts_.loop_from + (frame - n) % (n - opts_.loop_from);
        const auto& au = units[at];
        for (size_t i = 0; i < au.size(); ++i) {
          au_payloads.push_back(Payloads(au[i], opts_.h265));
          markers.push_back(i + 1 == au.size());
        }
      }
      // 3600 is 40 ms on the 90 kHz video clock, whatever frame_ms says; the value wraps at 32
      // bits.
      uint32_t ts = opts_.timestamp ? opts_.timestamp(frame) : static_cast<uint32_t>(frame * 3600);
      std::string out;
      for (size_t i = 0; i < au_payloads.size(); ++i) {
        const auto& payloads = au_payloads[i];
        for (size_t k = 0; k < payloads.size(); ++k) {
          // Only the last fragment of a marked unit carries the marker, since it ends the whole
          // access unit.
          bool marker = opts_.markers && markers[i] && k + 1 == payloads.size();
          std::string rtp(12, '\0');
          rtp[0] = static_cast<char>(0x80);
          // The SDP has to map payload type 96 to the codec.
          rtp[1] = static_cast<char>((marker ? 0x80 : 0) | 96);
          rtp[2] = static_cast<char>(seq >> 8);
          rtp[3] = static_cast<char>(seq);
          // A gap of 1 numbers the packets 0, 2, 4, and the cast wraps past 65535 as RTP expects.
          seq = static_cast<uint16_t>(seq + 1 + opts_.sequence_gap);
          for (int b = 0; b < 4; ++b) rtp[4 + b] = static_cast<char>(ts >> (24 - 8 * b));
          rtp += payloads[k];
          out += std::string{'$', 0, static_cast<char>(rtp.size() >> 8),
                             static_cast<char>(rtp.size())} +
                 rtp;
        }
      }
      ++frame;
      if (opts_.after_play == AfterPlay::kDribble) {
        // next_frame is left alone, so the first byte goes out on the next turn.
        dribble = std::move(out);
        continue;
      }
      if (!SendAll(fd, out)) return;
      next_frame += std::chrono::milliseconds(opts_.frame_ms);
    }
  }
}

}  // namespace ovix::testing
