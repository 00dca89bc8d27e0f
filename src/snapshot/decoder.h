// Keyframes to JPEGs through one long-lived helper child per stream.
//
// Starting a decoder costs far more than decoding one keyframe, so a stream
// that is snapshotted every few seconds keeps its own ovix-snapjpeg child
// (cmd/snapjpeg): a keyframe goes in on its stdin as one length-prefixed
// Annex-B unit (parameter sets in front), its JPEG comes back at once on its
// stdout. Decoding stays in a child process, so a decoder crash never
// touches recording; a child that died is started again at the next picture.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "domain/media.h"
#include "proc/proc.h"

namespace ovix::snapshot {

struct DecoderOptions {
  // The helper program; "" means ovix-snapjpeg beside the running program.
  std::string HelperPath;
  int Width = 640;  // 0 keeps the frame's size
  int JPEGQuality = 4;
};

// ovix-snapjpeg in the directory of the running program.
std::string DefaultHelperPath();

// The end of the first whole JPEG in b (SOI at 0 through EOI), or 0 when b
// holds none yet. Marker segments are walked by their lengths, so bytes in
// tables that look like markers do not count.
size_t JPEGEnd(std::string_view b);

class KeyframeDecoder {
 public:
  KeyframeDecoder(domain::Codec codec, DecoderOptions opts = {});
  ~KeyframeDecoder();  // kills and reaps the child
  KeyframeDecoder(const KeyframeDecoder&) = delete;
  KeyframeDecoder& operator=(const KeyframeDecoder&) = delete;

  // One keyframe (an Annex-B access unit with its parameter sets) to a JPEG.
  // The child is started on first use and after it died. Not for concurrent
  // use (the snapshotter calls it for one stream at a time).
  Result<std::string> Decode(const ContextPtr& ctx, std::string_view keyframe);

  // The helper's arguments.
  std::vector<std::string> Argv() const;
  // Children started so far; the running child's process id (-1: none).
  int starts() const { return starts_; }
  pid_t pid() const { return child_ ? child_->pid() : -1; }

 private:
  Error Start();
  void Drop();
  Result<std::string> Exchange(const ContextPtr& ctx, std::string_view keyframe, bool* drop);
  std::string Helper() const;

  domain::Codec codec_;
  DecoderOptions opts_;
  std::unique_ptr<proc::Child> child_;
  int starts_ = 0;
};

// A keyframe packet as a decodable Annex-B unit: the stream's parameter
// sets in front unless the unit carries them.
std::string WithParameterSets(const domain::StreamInfo& info, std::string_view annexb);

}  // namespace ovix::snapshot
