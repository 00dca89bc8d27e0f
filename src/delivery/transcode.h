// Live H.264 for browsers that can decode neither H.265 through Media Source
// Extensions nor native HLS: one ffmpeg child per transcoded stream, shared
// by every viewer of it, scaled to at most 720 lines, started with the first
// viewer and stopped when the last leaves. Its output is an ordinary
// publisher, so the live view serves it like any camera stream.
//
// The child is fed by its own subscription to the camera's publisher through
// a bounded queue (a slow child loses frames up to the next keyframe, never
// holds the camera's delivery); its output is cut into access units at the
// access unit delimiters x264 writes, and each takes the timestamp of the
// input frame it came from (one output frame per input frame, in order).
//
// Thread-safety: Join and lease release may be called from any thread.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "stream/publisher.h"

namespace ovix::delivery {

extern const Error ErrTranscodeLimit;  // "live transcode limit reached"
extern const Error ErrTranscodeOff;    // "live transcoding is off"

class VideoTranscoder {
 public:
  struct Job;

  // A viewer's hold on a stream's transcode; the last one released stops it.
  class Lease {
   public:
    explicit Lease(std::shared_ptr<Job> job) : job_(std::move(job)) {}
    ~Lease();
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    // The transcoded stream.
    std::shared_ptr<stream::Publisher> Publisher() const;

   private:
    std::shared_ptr<Job> job_;
  };

  struct Options {
    int Max = 2;  // transcodes at once (0: none)
    std::string FFMPEGPath = "ffmpeg";
    int MaxHeight = 720;
    int MaxViewers = 0;  // per transcoded stream (0: no limit)
  };
  VideoTranscoder(log::Logger logger, Options opts);
  ~VideoTranscoder();  // stops every job; leases may outlive it

  // Joins (starting when needed) the transcode of src, waiting until the
  // first transcoded keyframe is out (at most StartWait, never beyond ctx).
  Result<std::unique_ptr<Lease>> Join(const ContextPtr& ctx, const std::string& key,
                                      const std::shared_ptr<stream::Publisher>& src);

  // Transcodes running now, and children started so far (tests).
  size_t Running();
  int Started() const;

  std::chrono::milliseconds StartWait{15000};

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

}  // namespace ovix::delivery
