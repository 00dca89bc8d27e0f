// RTSP restream benchmarks. Prints figures; asserts nothing.
//
//   restream_bench cpu ADDR KEY PID SECS   CPU of process PID while 1, 10 and
//                                         50 clients play rtsp://ADDR/KEY
//                                         (each for SECS), and per extra client
//   restream_bench latency [CLIENTS]      in-process: a picture published ->
//                                         its last RTP packet read by a client
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/net.h"
#include "restream/server.h"
#include "stream/publisher.h"

using namespace ovix;
using Clock = std::chrono::steady_clock;

namespace {

// Plays one stream: DESCRIBE, SETUP (interleaved), PLAY; then the socket.
int Play(const std::string& addr, const std::string& key) {
  // Returns a connected socket that the caller must close, or -1 if the connection or the SETUP
  // fails. Port 8554 applies when addr names none.
  auto [host, port] = net::SplitHostPort(addr, "8554");
  auto fd = net::DialTCP(Context::WithTimeout(Context::Background(), std::chrono::seconds(5)), host,
                         port);
  if (!fd) return -1;
  const std::string url = "rtsp://" + addr + "/" + key;
  // Sends one request and reads until its whole reply is in, or returns an empty string if the
  // connection ends or fails first. Reading the full body matters: leftovers of the DESCRIBE reply
  // would be taken for the start of the SETUP reply.
  auto ask = [&](const std::string& req) {
    (void)!::send(*fd, req.data(), req.size(), MSG_NOSIGNAL);
    std::string in;
    char buf[4096];
    for (;;) {
      size_t end = in.find("\r\n\r\n");
      if (end != std::string::npos) {
        size_t body = 0;
        // The match must lie before the blank line, so that the same text within a body is not
        // taken for the header. The name, colon and space are 16 characters.
        if (auto at = in.find("Content-Length: "); at != std::string::npos && at < end) {
          body = std::stoul(in.substr(at + 16));
        }
        // With the header end found at 100 and a body of 200 bytes, the reply is complete at 304,
        // the 4 being the blank line's CRLF pairs.
        if (in.size() >= end + 4 + body) return in;
      }
      ssize_t n = ::recv(*fd, buf, sizeof buf, 0);
      if (n <= 0) return std::string();
      in.append(buf, static_cast<size_t>(n));
    }
  };
  ask("DESCRIBE " + url + " RTSP/1.0\r\nCSeq: 1\r\n\r\n");
  std::string setup = ask("SETUP " + url +
                          "/trackID=0 RTSP/1.0\r\nCSeq: 2\r\nTransport: "
                          "RTP/AVP/TCP;unicast;interleaved=0-1\r\n\r\n");
  // An empty reply from ask also ends up here, as it has no session either.
  auto at = setup.find("Session: ");
  if (at == std::string::npos) {
    ::close(*fd);
    return -1;
  }
  // Skips the 9 characters of the header name and takes the next 16 as the session ID.
  std::string session = setup.substr(at + 9, 16);
  std::string play = "PLAY " + url + " RTSP/1.0\r\nCSeq: 3\r\nSession: " + session + "\r\n\r\n";
  (void)!::send(*fd, play.data(), play.size(), MSG_NOSIGNAL);
  // The PLAY reply is left unread, ahead of the media on the same socket. Latency strips it; Drain
  // simply counts it as bytes.
  return *fd;
}

double CPUSeconds(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  // The process name in parentheses may itself hold spaces or parentheses, so parsing starts after
  // the last one. Skipping 2 characters puts field 3 first.
  std::istringstream rest(line.substr(line.rfind(')') + 2));
  std::string f;
  long long utime = 0, stime = 0;
  // i follows the field numbers of /proc/PID/stat, where 14 is user time and 15 system time, both
  // in clock ticks. At 100 ticks per second, 250 ticks are 2.5 s.
  for (int i = 3; i <= 15 && rest >> f; ++i) {
    if (i == 14) utime = std::stoll(f);
    if (i == 15) stime = std::stoll(f);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Reads every socket until `until`; returns the bytes read.
long long Drain(const std::vector<int>& fds, Clock::time_point until) {
  std::vector<pollfd> p;
  for (int fd : fds) p.push_back({fd, POLLIN, 0});
  std::vector<char> buf(256 * 1024);
  long long total = 0;
  while (Clock::now() < until) {
    // The 100 ms limit makes the loop look at the deadline even when no data arrives, so it can
    // overrun by about that much.
    if (::poll(p.data(), p.size(), 100) <= 0) continue;
    for (auto& x : p) {
      if (!(x.revents & POLLIN)) continue;
      // One read per ready socket and pass, without waiting, so that a busy client does not hold
      // up the others.
      ssize_t n = ::recv(x.fd, buf.data(), buf.size(), MSG_DONTWAIT);
      if (n > 0) total += n;
    }
  }
  return total;
}

int CPU(const std::string& addr, const std::string& key, int pid, int secs) {
  std::map<int, double> percent;
  // The run with 1 client is the baseline for the per-client figures at the end.
  for (int n : {1, 10, 50}) {
    std::vector<int> fds;
    for (int i = 0; i < n; ++i) {
      int fd = Play(addr, key);
      if (fd < 0) {
        std::fprintf(stderr, "client %d could not play\n", i);
        return 1;
      }
      fds.push_back(fd);
    }
    // Settle (a keyframe for everyone), then measure.
    Drain(fds, Clock::now() + std::chrono::seconds(3));
    double c0 = CPUSeconds(pid);
    auto t0 = Clock::now();
    long long bytes = Drain(fds, t0 + std::chrono::seconds(secs));
    // The measured time is used instead of secs, because Drain may end a little late.
    double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    double c1 = CPUSeconds(pid);
    // Share of one core: 1.5 CPU seconds over 10 s of wall time is 15 %. A process with several
    // busy threads can exceed 100.
    percent[n] = 100.0 * (c1 - c0) / wall;
    // bytes is the sum over all clients: 250,000,000 bytes in 10 s with 50 clients is 200 Mbit/s
    // in total, 4 per client.
    std::printf("restream %2d clients: ovixd %.2f %% of a core, %.1f Mbit/s per client\n", n,
                percent[n], static_cast<double>(bytes) * 8 / wall / 1e6 / n);
    for (int fd : fds) ::close(fd);
    // A pause between rounds, to keep this round's disconnects away from the next measurement.
    std::this_thread::sleep_for(std::chrono::seconds(2));
  }
  // The slope between two rounds, over the 9 or 49 clients added. 2 % with one client and 6.5 %
  // with ten give 0.5 % each.
  std::printf("restream per extra client: %.3f %% of a core (1 -> 10), %.3f %% (1 -> 50)\n",
              (percent[10] - percent[1]) / 9, (percent[50] - percent[1]) / 49);
  return 0;
}

// Provider with a single stream: the one key yields the publisher, anything else yields null.
class One : public delivery::PublisherProvider {
 public:
  explicit One(std::shared_ptr<stream::Publisher> p) : p_(std::move(p)) {}
  std::shared_ptr<stream::Publisher> Publisher(std::string_view key) const override {
    return key == "cam/main" ? p_ : nullptr;
  }

 private:
  std::shared_ptr<stream::Publisher> p_;
};

// 4 Mbit/s at 25 fps: a 100 KB keyframe every 2 s, 18 KB pictures between.
int Latency(int clients) {
  const std::string sps("\x67\x4d\x40\x1e\xda\x02\x80\xbf\xe5\xc0\x5a\x83\x03\x03\x52\x80", 16);
  const std::string pps("\x68\xef\x3c\x80", 4);
  domain::StreamInfo info{.ID = "cam/main",
                          .Codec = domain::CodecH264,
                          .Width = 1920,
                          .Height = 1080,
                          .TimeScale = 90000,
                          .SPS = sps,
                          .PPS = pps};
  auto pub = std::make_shared<stream::Publisher>(info, log::Logger());
  restream::Options o;
  // Port 0 lets the system choose a free one; the readers get the real address from server.Addr().
  o.Addr = "127.0.0.1:0";
  restream::Server server(o, std::make_shared<One>(pub), log::Logger());
  if (Error e = server.Start(Context::Background())) {
    std::fprintf(stderr, "%s\n", e.message().c_str());
    return 1;
  }
  // Guards both sent and lat, which the publishing loop and the reader threads share.
  std::mutex mu;
  std::map<uint32_t, Clock::time_point> sent;  // RTP timestamp -> publish time
  std::vector<double> lat;
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  std::atomic<int> ready{0};
  for (int i = 0; i < clients; ++i) {
    readers.emplace_back([&] {
      int fd = Play(server.Addr(), "cam/main");
      // Raised for a failed client as well, otherwise the wait for all clients below would never
      // end.
      ++ready;
      if (fd < 0) return;
      std::string in;
      std::vector<char> buf(256 * 1024);
      bool answered = false;
      while (!stop.load()) {
        pollfd p{fd, POLLIN, 0};
        // The time limit lets the thread notice stop even when the server sends nothing.
        if (::poll(&p, 1, 100) <= 0) continue;
        ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
        if (n <= 0) break;
        // Taken right after the read, before parsing and before waiting for the lock, so neither
        // is added to the latency. Packets that arrived in one read share this time.
        const auto now = Clock::now();
        in.append(buf.data(), static_cast<size_t>(n));
        // The first bytes are the PLAY reply. Only what follows its blank line is media.
        if (!answered) {
          auto end = in.find("\r\n\r\n");
          if (end == std::string::npos) continue;
          in.erase(0, end + 4);
          answered = true;
        }
        size_t off = 0;
        // Each interleaved frame is '$', a channel byte and a two-byte length, followed by the
        // payload.
        while (in.size() - off >= 4 && in[off] == '$') {
          // High byte first: 0x05 0x78 is 5 * 256 + 120 = 1400, so the whole frame takes 1404
          // bytes.
          size_t len = (static_cast<uint8_t>(in[off + 2]) << 8) | static_cast<uint8_t>(in[off + 3]);
          // A frame cut off by the end of the read stays in the buffer until the next one
          // completes it.
          if (in.size() - off < 4 + len) break;
          const char* rtp = in.data() + off + 4;
          // Channel 0 carries RTP, as asked for in SETUP, and 12 bytes is its fixed header. The
          // top bit of the second byte is the marker, set on the last packet of a picture, so a
          // picture gives one sample per client.
          if (in[off + 1] == 0 && len >= 12 && (static_cast<uint8_t>(rtp[1]) & 0x80)) {
            uint32_t ts = (static_cast<uint32_t>(static_cast<uint8_t>(rtp[4])) << 24) |
                          (static_cast<uint32_t>(static_cast<uint8_t>(rtp[5])) << 16) |
                          (static_cast<uint32_t>(static_cast<uint8_t>(rtp[6])) << 8) |
                          static_cast<uint8_t>(rtp[7]);
            std::lock_guard lock(mu);
            // A timestamp that was not recorded at publishing gives no sample.
            if (auto it = sent.find(ts); it != sent.end()) {
              lat.push_back(std::chrono::duration<double, std::milli>(now - it->second).count());
            }
          }
          off += 4 + len;
        }
        // Removes all complete frames at once, so the remainder is moved once per read and not
        // once per frame.
        in.erase(0, off);
      }
      ::close(fd);
    });
  }
  while (ready.load() < clients) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Deadlines are counted from this start, so the time spent publishing does not add up to drift
  // over the 500 pictures (20 s).
  auto next = Clock::now();
  for (int i = 0; i < 25 * 20; ++i) {
    const bool key = i % 50 == 0;
    // The length is given explicitly because the start code begins with zero bytes, which would
    // end a plain C string. The byte after it marks the picture as a keyframe slice or an ordinary
    // one.
    std::string data = std::string("\0\0\0\1", 4) + (key ? "\x65" : "\x41") +
                       std::string(key ? 100000 : 18000, static_cast<char>('a' + i % 26));
    // 90000 / 25 = 3600 ticks per picture. The same number is the key under which the readers look
    // up the publish time.
    const int64_t pts = int64_t{i} * 3600;
    {
      std::lock_guard lock(mu);
      // Recorded before Publish, since a reader may see the last packet before Publish has
      // returned. The lock is released first, so it is not held during the call.
      sent[static_cast<uint32_t>(pts)] = Clock::now();
    }
    pub->Publish(domain::Packet{.StreamID = "cam/main",
                                .Codec = domain::CodecH264,
                                .Data = data,
                                .PTS = pts,
                                .DTS = pts,
                                .TimeScale = 90000,
                                .Keyframe = key});
    next += std::chrono::milliseconds(40);
    std::this_thread::sleep_until(next);
  }
  stop.store(true);
  // After the joins no other thread touches lat, so it is sorted and read without the lock.
  for (auto& t : readers) t.join();
  server.Close();
  std::sort(lat.begin(), lat.end());
  if (lat.empty()) {
    std::printf("restream latency: no samples\n");
    return 1;
  }
  // p95 is the element at size * 95 / 100: index 4750 of 5000 samples. The check for an empty list
  // above keeps these lookups in range.
  std::printf(
      "restream added latency, %d clients: n=%zu p50 %.2f ms p95 %.2f ms max %.2f ms (picture "
      "published -> its last packet read)\n",
      clients, lat.size(), lat[lat.size() / 2], lat[lat.size() * 95 / 100], lat.back());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  if (a.size() >= 5 && a[0] == "cpu") return CPU(a[1], a[2], std::stoi(a[3]), std::stoi(a[4]));
  if (!a.empty() && a[0] == "latency") return Latency(a.size() > 1 ? std::stoi(a[1]) : 10);
  std::fprintf(stderr,
               "usage: restream_bench cpu ADDR KEY PID SECS | restream_bench latency [CLIENTS]\n");
  // 2 stands for wrong usage, while the two modes return 1 when a run fails.
  return 2;
}
