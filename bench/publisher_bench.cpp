// Publisher hot path: cost per published packet for 1, 8 and 64 subscribers
// with a realistic stream (4 Mbit/s, 25 fps: ~20 KB frames, a 150 KB keyframe
// every 2 s, and 8 kHz G.711 audio in 20 ms packets), heap allocations per
// packet in steady state, Publish latency with one subscriber blocked versus
// none, and the two copy strategies side by side.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "stream/publisher.h"

#include "alloc_counter.h"

namespace {

using namespace ovix;
using domain::Packet;

// One second of the stream: 25 video frames interleaved with 50 audio packets.
struct Stream {
  // Built once per stream, so the payload text itself is not generated again while packets are
  // being timed.
  std::string key = std::string(150000, 'k'), frame = std::string(20000, 'f'),
              pcm = std::string(160, 'a');
  int64_t n = 0;
  Packet Next() {
    int64_t i = n++;
    // Packets go out in groups of three: one picture, then the two 20 ms audio packets that cover
    // its 40 ms. For n = 4, slot is 1 and frame_no is 1.
    int64_t slot = i % 3;  // video, audio, audio
    int64_t frame_no = i / 3;
    if (slot == 0) {
      // Frame 0 and then each 50th frame is a keyframe, which is every 2 s at 25 fps.
      bool is_key = frame_no % 50 == 0;
      return Packet{.StreamID = "cam/main",
                    .Codec = domain::CodecH264,
                    .Data = is_key ? key : frame,
                    .PTS = frame_no * 3600,
                    .DTS = frame_no * 3600,
                    .TimeScale = 90000,
                    .Keyframe = is_key};
    }
    // Running number of the audio packet, with slot 1 and 2 giving the even and the odd one. For n
    // = 4 it is 1 * 2 + 1 - 1 = 2, so PTS is 320, or 40 ms at 8 kHz, the same instant as video
    // frame 1 (3600 at 90 kHz).
    int64_t a = frame_no * 2 + slot - 1;
    return Packet{.StreamID = "cam/main",
                  .Codec = domain::CodecPCMA,
                  .Data = pcm,
                  .PTS = a * 160,
                  .DTS = a * 160,
                  .TimeScale = 8000,
                  .Audio = true};
  }
};

// Subscriber that counts what it receives. With block set, WritePacket holds its caller until
// Release, which plays the stalled consumer.
class Sink : public domain::Subscriber {
 public:
  Sink(std::string id, bool block) : id_(std::move(id)), block_(block) {}
  std::string ID() const override { return id_; }
  Error OnStart(const domain::StreamInfo&) override { return {}; }
  Error WritePacket(const Packet& p) override {
    if (block_) {
      std::unique_lock lock(mu_);
      // released_ stays true once set, so a packet written after Release passes straight through.
      cv_.wait(lock, [&] { return released_; });
    }
    // Reads one byte from the middle of the payload, so that a delivery touches the data. An empty
    // payload adds 0.
    sum_ += static_cast<unsigned char>(p.Data.empty() ? 0 : p.Data[p.Data.size() / 2]);
    // Counted last, with release order: when Drain's acquire load sees the new value, the work on
    // that packet is done.
    delivered.fetch_add(1, std::memory_order_release);
    return {};
  }
  void OnStop(const Error&) override {}
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  std::atomic<int64_t> delivered{0};

 private:
  std::string id_;
  bool block_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  uint64_t sum_ = 0;
};

domain::StreamInfo Info() {
  return domain::StreamInfo{
      .ID = "cam/main", .Codec = domain::CodecH264, .TimeScale = 90000, .SPS = "s", .PPS = "p"};
}

// 25 pictures plus 50 audio packets, the unit in which the benchmarks here publish before they
// drain.
constexpr int kBurst = 75;  // one second of media

// One publisher with its sinks and packet source. Callers publish a burst, then Drain, so the
// queues are empty again before the next burst begins.
struct Rig {
  stream::Publisher pub{Info(),
                        log::Logger(std::make_shared<log::MemorySink>(), log::Level::kInfo)};
  std::vector<std::shared_ptr<Sink>> sinks;
  std::vector<stream::Subscription> subs;
  Stream src;
  int64_t published_to_fast = 0;

  Rig(int subscribers, bool one_blocked) {
    for (int i = 0; i < subscribers; ++i) {
      // Only the first sink can be a blocking one, and Drain relies on that position.
      auto s = std::make_shared<Sink>("s" + std::to_string(i), one_blocked && i == 0);
      sinks.push_back(s);
      // Room for a whole burst: the measured cost is the fan-out, not drops.
      if (auto sub = pub.SubscribeWithQueue(s, 2 * kBurst)) subs.push_back(std::move(*sub));
    }
  }
  ~Rig() {
    // Release comes before Close because a sink waiting in WritePacket has no other way out of its
    // wait.
    for (auto& s : sinks) s->Release();
    pub.Close();
  }
  // Waits until every non-blocked subscriber has taken what was published.
  void Drain(int64_t expected) {
    for (auto& s : sinks) {
      // The blocked sink's count does not move until Release, so waiting for it here would never
      // end.
      if (&s == &sinks[0] && blocked()) continue;
      while (s->delivered.load(std::memory_order_acquire) < expected) std::this_thread::yield();
    }
  }
  // Set separately from the constructor's one_blocked. It must be true before the first Drain if
  // sink 0 blocks.
  bool blocked_ = false;
  bool blocked() const { return blocked_; }
};

void BM_Publish(benchmark::State& state) {
  Rig rig(static_cast<int>(state.range(0)), false);
  int64_t total = 0;
  for (auto _ : state) {
    // Building the packet in Next is inside the timed part here, whereas the latency run in Report
    // leaves it out.
    for (int i = 0; i < kBurst; ++i) rig.pub.Publish(rig.src.Next());
    total += kBurst;
    // Waiting for the sinks is not part of the cost of publishing, so the clock stands still while
    // the queues empty.
    state.PauseTiming();
    rig.Drain(total);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(total);
  state.counters["drops"] = static_cast<double>(rig.pub.Stats().Drops);
  // kIsRate divides the count by the elapsed seconds and kInvert flips the result, which gives
  // seconds per packet. 2,000,000 packets in 1 s come out as 5e-7, shown as 500n.
  state.counters["ns_per_packet"] = benchmark::Counter(
      static_cast<double>(total), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
// Wall time is used for the rates, since the main thread's CPU time alone would leave out time it
// spends waiting.
BENCHMARK(BM_Publish)->Arg(1)->Arg(8)->Arg(64)->UseRealTime();

// The alternative design: one pooled copy per subscriber instead of one shared copy.
void BM_CopyStrategy(benchmark::State& state) {
  const int subs = static_cast<int>(state.range(0));
  const bool shared = state.range(1) == 1;
  Stream src;
  std::vector<stream::PacketRef> held(subs);
  for (auto _ : state) {
    Packet p = src.Next();
    if (shared) {
      stream::PacketRef one = stream::PacketPool::Copy(p);
      // Each slot refers to the single copy made above, so only this assignment grows with the
      // number of subscribers.
      for (int i = 0; i < subs; ++i) held[i] = one;
    } else {
      for (int i = 0; i < subs; ++i) held[i] = stream::PacketPool::Copy(p);
    }
    // Dropped inside the timed loop, so that giving the copies back counts towards both
    // strategies.
    for (auto& h : held) h.reset();
  }
  state.SetLabel(shared ? "shared copy" : "copy per subscriber");
}
// Six runs: each subscriber count once with the shared copy (1) and once with separate copies (0).
BENCHMARK(BM_CopyStrategy)->ArgsProduct({{1, 8, 64}, {1, 0}});

// Not a Google Benchmark: allocation count and latency distribution.
void Report() {
  {
    Rig rig(8, false);
    int64_t total = 0;
    // 20 bursts, 1500 packets, let queues and buffers reach their working size before the baseline
    // is read.
    for (int warm = 0; warm < 20; ++warm) {
      for (int i = 0; i < kBurst; ++i) rig.pub.Publish(rig.src.Next());
      total += kBurst;
      rig.Drain(total);
    }
    // Read after a Drain, as is the final count, so deliveries still under way do not blur either
    // end of the interval.
    int64_t before = g_allocs.load();
    for (int sec = 0; sec < 100; ++sec) {
      for (int i = 0; i < kBurst; ++i) rig.pub.Publish(rig.src.Next());
      total += kBurst;
      rig.Drain(total);
    }
    int64_t allocs = g_allocs.load() - before;
    std::printf(
        "steady state, 8 subscribers: %lld heap allocations over %d published packets (%.4f per "
        "packet)\n",
        static_cast<long long>(allocs), 100 * kBurst, static_cast<double>(allocs) / (100 * kBurst));
  }
  for (bool blocked : {false, true}) {
    Rig rig(8, blocked);
    // Must precede the first Drain below, which would otherwise spin on the blocked sink.
    rig.blocked_ = blocked;
    std::vector<int64_t> ns;
    // Room for all 22,500 samples up front, so that no reallocation of this vector falls between
    // measurements.
    ns.reserve(300 * kBurst);
    int64_t total = 0;
    for (int sec = 0; sec < 300; ++sec) {
      for (int i = 0; i < kBurst; ++i) {
        // Made before the clock starts, so the sample holds the Publish call alone.
        Packet p = rig.src.Next();
        auto t0 = std::chrono::steady_clock::now();
        rig.pub.Publish(p);
        ns.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::steady_clock::now() - t0)
                         .count());
      }
      total += kBurst;
      rig.Drain(total);
    }
    std::sort(ns.begin(), ns.end());
    // Picks the sample at the rounded-down rank. With 22,500 samples, q = 0.99 gives 0.99 *
    // 22,499, so index 22,274.
    auto pct = [&](double q) { return ns[static_cast<size_t>(q * (ns.size() - 1))]; };
    std::printf(
        "Publish latency, 8 subscribers, %s: p50 %lld ns, p99 %lld ns, p99.9 %lld ns, max %lld ns "
        "(drops %lld)\n",
        blocked ? "one blocked" : "none blocked", static_cast<long long>(pct(0.5)),
        static_cast<long long>(pct(0.99)), static_cast<long long>(pct(0.999)),
        static_cast<long long>(ns.back()), static_cast<long long>(rig.pub.Stats().Drops));
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Runs after the registered benchmarks whatever filter was given on the command line.
  Report();
  return 0;
}
