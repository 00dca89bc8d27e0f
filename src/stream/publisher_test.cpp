#include "stream/publisher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <random>
#include <thread>

namespace ovix::stream {
namespace {

using namespace std::chrono_literals;
using domain::Packet;

// Records what it is given; can block, fail or throw on request.
class Recorder : public domain::Subscriber {
 public:
  explicit Recorder(std::string id) : id_(std::move(id)) {}
  std::string ID() const override { return id_; }
  Error OnStart(const domain::StreamInfo& info) override {
    started_info = info;
    return start_error;
  }
  Error WritePacket(const Packet& p) override {
    std::unique_lock lock(mu_);
    ++writes;
    if (block_first && writes == 1) {
      blocked = true;
      cv_.notify_all();
      cv_.wait(lock, [&] { return released; });
    }
    if (fail_at && writes == fail_at) return Error::New("disk full");
    if (throw_at && writes == throw_at) throw std::runtime_error("boom");
    got.push_back({p.PTS, p.Audio, p.Keyframe, std::string(p.Data)});
    cv_.notify_all();
    return {};
  }
  void OnStop(const Error& err) override {
    std::lock_guard lock(mu_);
    ++stops;
    stop_reason = err;
    cv_.notify_all();
  }

  void WaitBlocked() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return blocked; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    released = true;
    cv_.notify_all();
  }
  bool WaitFor(std::function<bool()> pred, std::chrono::milliseconds t = 5000ms) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, t, pred);
  }
  std::vector<int64_t> PTS() {
    std::lock_guard lock(mu_);
    std::vector<int64_t> out;
    for (auto& g : got) out.push_back(g.pts);
    return out;
  }

  struct Got {
    int64_t pts;
    bool audio, key;
    std::string data;
  };
  std::mutex mu_;
  std::condition_variable cv_;
  std::string id_;
  domain::StreamInfo started_info;
  Error start_error;
  bool block_first = false, blocked = false, released = false;
  int fail_at = 0, throw_at = 0;
  int writes = 0, stops = 0;
  Error stop_reason;
  std::vector<Got> got;
};

domain::StreamInfo Info() {
  return domain::StreamInfo{
      .ID = "cam/main", .Codec = domain::CodecH264, .TimeScale = 90000, .SPS = "s", .PPS = "p"};
}

Packet Video(int64_t pts, bool key = false, std::string_view data = "frame") {
  return Packet{.StreamID = "cam/main",
                .Codec = domain::CodecH264,
                .Data = data,
                .PTS = pts,
                .DTS = pts,
                .TimeScale = 90000,
                .Keyframe = key};
}
Packet Audio(int64_t pts) {
  return Packet{.StreamID = "cam/main",
                .Codec = domain::CodecPCMA,
                .Data = "pcm",
                .PTS = pts,
                .DTS = pts,
                .TimeScale = 8000,
                .Audio = true};
}

std::vector<int64_t> Range(int64_t from, int64_t to) {
  std::vector<int64_t> v;
  for (int64_t i = from; i < to; ++i) v.push_back(i);
  return v;
}

// The handle of a subscription that must succeed (empty, with a failure
// recorded, when it does not).
Subscription Must(Result<Subscription> r) {
  if (!r) {
    ADD_FAILURE() << "subscribe: " << r.error().message();
    return {};
  }
  return std::move(*r);
}

// The error of a subscription that must fail ("" when it succeeded; the
// handle then goes at once).
std::string Refusal(Result<Subscription> r) { return r ? "" : r.error().message(); }
Error RefusalError(Result<Subscription> r) { return r ? Error() : r.error(); }

class PublisherTest : public ::testing::Test {
 protected:
  std::shared_ptr<log::MemorySink> sink = std::make_shared<log::MemorySink>();
  Publisher pub{Info(), log::Logger(sink, log::Level::kDebug)};
};

TEST_F(PublisherTest, JoinerBeforeFirstKeyframeWaitsForIt) {
  auto r = std::make_shared<Recorder>("early");
  auto h = Must(pub.Subscribe(r));
  EXPECT_EQ(r->started_info.ID, "cam/main");
  pub.Publish(Video(1));
  pub.Publish(Audio(2));
  pub.Publish(Video(3, true));
  pub.Publish(Audio(4));
  pub.Publish(Video(5));
  pub.Close();
  EXPECT_EQ(r->PTS(), (std::vector<int64_t>{3, 4, 5}));
  EXPECT_EQ(r->stops, 1);
  EXPECT_FALSE(r->stop_reason);
}

TEST_F(PublisherTest, LateJoinerGetsPrefixBelowAndAboveTheCap) {
  struct Case {
    int after_key;  // video packets after the keyframe before joining
    std::vector<int64_t> want_prefix;
  } cases[] = {{99, Range(0, 100)}, {299, Range(0, 256)}};
  for (const auto& c : cases) {
    Publisher p(Info(), log::Logger(sink, log::Level::kInfo));
    p.Publish(Video(0, true));
    for (int i = 1; i <= c.after_key; ++i) {
      p.Publish(Video(i));
      if (i % 10 == 0) p.Publish(Audio(-i));  // audio never enters the prefix
    }
    auto r = std::make_shared<Recorder>("late");
    auto h = Must(p.Subscribe(r));
    p.Publish(Audio(1000));
    p.Publish(Video(1001));
    p.Close();
    auto want = c.want_prefix;
    want.push_back(1000);
    want.push_back(1001);
    EXPECT_EQ(r->PTS(), want) << "after_key=" << c.after_key;
  }
}

// A camera that never sends another keyframe pins a bounded prefix: by bytes
// (large frames) and by media time (small ones, under a cap set high).
TEST_F(PublisherTest, PrefixIsBoundedInBytesAndTime) {
  struct Case {
    const char* name;
    size_t frame_bytes;
    int frames;             // P-frames at 25 fps after the one keyframe
    size_t want_max_bytes;  // bound on PrefixBytes
    size_t want_prefix;     // packets a late joiner gets before live ones
  } cases[] = {
      {"large frames", 1 << 20, 100, Publisher::kMaxPrefixBytes, Publisher::kMaxPrefixBytes >> 20},
      {"small frames", 100, 1000, 100 * 251, 251},  // 10 s at 25 fps, keyframe included
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Publisher p(Info(), log::Logger(sink, log::Level::kInfo));
    p.SetKeyframePrefixCap(100000);
    std::string frame(c.frame_bytes, 'x');
    p.Publish(Video(0, true, frame));
    size_t max_bytes = 0;
    for (int i = 1; i <= c.frames; ++i) {
      p.Publish(Video(int64_t{i} * 3600, false, frame));
      max_bytes = std::max(max_bytes, p.PrefixBytes());
    }
    EXPECT_LE(max_bytes, c.want_max_bytes);
    auto r = std::make_shared<Recorder>("late");
    auto h = Must(p.Subscribe(r));
    p.Close();
    EXPECT_EQ(r->PTS().size(), c.want_prefix);
  }
}

TEST_F(PublisherTest, PrefixCapZeroOrNegativeMeansWaitForKeyframe) {
  for (int cap : {0, -5}) {
    Publisher p(Info(), log::Logger(sink, log::Level::kInfo));
    p.SetKeyframePrefixCap(cap);
    p.Publish(Video(0, true));
    p.Publish(Video(1));
    auto r = std::make_shared<Recorder>("x");
    auto h = Must(p.Subscribe(r));
    p.Publish(Video(2));
    p.Publish(Video(3, true));
    p.Close();
    EXPECT_EQ(r->PTS(), (std::vector<int64_t>{3}));
  }
}

TEST_F(PublisherTest, BlockedSubscriberDropsOnceThenResyncsAtKeyframe) {
  auto slow = std::make_shared<Recorder>("slow");
  slow->block_first = true;
  auto fast = std::make_shared<Recorder>("fast");
  auto hs = Must(pub.Subscribe(slow));
  auto hf = Must(pub.SubscribeWithQueue(fast, 1024));  // room enough never to drop here
  pub.Publish(Video(0, true));
  slow->WaitBlocked();
  for (int i = 1; i <= 64; ++i) pub.Publish(Video(i));  // fills the queue exactly
  EXPECT_EQ(pub.Stats().Drops, 0);
  pub.Publish(Video(65));  // dropped for slow only
  EXPECT_EQ(pub.Stats().Drops, 1);
  pub.Publish(Video(66));  // pending: skipped, not a drop
  EXPECT_EQ(pub.Stats().Drops, 1);
  EXPECT_TRUE(fast->WaitFor([&] { return fast->got.size() == 67; }));
  slow->Release();
  EXPECT_TRUE(slow->WaitFor([&] { return slow->got.size() == 65; }));
  pub.Publish(Video(67));  // still waiting for a keyframe
  pub.Publish(Video(68, true));
  pub.Publish(Video(69));
  pub.Close();
  auto want = Range(0, 65);
  want.push_back(68);
  want.push_back(69);
  EXPECT_EQ(slow->PTS(), want);
  EXPECT_EQ(fast->PTS(), Range(0, 70));
  auto lines = sink->Text();
  EXPECT_NE(lines.find("msg=\"subscriber queue full, resyncing at next keyframe\" stream=cam/main "
                       "subscriber=slow drops=1 queue_len=64 queue_cap=64"),
            std::string::npos)
      << lines;
}

TEST_F(PublisherTest, DropLogIsRateLimitedPerSubscriber) {
  auto slow = std::make_shared<Recorder>("slow");
  slow->block_first = true;
  auto h = Must(pub.SubscribeWithQueue(slow, 1));
  pub.Publish(Video(0, true));
  slow->WaitBlocked();
  pub.Publish(Video(1, true));  // fills the one-slot queue
  auto drop = [&](int64_t pts) { pub.Publish(Video(pts, true)); };
  drop(2);  // first drop: logged
  std::this_thread::sleep_for(500ms);
  drop(3);  // 0.5 s later: counted, not logged
  std::this_thread::sleep_for(700ms);
  drop(4);  // 1.2 s after the first: logged with both
  slow->Release();
  pub.Close();
  std::vector<std::string> logged;
  for (const auto& l : sink->Lines()) {
    if (l.find("subscriber queue full") != std::string::npos) logged.push_back(l);
  }
  ASSERT_EQ(logged.size(), 2u) << sink->Text();
  EXPECT_NE(logged[0].find(" drops=1 "), std::string::npos);
  EXPECT_NE(logged[1].find(" drops=2 "), std::string::npos);
  EXPECT_EQ(pub.Stats().Drops, 3);
}

// A subscriber's drop record goes with it: a new subscription under the same
// ID (a viewer that reconnects) starts its own count and its first drop is
// logged at once, whether the old one left or failed.
TEST_F(PublisherTest, DropRecordEndsWithTheSubscription) {
  for (bool failed : {false, true}) {
    SCOPED_TRACE(failed ? "failed" : "unsubscribed");
    sink = std::make_shared<log::MemorySink>();
    Publisher p(Info(), log::Logger(sink, log::Level::kDebug));
    for (int round = 0; round < 2; ++round) {
      auto slow = std::make_shared<Recorder>("viewer");
      slow->block_first = true;
      slow->fail_at = failed ? 1 : 0;
      auto h = Must(p.SubscribeWithQueue(slow, 1));
      p.Publish(Video(0, true));
      slow->WaitBlocked();
      p.Publish(Video(1, true));  // fills the one-slot queue
      for (int64_t pts = 2; pts < 5; ++pts) p.Publish(Video(pts, true));  // dropped
      slow->Release();
      if (failed) {
        ASSERT_TRUE(slow->WaitFor([&] { return slow->stops == 1; }));
        ASSERT_TRUE(slow->WaitFor([&] { return p.Subscribers() == 0; }));
      } else {
        h.Reset();
      }
    }
    p.Close();
    std::vector<std::string> logged;
    for (const auto& l : sink->Lines()) {
      if (l.find("subscriber queue full") != std::string::npos) logged.push_back(l);
    }
    ASSERT_EQ(logged.size(), 2u) << sink->Text();
    EXPECT_NE(logged[1].find(" drops=1 "), std::string::npos) << logged[1];
  }
}

TEST_F(PublisherTest, FailingOrThrowingWriterIsRemovedWithOneStop) {
  auto failing = std::make_shared<Recorder>("failing");
  failing->fail_at = 3;
  auto throwing = std::make_shared<Recorder>("throwing");
  throwing->throw_at = 2;
  auto healthy = std::make_shared<Recorder>("healthy");
  std::vector<Subscription> hs;
  for (auto& r : {failing, throwing, healthy}) hs.push_back(Must(pub.Subscribe(r)));
  EXPECT_EQ(pub.Subscribers(), 3);
  pub.Publish(Video(0, true));
  for (int i = 1; i < 10; ++i) pub.Publish(Video(i));
  EXPECT_TRUE(failing->WaitFor([&] { return failing->stops == 1; }));
  EXPECT_TRUE(throwing->WaitFor([&] { return throwing->stops == 1; }));
  for (int i = 10; i < 20; ++i) pub.Publish(Video(i));
  EXPECT_EQ(pub.Subscribers(), 1);
  EXPECT_EQ(failing->writes, 3);
  EXPECT_EQ(failing->stop_reason.message(), "disk full");
  EXPECT_EQ(throwing->writes, 2);
  EXPECT_EQ(throwing->stop_reason.message(), "panic in WritePacket: boom");
  EXPECT_NE(sink->Text().find("msg=\"recovered panic in subscriber WritePacket\" stream=cam/main "
                              "subscriber=throwing panic=boom"),
            std::string::npos);
  // The same ID can subscribe again once the failed one is gone.
  auto again = std::make_shared<Recorder>("failing");
  auto h = Must(pub.Subscribe(again));
  pub.Close();
  EXPECT_EQ(failing->stops, 1);
  EXPECT_EQ(healthy->PTS(), Range(0, 20));
}

TEST_F(PublisherTest, CloseDeliversQueuedPacketsFirstAndIsIdempotent) {
  auto slow = std::make_shared<Recorder>("slow");
  slow->block_first = true;
  auto h = Must(pub.Subscribe(slow));
  pub.Publish(Video(0, true));
  slow->WaitBlocked();
  for (int i = 1; i <= 10; ++i) pub.Publish(Video(i));
  std::thread closer([&] { pub.Close(); });
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(slow->stops, 0);  // Close is waiting for the slow subscriber
  slow->Release();
  closer.join();
  EXPECT_EQ(slow->PTS(), Range(0, 11));
  EXPECT_EQ(slow->stops, 1);
  EXPECT_FALSE(slow->stop_reason);
  pub.Close();
  pub.Publish(Video(11));  // counted, not delivered
  EXPECT_EQ(pub.Stats().Packets, 12);
  EXPECT_EQ(pub.Subscribers(), 0);
}

// A batched subscriber is woken per batch: when enough packets are queued,
// at once for a video keyframe, after the batch wait, or at stop; it gets
// every packet, in order, like a per-packet one.
TEST_F(PublisherTest, BatchedDeliveryWakesPerBatchInOrder) {
  auto r = std::make_shared<Recorder>("batched");
  // A wait far longer than the test: only count, keyframe and stop wake it.
  auto h = Must(pub.SubscribeExempt(r, {.batch_packets = 4, .batch_wait = 1h}));
  pub.Publish(Video(0, true));  // the first packet after a quiet spell: at once
  ASSERT_TRUE(r->WaitFor([&] { return r->got.size() == 1; }));
  std::this_thread::sleep_for(50ms);  // back asleep after that batch
  pub.Publish(Video(1));
  pub.Publish(Audio(2));
  pub.Publish(Video(3));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(r->PTS(), (std::vector<int64_t>{0}));  // three queued: short of a batch
  pub.Publish(Video(4));                            // the fourth fills it
  ASSERT_TRUE(r->WaitFor([&] { return r->got.size() == 5; }));
  pub.Publish(Video(5));
  pub.Publish(Video(6, true));  // a keyframe does not wait for the batch
  ASSERT_TRUE(r->WaitFor([&] { return r->got.size() == 7; }));
  pub.Publish(Video(7));
  pub.Publish(Video(8));
  h.Reset();  // stop delivers what was queued
  EXPECT_EQ(r->PTS(), Range(0, 9));
  EXPECT_EQ(r->stops, 1);
}

TEST_F(PublisherTest, BatchedDeliveryFlushesAfterTheWaitWithFewPackets) {
  auto r = std::make_shared<Recorder>("batched");
  auto h = Must(pub.SubscribeExempt(r, {.batch_packets = 16, .batch_wait = 50ms}));
  pub.Publish(Video(0, true));
  ASSERT_TRUE(r->WaitFor([&] { return r->got.size() == 1; }));
  for (int i = 1; i < 40; ++i) {
    pub.Publish(Video(i));
    if (i % 2 == 0) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(r->WaitFor([&] { return r->got.size() == 40; }));  // never a full batch
  EXPECT_EQ(r->PTS(), Range(0, 40));
  std::this_thread::sleep_for(120ms);  // idle past the wait
  pub.Publish(Video(40));
  EXPECT_TRUE(r->WaitFor([&] { return r->got.size() == 41; }));
  pub.Close();
  EXPECT_EQ(r->stops, 1);
}

// The queue bound and the resync at a keyframe hold for a batched subscriber;
// a batch larger than the queue is cut to half of it, so a stalled wait
// cannot fill the queue.
TEST_F(PublisherTest, BatchedSubscriberKeepsTheQueueBoundAndResyncs) {
  auto slow = std::make_shared<Recorder>("slow");
  slow->block_first = true;
  auto h = Must(pub.SubscribeExempt(slow, {.batch_packets = 1000, .batch_wait = 1h}));
  pub.Publish(Video(0, true));
  slow->WaitBlocked();
  for (int i = 1; i <= 64; ++i) pub.Publish(Video(i));
  EXPECT_EQ(pub.Stats().Drops, 0);
  pub.Publish(Video(65));  // full: dropped, then skipped until a keyframe
  pub.Publish(Video(66));
  EXPECT_EQ(pub.Stats().Drops, 1);
  slow->Release();
  ASSERT_TRUE(slow->WaitFor([&] { return slow->got.size() == 65; }));
  pub.Publish(Video(67, true));
  ASSERT_TRUE(slow->WaitFor([&] { return slow->got.size() == 66; }));
  for (int i = 68; i < 68 + 32; ++i) pub.Publish(Video(i));  // 32 queued: half the queue
  ASSERT_TRUE(slow->WaitFor([&] { return slow->got.size() == 66 + 32; }));
  pub.Close();
  auto want = Range(0, 65);
  for (int64_t i = 67; i < 68 + 32; ++i) want.push_back(i);
  EXPECT_EQ(slow->PTS(), want);
}

TEST_F(PublisherTest, SubscribeErrors) {
  auto a = std::make_shared<Recorder>("a");
  auto ha = Must(pub.Subscribe(a));
  EXPECT_EQ(Refusal(pub.Subscribe(std::make_shared<Recorder>("a"))),
            "subscriber \"a\" already registered");
  EXPECT_EQ(Refusal(pub.Subscribe(nullptr)), "nil subscriber");

  auto refusing = std::make_shared<Recorder>("r");
  refusing->start_error = Error::New("no decoder");
  EXPECT_EQ(Refusal(pub.Subscribe(refusing)), "subscriber OnStart: no decoder");
  EXPECT_EQ(refusing->stops, 0);

  pub.SetMaxSubscribers(2);
  auto hb = Must(pub.Subscribe(std::make_shared<Recorder>("b")));
  Error full = RefusalError(pub.Subscribe(std::make_shared<Recorder>("c")));
  EXPECT_TRUE(Error::Is(full, ErrTooManySubscribers));
  EXPECT_EQ(full.message(), "publisher at subscriber capacity");
  hb.Reset();
  auto hc = Must(pub.Subscribe(std::make_shared<Recorder>("c")));

  pub.Close();
  EXPECT_EQ(a->stops, 1);
  EXPECT_EQ(Refusal(pub.Subscribe(std::make_shared<Recorder>("d"))), "publisher closed");
}

// The recorder and the shared audio transcoder subscribe outside the limit:
// viewers at the limit never keep them out, and they take no viewer's place,
// whether they leave, fail or refuse to start.
TEST_F(PublisherTest, ExemptSubscribersNeitherCountNorAreRefused) {
  pub.SetMaxSubscribers(2);
  auto rec = std::make_shared<Recorder>("recorder");
  auto hrec = Must(pub.SubscribeExempt(rec));
  auto h1 = Must(pub.Subscribe(std::make_shared<Recorder>("v1")));
  auto h2 = Must(pub.Subscribe(std::make_shared<Recorder>("v2")));
  auto full = [&](const char* id) {
    return Error::Is(RefusalError(pub.Subscribe(std::make_shared<Recorder>(id))),
                     ErrTooManySubscribers);
  };
  EXPECT_TRUE(full("v3"));
  // At the limit, the daemon's own consumers still get in.
  auto failing = std::make_shared<Recorder>("audio");
  failing->fail_at = 1;
  auto hfailing = Must(pub.SubscribeExempt(failing));
  auto refusing = std::make_shared<Recorder>("refusing");
  refusing->start_error = Error::New("no");
  EXPECT_FALSE(pub.SubscribeExempt(refusing).has_value());
  EXPECT_EQ(pub.Subscribers(), 4);
  pub.Publish(Video(0, true));
  ASSERT_TRUE(failing->WaitFor([&] { return failing->stops == 1; }));
  hrec.Reset();
  // None of the three took a viewer's place: still exactly two viewers.
  EXPECT_TRUE(full("v3"));
  h1.Reset();
  auto h3 = Must(pub.Subscribe(std::make_shared<Recorder>("v3")));
  EXPECT_TRUE(full("v4"));
  pub.Close();
}

// However a handle lets go (reset, destroyed, assigned over), its
// subscription ends the same way: queued packets first, then one OnStop, and
// only then does the call return. A moved-from handle holds nothing.
TEST_F(PublisherTest, HandleEndsItsSubscriptionOnceAfterQueuedPackets) {
  enum How { kReset, kDestroy, kAssignOver };
  for (How how : {kReset, kDestroy, kAssignOver}) {
    SCOPED_TRACE(how);
    Publisher p(Info(), log::Logger(sink, log::Level::kInfo));
    auto slow = std::make_shared<Recorder>("slow");
    slow->block_first = true;
    auto other = std::make_shared<Recorder>("other");
    auto first = std::make_unique<Subscription>(Must(p.Subscribe(slow)));
    EXPECT_EQ(first->ID(), "slow");
    Subscription moved = std::move(*first);
    EXPECT_FALSE(*first);
    EXPECT_EQ(first->ID(), "");
    first.reset();  // empty: ends nothing
    EXPECT_EQ(p.Subscribers(), 1);
    p.Publish(Video(0, true));
    slow->WaitBlocked();
    for (int i = 1; i <= 5; ++i) p.Publish(Video(i));
    std::atomic<bool> returned{false};
    std::thread ender([&] {
      switch (how) {
        case kReset:
          moved.Reset();
          break;
        case kDestroy: {
          Subscription gone = std::move(moved);
          break;
        }
        case kAssignOver:
          moved = Must(p.Subscribe(other));
          break;
      }
      returned = true;
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(returned);  // waiting for the blocked write and OnStop
    slow->Release();
    ender.join();
    EXPECT_EQ(slow->stops, 1);
    EXPECT_FALSE(slow->stop_reason);
    EXPECT_EQ(slow->PTS(), Range(0, 6));
    p.Publish(Video(6, true));
    p.Close();
    EXPECT_EQ(slow->PTS(), Range(0, 6));  // nothing after the end
    // The replacement started from the prefix.
    EXPECT_EQ(other->PTS(), how == kAssignOver ? Range(0, 7) : std::vector<int64_t>{});
  }
}

// A handle only ever ends its own subscription: not a later one under the
// same ID (a viewer that reconnects), whether its own ended by failing,
// by the publisher closing or was never waited for; and it may outlive the
// publisher.
// A handle ending its subscription while the publisher is destroyed: the
// delivery thread may still be in a write that fails (and so reaches back
// into the publisher) after the handle took it out; the destructor waits for
// it instead of freeing what it reaches.
TEST(PublisherLifetime, DestroyedWhileAHandleEndsItsSubscription) {
  auto pub = std::make_unique<Publisher>(Info(), log::Logger());
  auto r = std::make_shared<Recorder>("r");
  r->block_first = true;
  r->fail_at = 1;  // the blocked write fails once released
  auto h = Must(pub->Subscribe(r));
  pub->Publish(Video(0, true));
  r->WaitBlocked();
  std::thread ender([&] { h.Reset(); });
  for (int i = 0; i < 500 && pub->Subscribers() != 0; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(pub->Subscribers(), 0);
  std::thread destroyer([&] { pub.reset(); });
  std::this_thread::sleep_for(50ms);  // the destructor is under way
  r->Release();
  ender.join();
  destroyer.join();
  EXPECT_EQ(r->stops, 1);
  EXPECT_EQ(r->stop_reason.message(), "disk full");
}

TEST_F(PublisherTest, StaleHandlesTouchNothingElse) {
  auto failing = std::make_shared<Recorder>("viewer");
  failing->fail_at = 1;
  auto stale = Must(pub.Subscribe(failing));
  pub.Publish(Video(0, true));
  ASSERT_TRUE(failing->WaitFor([&] { return failing->stops == 1; }));
  ASSERT_TRUE(failing->WaitFor([&] { return pub.Subscribers() == 0; }));
  auto again = std::make_shared<Recorder>("viewer");
  auto fresh = Must(pub.Subscribe(again));
  stale.Reset();
  EXPECT_EQ(pub.Subscribers(), 1);
  pub.Publish(Video(1, true));
  ASSERT_TRUE(again->WaitFor([&] { return again->got.size() == 2; }));  // prefix, then 1
  EXPECT_EQ(again->stops, 0);

  auto outliving = std::make_unique<Publisher>(Info(), log::Logger(sink, log::Level::kInfo));
  auto late = std::make_shared<Recorder>("late");
  auto after_close = Must(outliving->Subscribe(late));
  auto after_destroy = Must(outliving->Subscribe(std::make_shared<Recorder>("gone")));
  outliving->Close();
  EXPECT_EQ(late->stops, 1);
  after_close.Reset();
  outliving.reset();
  after_destroy.Reset();
  EXPECT_EQ(late->stops, 1);
}

// A subscriber may end its own subscription from its delivery thread, inside
// WritePacket or OnStop: the call does not wait for itself, what was queued
// is still delivered, OnStop comes once.
class SelfEnding : public Recorder {
 public:
  using Recorder::Recorder;
  Subscription own;
  int end_at = 0;  // 0: in OnStop
  Error WritePacket(const Packet& p) override {
    Error e = Recorder::WritePacket(p);
    if (end_at && writes == end_at) own.Reset();
    return e;
  }
  void OnStop(const Error& err) override {
    if (!end_at) own.Reset();
    Recorder::OnStop(err);
  }
};

TEST_F(PublisherTest, SubscriberMayEndItselfFromItsDeliveryThread) {
  for (int end_at : {0, 1}) {
    SCOPED_TRACE(end_at);
    Publisher p(Info(), log::Logger(sink, log::Level::kInfo));
    auto self = std::make_shared<SelfEnding>("self");
    self->end_at = end_at;
    self->block_first = true;
    self->own = Must(p.Subscribe(self));
    p.Publish(Video(0, true));
    self->WaitBlocked();
    p.Publish(Video(1));
    p.Publish(Video(2));
    self->Release();
    if (end_at) {
      ASSERT_TRUE(self->WaitFor([&] { return self->stops == 1; }));
      EXPECT_EQ(p.Subscribers(), 0);
      p.Publish(Video(3, true));
      // Its ID is free again at once.
      auto next = Must(p.Subscribe(std::make_shared<Recorder>("self")));
      EXPECT_EQ(self->PTS(), Range(0, 3));
    }
    p.Close();
    EXPECT_EQ(self->stops, 1);
    EXPECT_FALSE(self->stop_reason);
  }
}

// Closes the publisher while a subscriber is inside OnStart.
class SlowStarter : public Recorder {
 public:
  using Recorder::Recorder;
  std::function<void()> during_start;
  Error OnStart(const domain::StreamInfo& info) override {
    during_start();
    return Recorder::OnStart(info);
  }
};

TEST_F(PublisherTest, ClosedDuringOnStart) {
  auto s = std::make_shared<SlowStarter>("s");
  s->during_start = [&] {
    EXPECT_EQ(Refusal(pub.Subscribe(std::make_shared<Recorder>("s"))),
              "subscriber \"s\" already registering");
    pub.Close();
  };
  EXPECT_EQ(Refusal(pub.Subscribe(s)), "publisher closed");
  EXPECT_EQ(s->stops, 1);
  EXPECT_EQ(s->stop_reason.message(), "publisher closed during subscribe");
}

TEST(PacketPool, SizeClassesAndDataIntegrity) {
  std::string big(70000, 'x'), huge(2000000, 'y');
  PacketRef a = PacketPool::Copy(Video(1, false, big));
  EXPECT_EQ(a->capacity(), 1048576u);
  EXPECT_EQ(a->View().Data, big);
  PacketRef b = PacketPool::Copy(Video(2, false, huge));
  EXPECT_EQ(b->capacity(), 2000000u);
  EXPECT_EQ(b->View().Data, huge);
  PacketRef c = PacketPool::Copy(Video(3, true, "tiny"));
  EXPECT_EQ(c->capacity(), 16384u);
  PacketRef none = PacketPool::Copy(Video(4, false, ""));
  EXPECT_EQ(none->capacity(), 0u);
  EXPECT_TRUE(none->View().Data.empty());
  Packet view = c->View();
  EXPECT_EQ(view.PTS, 3);
  EXPECT_TRUE(view.Keyframe);
  EXPECT_EQ(view.StreamID, "cam/main");

  auto before = PacketPool::Stats();
  b.reset();  // an oversized buffer is freed, not pooled
  EXPECT_EQ(PacketPool::Stats().large_free, before.large_free);
  a.reset();
  EXPECT_EQ(PacketPool::Stats().large_free, before.large_free + 1);
  // The returned large buffer is reused without a new allocation.
  auto allocs = PacketPool::Stats().allocations;
  PacketRef again = PacketPool::Copy(Video(5, false, big));
  EXPECT_EQ(PacketPool::Stats().allocations, allocs);
}

TEST(PublisherConcurrency, SubscribeUnsubscribeCloseRace) {
  for (int round = 0; round < 20; ++round) {
    auto pub = std::make_unique<Publisher>(
        Info(), log::Logger(std::make_shared<log::MemorySink>(), log::Level::kInfo));
    std::atomic<bool> stop{false};
    std::thread publisher([&] {
      for (int64_t i = 0; !stop; ++i) {
        pub->Publish(Video(i, i % 25 == 0));
        if (i % 3 == 0) pub->Publish(Audio(i));
      }
    });
    std::vector<std::thread> churn;
    std::vector<std::shared_ptr<Recorder>> all;
    std::vector<Subscription> kept;
    std::mutex all_mu;
    for (int t = 0; t < 3; ++t) {
      churn.emplace_back([&, t] {
        std::mt19937 rng(t * 7919 + round);
        for (int k = 0; k < 30; ++k) {
          std::string id = "s" + std::to_string(t) + "-" + std::to_string(k % 4);
          auto r = std::make_shared<Recorder>(id);
          if (rng() % 5 == 0) r->fail_at = 2;
          {
            std::lock_guard lock(all_mu);
            all.push_back(r);
          }
          auto h = pub->Subscribe(r);
          // Half end at once; the rest go with the publisher, or later.
          if (h && rng() % 2) {
            std::lock_guard lock(all_mu);
            kept.push_back(std::move(*h));
          }
          (void)pub->Stats();
        }
      });
    }
    for (auto& t : churn) t.join();
    // Handles end beside Close, and after the publisher is gone.
    std::thread closer([&] { pub->Close(); });
    std::thread closer2([&] { pub->Close(); });
    std::thread resetter([&] {
      for (size_t i = 0; i < kept.size() / 2; ++i) kept[i].Reset();
    });
    closer.join();
    closer2.join();
    resetter.join();
    stop = true;
    publisher.join();
    pub.reset();
    kept.clear();
    for (auto& r : all) {
      // A subscriber whose OnStart ran gets exactly one OnStop; one refused
      // before OnStart gets none.
      EXPECT_EQ(r->stops, r->started_info.ID.empty() ? 0 : 1) << r->ID();
    }
  }
}

}  // namespace
}  // namespace ovix::stream
