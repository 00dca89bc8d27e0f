/*
 * Pipes one listener's audio through an ffmpeg child: packets go to its input, and the MP4 bytes
 * from its output are handed on unparsed. New checks the codec and settles the settings without
 * launching anything; Start must succeed before audio is written or read. Closing ends the input
 * alone, so the reader can still collect what the encoder flushes.
 */
#include "liveaudio/fmp4stream.h"

#include "liveaudio/transcoder.h"

namespace ovix::liveaudio {

Result<std::unique_ptr<FMP4Stream>> FMP4Stream::New(domain::Codec in, std::string ffmpeg,
                                                    log::Logger logger) {
  std::unique_ptr<FMP4Stream> s(new FMP4Stream());
  auto format = InputFormat(in);
  if (!format) return Fail(format.error());
  s->in_format_ = *format;
  s->ffmpeg_ = ffmpeg.empty() ? "ffmpeg" : std::move(ffmpeg);
  s->log_ = std::move(logger);
  return s;
}

Error FMP4Stream::Start(const ContextPtr& ctx) {
  // Raw samples have no header, so format, rate and channels are stated before -i. The small probe
  // size and zero analysis time keep ffmpeg from gathering input before it starts, and empty_moov
  // lets it write to a pipe, which cannot seek. The fragment length is in microseconds: 200 * 1000
  // = 200000.
  auto child = proc::Child::Start(ctx, {ffmpeg_,
                                        "-hide_banner",
                                        "-loglevel",
                                        "error",
                                        "-fflags",
                                        "+nobuffer",
                                        "-probesize",
                                        "32",
                                        "-analyzeduration",
                                        "0",
                                        "-f",
                                        in_format_,
                                        "-ar",
                                        "8000",
                                        "-ac",
                                        "1",
                                        "-i",
                                        "pipe:0",
                                        "-c:a",
                                        "aac",
                                        "-b:a",
                                        "64k",
                                        "-movflags",
                                        "+frag_keyframe+empty_moov+default_base_moof",
                                        "-frag_duration",
                                        std::to_string(kFragMS * 1000),
                                        "-flush_packets",
                                        "1",
                                        "-f",
                                        "mp4",
                                        "pipe:1"});
  if (!child) {
    const std::string& m = child.error().message();
    if (m.starts_with("stdin pipe") || m.starts_with("stdout pipe")) return child.error();
    return Error::Wrap("start ffmpeg", child.error());
  }
  child_ = std::move(*child);
  return {};
}

Error FMP4Stream::WriteAudio(const domain::Packet& p) {
  // Tested before child_, so an empty packet is no error even before Start.
  if (p.Data.empty()) return {};
  if (!child_) return Error::New("liveaudio: WriteAudio before Start");
  if (Error e = child_->WriteStdin(p.Data)) return Error::Wrap("feed encoder", e);
  return {};
}

Result<size_t> FMP4Stream::Read(char* buf, size_t n) {
  // child_ is read without a lock, so Start must have returned before the reading thread begins.
  if (!child_) return Fail("liveaudio: Read before Start");
  return child_->ReadStdout(buf, n);
}

void FMP4Stream::Close() {
  // A Close before Start uses up the flag as well, so call it after Start for it to reach the
  // child.
  std::call_once(close_once_, [this] {
    if (child_) child_->CloseStdin();
  });
}

}  // namespace ovix::liveaudio
