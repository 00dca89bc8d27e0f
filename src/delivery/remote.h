// The live segment source of a remote viewer: a subscriber that muxes a
// stream in low-latency mode (100 ms fragments in the daemon) and queues the
// initialisation segment and then every fragment for the peer's pump, which
// takes them one at a time with Next. The transport to the peer is not here.
//
// Bounds: at most kQueuePieces pieces and kQueueBytes bytes wait for the
// peer. A peer that stops taking them fills the queue; the next piece then
// fails ("remote source: segment queue full, viewer too slow"), the
// publisher drops the source and Next reports that reason once the pieces
// queued before it are taken. Close ends the subscription at once.
//
// Thread-safety: the publisher's delivery thread calls the subscriber
// methods; Next and Close may be called from any thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "delivery/provider.h"
#include "domain/media.h"
#include "mux/fmp4.h"
#include "stream/publisher.h"

namespace ovix::delivery {

// Next after the source stopped without a reason and its queue is empty.
extern const Error ErrEndOfStream;

class RemoteSegmentSource : public domain::Subscriber {
 public:
  static constexpr size_t kQueuePieces = 256;
  static constexpr size_t kQueueBytes = 64 * 1024 * 1024;

  RemoteSegmentSource(std::string id, Duration min_fragment, log::Logger logger,
                      size_t queue_pieces = kQueuePieces, size_t queue_bytes = kQueueBytes);

  std::string ID() const override { return id_; }
  Error OnStart(const domain::StreamInfo& info) override;
  Error WritePacket(const domain::Packet& p) override;
  void OnStop(const Error& err) override;

  // The next piece: the initialisation segment first, then one complete
  // fragment per call. Waits until a piece is queued, ctx ends (its error)
  // or the source stops: then the pieces still queued, then the stop reason
  // (ErrEndOfStream when there was none).
  Result<std::string> Next(const ContextPtr& ctx);

 private:
  Error Queue(std::string piece);

  const std::string id_;
  const Duration min_fragment_;
  log::Logger log_;
  const size_t max_pieces_, max_bytes_;
  std::atomic<bool> closed_{false};

  std::mutex mux_mu_;
  std::unique_ptr<mux::FMP4> fmp_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> queue_;
  size_t queued_bytes_ = 0;
  bool done_ = false;
  Error stop_err_;
  std::once_flag stop_once_;
};

// A source subscribed to its stream. Close (or destruction) ends the
// subscription; Next then drains what is queued and reports the end.
class RemoteSource {
 public:
  RemoteSource(std::shared_ptr<RemoteSegmentSource> src, stream::Subscription sub)
      : src_(std::move(src)), sub_(std::move(sub)) {}
  ~RemoteSource() { Close(); }

  const std::string ID() const { return src_->ID(); }
  Result<std::string> Next(const ContextPtr& ctx) { return src_->Next(ctx); }
  void Close();

 private:
  std::shared_ptr<RemoteSegmentSource> src_;
  std::mutex mu_;
  stream::Subscription sub_;
};

// Makes the source for a stream key ("remote-{key}-{n}", n from 1).
class RemoteSourceFactory {
 public:
  RemoteSourceFactory(std::shared_ptr<const PublisherProvider> provider, log::Logger logger,
                      Duration min_fragment = std::chrono::milliseconds(100))
      : provider_(std::move(provider)), log_(std::move(logger)), min_fragment_(min_fragment) {}

  // "remote source: unknown stream %q" without a publisher; "remote source
  // subscribe %q: ..." when subscribing (OnStart included) fails.
  Result<std::unique_ptr<RemoteSource>> Open(const std::string& key);

 private:
  std::shared_ptr<const PublisherProvider> provider_;
  log::Logger log_;
  Duration min_fragment_;
  std::atomic<uint64_t> seq_{0};
};

}  // namespace ovix::delivery
