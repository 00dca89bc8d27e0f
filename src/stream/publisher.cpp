#include "stream/publisher.h"

#include <algorithm>

namespace ovix::stream {

const Error ErrTooManySubscribers = Error::New("publisher at subscriber capacity");

namespace {

const Error kErrClosed = Error::New("publisher closed");

}  // namespace

// A bounded FIFO of packet refs with its delivery thread.
struct Publisher::Subscription {
  std::shared_ptr<domain::Subscriber> sub;
  std::string id;
  bool exempt = false;  // not counted against the subscriber limit
  std::vector<PacketRef> prefix;
  std::atomic<bool> pending{true};

  std::mutex mu;
  std::condition_variable cv;
  std::vector<PacketRef> ring;  // fixed capacity
  size_t head = 0, count = 0;
  bool closed = false;
  bool waiting = false;  // the delivery thread sleeps on cv
  // Batched delivery (batch > 0): the thread sleeps until `batch` packets or
  // a video keyframe are queued, or until `due`; it then drains the queue.
  const size_t batch;
  const std::chrono::milliseconds batch_wait;
  bool idle = false;        // asleep with nothing queued: the next packet wakes it
  bool draining = false;    // delivering until the queue is empty
  bool key_queued = false;  // a video keyframe waits
  std::chrono::steady_clock::time_point due{};
  std::atomic<bool> done{false};
  std::jthread thread;
  std::thread::id thread_id;  // of the delivery thread; set under the publisher lock
  std::mutex join_mu;         // the publisher and the handle may both join

  Subscription(std::shared_ptr<domain::Subscriber> s, size_t cap, const SubscribeOptions& o)
      : sub(std::move(s)),
        ring(cap),
        batch(o.batch_packets > 0
                  ? std::clamp<size_t>(static_cast<size_t>(o.batch_packets), 1,
                                       std::max<size_t>(cap / 2, 1))
                  : 0),
        batch_wait(std::max(o.batch_wait, std::chrono::milliseconds(1))) {
    id = sub->ID();
  }

  // Offers a packet without waiting; false when full or closed.
  bool TryPush(const PacketRef& p, bool video_key) {
    std::unique_lock lock(mu);
    if (closed || count == ring.size()) return false;
    ring[(head + count) % ring.size()] = p;
    ++count;
    key_queued = key_queued || video_key;
    // One wake-up per sleep: later pushes before the thread runs need none.
    // A batched thread is woken only when its batch is ready (or it idles).
    bool wake = waiting && (batch == 0 || idle || video_key || count >= batch);
    if (wake) waiting = false;
    lock.unlock();
    if (wake) cv.notify_one();
    return true;
  }
  size_t Len() {
    std::lock_guard lock(mu);
    return count;
  }
  void CloseQueue() {
    {
      std::lock_guard lock(mu);
      closed = true;
      waiting = false;
    }
    cv.notify_one();
  }
  // Blocks for the next packet; an empty ref once closed and drained.
  PacketRef Pop() {
    std::unique_lock lock(mu);
    for (;;) {
      if (count > 0 && (batch == 0 || draining)) {
        PacketRef p = std::move(ring[head]);
        head = (head + 1) % ring.size();
        --count;
        return p;
      }
      if (count == 0 && closed) return {};
      if (batch == 0) {
        Sleep(lock, nullptr);
        continue;
      }
      if (draining) {  // the batch is delivered
        draining = false;
        key_queued = false;
        due = std::chrono::steady_clock::now() + batch_wait;
        continue;
      }
      if (closed || key_queued || count >= batch) {
        draining = true;
        continue;
      }
      if (std::chrono::steady_clock::now() >= due) {
        if (count > 0) {
          draining = true;
          continue;
        }
        // Nothing came for a whole wait: the next packet is delivered at once.
        idle = true;
        Sleep(lock, nullptr);
        idle = false;
        if (count > 0) draining = true;
        continue;
      }
      Sleep(lock, &due);
    }
  }
  void Sleep(std::unique_lock<std::mutex>& lock,
             const std::chrono::steady_clock::time_point* until) {
    waiting = true;
    if (until) {
      cv.wait_until(lock, *until);
    } else {
      cv.wait(lock);
    }
    waiting = false;
  }
  void Join() {
    std::lock_guard lock(join_mu);
    if (thread.joinable()) thread.join();
  }
};

Publisher::Publisher(domain::StreamInfo info, log::Logger logger, int queue_size)
    : info_(std::move(info)),
      logger_(std::move(logger)),
      queue_size_(queue_size > 0 ? queue_size : kDefaultQueueSize),
      anchor_(std::make_shared<Anchor>()) {
  anchor_->pub = this;
  prefix_.reserve(kDefaultPrefixCap);
}

Publisher::~Publisher() {
  Close();
  // Handles that outlive the publisher find it gone; one ending its
  // subscription right now is waited for.
  std::unique_lock lock(anchor_->mu);
  anchor_->pub = nullptr;
}

std::unique_ptr<Publisher> NewPublisher(domain::StreamInfo info, log::Logger logger) {
  return std::make_unique<Publisher>(std::move(info), std::move(logger));
}

std::unique_ptr<Publisher> NewPublisherWithQueue(domain::StreamInfo info, int queue_size,
                                                 log::Logger logger) {
  return std::make_unique<Publisher>(std::move(info), std::move(logger), queue_size);
}

Result<Subscription> Publisher::Subscribe(std::shared_ptr<domain::Subscriber> sub) {
  return SubscribeWithQueue(std::move(sub), queue_size_);
}

Result<Subscription> Publisher::SubscribeWithQueue(std::shared_ptr<domain::Subscriber> sub,
                                                   int queue_size) {
  return SubscribeLimited(std::move(sub), queue_size, false);
}

Result<Subscription> Publisher::SubscribeExempt(std::shared_ptr<domain::Subscriber> sub,
                                                SubscribeOptions opts) {
  return SubscribeLimited(std::move(sub), queue_size_, true, opts);
}

Result<Subscription> Publisher::SubscribeLimited(std::shared_ptr<domain::Subscriber> sub,
                                                 int queue_size, bool exempt,
                                                 SubscribeOptions opts) {
  if (!sub) return Fail("nil subscriber");
  if (queue_size <= 0) queue_size = queue_size_;
  const std::string id = sub->ID();
  std::vector<std::shared_ptr<Subscription>> finished;
  {
    std::lock_guard lock(mu_);
    if (closed_) return Fail(kErrClosed);
    auto registered =
        std::any_of(subs_.begin(), subs_.end(), [&](const auto& s) { return s->id == id; });
    if (registered) return Fail("subscriber " + log::Quote(id) + " already registered");
    if (std::find(reserved_.begin(), reserved_.end(), id) != reserved_.end()) {
      return Fail("subscriber " + log::Quote(id) + " already registering");
    }
    if (!exempt && max_subscribers_ > 0 &&
        static_cast<int>(subs_.size() + reserved_.size()) - exempt_ >= max_subscribers_) {
      return Fail(ErrTooManySubscribers);
    }
    reserved_.push_back(id);
    if (exempt) ++exempt_;
    finished = TakeFinishedRetired();
  }
  for (auto& f : finished) f->Join();

  auto unreserve = [&] { std::erase(reserved_, id); };
  auto unreserve_failed = [&] {
    unreserve();
    if (exempt) --exempt_;
  };
  Error err;
  try {
    err = sub->OnStart(info_);
  } catch (const std::exception& e) {
    err = Error::New(std::string("panic in OnStart: ") + e.what());
  } catch (...) {
    err = Error::New("panic in OnStart: unknown exception");
  }
  if (err) {
    std::lock_guard lock(mu_);
    unreserve_failed();
    return Fail(Error::Wrap("subscriber OnStart", err));
  }

  auto s = std::make_shared<Subscription>(sub, static_cast<size_t>(queue_size), opts);
  s->exempt = exempt;
  {
    std::unique_lock lock(mu_);
    if (closed_) {
      unreserve_failed();
      lock.unlock();
      try {
        sub->OnStop(Error::New("publisher closed during subscribe"));
      } catch (...) {
        logger_.Error("recovered panic in subscriber OnStop",
                      {{"stream", info_.ID}, {"subscriber", id}, {"panic", "exception"}});
      }
      return Fail(kErrClosed);
    }
    unreserve();  // an exempt one stays counted as registered
    if (prefix_cap_ > 0 && !prefix_.empty()) {
      s->prefix = prefix_;  // shared refs: the packets are immutable
      s->pending = false;
    }
    subs_.push_back(s);
    subscribers_.store(static_cast<int64_t>(subs_.size()), std::memory_order_relaxed);
    // Started under the lock so that Close, and a handle, always find a
    // joinable thread.
    s->thread = std::jthread([this, s] { Deliver(s); });
    s->thread_id = s->thread.get_id();
  }
  return stream::Subscription(anchor_, s, id);
}

bool Publisher::Detach(const std::shared_ptr<Subscription>& s) {
  std::lock_guard lock(mu_);
  const bool own_thread = std::this_thread::get_id() == s->thread_id;
  auto it = std::find(subs_.begin(), subs_.end(), s);
  if (it != subs_.end()) {
    subs_.erase(it);
    drop_log_.erase(s->id);
    if (s->exempt) --exempt_;
    subscribers_.store(static_cast<int64_t>(subs_.size()), std::memory_order_relaxed);
    // Retired, not forgotten: until its thread has ended (it may still fail
    // a write, which comes back here), Close and so the destructor must wait
    // for it, even while the handle joins it too (joins are serialised). A
    // thread cannot join itself: then the next Subscribe or Close does.
    retired_.push_back(s);
    s->CloseQueue();
  }
  return !own_thread;
}

void Publisher::Publish(const domain::Packet& p) {
  packets_.fetch_add(1, std::memory_order_relaxed);
  bytes_.fetch_add(static_cast<int64_t>(p.Data.size()), std::memory_order_relaxed);
  last_publish_ns_.store(std::chrono::duration_cast<std::chrono::nanoseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count(),
                         std::memory_order_relaxed);
  std::lock_guard lock(mu_);
  if (closed_) return;
  PacketRef copy;  // made at most once, on first need
  auto get = [&]() -> const PacketRef& {
    if (!copy) copy = PacketPool::Copy(p);
    return copy;
  };
  if (prefix_cap_ > 0 && !p.Audio) {
    if (p.Keyframe) {
      prefix_.clear();
      prefix_.push_back(get());
      prefix_bytes_ = p.Data.size();
    } else if (!prefix_.empty() && static_cast<int>(prefix_.size()) < prefix_cap_ &&
               prefix_bytes_ + p.Data.size() <= kMaxPrefixBytes &&
               p.TicksToDuration(p.DTS - prefix_.front()->View().DTS) <= kMaxPrefixSpan) {
      prefix_.push_back(get());
      prefix_bytes_ += p.Data.size();
    }
  }
  for (const auto& s : subs_) {
    if (s->pending.load(std::memory_order_relaxed)) {
      if (!p.Keyframe) continue;
      s->pending.store(false, std::memory_order_relaxed);
    }
    if (!s->TryPush(get(), p.Keyframe && !p.Audio)) {
      drops_.fetch_add(1, std::memory_order_relaxed);
      s->pending.store(true, std::memory_order_relaxed);
      LogDrop(*s);
    }
  }
}

void Publisher::LogDrop(Subscription& s) {
  DropLog& d = drop_log_[s.id];
  ++d.count;
  auto now = std::chrono::steady_clock::now();
  if (d.last != std::chrono::steady_clock::time_point{} && now - d.last < std::chrono::seconds(1)) {
    return;
  }
  logger_.Debug("subscriber queue full, resyncing at next keyframe",
                {{"stream", info_.ID},
                 {"subscriber", s.id},
                 {"drops", d.count},
                 {"queue_len", s.Len()},
                 {"queue_cap", s.ring.size()}});
  d.last = now;
  d.count = 0;
}

void Publisher::Deliver(const std::shared_ptr<Subscription>& s) {
  Error reason;
  bool failed = false;
  auto write = [&](const PacketRef& ref) {
    if (failed) return;
    Error err;
    try {
      err = s->sub->WritePacket(ref->View());
    } catch (const std::exception& e) {
      logger_.Error("recovered panic in subscriber WritePacket",
                    {{"stream", info_.ID}, {"subscriber", s->id}, {"panic", e.what()}});
      err = Error::New(std::string("panic in WritePacket: ") + e.what());
    } catch (...) {
      logger_.Error("recovered panic in subscriber WritePacket",
                    {{"stream", info_.ID}, {"subscriber", s->id}, {"panic", "unknown exception"}});
      err = Error::New("panic in WritePacket: unknown exception");
    }
    if (err) {
      failed = true;
      reason = err;
      RemoveFailed(s.get());
    }
  };
  for (auto& ref : s->prefix) {
    write(ref);
    ref.reset();
  }
  s->prefix.clear();
  while (PacketRef ref = s->Pop()) write(ref);
  try {
    s->sub->OnStop(reason);
  } catch (const std::exception& e) {
    logger_.Error("recovered panic in subscriber OnStop",
                  {{"stream", info_.ID}, {"subscriber", s->id}, {"panic", e.what()}});
  } catch (...) {
    logger_.Error("recovered panic in subscriber OnStop",
                  {{"stream", info_.ID}, {"subscriber", s->id}, {"panic", "unknown exception"}});
  }
  s->done = true;
}

void Publisher::RemoveFailed(Subscription* s) {
  {
    std::lock_guard lock(mu_);
    auto it = std::find_if(subs_.begin(), subs_.end(), [&](const auto& x) { return x.get() == s; });
    if (it != subs_.end()) {
      // Joined later by whoever touches the retired list (Subscribe, Close).
      if ((*it)->exempt) --exempt_;
      retired_.push_back(std::move(*it));
      subs_.erase(it);
      drop_log_.erase(s->id);
      subscribers_.store(static_cast<int64_t>(subs_.size()), std::memory_order_relaxed);
    }
  }
  s->CloseQueue();
}

std::vector<std::shared_ptr<Publisher::Subscription>> Publisher::TakeFinishedRetired() {
  std::vector<std::shared_ptr<Subscription>> out;
  for (auto it = retired_.begin(); it != retired_.end();) {
    if ((*it)->done) {
      out.push_back(std::move(*it));
      it = retired_.erase(it);
    } else {
      ++it;
    }
  }
  return out;
}

void Publisher::Close() {
  std::vector<std::shared_ptr<Subscription>> all;
  {
    std::lock_guard lock(mu_);
    if (closed_) {
      all.swap(retired_);
    } else {
      closed_ = true;
      all.swap(subs_);
      subscribers_.store(0, std::memory_order_relaxed);
      prefix_.clear();
      drop_log_.clear();
      prefix_bytes_ = 0;
      for (auto& r : retired_) all.push_back(std::move(r));
      retired_.clear();
    }
  }
  for (auto& s : all) s->CloseQueue();
  for (auto& s : all) s->Join();
}

void Publisher::SetKeyframePrefixCap(int n) {
  std::lock_guard lock(mu_);
  prefix_cap_ = std::max(n, 0);
  if (prefix_cap_ == 0) {
    prefix_.clear();
    prefix_bytes_ = 0;
  }
  if (static_cast<size_t>(prefix_cap_) > prefix_.capacity())
    prefix_.reserve(static_cast<size_t>(prefix_cap_));
}

void Publisher::SetMaxSubscribers(int n) {
  std::lock_guard lock(mu_);
  max_subscribers_ = std::max(n, 0);
}

size_t Publisher::PrefixBytes() const {
  std::lock_guard lock(mu_);
  return prefix_bytes_;
}

PublisherStats Publisher::Stats() const {
  return PublisherStats{
      subscribers_.load(std::memory_order_relaxed), packets_.load(std::memory_order_relaxed),
      bytes_.load(std::memory_order_relaxed), drops_.load(std::memory_order_relaxed),
      last_publish_ns_.load(std::memory_order_relaxed)};
}

}  // namespace ovix::stream

namespace ovix::stream {

Subscription& Subscription::operator=(Subscription&& o) noexcept {
  if (this != &o) {
    Reset();
    anchor_ = std::move(o.anchor_);
    sub_ = std::move(o.sub_);
    id_ = std::exchange(o.id_, {});
  }
  return *this;
}

void Subscription::Reset() {
  auto anchor = std::move(anchor_);
  auto weak = std::move(sub_);
  anchor_.reset();
  sub_.reset();
  id_.clear();
  if (!anchor) return;
  std::shared_ptr<Publisher::Subscription> s;
  {
    std::shared_lock lock(anchor->mu);
    // A destroyed publisher has ended and joined every subscription.
    if (!anchor->pub) return;
    s = weak.lock();
    if (!s || !anchor->pub->Detach(s)) return;
  }
  // Outside the anchor lock: the thread may end on its own for as long as
  // its OnStop takes, and the publisher may be destroyed meanwhile. Whoever
  // else holds s (Close, a later Subscribe) joins under the same lock, so
  // this returns only once OnStop has returned.
  s->Join();
}

}  // namespace ovix::stream
