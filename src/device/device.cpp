/*
 * Hands events from a connection task to its reader through a bounded queue, and keeps the
 * process-wide table of vendor adapters by name. Senders block while the queue is full and the
 * reader while it is empty, all on one condition variable, so a change of state notifies every
 * waiter. Register fills the table under an exclusive lock and Lookup reads it under a shared one;
 * what an adapter can do is read from its type, not declared separately.
 */
#include "device/device.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <shared_mutex>

#include "base/log.h"
#include "device/dahua.h"
#include "device/hikvision.h"

namespace ovix::device {

const Error ErrUnsupported = Error::New("capability not supported by this vendor adapter");

std::string KindString(StreamKind k) {
  switch (k) {
    case StreamKind::kMain:
      return "main";
    case StreamKind::kSub:
      return "sub";
    case StreamKind::kThird:
      return "third";
  }
  return "stream(" + std::to_string(static_cast<int>(k)) + ")";
}

Error EventQueue::Send(const ContextPtr& ctx, Event e) {
  {
    std::unique_lock lock(mu_);
    // The context's end wakes the wait below through the hook.
    while (items_.size() >= capacity_ && !closed_) {
      if (Error err = ctx->Err()) return err;
      lock.unlock();
      // The callback locks mu_, so the hook is set and released with mu_ free; holding it could
      // deadlock with a callback run on this thread or one that Release waits for.
      Context::Hook hook = ctx->OnDone([this] {
        std::lock_guard l(mu_);
        cv_.notify_all();
      });
      lock.lock();
      cv_.wait(lock, [&] { return items_.size() < capacity_ || closed_ || ctx->Done(); });
      lock.unlock();
      hook.Release();
      lock.lock();
    }
    if (closed_) return ErrCanceled;
    items_.push_back(std::move(e));
  }
  cv_.notify_all();
  return {};
}

std::optional<Event> EventQueue::Receive() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !items_.empty() || closed_; });
  // Closing discards nothing: events queued before Close still come out, and nullopt follows the
  // last.
  if (items_.empty()) return std::nullopt;
  Event e = std::move(items_.front());
  items_.pop_front();
  lock.unlock();
  cv_.notify_all();
  return e;
}

void EventQueue::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

namespace {

struct Registry {
  std::shared_mutex mu;
  std::map<std::string, std::shared_ptr<Adapter>> adapters;
};

Registry& TheRegistry() {
  static Registry r;
  return r;
}

}  // namespace

void Register(std::shared_ptr<Adapter> adapter) {
  Registry& r = TheRegistry();
  std::unique_lock lock(r.mu);
  // Read before adapter is moved into the map, since the message below still needs the name.
  const std::string name = adapter->Name();
  if (!r.adapters.emplace(name, std::move(adapter)).second) {
    std::fprintf(stderr, "fatal: vendor: adapter %s already registered\n",
                 log::Quote(name).c_str());
    std::fflush(stderr);
    std::abort();
  }
}

std::shared_ptr<Adapter> Lookup(const std::string& name) {
  Registry& r = TheRegistry();
  std::shared_lock lock(r.mu);
  auto it = r.adapters.find(name);
  return it == r.adapters.end() ? nullptr : it->second;
}

void RegisterBuiltins() {
  static std::once_flag once;
  std::call_once(once, [] {
    Register(std::make_shared<hikvision::Adapter>());
    Register(std::make_shared<dahua::Adapter>());
  });
}

Capability CapabilitiesOf(const Adapter& a) {
  // Each cast goes sideways from Adapter to an unrelated interface, so it succeeds just when the
  // concrete class derives from both.
  return {.Events = dynamic_cast<const EventSource*>(&a) != nullptr,
          .TimeSync = dynamic_cast<const TimeManager*>(&a) != nullptr,
          .Snapshot = dynamic_cast<const Snapshotter*>(&a) != nullptr};
}

}  // namespace ovix::device
