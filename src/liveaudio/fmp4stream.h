// Live G.711 as fragmented MP4 for one listener: an ffmpeg child reads the
// camera's raw A-law or µ-law samples on its input and writes AAC in
// fragments of about 200 ms on its output (ftyp and an empty moov first),
// which the caller reads and relays unchanged.
//
// Thread-safety: WriteAudio and Close belong to one thread (the publisher's
// delivery thread); Read to another (the output pump). The child lives as
// long as the context given to Start: cancelling it kills the child, and
// destruction kills and reaps it (after the reader has stopped).
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "domain/media.h"
#include "proc/proc.h"

namespace ovix::liveaudio {

class FMP4Stream {
 public:
  static constexpr int kFragMS = 200;

  // in: CodecPCMA or CodecPCMU; ffmpeg: the executable ("ffmpeg" when
  // empty). "liveaudio: unsupported input codec ... (want PCMU/PCMA)".
  static Result<std::unique_ptr<FMP4Stream>> New(domain::Codec in, std::string ffmpeg,
                                                 log::Logger logger);

  // Starts the child, tied to ctx. "stdin pipe: ...", "stdout pipe: ...",
  // "start ffmpeg: ...".
  Error Start(const ContextPtr& ctx);
  // Feeds one packet's samples (blocking while the child's input is full).
  // Empty packets are ignored; "liveaudio: WriteAudio before Start",
  // "feed encoder: ...".
  Error WriteAudio(const domain::Packet& p);
  // Up to n bytes of the child's output; 0 at its end.
  Result<size_t> Read(char* buf, size_t n);
  // Ends the child's input (once): it flushes and exits.
  void Close();

 private:
  FMP4Stream() = default;

  std::string in_format_, ffmpeg_;
  log::Logger log_;
  std::unique_ptr<proc::Child> child_;
  std::once_flag close_once_;
};

}  // namespace ovix::liveaudio
