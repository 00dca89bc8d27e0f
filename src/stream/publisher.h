// Publisher: fans the packets of one camera stream out to its subscribers.
//
// The camera side never waits for a consumer. Each subscription has a bounded
// queue and its own delivery thread; a full queue drops the packet for that
// subscriber only, which then resumes at the next keyframe. New subscribers
// first get the keyframe prefix (the latest video keyframe and the video
// packets after it, up to the prefix cap, kMaxPrefixBytes and kMaxPrefixSpan
// of media time) so they can decode at once. A camera that sends no further
// keyframe thus pins a bounded prefix.
//
// A subscription that needs no per-packet latency (the recorder) may ask to
// be woken per batch (SubscribeOptions): its thread then sleeps until
// batch_packets are queued, a video keyframe is queued, or batch_wait has
// passed since its last batch, and delivers everything queued in one go. A
// packet that arrives after a quiet spell (nothing queued when the wait ran
// out) is delivered at once. Queue bound, drop-until-keyframe and order are
// the same as for per-packet delivery; live viewers keep the latter.
//
// Each published packet is copied once into a pooled, reference-counted
// buffer shared by every queue and the prefix; a subscriber's packet data is
// valid only during its WritePacket, and the buffer returns to the pool when
// the last holder is done.
//
// Thread-safety: every operation may be called from any thread. Subscriber
// code is never called with the publisher lock held: OnStart runs on the
// subscribing thread, WritePacket and OnStop on the subscription's delivery
// thread, one at a time and in publish order. Stats() and Subscribers() read
// atomics only. Unsubscribe must not be called from the same subscriber's
// WritePacket or OnStop (it waits for that thread).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "domain/media.h"
#include "stream/packet_pool.h"

namespace ovix::stream {

// "publisher at subscriber capacity"
extern const Error ErrTooManySubscribers;

struct SubscribeOptions {
  static constexpr int kDefaultBatchPackets = 16;
  static constexpr std::chrono::milliseconds kDefaultBatchWait{100};

  // 0: woken for every packet. > 0: woken per batch of this many packets (at
  // most half the queue), at once for a video keyframe, or after batch_wait.
  int batch_packets = 0;
  std::chrono::milliseconds batch_wait = kDefaultBatchWait;

  // For consumers that need no per-packet latency: the recorder.
  static SubscribeOptions Batched() { return {kDefaultBatchPackets, kDefaultBatchWait}; }
};

struct PublisherStats {
  int64_t Subscribers = 0;
  int64_t Packets = 0;
  int64_t Bytes = 0;
  int64_t Drops = 0;
  int64_t LastPublishUnixNs = 0;
};

class Publisher {
 public:
  static constexpr int kDefaultQueueSize = 64;
  static constexpr int kDefaultPrefixCap = 256;
  static constexpr size_t kMaxPrefixBytes = 32 * 1024 * 1024;
  static constexpr std::chrono::seconds kMaxPrefixSpan{10};

  Publisher(domain::StreamInfo info, log::Logger logger, int queue_size = kDefaultQueueSize);
  ~Publisher();  // closes
  Publisher(const Publisher&) = delete;
  Publisher& operator=(const Publisher&) = delete;

  const domain::StreamInfo& Info() const { return info_; }

  // Calls sub->OnStart, then registers the subscription. The publisher keeps
  // sub alive until its OnStop has returned.
  Error Subscribe(std::shared_ptr<domain::Subscriber> sub);
  // queue_size <= 0 means the publisher's queue size.
  Error SubscribeWithQueue(std::shared_ptr<domain::Subscriber> sub, int queue_size);
  // Like Subscribe, outside the subscriber limit and not counted against it:
  // for the daemon's own consumers (the recorder, a stream's shared audio
  // transcoder), which viewers must never crowd out.
  Error SubscribeExempt(std::shared_ptr<domain::Subscriber> sub, SubscribeOptions opts = {});
  // Ends a subscription after its queued packets are delivered and OnStop has
  // returned. Unknown IDs are fine.
  Error Unsubscribe(const std::string& id);
  // Never blocks on a subscriber.
  void Publish(const domain::Packet& p);
  // Ends every subscription (queued packets are delivered first) and refuses
  // new ones. Returns after every OnStop has returned; idempotent.
  void Close();

  // 0 (or negative) disables the prefix.
  void SetKeyframePrefixCap(int n);
  // 0 (or negative) means no limit. Exempt subscriptions are not counted.
  void SetMaxSubscribers(int n);

  PublisherStats Stats() const;
  // Data bytes the keyframe prefix holds now.
  size_t PrefixBytes() const;
  int64_t Subscribers() const { return subscribers_.load(std::memory_order_relaxed); }

 private:
  struct Subscription;
  struct DropLog {
    std::chrono::steady_clock::time_point last;
    int64_t count = 0;
  };

  Error SubscribeLimited(std::shared_ptr<domain::Subscriber> sub, int queue_size, bool exempt,
                         SubscribeOptions opts = {});
  void Deliver(const std::shared_ptr<Subscription>& s);
  // Called by a delivery thread whose writes failed.
  void RemoveFailed(Subscription* s);
  void LogDrop(Subscription& s);
  // Joins failed subscriptions whose threads have ended (lock held by caller).
  std::vector<std::shared_ptr<Subscription>> TakeFinishedRetired();

  const domain::StreamInfo info_;
  const log::Logger logger_;
  const int queue_size_;

  mutable std::mutex mu_;
  std::vector<std::shared_ptr<Subscription>> subs_;
  std::vector<std::string> reserved_;
  std::vector<std::shared_ptr<Subscription>> retired_;  // failed, thread maybe still running
  bool closed_ = false;
  int prefix_cap_ = kDefaultPrefixCap;
  std::vector<PacketRef> prefix_;
  size_t prefix_bytes_ = 0;
  int max_subscribers_ = 0;
  int exempt_ = 0;  // exempt subscriptions among subs_ and reserved_
  std::unordered_map<std::string, DropLog> drop_log_;  // of current subscriptions only

  std::atomic<int64_t> packets_{0};
  std::atomic<int64_t> bytes_{0};
  std::atomic<int64_t> drops_{0};
  std::atomic<int64_t> last_publish_ns_{0};
  std::atomic<int64_t> subscribers_{0};
};

std::unique_ptr<Publisher> NewPublisher(domain::StreamInfo info, log::Logger logger);
std::unique_ptr<Publisher> NewPublisherWithQueue(domain::StreamInfo info, int queue_size,
                                                 log::Logger logger);

}  // namespace ovix::stream
