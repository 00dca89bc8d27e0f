// Test media for the storage tests: a short real encoding and the segment
// bytes the muxer makes of it, with what each fragment should scan as.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "domain/media.h"
#include "mux/fmp4.h"
#include "proc/proc.h"
#include "support/scriptcam.h"

namespace ovix::storage::testmedia {

// A real encoding at 25 fps (3600 ticks of 90 kHz a frame) with a keyframe
// every gop frames.
struct Encoded {
  domain::StreamInfo info;
  std::vector<std::string> aus;  // Annex-B
  std::vector<bool> keys;
};

inline Encoded Encode(bool h265, int frames, int gop) {
  Encoded e;
  e.info = {.ID = "cam1/main",
            .Codec = h265 ? domain::CodecH265 : domain::CodecH264,
            .Width = 320,
            .Height = 240,
            .TimeScale = 90000};
  for (const auto& au : ovix::testing::EncodeAccessUnits(h265, frames, gop)) {
    for (const auto& nal : au) {
      int type = domain::NALType(e.info.Codec, nal);
      if (h265) {
        if (type == domain::kH265VPS && e.info.VPS.empty()) e.info.VPS = nal;
        if (type == domain::kH265SPS && e.info.SPS.empty()) e.info.SPS = nal;
        if (type == domain::kH265PPS && e.info.PPS.empty()) e.info.PPS = nal;
      } else {
        if (type == domain::kH264SPS && e.info.SPS.empty()) e.info.SPS = nal;
        if (type == domain::kH264PPS && e.info.PPS.empty()) e.info.PPS = nal;
      }
    }
    e.aus.push_back(domain::AnnexB(au));
    e.keys.push_back(domain::IsKeyframeAccessUnit(e.info.Codec, e.aus.back()));
  }
  return e;
}

// One muxed segment: the bytes and, per fragment, its offset and what the
// muxer said of it.
struct Muxed {
  std::string init;
  std::string bytes;
  std::vector<size_t> offsets;
  std::vector<mux::Fragment> frags;  // Bytes cleared
  int64_t end_dts = 0;               // DTS after the last sample
};

// Frames [from, to) muxed into fragments of at least min_fragment, flushed at
// the end; pts_shift adds a composition offset to every frame (ticks).
inline Muxed Mux(const Encoded& e, int from, int to,
                 std::chrono::milliseconds min_fragment = std::chrono::milliseconds(500),
                 int64_t base_dts = 900000, int64_t pts_shift = 0) {
  Muxed m;
  auto f = mux::FMP4::New(min_fragment, e.info);
  EXPECT_TRUE(f.has_value()) << f.error().message();
  if (!f) return m;
  m.init = (*f)->Init();
  auto take = [&](std::optional<mux::Fragment>& frag) {
    if (!frag) return;
    m.offsets.push_back(m.bytes.size());
    m.bytes += frag->Bytes;
    frag->Bytes.clear();
    m.frags.push_back(std::move(*frag));
  };
  for (int i = from; i < to; ++i) {
    int64_t dts = base_dts + int64_t{i - from} * 3600;
    domain::Packet p{.Codec = e.info.Codec,
                     .Data = e.aus[static_cast<size_t>(i)],
                     .PTS = dts + pts_shift,
                     .DTS = dts,
                     .TimeScale = 90000,
                     .Keyframe = e.keys[static_cast<size_t>(i)]};
    std::optional<mux::Fragment> frag;
    EXPECT_FALSE((*f)->WritePacketFragment(p, &frag));
    take(frag);
  }
  std::optional<mux::Fragment> rest;
  EXPECT_FALSE((*f)->FlushFragment(&rest));
  take(rest);
  // The muxer gives the last sample its predecessor's duration.
  m.end_dts = base_dts + int64_t{to - from} * 3600;
  return m;
}

// Video frames ffprobe decodes from init + segment; -1 on any complaint
// (printed at error level) or a failed run.
inline int DecodedFrames(const std::string& init, const std::string& segment) {
  auto r =
      proc::Run(Context::WithTimeout(Context::Background(), std::chrono::seconds(60)),
                {"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v", "-show_entries",
                 "stream=nb_read_frames", "-of", "csv=p=0", "concat:" + init + "|" + segment});
  std::string out = r.output;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  if (r.err || out.empty() || out.find_first_not_of("0123456789") != std::string::npos) {
    ADD_FAILURE() << "ffprobe: " << r.err.message() << " " << r.output;
    return -1;
  }
  return std::stoi(out);
}

}  // namespace ovix::storage::testmedia
