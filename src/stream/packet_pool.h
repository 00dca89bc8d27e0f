// Pooled, immutable, reference-counted packet copies.
//
// The publisher copies each published packet once into a PacketBuf; every
// queue and the keyframe prefix hold PacketRefs to that one copy. When the
// last ref goes, the data buffer returns to its size-class pool:
//   n <= 64 KiB           small pool (fresh buffers of 16 KiB, 64 KiB when needed)
//   64 KiB < n <= 1 MiB   large pool (fresh buffers of 1 MiB)
//   n > 1 MiB             an exact allocation, freed after use
// A buffer whose capacity is below 1 KiB or above 1 MiB is never pooled. The
// pools keep a bounded number of buffers, so a burst does not pin memory for
// good. In steady state a copy allocates nothing.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "domain/media.h"

namespace ovix::stream {

class PacketBuf {
 public:
  // A view valid while a ref to this buffer is held.
  domain::Packet View() const;
  size_t capacity() const { return cap_; }
  size_t size() const { return len_; }

 private:
  friend class PacketRef;
  friend class PacketPool;
  std::atomic<int> refs_{0};
  domain::Codec codec_ = domain::CodecUnknown;
  int64_t pts_ = 0, dts_ = 0;
  uint32_t time_scale_ = 0;
  bool keyframe_ = false, audio_ = false, discontinuity_ = false;
  std::chrono::system_clock::time_point received_;
  std::string stream_id_;
  std::unique_ptr<char[]> data_;
  size_t cap_ = 0, len_ = 0;
  PacketBuf* next_free_ = nullptr;
};

class PacketRef {
 public:
  PacketRef() = default;
  PacketRef(const PacketRef& o) : p_(o.p_) {
    if (p_) p_->refs_.fetch_add(1, std::memory_order_relaxed);
  }
  PacketRef(PacketRef&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  PacketRef& operator=(PacketRef o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~PacketRef() { reset(); }
  void reset();
  explicit operator bool() const { return p_ != nullptr; }
  const PacketBuf* get() const { return p_; }
  const PacketBuf* operator->() const { return p_; }

 private:
  friend class PacketPool;
  explicit PacketRef(PacketBuf* p) : p_(p) {}
  PacketBuf* p_ = nullptr;
};

struct PoolStats {
  int64_t small_free = 0, large_free = 0, headers_free = 0;
  int64_t allocations = 0;  // buffers and headers made fresh since start
};

class PacketPool {
 public:
  // Copies p (header fields and Data) into a pooled buffer.
  static PacketRef Copy(const domain::Packet& p);
  static PoolStats Stats();

 private:
  friend class PacketRef;
  static void Release(PacketBuf* b);
};

}  // namespace ovix::stream
