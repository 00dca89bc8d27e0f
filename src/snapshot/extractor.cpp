/*
 * Makes one JPEG from a video file by running ffmpeg. Extract checks that the inputs exist,
 * creates the output directory, and passes the argument list from Args to proc::RunTool, whose
 * result it returns. Both methods only read the configuration, so one call leaves nothing behind
 * for the next.
 */
#include "snapshot/extractor.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include "base/files.h"
#include "base/strings.h"
#include "proc/proc.h"

namespace ovix::snapshot {

std::vector<std::string> Extractor::Args(const std::string& init, const std::string& media,
                                         int64_t offset_ms, const std::string& out) const {
  std::vector<std::string> args;
  // Placed before -i, -ss seeks in the input itself. 1500 gives "1.500" and 65 gives "0.065"; an
  // offset of zero or less adds no seek.
  if (offset_ms > 0) {
    char ss[48];
    std::snprintf(ss, sizeof ss, "%lld.%03lld", static_cast<long long>(offset_ms / 1000),
                  static_cast<long long>(offset_ms % 1000));
    args.insert(args.end(), {"-ss", ss});
  }
  // The concat protocol joins the files byte for byte, so the init segment's header comes before
  // the media that needs it.
  args.insert(args.end(), {"-i", init.empty() ? media : "concat:" + init + "|" + media});
  if (cfg_.Width > 0 && cfg_.Height > 0) {
    args.insert(args.end(),
                {"-vf", "scale=" + std::to_string(cfg_.Width) + ":" + std::to_string(cfg_.Height)});
  } else if (cfg_.Width > 0) {
    // -2 lets ffmpeg derive the other side from the aspect ratio, rounded to an even number.
    args.insert(args.end(), {"-vf", "scale=" + std::to_string(cfg_.Width) + ":-2"});
  } else if (cfg_.Height > 0) {
    args.insert(args.end(), {"-vf", "scale=-2:" + std::to_string(cfg_.Height)});
  }
  args.insert(args.end(), {"-frames:v", "1", "-q:v", std::to_string(cfg_.JPEGQuality), out});
  return args;
}

Error Extractor::Extract(const ContextPtr& ctx, const std::string& init, const std::string& media,
                         int64_t offset_ms, const std::string& out) const {
  if (media.empty() || out.empty()) return Error::New("snapshot: Path and OutPath required");
  struct stat st;
  if (::stat(media.c_str(), &st) != 0) {
    return Error::Wrap("media segment",
                       Error::New("stat " + media + ": " + strings::ErrnoText(errno)));
  }
  if (!init.empty() && ::stat(init.c_str(), &st) != 0) {
    return Error::Wrap("init segment",
                       Error::New("stat " + init + ": " + strings::ErrnoText(errno)));
  }
  const auto slash = out.rfind('/');
  // A bare file name, or one directly under the root, has no directory to create.
  if (slash != std::string::npos && slash > 0) {
    if (Error e = files::MakeDirs(out.substr(0, slash), 0755))
      return Error::Wrap("mkdir output", e);
  }
  proc::ToolRun run;
  run.tool = cfg_.FFMPEGPath;
  run.args = Args(init, media, offset_ms, out);
  run.empty_message = "ffmpeg produced empty snapshot at " + out;
  return proc::RunTool(ctx, run);
}

}  // namespace ovix::snapshot
