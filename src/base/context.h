// Context carries cancellation and deadlines from a caller to everything it
// starts. Contexts form a tree: cancelling a parent cancels its children.
// Everything here is thread-safe. A context is cancelled at most once; Err()
// then returns ErrCanceled or ErrDeadlineExceeded (or the parent's reason).
//
// OnDone() hooks are how blocking I/O is unblocked: the hook closes a socket
// or kills a child process. A hook runs exactly once, on the cancelling
// thread (or at once, on the caller's thread, when the context is already
// done). Destroying the Hook handle deregisters it and, if the hook is running
// on another thread at that moment, waits for it to finish, so a hook never
// touches a resource its owner has already released.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "base/error.h"

namespace ovix {

using Clock = std::chrono::steady_clock;
using Duration = Clock::duration;

class Context;
using ContextPtr = std::shared_ptr<Context>;

class Context : public std::enable_shared_from_this<Context> {
 public:
  class Hook {
   public:
    Hook() = default;
    Hook(Hook&& o) noexcept : ctx_(std::move(o.ctx_)), id_(o.id_) { o.id_ = 0; }
    Hook& operator=(Hook&& o) noexcept;
    Hook(const Hook&) = delete;
    Hook& operator=(const Hook&) = delete;
    ~Hook() { Release(); }
    void Release();

   private:
    friend class Context;
    Hook(std::weak_ptr<Context> ctx, uint64_t id) : ctx_(std::move(ctx)), id_(id) {}
    std::weak_ptr<Context> ctx_;
    uint64_t id_ = 0;
  };

  // The root context: never cancelled, no deadline.
  static ContextPtr Background();
  static ContextPtr WithCancel(const ContextPtr& parent);
  static ContextPtr WithDeadline(const ContextPtr& parent, Clock::time_point deadline);
  static ContextPtr WithTimeout(const ContextPtr& parent, Duration timeout);

  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // Cancels with ErrCanceled (no effect when already done).
  void Cancel() { CancelWith(ErrCanceled); }
  bool Done() const;
  // nil while not done.
  Error Err() const;
  std::optional<Clock::time_point> Deadline() const { return deadline_; }

  // Blocks up to d; returns true when the context is done.
  bool WaitFor(Duration d) const;
  void Wait() const;

  // Registers fn to run once when the context is done.
  [[nodiscard]] Hook OnDone(std::function<void()> fn);

 private:
  Context() = default;
  void CancelWith(const Error& reason);
  void Unregister(uint64_t id);
  static ContextPtr NewChild(const ContextPtr& parent, std::optional<Clock::time_point> dl);

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool done_ = false;
  Error err_;
  uint64_t next_id_ = 1;
  std::map<uint64_t, std::function<void()>> hooks_;
  uint64_t running_hook_ = 0;  // id of the hook being run by the canceller
  std::thread::id running_thread_;
  std::optional<Clock::time_point> deadline_;
  Hook parent_hook_;
  friend class DeadlineTimer;
};

}  // namespace ovix
