/*
 * Pins two contracts the live view relies on: how a request's frag_ms becomes a fragment length,
 * and which transcode joins are refused before a child is started. Neither test needs a network, a
 * camera or ffmpeg.
 */
#include "delivery/mse.h"

#include <gtest/gtest.h>

#include "delivery/transcode.h"

namespace ovix::delivery {
namespace {

TEST(MSEHandler, FragmentDurationIsClampedAndDefaults) {
  MSEHandler h(nullptr, log::Logger());
  struct {
    const char* query;
    // A value must be a whole number to count: 12x parses as 12 but leaves the x, so the default
    // applies, while -7 parses fully and is clamped up to 100.
    int64_t want_ms;
  } cases[] = {
      {"", 500},
      {"frag_ms=50", 100},
      {"frag_ms=5000", 1000},
      {"frag_ms=250", 250},
      {"frag_ms=abc", 500},
      {"frag_ms=", 500},
      {"frag_ms=-7", 100},
      {"frag_ms=300&frag_ms=900", 300},
      {"frag_ms=12x", 500},
  };
  for (const auto& c : cases) {
    http::Request r;
    r.raw_query = c.query;
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(h.FragmentDuration(r)).count(),
              c.want_ms)
        << c.query;
  }
  h.MinFragmentDuration = Duration::zero();  // unset: 500 ms
  http::Request r;
  EXPECT_EQ(h.FragmentDuration(r), Duration(std::chrono::milliseconds(500)));
  // The 100..1000 clamp covers the query value only; a configured default is returned as it is.
  h.MinFragmentDuration = std::chrono::milliseconds(200);
  EXPECT_EQ(h.FragmentDuration(r), Duration(std::chrono::milliseconds(200)));
}

TEST(VideoTranscoder, RefusesWhenOffAndLeavesH264Alone) {
  auto pub = std::make_shared<stream::Publisher>(
      domain::StreamInfo{.ID = "cam/main", .Codec = domain::CodecH264}, log::Logger());
  auto ctx = Context::Background();
  VideoTranscoder off(log::Logger(), {.Max = 0});
  // The stream is H.264 here too, so this also shows that the off check comes before the codec
  // check.
  auto r = off.Join(ctx, "cam/main", pub);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Error::Is(r.error(), ErrTranscodeOff));
  // With a path that cannot be run, the codec message proves the refusal comes before ffmpeg is
  // needed.
  VideoTranscoder on(log::Logger(), {.Max = 1, .FFMPEGPath = "/nonexistent/ffmpeg"});
  r = on.Join(ctx, "cam/main", pub);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "live transcode: only H.265 streams are transcoded");
  EXPECT_EQ(on.Started(), 0);
}

}  // namespace
}  // namespace ovix::delivery
