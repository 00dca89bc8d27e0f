#include "delivery/sharedaudio.h"

#include <gtest/gtest.h>

#include <thread>

namespace ovix::delivery {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<stream::Publisher> G711Publisher(log::Logger logger) {
  domain::StreamInfo info{.ID = "cam/main",
                          .Codec = domain::CodecH264,
                          .TimeScale = 90000,
                          .HasAudio = true,
                          .AudioCodec = domain::CodecPCMA,
                          .AudioTimeScale = 8000,
                          .AudioChannels = 1,
                          .SPS = "s",
                          .PPS = "p"};
  return std::make_shared<stream::Publisher>(info, std::move(logger));
}

template <typename Pred>
bool WaitUntil(Pred pred) {
  for (int i = 0; i < 500; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

// A transcoder that cannot start fails the join and leaves nothing behind; one
// that dies stops the audio of its members only, the next joiner gets a fresh
// one, and each stops (its subscription ended) with its last member.
TEST(SharedAudio, FailedTranscodersAreReplacedAndNothingLingers) {
  auto sink = std::make_shared<log::MemorySink>();
  log::Logger logger(sink, log::Level::kDebug);
  auto pub = G711Publisher(logger);
  SharedAudio audio(logger);
  auto ignore = [](const liveaudio::AACFrame&) {};

  auto missing = audio.Join(pub, domain::CodecPCMA, "/nonexistent/ffmpeg", ignore);
  EXPECT_FALSE(missing.has_value());
  EXPECT_EQ(audio.Running(), 0u);
  EXPECT_EQ(pub->Subscribers(), 0);

  // An "encoder" that exits at once: the feed's next write fails.
  auto first = audio.Join(pub, domain::CodecPCMA, "/bin/true", ignore);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  auto same = audio.Join(pub, domain::CodecPCMA, "/bin/true", ignore);
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(audio.Running(), 1u);  // shared
  EXPECT_EQ(pub->Subscribers(), 1);
  std::string alaw(160, '\xd5');
  pub->Publish(domain::Packet{.Codec = domain::CodecH264, .Data = "k", .Keyframe = true});
  ASSERT_TRUE(WaitUntil([&] {
    pub->Publish(domain::Packet{.Codec = domain::CodecPCMA, .Data = alaw, .Audio = true});
    return sink->Text().find("live audio transcoder failed") != std::string::npos;
  })) << sink->Text();
  EXPECT_TRUE(WaitUntil([&] { return pub->Subscribers() == 0; }));

  auto fresh = audio.Join(pub, domain::CodecPCMA, "/bin/true", ignore);
  ASSERT_TRUE(fresh.has_value()) << fresh.error().message();
  EXPECT_EQ(audio.Running(), 2u);
  first->reset();
  same->reset();
  EXPECT_EQ(audio.Running(), 1u);
  fresh->reset();
  EXPECT_EQ(audio.Running(), 0u);
  EXPECT_EQ(pub->Subscribers(), 0);
  pub->Close();
}

}  // namespace
}  // namespace ovix::delivery
