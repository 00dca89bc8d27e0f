// LiveMuxer: one live view of a stream as fragmented MP4. It subscribes to
// the stream's publisher, muxes the packets in low-latency mode (mux::FMP4)
// and hands the initialisation segment and then every fragment to a LiveSink,
// until the view's context ends, the sink fails or the publisher ends the
// subscription. Every live fMP4 consumer is a sink: the WebSocket view
// (/mse), the HTTP body (/stream), and in-memory consumers such as a segment
// queue that a remote peer or a playlist reads.
//
// Bounds: the pieces are handed over on the subscription's delivery thread,
// so the publisher's queue (Publisher::kDefaultQueueSize packets, or
// LiveOptions::QueueSize) is the one queue in front of the sink; a sink that
// falls behind loses packets up to the next keyframe, never memory. A write
// that takes longer than LiveOptions::WriteTimeout gets Abort() and ends the
// view, so a stalled consumer holds nothing for longer than that.
//
// Thread-safety: Wait, Done and Err may be called from any thread. Stop (and
// destruction) belong to the owner and must not be called from inside the
// sink: a sink ends its view by failing a Write.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "domain/media.h"
#include "stream/publisher.h"

namespace ovix::delivery {

class SharedAudio;

// One piece of a live fMP4 stream.
struct LivePiece {
  bool Init = false;       // the initialisation segment: the first piece, once
  std::string_view Bytes;  // valid only during Write
  // Init: the description the muxer was built from, and whether it has an
  // audio track (AAC only).
  const domain::StreamInfo* Muxed = nullptr;
  bool AudioMuxed = false;
  // Fragments: of mux::Fragment (video timescale).
  int64_t BaseDTS = 0;
  int64_t BasePTS = 0;
  bool StartsWithKeyframe = false;
  bool Forced = false;  // cut at a muxer limit, not at the fragment span
};

// Where a view's bytes go.
class LiveSink {
 public:
  virtual ~LiveSink() = default;
  // Takes one piece, in stream order, one call at a time, on the view's
  // delivery thread (the first, the init segment, on the thread calling
  // LiveMuxer::Start). May block. An error ends the view; so does a call
  // that outlasts the write limit, which gets Abort() and must then fail.
  virtual Error Write(const LivePiece& piece) = 0;
  // Makes a Write in progress fail soon (shuts the connection). Called from
  // a timer thread, only while a Write runs. A sink that never blocks need
  // not override it.
  virtual void Abort() {}
};

// How a view carries the stream's audio.
enum class LiveAudio {
  kAsIs,        // the description unchanged: AAC is muxed, other audio left out
  kNone,        // video only
  kTranscoded,  // G.711 as AAC (track 2) through the stream's shared
                // transcoder; camera AAC and other audio left out
};

struct LiveOptions {
  std::string ID;  // the subscriber ID, e.g. "mse-cam/main-3"; required
  Duration MinFragment = std::chrono::milliseconds(100);
  // The first picture at time 0 (for a player that opens the stream from
  // its start); otherwise the camera's timeline.
  bool StartAtZero = false;
  LiveAudio Audio = LiveAudio::kAsIs;
  SharedAudio* Transcoder = nullptr;  // kTranscoded: required
  std::string FFMPEGPath;             // kTranscoded: "" means "ffmpeg"
  // Each Write must finish within this time; <= 0: no limit.
  Duration WriteTimeout = std::chrono::seconds(5);
  // The subscription's queue; <= 0: the publisher's.
  int QueueSize = 0;
};

class LiveMuxer {
 public:
  // Subscribes a view of pub: builds the muxer from the publisher's
  // description, joins the audio transcoder when asked, writes the init
  // segment to sink. Fails when the subscription fails (publisher closed,
  // ID taken, stream::ErrTooManySubscribers, or "subscriber OnStart: ..."
  // for a description that cannot be muxed, a transcoder that cannot start
  // or an init write that failed); nothing more reaches the sink then. The
  // view ends when ctx ends. sink must outlive the LiveMuxer (or Stop).
  static Result<std::unique_ptr<LiveMuxer>> Start(const ContextPtr& ctx,
                                                  const std::shared_ptr<stream::Publisher>& pub,
                                                  LiveSink* sink, LiveOptions opts,
                                                  log::Logger logger);
  ~LiveMuxer();  // Stop()
  LiveMuxer(const LiveMuxer&) = delete;
  LiveMuxer& operator=(const LiveMuxer&) = delete;

  // Blocks until the view has ended: its context ended, a write or the
  // muxer failed, or the publisher dropped or closed the subscription.
  void Wait() const;
  // The view's context: done once the view has ended.
  const ContextPtr& Done() const { return ctx_; }
  // Ends the view; once it returns the sink gets no further call. Packets
  // still queued are not written once the view's context has ended.
  // Idempotent.
  void Stop();
  // Why the view ended: nil while it runs and for a normal end (the context
  // ended, Stop, the publisher closed); otherwise the write, write-limit
  // ("live write: ..." wrapping ErrDeadlineExceeded) or muxer error.
  Error Err() const;

 private:
  class Bridge;
  LiveMuxer(ContextPtr ctx, std::shared_ptr<Bridge> bridge)
      : ctx_(std::move(ctx)), bridge_(std::move(bridge)) {}

  ContextPtr ctx_;
  std::shared_ptr<Bridge> bridge_;
  stream::Subscription sub_;
};

}  // namespace ovix::delivery
