#include "liveaudio/transcoder.h"

#include <gtest/gtest.h>

#include <cmath>

#include "support/tempdir.h"

namespace ovix::liveaudio {
namespace {

// An ADTS header for a frame of `len` bytes in all (protection absent).
std::string ADTS(size_t len, char fill = 'a') {
  std::string h = {'\xFF',
                   '\xF1',
                   '\x50',
                   static_cast<char>(0x80 | ((len >> 11) & 3)),
                   static_cast<char>((len >> 3) & 0xFF),
                   static_cast<char>(((len & 7) << 5) | 0x1F),
                   '\xFC'};
  return h + std::string(len - 7, fill);
}

TEST(ADTS, FramesJunkAndPartialInput) {
  std::string frame = ADTS(20, 'x');
  auto [p, used] = NextADTSFrame(frame);
  EXPECT_EQ(p, std::string(13, 'x'));
  EXPECT_EQ(used, 20u);
  // Junk before a frame is consumed with it.
  std::string junk = "\x01\x02\x03" + frame;
  std::tie(p, used) = NextADTSFrame(junk);
  EXPECT_EQ(p, std::string(13, 'x'));
  EXPECT_EQ(used, 23u);
  // A header claiming less than itself: skip up to and including the 0xFF.
  std::string false_sync =
      std::string(1, '\0') + ADTS(20).substr(0, 3) + std::string("\x00\x00\x1F\xFC", 4);
  std::tie(p, used) = NextADTSFrame(false_sync);
  EXPECT_TRUE(p.empty());
  EXPECT_EQ(used, 2u);
  // A partial frame: nothing consumed.
  std::tie(p, used) = NextADTSFrame(frame.substr(0, 12));
  EXPECT_EQ(used, 0u);
  std::tie(p, used) = NextADTSFrame(std::string("\xFF\xF1\x50", 3));
  EXPECT_EQ(used, 0u);
  std::tie(p, used) = NextADTSFrame("");
  EXPECT_EQ(used, 0u);
  // With CRC (protection absent = 0) the header is 9 bytes.
  std::string crc = frame;
  crc[1] = '\xF0';
  std::tie(p, used) = NextADTSFrame(crc);
  EXPECT_EQ(p.size(), 11u);
}

TEST(Transcoder, RefusesOtherCodecs) {
  auto t = Transcoder::New(domain::CodecAAC, "", log::Logger());
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().message(), "liveaudio: unsupported input codec aac (want PCMU/PCMA)");
  auto missing = Transcoder::New(domain::CodecPCMU, "/nonexistent/ffmpeg", log::Logger());
  ASSERT_TRUE(missing.has_value());
  Error e = (*missing)->Start(Context::Background());
  EXPECT_TRUE(e.message().starts_with("start ffmpeg: ")) << e.message();
}

TEST(Transcoder, MuLawBecomesTimedAACFrames) {
  for (auto [codec, base] :
       {std::pair{domain::CodecPCMU, int64_t{8000}}, std::pair{domain::CodecPCMA, int64_t{-50}}}) {
    auto t = Transcoder::New(codec, "", log::Logger());
    ASSERT_TRUE(t.has_value());
    ASSERT_FALSE((*t)->Start(Context::Background()));
    // 3 s of a 440 Hz tone in 20 ms packets; G.711 of silence-ish values is
    // enough for the encoder, the tone makes real frames.
    std::string samples(160, '\0');
    for (int i = 0; i < 150; ++i) {
      for (int k = 0; k < 160; ++k) {
        double v = std::sin(2 * M_PI * 440 * (i * 160 + k) / 8000.0);
        samples[static_cast<size_t>(k)] =
            static_cast<char>(v > 0 ? 0x80 + int(v * 60) : int(-v * 60));
      }
      domain::Packet p{.Codec = codec,
                       .Data = samples,
                       .PTS = base + i * 160,
                       .DTS = base + i * 160,
                       .TimeScale = 8000,
                       .Audio = true};
      ASSERT_FALSE((*t)->WriteAudio(p));
    }
    std::thread closer([&] { (*t)->Close(); });
    std::vector<AACFrame> frames;
    AACFrame f;
    while ((*t)->NextFrame(&f)) frames.push_back(f);
    closer.join();
    // 24000 samples make 23 or 24 frames of 1024 (the encoder's priming
    // adds one).
    ASSERT_GE(frames.size(), 22u);
    ASSERT_LE(frames.size(), 26u);
    for (size_t i = 0; i < frames.size(); ++i) {
      EXPECT_EQ(frames[i].PTS, std::max<int64_t>(base, 0) + 1024 * static_cast<int64_t>(i));
      EXPECT_FALSE(frames[i].Data.empty());
      EXPECT_NE(static_cast<uint8_t>(frames[i].Data[0]), 0xFF);  // ADTS header removed
    }
    // The frames are AAC-LC 8 kHz mono: re-wrapped in ADTS they decode cleanly.
    std::string adts;
    for (const auto& fr : frames) {
      size_t len = fr.Data.size() + 7;
      adts += std::string{'\xFF',
                          '\xF1',
                          static_cast<char>(0x40 | (11 << 2)),
                          static_cast<char>(0x40 | ((len >> 11) & 3)),
                          static_cast<char>((len >> 3) & 0xFF),
                          static_cast<char>(((len & 7) << 5) | 0x1F),
                          '\xFC'} +
              fr.Data;
    }
    ovix::testing::TempDir dir;
    std::string path = dir.Write("out.aac", adts);
    auto dec = proc::Run(Context::WithTimeout(Context::Background(), std::chrono::seconds(30)),
                         {"ffprobe", "-v", "error", "-show_entries", "stream=sample_rate,channels",
                          "-of", "csv=p=0", path});
    EXPECT_EQ(dec.output, "8000,1\n");
  }
}

}  // namespace
}  // namespace ovix::liveaudio
