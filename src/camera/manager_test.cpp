/*
 * Tests the manager without a network, using sources that publish made-up packets or fail at once
 * and subscribers that count what reaches them. One long test goes through loading, listing,
 * recording, ordering, back-off and stopping. Two more force a recording switch to land in the
 * middle of a recorder attach, by holding the publisher hook or the recorder factory until the
 * other thread has moved. The waiting loops poll in 20 ms steps with an upper bound, so a broken
 * manager ends in a failed check rather than a hang.
 */
#include "camera/manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

namespace ovix::camera {
namespace {

using namespace std::chrono_literals;

// A packet source for the manager's own logic: it announces a stream and
// publishes until cancelled, or fails at once.
class ScriptedSource : public domain::PacketSource {
 public:
  // The counter is borrowed, so it must outlive the manager that runs the source.
  ScriptedSource(std::string id, bool fail, std::atomic<int>* runs)
      : id_(std::move(id)), fail_(fail), runs_(runs) {}
  domain::StreamInfo Info() const override { return {}; }
  Error Start(const ContextPtr& ctx, domain::Subscriber& sub) override {
    ++*runs_;
    // Fails before OnStart, so the stream never gets a publisher and the supervisor goes into
    // back-off.
    if (fail_) return Error::New("dial tcp: connection refused");
    domain::StreamInfo info{.ID = id_,
                            .Codec = domain::CodecH264,
                            .Width = 640,
                            .Height = 360,
                            .TimeScale = 90000,
                            .HasAudio = true,
                            .AudioCodec = domain::CodecPCMA,
                            .SPS = "s",
                            .PPS = "p"};
    if (Error e = sub.OnStart(info)) return e;
    // WaitFor gives true once the context is cancelled, which ends the loop; until then it paces
    // the packets at about one per 20 ms.
    for (int64_t i = 0; !ctx->WaitFor(20ms); ++i) {
      domain::Packet p{.StreamID = id_,
                       .Codec = domain::CodecH264,
                       .Data = "frame",
                       .PTS = i * 3600,
                       .TimeScale = 90000,
                       .Keyframe = i % 10 == 0};
      (void)sub.WritePacket(p);
    }
    // The manager's bridge closes the publisher in this call, so a source that had a successful
    // OnStart must make it before returning.
    sub.OnStop(ctx->Err());
    return ctx->Err();
  }

 private:
  std::string id_;
  bool fail_;
  std::atomic<int>* runs_;
};

class Counter : public domain::Subscriber {
 public:
  explicit Counter(std::string id) : id_(std::move(id)) {}
  std::string ID() const override { return id_; }
  Error OnStart(const domain::StreamInfo&) override { return {}; }
  Error WritePacket(const domain::Packet&) override {
    ++packets;
    return {};
  }
  void OnStop(const Error&) override { ++stops; }
  // Atomic because other threads deliver the callbacks while the test reads the counts.
  std::atomic<int> packets{0}, stops{0};

 private:
  std::string id_;
};

// Camera b has no position and a has 5, to test sorting; "off" is disabled and must not load;
// "broken" opts out of the recording default.
config::Config TwoCameras() {
  auto cfg = config::Parse(R"(
storage: {record_by_default: true}
cameras:
  b: {enabled: true, streams: [{id: main, url: "rtsp://x/b", enabled: true}, {id: sub, url: "rtsp://x/bs", enabled: true}]}
  a: {enabled: true, position: 5, streams: [{id: main, url: "rtsp://x/a", enabled: true}]}
  off: {enabled: false, streams: [{id: main, url: "rtsp://x/off", enabled: true}]}
  broken: {enabled: true, record: false, streams: [{id: main, url: "rtsp://x/broken", enabled: true}]}
)");
  EXPECT_TRUE(cfg.has_value()) << cfg.error().message();
  return *cfg;
}

TEST(Backoff, DoublesToThirtyAndResetsAfterALongSession) {
  Duration b = std::chrono::seconds(1), next;
  std::vector<int> waits;
  // The 1 s sessions never reach the 60 s reset, so each wait doubles the one before until 16
  // becomes min(32, 30) = 30 and stays there.
  for (int i = 0; i < 8; ++i) {
    waits.push_back(static_cast<int>(
        std::chrono::duration_cast<std::chrono::seconds>(Manager::Backoff(1s, b, &next)).count()));
    b = next;
  }
  EXPECT_EQ(waits, (std::vector<int>{1, 2, 4, 8, 16, 30, 30, 30}));
  // By now b is 30 s, yet a 90 s session brings the wait back to 1 s and the following one to 2 s.
  EXPECT_EQ(Manager::Backoff(90s, b, &next), Duration(1s));
  EXPECT_EQ(next, Duration(2s));
}

TEST(Manager, SupervisesListsAndSwitches) {
  auto sink = std::make_shared<log::MemorySink>();
  std::atomic<int> runs{0}, broken_runs{0};
  Manager m(log::Logger(sink, log::Level::kInfo),
            [&](const std::string& cam, const std::string& stream, const config::StreamConfig&,
                const log::Logger&) {
              // Only this camera's source fails; the others stay live until cancelled.
              bool broken = cam == "broken";
              return std::make_unique<ScriptedSource>(cam + "/" + stream, broken,
                                                      broken ? &broken_runs : &runs);
            });
  std::vector<std::shared_ptr<Counter>> recorders, thumbs;
  std::mutex rec_mu;
  m.SetRecorderFactory(
      [&](const std::string& cam, const std::string& stream,
          const domain::StreamInfo&) -> std::vector<std::shared_ptr<domain::Subscriber>> {
        if (stream != "main") return {};  // only "main" is recorded
        // The factory is called from several supervisor threads and from the thread that calls
        // SetRecording.
        std::lock_guard lock(rec_mu);
        recorders.push_back(std::make_shared<Counter>("rec-" + cam));
        // A second subscriber of the same stream (as a thumbnail source is).
        thumbs.push_back(std::make_shared<Counter>("thumb-" + cam));
        return {recorders.back(), thumbs.back()};
      });
  int hooked = 0;
  m.SetPublisherHook(
      [&](const std::string&, const std::string&, const domain::StreamInfo&, stream::Publisher& p) {
        ++hooked;
        p.SetMaxSubscribers(3);
      });
  auto cfg = TwoCameras();
  ASSERT_FALSE(m.LoadFromConfig(&cfg));
  // A second load finds each enabled camera already present and returns the first clash only.
  EXPECT_EQ(m.LoadFromConfig(&cfg).message(), "camera \"a\" already registered");
  EXPECT_EQ(m.LoadFromConfig(nullptr).message(), "nil config");
  m.Start(Context::Background());

  auto all_live = [&] {
    // Camera "broken" is left out, because its source fails before a publisher exists.
    return m.Publisher("b/main") && m.Publisher("b/sub") && m.Publisher("a/main");
  };
  // Waits at most 250 x 20 ms = 5 s; the assertions below report a stream that did not come up.
  for (int i = 0; i < 250 && !all_live(); ++i) std::this_thread::sleep_for(20ms);
  ASSERT_NE(m.Publisher("b/sub"), nullptr);
  ASSERT_NE(m.Publisher("a/main"), nullptr);
  // A key without a slash, an unknown stream and a camera that was not loaded all give null.
  EXPECT_EQ(m.Publisher("b"), nullptr);
  EXPECT_EQ(m.Publisher("b/absent"), nullptr);
  EXPECT_EQ(m.Publisher("off/main"), nullptr);

  auto list = m.List();
  ASSERT_EQ(list.size(), 3u);  // the disabled camera is not loaded
  EXPECT_EQ(list[0].ID, "b");  // position 0 before a's 5; then by identifier
  EXPECT_EQ(list[1].ID, "broken");
  EXPECT_EQ(list[2].ID, "a");
  auto json = nlohmann::json::parse(ListJSON(list));
  // Index 2 is camera a, which sorts last because of its position 5.
  EXPECT_EQ(json[2]["Streams"][0]["Codec"], "h264");
  EXPECT_EQ(json[2]["Streams"][0]["AudioCodec"], "pcma");
  EXPECT_EQ(json[2]["Streams"][0]["Width"], 640);
  EXPECT_EQ(json[2]["Streams"][0]["Live"], true);
  EXPECT_EQ(json[1]["Streams"][0]["Live"], false);
  EXPECT_EQ(json[0]["Capabilities"]["Events"], false);

  // Recorders: one per recorded camera's main stream; "broken" never goes live.
  for (int i = 0; i < 100 && recorders.size() < 2; ++i) std::this_thread::sleep_for(20ms);
  // One each for a and b: the factory returns nothing for b/sub, and "broken" neither records nor
  // goes live.
  EXPECT_EQ(recorders.size(), 2u);
  EXPECT_EQ(m.Recording("a"), std::make_pair(true, true));
  // The second value is "found": a disabled camera was not loaded, so it is unknown here.
  EXPECT_EQ(m.Recording("off"), std::make_pair(false, false));
  // An Error converts to true when it is set, so EXPECT_FALSE means the call succeeded.
  EXPECT_FALSE(m.SetRecording("a", false));
  std::shared_ptr<Counter> a_rec;
  for (auto& r : recorders) {
    if (r->ID() == "rec-a") a_rec = r;
  }
  ASSERT_NE(a_rec, nullptr);
  EXPECT_EQ(a_rec->stops, 1);  // ended before SetRecording returned
  for (auto& t : thumbs) {
    if (t->ID() == "thumb-a") {
      EXPECT_EQ(t->stops, 1);  // and every other recorder of it
    }
  }
  EXPECT_FALSE(m.SetRecording("a", true));
  // SetRecording attaches on the calling thread, so the third recorder exists as soon as it
  // returns, with no polling.
  EXPECT_EQ(recorders.size(), 3u);  // attached at once to the live stream
  EXPECT_EQ(m.SetRecording("nope", true).message(), "camera \"nope\" not found");

  // Order.
  EXPECT_EQ(m.SetOrder({"a"}).message(), "order has 1 cameras, want 3");
  // Three names pass the count check, so this reaches the duplicate check; the next line does the
  // same for an unknown name.
  EXPECT_EQ(m.SetOrder({"a", "a", "b"}).message(), "duplicate camera \"a\" in order");
  EXPECT_EQ(m.SetOrder({"a", "b", "x"}).message(), "unknown camera \"x\" in order");
  ASSERT_FALSE(m.SetOrder({"a", "broken", "b"}));
  // Camera a moves from last to first, as its position goes from 5 to 1.
  EXPECT_EQ(m.List()[0].ID, "a");

  // The failing stream is retried with back-off and logged.
  EXPECT_TRUE(
      sink->WaitFor("msg=\"stream supervisor restarting\" cam=broken stream=main "
                    "err=\"dial tcp: connection refused\" backoff=1s",
                    3000ms))
      << sink->Text();
  // At least one call for each live stream: a/main, b/main and b/sub.
  EXPECT_GE(hooked, 3);

  // Stop is prompt although a supervisor waits in back-off.
  auto t0 = Clock::now();
  // Cancelling wakes the supervisor of "broken" from its wait, so the time taken does not depend
  // on the back-off it had reached.
  m.Stop();
  EXPECT_LT(Clock::now() - t0, 2s);
  EXPECT_EQ(m.Publisher("a/main"), nullptr);  // sessions ended, publishers closed
  // Exactly one OnStop each: a's first recorder was ended by the switch and must not be stopped
  // again here.
  for (auto& r : recorders) EXPECT_EQ(r->stops, 1) << r->ID();
}

// Camera "c" with one stream, recording as given.
config::Config OneCamera(bool record) {
  // The record setting is written out, so the test does not depend on the configuration's default.
  auto cfg = config::Parse(std::string("cameras:\n  c: {enabled: true, record: ") +
                           (record ? "true" : "false") +
                           ", streams: [{id: main, url: \"rtsp://x/c\", enabled: true}]}\n");
  EXPECT_TRUE(cfg.has_value()) << cfg.error().message();
  return *cfg;
}

// Sources that announce and publish until cancelled.
SourceFactory Scripted(std::atomic<int>* runs) {
  return [runs](const std::string& cam, const std::string& stream, const config::StreamConfig&,
                const log::Logger&) {
    return std::make_unique<ScriptedSource>(cam + "/" + stream, false, runs);
  };
}

// A recording switch that lands while a session is starting must not leave
// two recorders on one stream.
TEST(Manager, RecordingSwitchDuringSessionStartAttachesOneRecorder) {
  // Starts with recording off, so that the switch below really flips the flag and makes its own
  // attach.
  auto cfg = OneCamera(false);
  std::atomic<int> runs{0};
  Manager m(log::Logger(std::make_shared<log::MemorySink>(), log::Level::kInfo), Scripted(&runs));
  // The session's hook runs after the publisher is visible and before the
  // recording flag is read: hold it until the switch has flipped the flag.
  m.SetPublisherHook(
      [&](const std::string&, const std::string&, const domain::StreamInfo&, stream::Publisher&) {
        // Makes the session read the flag as true, so that it attaches recorders as well as the
        // switch.
        for (int i = 0; i < 250 && !m.Recording("c").first; ++i) std::this_thread::sleep_for(20ms);
      });
  std::mutex mu;
  std::vector<std::shared_ptr<Counter>> made;
  std::atomic<bool> second_made{false};
  m.SetRecorderFactory([&](const std::string& cam, const std::string&, const domain::StreamInfo&)
                           -> std::vector<std::shared_ptr<domain::Subscriber>> {
    std::shared_ptr<Counter> rec;
    bool first;
    {
      std::lock_guard lock(mu);
      first = made.empty();
      made.push_back(std::make_shared<Counter>("rec-" + cam + "-" + std::to_string(made.size())));
      rec = made.back();
    }
    if (first) {  // the switch's call: let the session's attach finish first
      // Holding this call back lets the session store its recorder first. The switch then has to
      // find the slot taken and drop its own.
      for (int i = 0; i < 250 && !second_made; ++i) std::this_thread::sleep_for(20ms);
      std::this_thread::sleep_for(200ms);
    } else {
      second_made = true;
    }
    return {rec};
  });
  ASSERT_FALSE(m.LoadFromConfig(&cfg));
  m.Start(Context::Background());
  // The publisher must be visible before the switch is thrown; otherwise the switch would find
  // nothing to attach to and only one recorder would be made.
  for (int i = 0; i < 250 && !m.Publisher("c/main"); ++i) std::this_thread::sleep_for(20ms);
  ASSERT_NE(m.Publisher("c/main"), nullptr);
  ASSERT_FALSE(m.SetRecording("c", true));
  // Proves that the race took place: both paths called the factory. With one recorder made, the
  // checks below would show nothing.
  ASSERT_EQ(made.size(), 2u);
  EXPECT_EQ(m.Publisher("c/main")->Subscribers(), 1);
  EXPECT_EQ(made[0]->stops + made[1]->stops, 1);  // the extra one was ended
  m.Stop();
}

// A switch off that lands while the session's recorder is being made: the
// recorder must not stay attached with the flag off.
TEST(Manager, RecordingSwitchedOffDuringAttachLeavesNoRecorder) {
  // Starts with recording on, so the session itself calls the factory during OnStart.
  auto cfg = OneCamera(true);
  std::atomic<int> runs{0};
  Manager m(log::Logger(std::make_shared<log::MemorySink>(), log::Level::kInfo), Scripted(&runs));
  std::atomic<bool> in_factory{false}, release{false};
  std::shared_ptr<Counter> rec;
  m.SetRecorderFactory(
      [&](const std::string& cam, const std::string&,
          const domain::StreamInfo&) -> std::vector<std::shared_ptr<domain::Subscriber>> {
        rec = std::make_shared<Counter>("rec-" + cam);
        // At this point the session has read the flag as true but has not subscribed the recorder
        // yet, which is the moment the switch off has to hit.
        in_factory = true;
        for (int i = 0; i < 250 && !release; ++i) std::this_thread::sleep_for(20ms);
        return {rec};
      });
  ASSERT_FALSE(m.LoadFromConfig(&cfg));
  m.Start(Context::Background());
  for (int i = 0; i < 250 && !in_factory; ++i) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(in_factory);
  // Can return while the factory is still held, because AttachRecorder calls it without holding a
  // lock.
  ASSERT_FALSE(m.SetRecording("c", false));  // nothing stored yet to stop
  release = true;
  // The unwanted recorder is subscribed and then dropped on the supervisor's thread, so its OnStop
  // has to be waited for.
  for (int i = 0; i < 250 && rec->stops == 0; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(rec->stops, 1);
  auto pub = m.Publisher("c/main");
  // The session itself goes on; only the recorder is gone.
  ASSERT_NE(pub, nullptr);
  EXPECT_EQ(pub->Subscribers(), 0);
  // Joins the supervisor while the locals its factory refers to still exist. They are declared
  // after the manager, so they would be destroyed before it.
  m.Stop();
}

}  // namespace
}  // namespace ovix::camera
