/*
 * Runs G.711 through an ffmpeg child and hands out timed AAC frames. WriteAudio feeds the child's
 * input; a reader thread launched by Start cuts the output into frames and queues them for
 * NextFrame. The queue is bounded, so a slow consumer stalls the reader, then the encoder, and in
 * the end WriteAudio. mu_ guards the queue and the end flag, and cv_ signals both new frames and
 * freed room.
 */
#include "liveaudio/transcoder.h"

namespace ovix::liveaudio {

// Zero consumed asks for more input; an empty payload with bytes consumed means skip and call
// again; otherwise the payload is a view into b. With 2 junk bytes before a 207-byte frame that
// has a 7-byte header, the payload is 200 bytes and 209 are consumed.
std::pair<std::string_view, size_t> NextADTSFrame(std::string_view b) {
  auto u = [&](size_t i) { return static_cast<uint8_t>(b[i]); };
  size_t s = 0;
  bool found = false;
  for (; s + 1 < b.size(); ++s) {
    if (u(s) == 0xFF && u(s + 1) >= 0xF0) {
      found = true;
      break;
    }
  }
  if (!found) s = b.empty() ? 0 : b.size() - 1;
  if (b.size() < s + 7) return {{}, 0};
  // A 13-bit length, header included, from 2 + 8 + 3 bits: 0, 25 and 7 give 25 * 8 + 7 = 207.
  size_t frame = (static_cast<size_t>(u(s + 3) & 0x03) << 11) |
                 (static_cast<size_t>(u(s + 4)) << 3) | (u(s + 5) >> 5);
  size_t header = (u(s + 1) & 0x01) ? 7 : 9;
  // Too short to be a frame, so the sync was false; the search resumes one byte later.
  if (frame < header) return {{}, s + 1};
  if (b.size() < s + frame) return {{}, 0};
  return {b.substr(s + header, frame - header), s + frame};
}

Result<std::string> InputFormat(domain::Codec in) {
  if (in == domain::CodecPCMA) return std::string("alaw");
  if (in == domain::CodecPCMU) return std::string("mulaw");
  return Fail("liveaudio: unsupported input codec " + std::string(domain::String(in)) +
              " (want PCMU/PCMA)");
}

Result<std::unique_ptr<Transcoder>> Transcoder::New(domain::Codec in, std::string ffmpeg,
                                                    log::Logger logger) {
  std::unique_ptr<Transcoder> t(new Transcoder());
  auto format = InputFormat(in);
  if (!format) return Fail(format.error());
  t->in_format_ = *format;
  t->ffmpeg_ = ffmpeg.empty() ? "ffmpeg" : std::move(ffmpeg);
  t->log_ = std::move(logger);
  return t;
}

Transcoder::~Transcoder() {
  // Cancelling first frees a reader held by a full queue; otherwise the join in Close could wait
  // forever.
  if (ctx_) ctx_->Cancel();
  Close();
}

Error Transcoder::Start(const ContextPtr& ctx) {
  ctx_ = Context::WithCancel(ctx);
  auto child = proc::Child::Start(
      ctx_, {ffmpeg_, "-hide_banner", "-loglevel", "error", "-f", in_format_, "-ar", "8000", "-ac",
             "1", "-i", "pipe:0", "-c:a", "aac", "-b:a", "64k", "-f", "adts", "pipe:1"});
  if (!child) {
    const std::string& m = child.error().message();
    if (m.starts_with("stdin pipe") || m.starts_with("stdout pipe")) return child.error();
    return Error::Wrap("start ffmpeg", child.error());
  }
  child_ = std::move(*child);
  reader_ = std::thread([this] { ReadFrames(); });
  return {};
}

Error Transcoder::WriteAudio(const domain::Packet& p) {
  if (p.Data.empty()) return {};
  bool expected = false;
  // Stored before the samples are written, so the reader has the base before their output arrives.
  if (have_base_.compare_exchange_strong(expected, true)) base_pts_.store(p.PTS);
  if (!child_) return Error::New("feed encoder: not started");
  if (Error e = child_->WriteStdin(p.Data)) return Error::Wrap("feed encoder", e);
  return {};
}

bool Transcoder::Push(AACFrame f) {
  std::unique_lock lock(mu_);
  // A full queue holds the reader (and so the encoder) back; a cancelled
  // transcoder lets go.
  while (frames_.size() >= kQueue && !ctx_->Done())
    cv_.wait_for(lock, std::chrono::milliseconds(100));
  if (ctx_->Done() && frames_.size() >= kQueue) return false;
  frames_.push_back(std::move(f));
  cv_.notify_all();
  return true;
}

void Transcoder::ReadFrames() {
  std::string pending;
  char chunk[16384];
  int64_t sent = 0;
  for (;;) {
    auto n = child_->ReadStdout(chunk, sizeof chunk);
    if (!n) {
      log_.Debug("liveaudio reader stopped", {{"err", n.error()}});
      break;
    }
    if (*n == 0) break;
    pending.append(chunk, *n);
    size_t used = 0;
    for (;;) {
      auto [payload, consumed] = NextADTSFrame(std::string_view(pending).substr(used));
      if (consumed == 0) break;
      used += consumed;
      if (payload.empty()) continue;
      int64_t base = std::max<int64_t>(base_pts_.load(), 0);
      // With a base of 160 the stamps are 160, 1184, 2208. After a refused frame the buffered
      // bytes are dropped, but reading goes on until the child's output ends.
      if (!Push({std::string(payload), base + 1024 * sent++})) {
        used = pending.size();
        break;
      }
    }
    pending.erase(0, used);
  }
  std::lock_guard lock(mu_);
  ended_ = true;
  cv_.notify_all();
}

bool Transcoder::NextFrame(AACFrame* out) {
  std::unique_lock lock(mu_);
  // Frames still queued at the end are delivered before false is returned.
  cv_.wait(lock, [&] { return !frames_.empty() || ended_; });
  if (frames_.empty()) return false;
  *out = std::move(frames_.front());
  frames_.pop_front();
  cv_.notify_all();
  return true;
}

void Transcoder::Close() {
  // The order matters: closed input makes ffmpeg flush and end, the end of its output lets the
  // reader finish, and then the child is reaped. If the queue is full, another thread must keep
  // calling NextFrame, or the join blocks until the context is cancelled.
  std::call_once(close_once_, [&] {
    if (child_) child_->CloseStdin();
    if (reader_.joinable()) reader_.join();
    if (child_) (void)child_->Wait();
  });
}

}  // namespace ovix::liveaudio
