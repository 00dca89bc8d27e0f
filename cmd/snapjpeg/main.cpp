// ovix-snapjpeg: keyframes in, JPEGs out, for the live snapshotter.
//
//   ovix-snapjpeg h264|h265 WIDTH QUALITY
//
// The daemon keeps one of these per snapshotted stream and never decodes in
// its own process (a decoder crash must not touch recording). Each request on
// stdin is a 4-byte big-endian length and that many bytes of one Annex-B
// access unit with its parameter sets; each answer on stdout is one status
// byte ('J' picture, 'E' error), a 4-byte big-endian length and the JPEG or
// the error text. Every unit is decoded on its own (the decoder is drained
// and reset after it), so its picture comes back at once and nothing of an
// earlier unit is held. WIDTH 0 keeps the decoded size; otherwise the height
// follows the aspect ratio, rounded to even. QUALITY is the JPEG quantiser
// scale, 2 (best) to 31.
//
// Exit status: 0 at the end of stdin, 1 when stdout is gone, 2 on bad
// arguments or a malformed request (the daemon starts a fresh helper).
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
#include <libavutil/log.h>
#include <libswscale/swscale.h>
}

#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr uint32_t kMaxUnit = 32u << 20;  // larger than any keyframe a camera sends

bool ReadFull(void* p, size_t n) {
  auto* b = static_cast<uint8_t*>(p);
  while (n > 0) {
    ssize_t r = ::read(0, b, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    b += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

bool WriteFull(const void* p, size_t n) {
  const auto* b = static_cast<const uint8_t*>(p);
  while (n > 0) {
    ssize_t r = ::write(1, b, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    b += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

bool Answer(char status, const void* p, size_t n) {
  uint8_t head[5] = {static_cast<uint8_t>(status), static_cast<uint8_t>(n >> 24),
                     static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8),
                     static_cast<uint8_t>(n)};
  return WriteFull(head, sizeof head) && WriteFull(p, n);
}

bool Error(const std::string& text) { return Answer('E', text.data(), text.size()); }

class Converter {
 public:
  Converter(AVCodecID codec, int width, int quality) : width_(width), quality_(quality) {
    const AVCodec* dec = avcodec_find_decoder(codec);
    if (!dec) return;
    dec_ = avcodec_alloc_context3(dec);
    dec_->thread_count = 1;  // one picture at a time; frame threads would hold it back
    dec_->flags |= AV_CODEC_FLAG_LOW_DELAY;
    if (avcodec_open2(dec_, dec, nullptr) < 0) {
      avcodec_free_context(&dec_);
      return;
    }
    pkt_ = av_packet_alloc();
    frame_ = av_frame_alloc();
    scaled_ = av_frame_alloc();
    out_ = av_packet_alloc();
  }
  ~Converter() {
    avcodec_free_context(&dec_);
    avcodec_free_context(&enc_);
    av_packet_free(&pkt_);
    av_packet_free(&out_);
    av_frame_free(&frame_);
    av_frame_free(&scaled_);
    sws_freeContext(sws_);
  }
  bool ok() const { return dec_ != nullptr; }

  // One access unit to a JPEG; "" and *err on failure.
  std::string Convert(const std::vector<uint8_t>& unit, std::string* err) {
    std::string jpeg;
    if (!DecodeOne(unit, err)) return jpeg;
    if (!Encode(&jpeg, err)) jpeg.clear();
    av_frame_unref(frame_);
    return jpeg;
  }

 private:
  bool DecodeOne(const std::vector<uint8_t>& unit, std::string* err) {
    av_packet_unref(pkt_);
    if (av_new_packet(pkt_, static_cast<int>(unit.size())) < 0) {
      *err = "out of memory";
      return false;
    }
    std::memcpy(pkt_->data, unit.data(), unit.size());
    pkt_->flags |= AV_PKT_FLAG_KEY;
    int rc = avcodec_send_packet(dec_, pkt_);
    // Drain: the unit's picture comes out now instead of after later units.
    if (rc >= 0) rc = avcodec_send_packet(dec_, nullptr);
    bool got = false;
    while (rc >= 0) {
      AVFrame* f = got ? av_frame_alloc() : frame_;
      rc = avcodec_receive_frame(dec_, f);
      if (f != frame_) av_frame_free(&f);  // keep the first picture only
      if (rc >= 0) got = true;
    }
    avcodec_flush_buffers(dec_);  // out of the drained state, ready for the next unit
    if (!got) {
      av_frame_unref(frame_);
      *err = "no picture in the keyframe";
      return false;
    }
    return true;
  }

  bool Encode(std::string* jpeg, std::string* err) {
    const int w = frame_->width, h = frame_->height;
    if (w <= 0 || h <= 0) {
      *err = "picture without a size";
      return false;
    }
    int ow = w, oh = h;
    if (width_ > 0) {
      ow = width_;
      oh = static_cast<int>((static_cast<int64_t>(h) * width_ + w / 2) / w);
      oh += oh & 1;
      if (oh < 2) oh = 2;
    }
    if (!enc_ || enc_->width != ow || enc_->height != oh) {
      if (!OpenEncoder(ow, oh, err)) return false;
    }
    sws_ = sws_getCachedContext(sws_, w, h, static_cast<AVPixelFormat>(frame_->format), ow, oh,
                                AV_PIX_FMT_YUVJ420P, SWS_BICUBIC, nullptr, nullptr, nullptr);
    if (!sws_) {
      *err = "cannot convert the picture";
      return false;
    }
    av_frame_unref(scaled_);
    scaled_->format = AV_PIX_FMT_YUVJ420P;
    scaled_->width = ow;
    scaled_->height = oh;
    if (av_frame_get_buffer(scaled_, 0) < 0) {
      *err = "out of memory";
      return false;
    }
    sws_scale(sws_, frame_->data, frame_->linesize, 0, h, scaled_->data, scaled_->linesize);
    scaled_->quality = FF_QP2LAMBDA * quality_;
    scaled_->pts = pts_++;
    int rc = avcodec_send_frame(enc_, scaled_);
    if (rc >= 0) {
      rc = avcodec_receive_packet(enc_, out_);
      if (rc >= 0) {
        jpeg->assign(reinterpret_cast<const char*>(out_->data), out_->size);
        av_packet_unref(out_);
        return true;
      }
    }
    *err = "JPEG encoding failed";
    return false;
  }

  bool OpenEncoder(int w, int h, std::string* err) {
    avcodec_free_context(&enc_);
    const AVCodec* mjpeg = avcodec_find_encoder(AV_CODEC_ID_MJPEG);
    if (!mjpeg) {
      *err = "no JPEG encoder";
      return false;
    }
    enc_ = avcodec_alloc_context3(mjpeg);
    enc_->width = w;
    enc_->height = h;
    enc_->pix_fmt = AV_PIX_FMT_YUVJ420P;
    enc_->time_base = AVRational{1, 25};
    enc_->flags |= AV_CODEC_FLAG_QSCALE;
    enc_->global_quality = FF_QP2LAMBDA * quality_;
    enc_->thread_count = 1;
    if (avcodec_open2(enc_, mjpeg, nullptr) < 0) {
      avcodec_free_context(&enc_);
      *err = "cannot open the JPEG encoder";
      return false;
    }
    return true;
  }

  int width_, quality_;
  int64_t pts_ = 0;
  AVCodecContext* dec_ = nullptr;
  AVCodecContext* enc_ = nullptr;
  AVPacket* pkt_ = nullptr;
  AVPacket* out_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVFrame* scaled_ = nullptr;
  SwsContext* sws_ = nullptr;
};

int Usage() {
  std::fprintf(stderr, "usage: ovix-snapjpeg h264|h265 WIDTH QUALITY\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return Usage();
  const std::string codec = argv[1];
  AVCodecID id;
  if (codec == "h264") {
    id = AV_CODEC_ID_H264;
  } else if (codec == "h265") {
    id = AV_CODEC_ID_HEVC;
  } else {
    return Usage();
  }
  char* end = nullptr;
  const long width = std::strtol(argv[2], &end, 10);
  if (*end != '\0' || width < 0 || width > 8192) return Usage();
  const long quality = std::strtol(argv[3], &end, 10);
  if (*end != '\0' || quality < 2 || quality > 31) return Usage();
  std::signal(SIGPIPE, SIG_IGN);   // a vanished reader is a failed write, not a signal
  av_log_set_level(AV_LOG_QUIET);  // damaged units are answered, not logged
  Converter conv(id, static_cast<int>(width), static_cast<int>(quality));
  if (!conv.ok()) {
    std::fprintf(stderr, "ovix-snapjpeg: no %s decoder\n", codec.c_str());
    return 2;
  }
  std::vector<uint8_t> unit;
  for (;;) {
    uint8_t len[4];
    if (!ReadFull(len, sizeof len)) return 0;
    const uint32_t n = (uint32_t{len[0]} << 24) | (uint32_t{len[1]} << 16) |
                       (uint32_t{len[2]} << 8) | uint32_t{len[3]};
    if (n == 0 || n > kMaxUnit) {
      (void)Error("unit of " + std::to_string(n) + " bytes refused");
      return 2;
    }
    unit.resize(n);
    if (!ReadFull(unit.data(), n)) return 2;
    std::string err;
    const std::string jpeg = conv.Convert(unit, &err);
    const bool sent = jpeg.empty() ? Error(err) : Answer('J', jpeg.data(), jpeg.size());
    if (!sent) return 1;
  }
}
