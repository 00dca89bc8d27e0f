// Live G.711 to AAC for browsers: an ffmpeg child turns A-law or µ-law into
// ADTS, which is split into raw AAC access units (8000 Hz, mono) stamped on
// the input's clock: the first frame carries the first input packet's PTS,
// each later one 1024 more.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "domain/media.h"
#include "proc/proc.h"

namespace ovix::liveaudio {

struct AACFrame {
  std::string Data;  // one raw AAC access unit (ADTS header removed)
  int64_t PTS = 0;   // 8000 Hz units
};

// The audio track's decoder configuration: AAC-LC, 8000 Hz, one channel.
inline const std::string kAudioSpecificConfig("\x15\x88", 2);

// The payload of the first complete ADTS frame in buf and the bytes consumed
// (junk before it included); ({}, 0) when more input is needed.
std::pair<std::string_view, size_t> NextADTSFrame(std::string_view buf);

// ffmpeg's input format for a camera's G.711 ("alaw", "mulaw"); other
// codecs: "liveaudio: unsupported input codec ... (want PCMU/PCMA)".
Result<std::string> InputFormat(domain::Codec in);

class Transcoder {
 public:
  // in: CodecPCMA or CodecPCMU. ffmpeg: the executable ("ffmpeg" when empty).
  static Result<std::unique_ptr<Transcoder>> New(domain::Codec in, std::string ffmpeg,
                                                 log::Logger logger);
  ~Transcoder();

  // Runs the encoder; cancelling ctx kills it.
  Error Start(const ContextPtr& ctx);
  // Feeds one G.711 packet (blocking pipe write). "feed encoder: ..." when
  // the encoder is gone.
  Error WriteAudio(const domain::Packet& p);
  // The next frame; false once the encoder's output has ended.
  bool NextFrame(AACFrame* out);
  // Ends the input and waits until the output has been read to its end.
  void Close();

 private:
  Transcoder() = default;
  void ReadFrames();
  bool Push(AACFrame f);

  std::string in_format_, ffmpeg_;
  log::Logger log_;
  ContextPtr ctx_;
  std::unique_ptr<proc::Child> child_;
  std::atomic<int64_t> base_pts_{-1};
  std::atomic<bool> have_base_{false};
  std::once_flag close_once_;
  std::thread reader_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<AACFrame> frames_;
  bool ended_ = false;
  static constexpr size_t kQueue = 64;
};

}  // namespace ovix::liveaudio
