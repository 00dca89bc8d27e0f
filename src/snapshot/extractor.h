// One still image from a recorded or captured piece of video, made by an
// ffmpeg run: the frame at an offset, optionally scaled, as a JPEG.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace ovix::snapshot {

struct ExtractorConfig {
  std::string FFMPEGPath = "ffmpeg";
  int JPEGQuality = 4;  // ffmpeg's -q:v scale: lower is better
  int Width = 0;        // 0 keeps the frame's size (the other side follows)
  int Height = 0;
};

class Extractor {
 public:
  explicit Extractor(ExtractorConfig cfg) : cfg_(std::move(cfg)) {}

  // Writes the frame offset_ms into media (after init, when given) to out.
  // Errors: "snapshot: Path and OutPath required", "media segment: ...",
  // "init segment: ...", "mkdir output: ...", "ffmpeg: ... (stderr: ...)",
  // "stat output: ...", "ffmpeg produced empty snapshot at <out>".
  Error Extract(const ContextPtr& ctx, const std::string& init, const std::string& media,
                int64_t offset_ms, const std::string& out) const;

  // The arguments after ffmpeg's common prefix (the output path last).
  std::vector<std::string> Args(const std::string& init, const std::string& media,
                                int64_t offset_ms, const std::string& out) const;

  const ExtractorConfig& config() const { return cfg_; }

 private:
  ExtractorConfig cfg_;
};

}  // namespace ovix::snapshot
