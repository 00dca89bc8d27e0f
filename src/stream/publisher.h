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
// Subscribing returns a stream::Subscription: the subscriber's place at the
// publisher, owned by whoever subscribed, ended when it is reset or
// destroyed. The calls a subscriber gets, on which thread and in what order,
// are the contract of domain::Subscriber (domain/media.h).
//
// Thread-safety: every operation may be called from any thread. Subscriber
// code is never called with the publisher lock held. Stats() and
// Subscribers() read atomics only. A publisher must not be destroyed on one
// of its own delivery threads (closing joins them).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "domain/media.h"
#include "stream/packet_pool.h"

namespace ovix::stream {

// "publisher at subscriber capacity"
extern const Error ErrTooManySubscribers;

class Subscription;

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

  // Calls sub->OnStart on this thread, then registers the subscription and
  // starts its delivery thread. The returned handle ends the subscription
  // when it is reset or destroyed; the publisher keeps sub alive until its
  // OnStop has returned. Fails (without OnStart) when the publisher is
  // closed, the ID is taken or the limit is reached (ErrTooManySubscribers),
  // or with OnStart's error, wrapped "subscriber OnStart: ...".
  [[nodiscard]] Result<stream::Subscription> Subscribe(std::shared_ptr<domain::Subscriber> sub);
  // queue_size <= 0 means the publisher's queue size.
  [[nodiscard]] Result<stream::Subscription> SubscribeWithQueue(
      std::shared_ptr<domain::Subscriber> sub, int queue_size);
  // Like Subscribe, outside the subscriber limit and not counted against it:
  // for the daemon's own consumers (the recorder, a stream's shared audio
  // transcoder), which viewers must never crowd out.
  [[nodiscard]] Result<stream::Subscription> SubscribeExempt(
      std::shared_ptr<domain::Subscriber> sub, SubscribeOptions opts = {});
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
  friend class stream::Subscription;
  // One subscription's queue and delivery thread.
  struct Subscription;
  // What a handle holds to reach its publisher: the publisher's address
  // while it exists (null once destroyed), read under mu.
  struct Anchor {
    std::shared_mutex mu;
    Publisher* pub = nullptr;
  };
  struct DropLog {
    std::chrono::steady_clock::time_point last;
    int64_t count = 0;
  };

  Result<stream::Subscription> SubscribeLimited(std::shared_ptr<domain::Subscriber> sub,
                                                int queue_size, bool exempt,
                                                SubscribeOptions opts = {});
  // Takes s out of the publisher and closes its queue, for its handle. False
  // when the caller must not join it: it is s's own delivery thread (s then
  // stays among the retired until someone else joins it).
  bool Detach(const std::shared_ptr<Subscription>& s);
  void Deliver(const std::shared_ptr<Subscription>& s);
  // Called by a delivery thread whose writes failed.
  void RemoveFailed(Subscription* s);
  void LogDrop(Subscription& s);
  // Joins failed subscriptions whose threads have ended (lock held by caller).
  std::vector<std::shared_ptr<Subscription>> TakeFinishedRetired();

  const domain::StreamInfo info_;
  const log::Logger logger_;
  const int queue_size_;
  const std::shared_ptr<Anchor> anchor_;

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

// A subscription to a Publisher, held by whoever subscribed: move-only, and
// ending the subscription when reset or destroyed. An empty handle (default,
// moved from or reset) does nothing.
class Subscription {
 public:
  Subscription() = default;
  Subscription(Subscription&& o) noexcept
      : anchor_(std::move(o.anchor_)), sub_(std::move(o.sub_)), id_(std::exchange(o.id_, {})) {}
  // Ends the subscription this handle held, then takes o's.
  Subscription& operator=(Subscription&& o) noexcept;
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  ~Subscription() { Reset(); }

  // Ends the subscription if it still runs: no further packet is queued for
  // it, the packets already queued are delivered, then OnStop(nil). Returns
  // once OnStop has returned (also one that a failed write or Close brought
  // about), so what the subscriber uses may go away. Safe after the
  // subscription failed, after the publisher closed and after it was
  // destroyed. Called on the subscription's own delivery thread (from its
  // WritePacket or OnStop) it does not wait: the rest happens when that call
  // returns. Like any object, one handle is used by one thread at a time.
  void Reset();

  // True while the handle holds a subscription, ended or not.
  explicit operator bool() const { return anchor_ != nullptr; }
  // The subscriber's ID ("" when empty).
  const std::string& ID() const { return id_; }

 private:
  friend class Publisher;
  Subscription(std::shared_ptr<Publisher::Anchor> anchor,
               std::weak_ptr<Publisher::Subscription> sub, std::string id)
      : anchor_(std::move(anchor)), sub_(std::move(sub)), id_(std::move(id)) {}

  std::shared_ptr<Publisher::Anchor> anchor_;
  std::weak_ptr<Publisher::Subscription> sub_;
  std::string id_;
};

std::unique_ptr<Publisher> NewPublisher(domain::StreamInfo info, log::Logger logger);
std::unique_ptr<Publisher> NewPublisherWithQueue(domain::StreamInfo info, int queue_size,
                                                 log::Logger logger);

}  // namespace ovix::stream
