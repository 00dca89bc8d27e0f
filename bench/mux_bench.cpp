// Muxing cost for a realistic 4 Mbit/s H.264 stream (25 fps, keyframe every
// 2 s: one 100 KB keyframe and 49 P-frames of 18 KB per GOP) in normal and
// low-latency mode, heap allocations per fragment, stitcher throughput, and
// for scale the cost of receiving one such frame from a loopback TCP socket.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "alloc_counter.h"
#include "mux/fmp4.h"

namespace {

using namespace ovix;

const std::string kSPS(
    "\x67\x4d\x40\x1e\xda\x02\x80\xbf\xe5\xc0\x5a\x83\x03\x03\x52\x80\x00\x00\x03\x00"
    "\x80\x00\x00\x19\x47\x8b\x17\x50",
    28);
const std::string kPPS("\x68\xef\x3c\x80", 4);
constexpr int kGOP = 50;
constexpr size_t kKeyBytes = 100000, kDeltaBytes = 18400;

domain::StreamInfo Info() {
  return {.ID = "bench/main",
          .Codec = domain::CodecH264,
          .Width = 1280,
          .Height = 720,
          .TimeScale = 90000,
          .SPS = kSPS,
          .PPS = kPPS};
}

// One GOP of Annex-B access units (the keyframe carries SPS and PPS).
std::vector<std::string> GOP() {
  std::vector<std::string> aus;
  for (int i = 0; i < kGOP; ++i) {
    std::string au;
    if (i == 0) {
      au += std::string("\0\0\0\1", 4) + kSPS + std::string("\0\0\0\1", 4) + kPPS;
    }
    au += std::string("\0\0\0\1", 4);
    au += i == 0 ? '\x65' : '\x41';
    au += std::string(i == 0 ? kKeyBytes : kDeltaBytes, '\x5a');
    aus.push_back(std::move(au));
  }
  return aus;
}

// Frame i of the looped GOP at 25 fps.
domain::Packet Frame(const std::vector<std::string>& gop, int64_t i) {
  return {.Codec = domain::CodecH264,
          .Data = gop[i % kGOP],
          .PTS = i * 3600,
          .DTS = i * 3600,
          .TimeScale = 90000,
          .Keyframe = i % kGOP == 0};
}

void Mux(benchmark::State& state, bool low_latency) {
  auto gop = GOP();
  auto m = mux::FMP4::New(
      low_latency ? Duration(std::chrono::milliseconds(100)) : Duration(std::chrono::seconds(1)),
      Info());
  (*m)->SetLowLatency(low_latency);
  std::string out;
  int64_t i = 0, bytes = 0, fragments = 0;
  for (auto _ : state) {
    domain::Packet p = Frame(gop, i);
    (void)(*m)->WritePacket(p, &out);
    fragments += !out.empty();
    bytes += static_cast<int64_t>(p.Data.size());
    ++i;
  }
  state.SetBytesProcessed(bytes);
  state.counters["fragments"] = static_cast<double>(fragments);
}

void BM_MuxNormal(benchmark::State& state) { Mux(state, false); }
void BM_MuxLowLatency(benchmark::State& state) { Mux(state, true); }
BENCHMARK(BM_MuxNormal);
BENCHMARK(BM_MuxLowLatency);

// A 20 s recorded segment re-timed by the stitcher.
void BM_Stitch20sSegment(benchmark::State& state) {
  auto gop = GOP();
  auto m = mux::FMP4::New(std::chrono::seconds(1), Info());
  std::string segment, out;
  for (int64_t i = 0; i < 500; ++i) {
    domain::Packet p = Frame(gop, i);
    (void)(*m)->WritePacket(p, &out);
    segment += out;
  }
  (void)(*m)->Flush(&out);
  segment += out;
  mux::Stitcher st;
  for (auto _ : state) {
    auto r = st.Fragment(segment);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(segment.size()));
}
BENCHMARK(BM_Stitch20sSegment);

// Receiving one average frame (20 KB) from a loopback TCP connection with
// 64 KiB reads: the socket read that delivers a packet to the muxer.
void BM_LoopbackRecvOneFrame(benchmark::State& state) {
  int ls = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a);
  listen(ls, 1);
  getsockname(ls, reinterpret_cast<sockaddr*>(&a), &len);
  int tx = socket(AF_INET, SOCK_STREAM, 0);
  connect(tx, reinterpret_cast<sockaddr*>(&a), sizeof a);
  int rx = accept(ls, nullptr, nullptr);
  const size_t frame = (kKeyBytes + (kGOP - 1) * kDeltaBytes) / kGOP;
  std::string data(frame, 'x');
  std::vector<char> buf(65536);
  for (auto _ : state) {
    state.PauseTiming();
    (void)!write(tx, data.data(), data.size());
    state.ResumeTiming();
    size_t got = 0;
    while (got < frame) {
      ssize_t n = read(rx, buf.data(), buf.size());
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(frame));
  close(rx);
  close(tx);
  close(ls);
}
BENCHMARK(BM_LoopbackRecvOneFrame);

// Heap allocations per fragment in steady state (not a Google Benchmark).
void AllocationsPerFragment() {
  auto gop = GOP();
  for (bool low_latency : {false, true}) {
    auto m = mux::FMP4::New(
        low_latency ? Duration(std::chrono::milliseconds(100)) : Duration(std::chrono::seconds(1)),
        Info());
    (*m)->SetLowLatency(low_latency);
    std::string out;
    auto feed = [&](int64_t from, int64_t to, int64_t* fragments) {
      for (int64_t i = from; i < to; ++i) {
        domain::Packet p = Frame(gop, i);
        (void)(*m)->WritePacket(p, &out);
        if (!out.empty()) {
          ++*fragments;
          out = std::string();  // handed on, as a caller would
        }
      }
    };
    int64_t warm = 0, fragments = 0;
    feed(0, 500, &warm);  // buffers reach their working size
    int64_t before = g_allocs.load();
    feed(500, 2500, &fragments);
    int64_t allocs = g_allocs.load() - before;
    std::printf("allocations per fragment (%s): %.2f over %lld fragments\n",
                low_latency ? "low-latency" : "normal",
                static_cast<double>(allocs) / static_cast<double>(fragments),
                static_cast<long long>(fragments));
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  AllocationsPerFragment();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
