/*
 * Turns a publisher's packets into a bounded queue of fMP4 pieces that a reader empties at its own
 * pace. The subscriber callbacks run packets through the muxer under mux_mu_ and hand finished
 * bytes to Queue; Next takes them out under mu_, which also guards the stop flag and reason. The
 * two locks are never held together, so a slow mux step does not hold up a reader.
 */
#include "delivery/remote.h"

#include <utility>

namespace ovix::delivery {

const Error ErrEndOfStream = Error::New("remote source: end of stream");

namespace {
const char kQueueFull[] = "remote source: segment queue full, viewer too slow";
}  // namespace

RemoteSegmentSource::RemoteSegmentSource(std::string id, Duration min_fragment, log::Logger logger,
                                         size_t queue_pieces, size_t queue_bytes)
    : id_(std::move(id)),
      min_fragment_(min_fragment),
      log_(std::move(logger)),
      max_pieces_(queue_pieces),
      max_bytes_(queue_bytes) {}

// A refused piece leaves the queue as it was. Both bounds are inclusive, and a piece larger than
// max_bytes_ fails even on an empty queue.
Error RemoteSegmentSource::Queue(std::string piece) {
  {
    std::lock_guard lock(mu_);
    if (queue_.size() >= max_pieces_ || queued_bytes_ + piece.size() > max_bytes_) {
      return Error::New(kQueueFull);
    }
    queued_bytes_ += piece.size();
    queue_.push_back(std::move(piece));
  }
  cv_.notify_all();
  return {};
}

Error RemoteSegmentSource::OnStart(const domain::StreamInfo& info) {
  auto m = mux::NewFMP4(min_fragment_, info);
  if (!m) return Error::Wrap("remote source build mux", m.error());
  (*m)->SetLowLatency(true);
  std::string init = (*m)->Init();
  {
    std::lock_guard lock(mux_mu_);
    fmp_ = std::move(*m);
  }
  // The init segment leads the queue only if no packet is written before this returns.
  return Queue(std::move(init));
}

Error RemoteSegmentSource::WritePacket(const domain::Packet& p) {
  if (closed_.load()) return Error::New("remote source: closed");
  // Declared outside the lock so that the fragment is queued after mux_mu_ is released.
  std::optional<mux::Fragment> f;
  Error err;
  {
    std::lock_guard lock(mux_mu_);
    if (!fmp_) return Error::New("remote source: packet before OnStart");
    err = fmp_->WritePacketFragment(p, &f);
  }
  // A fragment finished before a failing packet still goes out.
  if (f) {
    if (Error e = Queue(std::move(f->Bytes))) return e;
  }
  if (err) return Error::Wrap("remote source mux write", err);
  return {};
}

void RemoteSegmentSource::OnStop(const Error& err) {
  // Only the first stop counts: its reason is kept, and later calls change nothing.
  std::call_once(stop_once_, [&] {
    closed_.store(true);
    {
      std::lock_guard lock(mux_mu_);
      if (fmp_) fmp_->Close();
    }
    if (err) log_.Debug("remote source stop", {{"err", err}, {"id", id_}});
    {
      // Reason and flag are set in one locked step, so Next cannot see done_ without its reason.
      std::lock_guard lock(mu_);
      stop_err_ = err;
      done_ = true;
    }
    cv_.notify_all();
  });
}

Result<std::string> RemoteSegmentSource::Next(const ContextPtr& ctx) {
  auto hook = ctx->OnDone([this] {
    // Under the lock, so a waiter cannot miss it between test and wait.
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  // Taken after the hook is set, since the hook's callback locks mu_ too; on return it is also
  // released before the hook is destroyed.
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return ctx->Done() || !queue_.empty() || done_; });
  // Queued pieces come first, even when ctx has ended or the source has stopped.
  if (!queue_.empty()) {
    std::string piece = std::move(queue_.front());
    queue_.pop_front();
    queued_bytes_ -= piece.size();
    return piece;
  }
  // With the queue empty and no stop, only the end of ctx can have ended the wait.
  if (!done_) return Fail(ctx->Err());
  return Fail(stop_err_ ? stop_err_ : ErrEndOfStream);
}

void RemoteSource::Close() {
  std::lock_guard lock(mu_);
  sub_.Reset();
}

Result<std::unique_ptr<RemoteSource>> RemoteSourceFactory::Open(const std::string& key) {
  auto pub = provider_ ? provider_->Publisher(key) : nullptr;
  if (!pub) return Fail("remote source: unknown stream " + log::Quote(key));
  // The number is used up even if subscribing then fails; an unknown key uses none.
  auto src = std::make_shared<RemoteSegmentSource>("remote-" + key + "-" + std::to_string(++seq_),
                                                   min_fragment_, log_);
  auto sub = pub->Subscribe(src);
  if (!sub) {
    return Fail(Error::Wrap("remote source subscribe " + log::Quote(key), sub.error()));
  }
  return std::make_unique<RemoteSource>(std::move(src), std::move(*sub));
}

}  // namespace ovix::delivery
