/*
 * Runs a tree of cancellable contexts and the thread that expires them. NewChild hooks a child
 * onto its parent and, when a deadline applies, queues it with DeadlineTimer. Manual cancel,
 * parent cancel and expiry all end in CancelWith, which records the reason once, wakes waiters,
 * then runs the hooks. The context's mu_ is released around hook calls, so a hook may call back
 * into it.
 */
#include "base/context.h"

#include <thread>
#include <vector>

namespace ovix {

// One process-wide thread fires deadlines. It sleeps until the earliest
// deadline and holds contexts weakly, so an abandoned context is not kept
// alive by its timer.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer timer;
    return timer;
  }

  void Add(Clock::time_point at, std::weak_ptr<Context> ctx) {
    std::lock_guard lock(mu_);
    if (!thread_.joinable()) {
      thread_ = std::jthread([this](std::stop_token st) { Run(st); });
    }
    // A later deadline needs no wake-up, because the thread already wakes for an earlier or equal
    // one.
    bool earliest = queue_.empty() || at < queue_.begin()->first;
    queue_.emplace(at, std::move(ctx));
    if (earliest) cv_.notify_one();
  }

  ~DeadlineTimer() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_one();
  }

 private:
  void Run(std::stop_token) {
    std::unique_lock lock(mu_);
    while (!stopping_) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = queue_.begin();
      if (Clock::now() < first->first) {
        cv_.wait_until(lock, first->first);
        continue;
      }
      auto ctx = first->second.lock();
      queue_.erase(first);
      if (ctx) {
        lock.unlock();
        ctx->CancelWith(ErrDeadlineExceeded);
        // Dropped before relocking: if this is the last reference, ~Context runs here and may wait
        // for a parent's hook, which must not happen under mu_.
        ctx.reset();
        lock.lock();
      }
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<Clock::time_point, std::weak_ptr<Context>> queue_;
  bool stopping_ = false;
  // Declared last so that it is destroyed, and joined, first, while the mutex, condition variable
  // and queue that Run uses still exist.
  std::jthread thread_;
};

Context::Hook& Context::Hook::operator=(Hook&& o) noexcept {
  if (this != &o) {
    Release();
    ctx_ = std::move(o.ctx_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

void Context::Hook::Release() {
  if (id_ == 0) return;
  if (auto ctx = ctx_.lock()) ctx->Unregister(id_);
  id_ = 0;
  ctx_.reset();
}

ContextPtr Context::Background() {
  static ContextPtr bg(new Context());
  return bg;
}

ContextPtr Context::NewChild(const ContextPtr& parent, std::optional<Clock::time_point> dl) {
  ContextPtr child(new Context());
  // The earlier deadline wins: a parent due in 5 s and a request for 10 s give 5 s.
  if (parent && parent->deadline_ && (!dl || *parent->deadline_ < *dl)) dl = parent->deadline_;
  child->deadline_ = dl;
  if (parent) {
    // Weak on both sides: the parent's hook table neither keeps the child alive nor forms a cycle
    // with the parent.
    std::weak_ptr<Context> weak = child;
    std::weak_ptr<Context> weak_parent = parent;
    child->parent_hook_ = parent->OnDone([weak, weak_parent] {
      auto c = weak.lock();
      auto p = weak_parent.lock();
      if (c) c->CancelWith(p ? p->Err() : ErrCanceled);
    });
  }
  // If the parent was already done, OnDone has run the hook by now and the child needs no timer.
  if (dl && !child->Done()) {
    if (Clock::now() >= *dl) {
      child->CancelWith(ErrDeadlineExceeded);
    } else {
      DeadlineTimer::Get().Add(*dl, child);
    }
  }
  return child;
}

ContextPtr Context::WithCancel(const ContextPtr& parent) { return NewChild(parent, std::nullopt); }

ContextPtr Context::WithDeadline(const ContextPtr& parent, Clock::time_point deadline) {
  return NewChild(parent, deadline);
}

ContextPtr Context::WithTimeout(const ContextPtr& parent, Duration timeout) {
  return NewChild(parent, Clock::now() + timeout);
}

// May run inside the parent's hook when that holds the last reference; Unregister then recognises
// its own thread and does not wait.
Context::~Context() { parent_hook_.Release(); }

bool Context::Done() const {
  std::lock_guard lock(mu_);
  return done_;
}

Error Context::Err() const {
  std::lock_guard lock(mu_);
  return err_;
}

bool Context::WaitFor(Duration d) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, d, [this] { return done_; });
}

void Context::Wait() const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return done_; });
}

Context::Hook Context::OnDone(std::function<void()> fn) {
  std::unique_lock lock(mu_);
  if (done_) {
    lock.unlock();
    fn();
    return Hook();
  }
  uint64_t id = next_id_++;
  hooks_.emplace(id, std::move(fn));
  return Hook(weak_from_this(), id);
}

void Context::Unregister(uint64_t id) {
  std::unique_lock lock(mu_);
  if (hooks_.erase(id) > 0) return;
  // Already taken by the canceller: wait until it has run, unless we are the
  // canceller ourselves (a hook releasing its own handle).
  if (running_thread_ == std::this_thread::get_id()) return;
  cv_.wait(lock, [&] { return running_hook_ != id; });
}

void Context::CancelWith(const Error& reason) {
  std::unique_lock lock(mu_);
  if (done_) return;
  // Set before any hook runs: from here OnDone calls new hooks directly instead of storing them,
  // so the map can only shrink during the loop below.
  done_ = true;
  err_ = reason ? reason : ErrCanceled;
  cv_.notify_all();
  running_thread_ = std::this_thread::get_id();
  while (!hooks_.empty()) {
    auto it = hooks_.begin();
    auto fn = std::move(it->second);
    running_hook_ = it->first;
    hooks_.erase(it);
    lock.unlock();
    fn();
    lock.lock();
    running_hook_ = 0;
    cv_.notify_all();
  }
  running_thread_ = std::thread::id();
}

}  // namespace ovix
