#include "snapshot/decoder.h"

#include <fcntl.h>
#include <poll.h>

#include <algorithm>
#include <cstring>

namespace ovix::snapshot {

size_t JPEGEnd(std::string_view b) {
  auto at = [&](size_t i) { return static_cast<unsigned char>(b[i]); };
  if (b.size() < 4 || at(0) != 0xFF || at(1) != 0xD8) return 0;
  size_t i = 2;
  // Marker segments up to the start of scan, skipped by their lengths.
  while (true) {
    while (i < b.size() && at(i) == 0xFF && i + 1 < b.size() && at(i + 1) == 0xFF)
      i++;  // fill bytes
    if (i + 4 > b.size()) return 0;
    if (at(i) != 0xFF) return 0;  // not a JPEG after all: the caller resyncs
    const unsigned char m = at(i + 1);
    if (m == 0xD9) return i + 2;
    const size_t len = (size_t{at(i + 2)} << 8) | at(i + 3);
    if (len < 2) return 0;
    i += 2 + len;
    if (m == 0xDA) break;  // start of scan: entropy-coded data follows
  }
  // Entropy-coded data: 0xFF is followed by 0x00 (stuffing) or a restart
  // marker; anything else is the next marker.
  for (; i + 1 < b.size(); i++) {
    if (at(i) != 0xFF) continue;
    const unsigned char m = at(i + 1);
    if (m == 0x00 || (m >= 0xD0 && m <= 0xD7) || m == 0xFF) continue;
    if (m == 0xD9) return i + 2;
    return 0;  // another scan (progressive): not made by our encoder
  }
  return 0;
}

std::string WithParameterSets(const domain::StreamInfo& info, std::string_view annexb) {
  bool has_sps = false;
  domain::ForEachNAL(annexb, [&](std::string_view nal) {
    const int t = domain::NALType(info.Codec, nal);
    if (t == (info.Codec == domain::CodecH265 ? domain::kH265SPS : domain::kH264SPS))
      has_sps = true;
  });
  std::string out;
  if (!has_sps) {
    if (info.Codec == domain::CodecH265 && !info.VPS.empty()) domain::AppendAnnexB(&out, info.VPS);
    if (!info.SPS.empty()) domain::AppendAnnexB(&out, info.SPS);
    if (!info.PPS.empty()) domain::AppendAnnexB(&out, info.PPS);
  }
  out.append(annexb);
  return out;
}

KeyframeDecoder::KeyframeDecoder(domain::Codec codec, DecoderOptions opts)
    : codec_(codec), opts_(std::move(opts)) {}

KeyframeDecoder::~KeyframeDecoder() { Drop(); }

std::vector<std::string> KeyframeDecoder::Argv() const {
  std::vector<std::string> argv = {opts_.FFMPEGPath, "-hide_banner", "-loglevel", "error",
                                   "-nostdin"};
  // Read as little as needed before decoding, decode keyframes only, on one
  // thread (frame threads would hold pictures back).
  argv.insert(argv.end(), {"-probesize", "32", "-analyzeduration", "1", "-fflags", "nobuffer",
                           "-flags", "low_delay", "-threads", "1", "-skip_frame", "nokey", "-f",
                           codec_ == domain::CodecH265 ? "hevc" : "h264", "-i", "pipe:0"});
  if (opts_.Width > 0)
    argv.insert(argv.end(), {"-vf", "scale=" + std::to_string(opts_.Width) + ":-2"});
  // Every decoded picture goes out as it is (no frame-rate duplication).
  argv.insert(argv.end(), {"-fps_mode", "passthrough", "-q:v", std::to_string(opts_.JPEGQuality),
                           "-c:v", "mjpeg", "-f", "image2pipe", "-flush_packets", "1", "pipe:1"});
  return argv;
}

Error KeyframeDecoder::Start() {
  // The child lives beyond any one request: it is tied to no request context.
  auto child = proc::Child::Start(Context::Background(), Argv());
  if (!child) return child.error();
  child_ = std::move(*child);
  // Writes go as far as the pipe takes them (see Exchange).
  const int flags = ::fcntl(child_->stdin_fd(), F_GETFL);
  if (flags < 0 || ::fcntl(child_->stdin_fd(), F_SETFL, flags | O_NONBLOCK) != 0) {
    Drop();
    return Error::New("decoder: non-blocking stdin");
  }
  out_.clear();
  fed_ = got_ = 0;
  starts_++;
  return {};
}

void KeyframeDecoder::Drop() {
  if (!child_) return;
  child_->Kill();
  (void)child_->Wait();
  child_.reset();
  out_.clear();
}

Result<std::string> KeyframeDecoder::Decode(const ContextPtr& ctx, std::string_view keyframe) {
  if (codec_ != domain::CodecH264 && codec_ != domain::CodecH265)
    return Fail("decoder: unsupported codec");
  if (!child_) {
    if (Error e = Start()) return Fail(Error::Wrap("decoder", e));
  }
  // A child that stops reading would hold a write: the context's end kills
  // it. The hook is released before the child can be dropped.
  Context::Hook hook = ctx->OnDone([c = child_.get()] { c->Kill(); });
  bool drop = false;
  Result<std::string> r = Exchange(ctx, keyframe, &drop);
  hook.Release();
  if (drop) Drop();
  return r;
}

// Every keyframe fed comes out as one picture, in order, but late: the
// parser keeps a unit until the next one begins, and a decoder that
// reorders keeps a few more. So the keyframe is fed again until its own
// picture (the one numbered by its first feed) is out; pictures of earlier
// feeds are passed over.
Result<std::string> KeyframeDecoder::Exchange(const ContextPtr& ctx, std::string_view keyframe,
                                              bool* drop) {
  char buf[64 << 10];
  auto fail = [&](Error e) -> Result<std::string> {
    *drop = true;  // the child may be mid-frame: a fresh one serves the next picture
    return Fail(std::move(e));
  };
  // Writes are queued and made as the pipe takes them, while pictures are
  // read: ffmpeg stops reading when its output pipe is full, so writing
  // everything first could leave both sides waiting.
  std::string pending;
  size_t written = 0;
  auto feed = [&] {
    pending.append(keyframe);
    fed_++;
  };
  // ffmpeg keeps about three units in its pipeline (parser, queues) before
  // a picture leaves the decoder: the keyframe and three more copies push
  // it through at once; a decoder that reorders needs the nudges below too.
  const int64_t target = fed_ + 1;
  for (int i = 0; i < 4; i++) feed();
  auto nudge_at = std::chrono::steady_clock::now() + opts_.Nudge;
  while (true) {
    if (Error e = ctx->Err()) return fail(e);
    while (size_t end = JPEGEnd(out_)) {
      got_++;
      if (got_ == target) {
        std::string jpeg = out_.substr(0, end);
        out_.erase(0, end);
        return jpeg;
      }
      out_.erase(0, end);
    }
    if (out_.size() >= 2 && !(static_cast<unsigned char>(out_[0]) == 0xFF &&
                              static_cast<unsigned char>(out_[1]) == 0xD8)) {
      return fail(Error::New("decoder: output is not a JPEG"));
    }
    if (out_.size() > (32u << 20)) return fail(Error::New("decoder: picture too large"));
    const auto now = std::chrono::steady_clock::now();
    if (now >= nudge_at && written == pending.size()) {
      if (fed_ - target >= 10) return fail(Error::New("decoder: no picture"));
      feed();
      nudge_at = now + opts_.Nudge;
    }
    pollfd p[2] = {{child_->stdout_fd(), POLLIN, 0}, {child_->stdin_fd(), POLLOUT, 0}};
    const int rc = ::poll(p, written < pending.size() ? 2 : 1, 50);
    if (rc < 0 && errno != EINTR) return fail(Error::New("decoder: poll failed"));
    if (rc <= 0) continue;
    if (written < pending.size() && (p[1].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t n = ::write(child_->stdin_fd(), pending.data() + written, pending.size() - written);
      if (n < 0 && errno != EAGAIN && errno != EINTR) {
        return fail(Error::New(std::string("decoder: write: ") + std::strerror(errno)));
      }
      if (n > 0) written += static_cast<size_t>(n);
      if (written == pending.size()) {
        pending.clear();
        written = 0;
      }
    }
    if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      auto n = child_->ReadStdout(buf, sizeof buf);
      if (!n || *n == 0) return fail(Error::New("decoder: ffmpeg exited"));
      out_.append(buf, *n);
    }
  }
}

}  // namespace ovix::snapshot
