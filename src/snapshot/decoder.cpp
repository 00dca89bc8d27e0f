#include "snapshot/decoder.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace ovix::snapshot {

namespace {
// The largest unit and picture the helper exchanges (as ovix-snapjpeg).
constexpr size_t kMaxUnit = 32u << 20;
}  // namespace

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

std::string DefaultHelperPath() {
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return "ovix-snapjpeg";
  std::string dir(self, static_cast<size_t>(n));
  dir.erase(dir.rfind('/') + 1);
  return dir + "ovix-snapjpeg";
}

KeyframeDecoder::KeyframeDecoder(domain::Codec codec, DecoderOptions opts)
    : codec_(codec), opts_(std::move(opts)) {}

KeyframeDecoder::~KeyframeDecoder() { Drop(); }

std::string KeyframeDecoder::Helper() const {
  return opts_.HelperPath.empty() ? DefaultHelperPath() : opts_.HelperPath;
}

std::vector<std::string> KeyframeDecoder::Argv() const {
  return {Helper(), codec_ == domain::CodecH265 ? "h265" : "h264", std::to_string(opts_.Width),
          std::to_string(opts_.JPEGQuality)};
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
  starts_++;
  return {};
}

void KeyframeDecoder::Drop() {
  if (!child_) return;
  child_->Kill();
  (void)child_->Wait();
  child_.reset();
}

Result<std::string> KeyframeDecoder::Decode(const ContextPtr& ctx, std::string_view keyframe) {
  if (codec_ != domain::CodecH264 && codec_ != domain::CodecH265)
    return Fail("decoder: unsupported codec");
  if (keyframe.empty() || keyframe.size() > kMaxUnit) return Fail("decoder: bad keyframe size");
  if (!child_) {
    if (Error e = Start()) return Fail(Error::Wrap("decoder", e));
  }
  // A child that stops reading or answering would hold the exchange: the
  // context's end kills it. The hook is released before the child can be
  // dropped.
  Context::Hook hook = ctx->OnDone([c = child_.get()] { c->Kill(); });
  bool drop = false;
  Result<std::string> r = Exchange(ctx, keyframe, &drop);
  hook.Release();
  if (drop) Drop();
  return r;
}

// One request, one answer: the unit with its length in front goes out as
// the pipe takes it while the answer (status byte, length, bytes) is read.
// The helper reads the whole request before it answers, but reading and
// writing go together all the same, so that a misbehaving child can never
// leave both sides waiting.
Result<std::string> KeyframeDecoder::Exchange(const ContextPtr& ctx, std::string_view keyframe,
                                              bool* drop) {
  auto fail = [&](Error e) -> Result<std::string> {
    *drop = true;  // the child may be mid-answer: a fresh one serves the next picture
    return Fail(std::move(e));
  };
  const uint32_t n = static_cast<uint32_t>(keyframe.size());
  std::string request = {static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                         static_cast<char>(n >> 8), static_cast<char>(n)};
  request.append(keyframe);
  size_t written = 0;
  std::string answer;
  size_t want = 5;  // the head first, then the head and the body
  char buf[64 << 10];
  while (true) {
    if (Error e = ctx->Err()) return fail(e);
    const bool writing = written < request.size();
    pollfd p[2] = {{child_->stdout_fd(), POLLIN, 0}, {child_->stdin_fd(), POLLOUT, 0}};
    const int rc = ::poll(p, writing ? 2 : 1, 50);
    if (rc < 0 && errno != EINTR) return fail(Error::New("decoder: poll failed"));
    if (rc <= 0) continue;
    if (writing && (p[1].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t w = ::write(child_->stdin_fd(), request.data() + written, request.size() - written);
      if (w < 0 && errno != EAGAIN && errno != EINTR) {
        return fail(Error::New(std::string("decoder: write: ") + std::strerror(errno)));
      }
      if (w > 0) written += static_cast<size_t>(w);
    }
    if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      auto r = child_->ReadStdout(buf, std::min(sizeof buf, want - answer.size()));
      if (!r || *r == 0) return fail(Error::New("decoder: helper exited"));
      answer.append(buf, *r);
    }
    if (answer.size() < want) continue;
    if (want == 5) {
      const auto at = [&](size_t i) {
        return static_cast<uint32_t>(static_cast<uint8_t>(answer[i]));
      };
      const uint32_t len = (at(1) << 24) | (at(2) << 16) | (at(3) << 8) | at(4);
      if ((answer[0] != 'J' && answer[0] != 'E') || len > kMaxUnit) {
        return fail(Error::New("decoder: malformed answer"));
      }
      want = 5 + len;
      if (len > 0) continue;
    }
    if (written < request.size()) return fail(Error::New("decoder: answer before the request"));
    std::string body = answer.substr(5);
    if (answer[0] == 'E') return Fail("decoder: " + body);  // the child stays for the next one
    if (body.empty() || JPEGEnd(body) != body.size()) {
      return fail(Error::New("decoder: answer is not a JPEG"));
    }
    return body;
  }
}

}  // namespace ovix::snapshot
