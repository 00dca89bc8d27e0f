// Live view benchmarks. Prints figures; asserts nothing.
//
//   live_bench startup ADDR KEY N      N sequential WebSocket opens of /mse/KEY:
//                                      open -> first fragment, p50/p95/max
//   live_bench viewers ADDR KEY N SECS N concurrent viewers reading for SECS
//   live_bench latency                 in-process: packet published -> the
//                                      fragment it completes is received
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "delivery/mse.h"
#include "http/router.h"
#include "http/websocket.h"
#include "mux/box.h"
#include "stream/publisher.h"

using namespace ovix;
using Clock = std::chrono::steady_clock;

namespace {

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Takes the samples by value because it sorts its own copy. Each percentile is the element at size
// * percent / 100, rounded down and without interpolation: with 20 samples p50 is index 10 and p95
// is index 19, the same element as the maximum.
void Report(const char* what, std::vector<double> v) {
  // An empty vector has no back() and no element 0, so it has to leave before the indexing below.
  if (v.empty()) {
    std::printf("%s: no samples\n", what);
    return;
  }
  std::sort(v.begin(), v.end());
  std::printf("%s: n=%zu p50 %.1f ms p95 %.1f ms max %.1f ms\n", what, v.size(), v[v.size() / 2],
              v[v.size() * 95 / 100], v.back());
}

// Opens one connection at a time. The first failed dial or read ends the run with 1 and prints no
// figures, so a report stands for n complete opens.
int Startup(const std::string& addr, const std::string& key, int n) {
  std::vector<double> first;
  for (int i = 0; i < n; ++i) {
    // Taken before Dial, so each sample includes connecting and the WebSocket handshake.
    auto t0 = Clock::now();
    auto ws =
        http::WebSocket::Dial(Context::WithTimeout(Context::Background(), std::chrono::seconds(10)),
                              "ws://" + addr + "/mse/" + key);
    if (!ws) {
      std::fprintf(stderr, "dial: %s\n", ws.error().message().c_str());
      return 1;
    }
    // The clock stops after the second message, which the report counts as the first fragment.
    for (int m = 0; m < 2; ++m) {
      auto msg = (*ws)->Read();
      if (!msg) {
        std::fprintf(stderr, "read: %s\n", msg.error().message().c_str());
        return 1;
      }
    }
    first.push_back(Ms(Clock::now() - t0));
    // Stagger the opens across the camera's GOP.
    std::this_thread::sleep_for(std::chrono::milliseconds(137));
  }
  Report("open -> first fragment", first);
  return 0;
}

// The reading time is measured from the last thread's start, so slow dials eat into it and lower
// the byte count. Failures are only counted: the result is 0 even if every viewer fails.
int Viewers(const std::string& addr, const std::string& key, int n, int secs) {
  std::atomic<bool> stop{false};
  std::atomic<int64_t> bytes{0}, failed{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < n; ++i) {
    ts.emplace_back([&] {
      auto ws = http::WebSocket::Dial(
          Context::WithTimeout(Context::Background(), std::chrono::seconds(10)),
          "ws://" + addr + "/mse/" + key);
      if (!ws) {
        // A viewer returns right after counting its failure, here or in the read loop, so it adds
        // at most one.
        ++failed;
        return;
      }
      while (!stop) {
        auto m = (*ws)->Read();
        if (!m) {
          ++failed;
          return;
        }
        // Counts message payloads of every kind, not just fragments; the total is printed in units
        // of 1,000,000 bytes.
        bytes += static_cast<int64_t>(m->data.size());
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(secs));
  stop = true;
  std::printf("viewers %d: %.1f MB received, %lld failed\n", n, bytes / 1e6,
              static_cast<long long>(failed.load()));
  std::fflush(stdout);
  // Readers blocked in Read end when the daemon goes; do not wait for them.
  for (auto& t : ts) t.detach();
  return 0;
}

// Gives the handler the one publisher under the key "bench/main" and null for every other key.
class OneStream : public delivery::PublisherProvider {
 public:
  explicit OneStream(std::shared_ptr<stream::Publisher> p) : p_(std::move(p)) {}
  std::shared_ptr<stream::Publisher> Publisher(std::string_view key) const override {
    return key == "bench/main" ? p_ : nullptr;
  }

 private:
  std::shared_ptr<stream::Publisher> p_;
};

// Published packets at 25 fps, 20 KB each, keyframe every 2 s; the viewer
// records when each fragment arrives. The packet that completes a fragment
// is the first of the next one, so its DTS is the next fragment's tfdt.
int Latency() {
  // The explicit length is needed because the bytes contain zeros, at which the plain C-string
  // constructor would stop.
  const std::string sps(
      "\x67\x4d\x40\x1e\xda\x02\x80\xbf\xe5\xc0\x5a\x83\x03\x03\x52\x80\x00\x00"
      "\x03\x00\x80\x00\x00\x19\x47\x8b\x17\x50",
      28);
  const std::string pps("\x68\xef\x3c\x80", 4);
  domain::StreamInfo info{.ID = "bench/main",
                          .Codec = domain::CodecH264,
                          .Width = 640,
                          .Height = 360,
                          .TimeScale = 90000,
                          .SPS = sps,
                          .PPS = pps};
  std::shared_ptr<stream::Publisher> pub(stream::NewPublisher(info, log::Logger()));
  delivery::MSEHandler mse(std::make_shared<OneStream>(pub), log::Logger());
  http::Router router;
  // The trailing wildcard spans slashes, so "bench/main" arrives as one key and matches OneStream.
  router.Handle("GET /mse/{stream...}", [&](http::ResponseWriter& w, http::Request& r) {
    mse.ServeStream(w, r, r.PathValue("stream"));
  });
  http::ServerOptions opts;
  // Port 0 lets the system choose a free port; the URL below takes the real one from
  // server.Addr(), so Listen has to come first.
  opts.addr = "127.0.0.1:0";
  http::Server server(opts,
                      [&](http::ResponseWriter& w, http::Request& r) { router.ServeHTTP(w, r); });
  if (Error e = server.Listen()) {
    std::fprintf(stderr, "listen: %s\n", e.message().c_str());
    return 1;
  }
  std::thread serve([&] { (void)server.Serve(); });

  std::mutex mu;
  std::map<int64_t, Clock::time_point> published;               // DTS -> publish time
  std::vector<std::pair<int64_t, Clock::time_point>> received;  // tfdt, arrival
  std::atomic<bool> stop{false};
  // Annex-B start codes begin with zero bytes, hence the explicit lengths here too.
  std::string key = std::string("\0\0\0\1", 4) + sps + std::string("\0\0\0\1", 4) + pps +
                    std::string("\0\0\0\1\x65", 5) + std::string(20000, 'k');
  std::string delta = std::string("\0\0\0\1\x41", 5) + std::string(20000, 'd');
  std::thread publisher([&] {
    auto next = Clock::now();
    for (int64_t i = 0; !stop; ++i) {
      // 50 frames of 40 ms make the 2 s between keyframes; the 3600 ticks per frame below are
      // 90000 / 25.
      bool k = i % 50 == 0;
      domain::Packet p{.StreamID = "bench/main",
                       .Codec = domain::CodecH264,
                       .Data = k ? key : delta,
                       .PTS = i * 3600,
                       .DTS = i * 3600,
                       .TimeScale = 90000,
                       .Keyframe = k};
      {
        // The time is stored before Publish, so it includes the cost of that call. The lock is
        // released first and is not held while the publisher works.
        std::lock_guard lock(mu);
        published[p.DTS] = Clock::now();
      }
      pub->Publish(p);
      // Advancing a fixed schedule, rather than sleeping 40 ms after each packet, keeps the cost
      // of publishing from slowing the rate.
      next += std::chrono::milliseconds(40);
      std::this_thread::sleep_until(next);
    }
  });
  std::string url = "ws://" + server.Addr() + "/mse/bench/main?frag_ms=100";
  auto ws = http::WebSocket::Dial(
      Context::WithTimeout(Context::Background(), std::chrono::seconds(5)), url);
  if (!ws) {
    std::fprintf(stderr, "dial: %s\n", ws.error().message().c_str());
    return 1;
  }
  auto until = Clock::now() + std::chrono::seconds(20);
  while (Clock::now() < until) {
    auto m = (*ws)->Read();
    // A read error ends the collection early; what has arrived by then is still reported.
    if (!m) break;
    auto at = Clock::now();
    // Finds the box by its type bytes. Messages without it carry no fragment time and are skipped.
    // After the type come 4 bytes of version and flags, then the decode time, read as 64 bits.
    size_t tfdt = m->data.find("tfdt");
    if (tfdt == std::string::npos) continue;
    mux::FieldReader r(std::string_view(m->data).substr(tfdt + 4));
    r.U32();
    received.emplace_back(static_cast<int64_t>(r.U64()), at);
  }
  stop = true;
  publisher.join();
  std::vector<double> added, oldest;
  // The last fragment has no successor to name its completing packet, so it is left out. Example:
  // fragments with tfdt 0 and 10800, whose packets were published at 0 and 120 ms; if the first
  // arrives at 121 ms, its added latency is 1 ms and its oldest packet is 121 ms old.
  for (size_t i = 0; i + 1 < received.size(); ++i) {
    std::lock_guard lock(mu);
    auto trigger = published.find(received[i + 1].first);
    auto first = published.find(received[i].first);
    // Both times must match a published DTS exactly, otherwise the pair gives no sample.
    if (trigger == published.end() || first == published.end()) continue;
    added.push_back(Ms(received[i].second - trigger->second));
    oldest.push_back(Ms(received[i].second - first->second));
  }
  Report("added latency (completing packet published -> fragment received, 100 ms fragments)",
         added);
  Report("age of a fragment's oldest packet on arrival", oldest);
  (*ws).reset();
  // Serve occupies its own thread, so the server is closed before the join, which would otherwise
  // wait on a running server.
  server.Close();
  serve.join();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  // The counts include the program name and the mode; a wrong count falls through to the usage
  // text and exit code 2. A count that is not a number becomes 0, which here prints "no samples"
  // and exits with 0.
  if (mode == "startup" && argc == 5) return Startup(argv[2], argv[3], std::atoi(argv[4]));
  if (mode == "viewers" && argc == 6) {
    return Viewers(argv[2], argv[3], std::atoi(argv[4]), std::atoi(argv[5]));
  }
  if (mode == "latency") return Latency();
  std::fprintf(stderr,
               "usage: live_bench startup ADDR KEY N | viewers ADDR KEY N SECS | latency\n");
  return 2;
}
