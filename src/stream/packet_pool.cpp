/*
 * Copies packets into recycled memory and takes that memory back when the last reference goes.
 * Copy pairs a header from a free list with a data buffer chosen by size, fills both and returns
 * the first reference. PacketRef::reset drops a reference, and the one that brings the count to
 * zero calls Release, which puts buffer and header back separately. One process-wide set of pools,
 * guarded by a single mutex, serves every caller.
 */
#include "stream/packet_pool.h"

#include <cstring>
#include <mutex>
#include <vector>

namespace ovix::stream {
namespace {

constexpr size_t kSmallMax = 64 * 1024;
constexpr size_t kSmallFresh = 16 * 1024;
constexpr size_t kLargeMax = 1024 * 1024;
constexpr size_t kMinPooled = 1024;
// Retention bounds: at most ~32 MiB of small and 16 MiB of large buffers.
constexpr size_t kSmallKeep = 512;
constexpr size_t kLargeKeep = 16;
constexpr size_t kHeadersKeep = 4096;

struct Buffer {
  std::unique_ptr<char[]> data;
  size_t cap = 0;
};

struct Pools {
  std::mutex mu;
  std::vector<Buffer> small, large;
  PacketBuf* headers = nullptr;  // free list through next_free_
  size_t headers_free = 0;
  int64_t allocations = 0;

  // Reserving up to the retention bounds means returning a buffer never reallocates these vectors
  // while the mutex is held.
  Pools() {
    small.reserve(kSmallKeep);
    large.reserve(kLargeKeep);
  }
};

Pools& P() {
  static Pools* pools = new Pools();  // lives for the process: buffers may be released at exit
  return *pools;
}

Buffer MakeBuffer(size_t cap, Pools& pools) {
  ++pools.allocations;
  return Buffer{std::unique_ptr<char[]>(new char[cap]), cap};
}

// Takes a buffer able to hold n bytes; the pool mutex is held.
Buffer TakeBuffer(size_t n, Pools& pools) {
  if (n <= kSmallMax) {
    if (!pools.small.empty()) {
      // Only the most recently returned buffer is tried. For n = 40000 a 16384-byte one is freed
      // and a 65536-byte one made, which joins the pool on release, so such misses shift the pool
      // towards buffers that fit any small packet.
      Buffer b = std::move(pools.small.back());
      pools.small.pop_back();
      if (b.cap >= n) return b;
      // Too small for this packet: drop it and make the larger size.
      return MakeBuffer(kSmallMax, pools);
    }
    return MakeBuffer(n <= kSmallFresh ? kSmallFresh : kSmallMax, pools);
  }
  if (n <= kLargeMax) {
    if (!pools.large.empty()) {
      Buffer b = std::move(pools.large.back());
      pools.large.pop_back();
      // Needs no capacity check: the only buffers that reach this pool were made with exactly
      // kLargeMax bytes.
      return b;
    }
    return MakeBuffer(kLargeMax, pools);
  }
  return MakeBuffer(n, pools);
}

void ReturnBuffer(Buffer b, Pools& pools) {
  if (!b.data || b.cap < kMinPooled || b.cap > kLargeMax) return;
  if (b.cap > kSmallMax) {
    if (pools.large.size() < kLargeKeep) pools.large.push_back(std::move(b));
  } else if (pools.small.size() < kSmallKeep) {
    pools.small.push_back(std::move(b));
  }
}

}  // namespace

domain::Packet PacketBuf::View() const {
  domain::Packet p;
  p.StreamID = stream_id_;
  p.Codec = codec_;
  if (data_) p.Data = std::string_view(data_.get(), len_);
  p.PTS = pts_;
  p.DTS = dts_;
  p.TimeScale = time_scale_;
  p.Keyframe = keyframe_;
  p.Discontinuity = discontinuity_;
  p.Audio = audio_;
  p.Received = received_;
  return p;
}

void PacketRef::reset() {
  // Acquire-release ordering makes every other holder's use of the packet happen before the last
  // one recycles it.
  if (p_ && p_->refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) PacketPool::Release(p_);
  p_ = nullptr;
}

PacketRef PacketPool::Copy(const domain::Packet& p) {
  Pools& pools = P();
  PacketBuf* b;
  Buffer buf;
  {
    std::lock_guard lock(pools.mu);
    if (pools.headers) {
      b = pools.headers;
      pools.headers = b->next_free_;
      --pools.headers_free;
    } else {
      b = nullptr;
    }
    if (!p.Data.empty()) buf = TakeBuffer(p.Data.size(), pools);
    // Counted here because the counter needs the mutex, while the header itself is allocated after
    // unlocking.
    if (!b) ++pools.allocations;
  }
  if (!b) b = new PacketBuf();
  b->next_free_ = nullptr;
  b->codec_ = p.Codec;
  b->pts_ = p.PTS;
  b->dts_ = p.DTS;
  b->time_scale_ = p.TimeScale;
  b->keyframe_ = p.Keyframe;
  b->discontinuity_ = p.Discontinuity;
  b->audio_ = p.Audio;
  b->received_ = p.Received;
  b->stream_id_.assign(p.StreamID);  // reuses the header's capacity
  b->data_ = std::move(buf.data);
  b->cap_ = buf.cap;
  b->len_ = p.Data.size();
  if (!p.Data.empty()) std::memcpy(b->data_.get(), p.Data.data(), p.Data.size());
  b->refs_.store(1, std::memory_order_relaxed);
  return PacketRef(b);
}

void PacketPool::Release(PacketBuf* b) {
  Pools& pools = P();
  // Detaches the data first, so a header on the free list holds no packet bytes, only its stream
  // ID's capacity.
  Buffer buf{std::move(b->data_), b->cap_};
  b->cap_ = b->len_ = 0;
  std::unique_lock lock(pools.mu);
  ReturnBuffer(std::move(buf), pools);
  if (pools.headers_free < kHeadersKeep) {
    b->next_free_ = pools.headers;
    pools.headers = b;
    ++pools.headers_free;
    return;
  }
  lock.unlock();
  delete b;
}

PoolStats PacketPool::Stats() {
  Pools& pools = P();
  std::lock_guard lock(pools.mu);
  return PoolStats{static_cast<int64_t>(pools.small.size()),
                   static_cast<int64_t>(pools.large.size()),
                   static_cast<int64_t>(pools.headers_free), pools.allocations};
}

}  // namespace ovix::stream
