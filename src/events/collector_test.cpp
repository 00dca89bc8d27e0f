// The collector against the scripted ISAPI camera, into a real index.
#include "events/collector.h"

#include <gtest/gtest.h>

#include "device/hikvision.h"
#include "storage/index.h"
#include "support/isapicam.h"
#include "support/tempdir.h"

namespace ovix::events {
namespace {

using namespace std::chrono_literals;
using ovix::testing::AlertStep;
using ovix::testing::AlertXML;
using ovix::testing::IsapiCam;
using ovix::testing::IsapiCamOptions;

TEST(TargetsTest, HostsCredentialsAndSkips) {
  EXPECT_EQ(HostFromRTSPURL("rtsp://u:p@10.0.0.5:554/Streaming/101"), "10.0.0.5");
  EXPECT_EQ(HostFromRTSPURL("rtsp://cam.local/x"), "cam.local");
  EXPECT_EQ(HostFromRTSPURL("rtsp://[fe80::1]:554/x"), "[fe80::1]");
  EXPECT_EQ(HostFromRTSPURL("http://cam/x"), "");
  EXPECT_EQ(HostFromRTSPURL("not a url"), "");
  auto c = CredsFromRTSPURL("rtsp://ad%40min:p%3Ass%2Fw@cam/x");
  EXPECT_EQ(c.Username, "ad@min");
  EXPECT_EQ(c.Password, "p:ss/w");
  c = CredsFromRTSPURL("rtsp://cam/x");
  EXPECT_EQ(c.Username + c.Password, "");

  device::RegisterBuiltins();
  config::Config cfg;
  auto cam = [](std::string vendor, std::vector<config::StreamConfig> streams,
                std::string event_host = "", bool enabled = true) {
    config::CameraConfig cc;
    cc.enabled = enabled;
    cc.vendor = std::move(vendor);
    cc.streams = std::move(streams);
    cc.event_host = std::move(event_host);
    return cc;
  };
  // The first stream is disabled: the second gives host and credentials.
  cfg.cameras["second"] = cam("hikvision", {{"main", "rtsp://a:b@10.0.0.1:554/1", false},
                                            {"sub", "rtsp://c:d@10.0.0.2:554/2", true}});
  cfg.cameras["override"] =
      cam("hikvision", {{"main", "rtsp://a:b@10.0.0.1:554/1", true}}, "cam.lan:8080");
  cfg.cameras["dahua"] = cam("dahua", {{"main", "rtsp://10.0.0.3/1", true}});
  cfg.cameras["unknown"] = cam("acme", {{"main", "rtsp://10.0.0.4/1", true}});
  cfg.cameras["novendor"] = cam("", {{"main", "rtsp://10.0.0.5/1", true}});
  cfg.cameras["disabled"] = cam("hikvision", {{"main", "rtsp://10.0.0.6/1", true}}, "", false);
  cfg.cameras["nostream"] = cam("hikvision", {{"main", "rtsp://10.0.0.7/1", false}});
  cfg.cameras["nohost"] = cam("hikvision", {{"main", "rtsp:///path", true}});
  auto sink = std::make_shared<log::MemorySink>();
  auto targets = BuildTargets(cfg, log::Logger(sink, log::Level::kDebug));
  std::map<std::string, CameraTarget> by_id;
  for (auto& t : targets) by_id[t.CameraID] = t;
  ASSERT_EQ(by_id.size(), 3u);
  EXPECT_EQ(by_id["second"].Host, "10.0.0.2");
  EXPECT_EQ(by_id["second"].Creds.Username, "c");
  EXPECT_EQ(by_id["second"].Creds.Password, "d");
  EXPECT_EQ(by_id["override"].Host, "cam.lan:8080");
  EXPECT_EQ(by_id["dahua"].Adapter->Name(), "dahua");
  EXPECT_NE(sink->Text().find(
                "msg=\"event collector: unknown vendor in config\" cam=unknown vendor=acme"),
            std::string::npos)
      << sink->Text();
  EXPECT_NE(sink->Text().find("msg=\"event collector: cannot derive host\" cam=nohost"),
            std::string::npos);

  // dahua pushes nothing: skipped with a debug line, no task.
  ovix::testing::TempDir dir;
  auto index =
      storage::Index::Open(dir.path() + "/index.db", log::Logger(sink, log::Level::kDebug));
  ASSERT_TRUE(index);
  Collector col([&]() -> storage::Index* { return index->get(); },
                log::Logger(sink, log::Level::kDebug));
  col.Start(Context::Background(), {by_id["dahua"]});
  col.Stop();
  EXPECT_NE(sink->Text().find(
                "msg=\"event collector skipping cam: adapter has no EventSource\" cam=dahua "
                "vendor=dahua"),
            std::string::npos);
}

class CollectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto idx = storage::Index::Open(dir_.path() + "/index.db", logger_);
    ASSERT_TRUE(idx);
    index_ = std::move(*idx);
  }
  std::vector<storage::Event> Events(size_t want, std::chrono::milliseconds timeout = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::vector<storage::Event> rows;
    do {
      auto r = index_->QueryEvents(Context::Background(), "cam1", 0, INT64_MAX, "");
      if (r) rows = *r;
      if (rows.size() >= want) break;
      std::this_thread::sleep_for(20ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return rows;
  }
  CameraTarget Target(const IsapiCam& cam, std::shared_ptr<device::hikvision::Adapter> hik,
                      device::Credentials creds = {"admin", "secret"}) {
    return {"cam1", hik, cam.host(), creds};
  }

  ovix::testing::TempDir dir_;
  std::shared_ptr<log::MemorySink> sink_ = std::make_shared<log::MemorySink>();
  log::Logger logger_{sink_, log::Level::kDebug};
  std::unique_ptr<storage::Index> index_;
};

TEST_F(CollectorTest, ScriptedAlarmsArriveInTheIndex) {
  const std::string motion_on = AlertXML("VMD", "active", 1, "2026-12-16T10:00:00+01:00");
  const std::string motion_off = AlertXML("VMD", "inactive", 1, "2026-12-16T10:00:05+01:00");
  const std::string heartbeat = AlertXML("videoloss", "inactive", 1, "2026-12-16T10:00:06+01:00");
  const std::string split = AlertXML("shelteralarm", "active", 2, "2026-12-16T10:00:07+01:00");
  // The boundary's text inside a body (not at a line start) is content.
  const std::string inside = AlertXML("linedetection", "active", 0, "2026-12-16T10:00:08+01:00", 4);
  std::string inside_body = inside;
  inside_body.insert(inside_body.find("</eventDescription>"), " --boundary --boundary--");
  IsapiCamOptions o;
  o.alert_scripts = {{
      AlertStep::Part(motion_on),
      AlertStep::Part(motion_off),
      AlertStep::Part(heartbeat),
      AlertStep::Part("<EventNotificationAlert><eventType>VMD</eventType"),  // malformed: skipped
      AlertStep::Part("<?xml version=\"1.0\"?><ResponseStatus/>"),           // not an alarm
      AlertStep::Split(split, {3, 10, 40, 90, 200}),
      AlertStep::Part(inside_body),
  }};
  IsapiCam cam(o);
  auto hik = std::make_shared<device::hikvision::Adapter>();
  Collector col([this] { return index_.get(); }, logger_);
  col.Start(Context::Background(), {Target(cam, hik)});
  auto rows = Events(5);
  ASSERT_EQ(rows.size(), 5u) << sink_->Text();
  std::sort(rows.begin(), rows.end(), [](auto& a, auto& b) { return a.TimeMS < b.TimeMS; });
  struct Want {
    int64_t channel;
    const char* type;
    bool active;
    int64_t time_ms;
    std::string raw;
  };
  const Want want[] = {
      {1, "motion", true, 1797411600000, motion_on},
      {1, "motion", false, 1797411605000, motion_off},
      {1, "videoloss", false, 1797411606000, heartbeat},
      {2, "tampering", true, 1797411607000, split},
      {4, "linecrossing", true, 1797411608000, inside_body},
  };
  for (size_t i = 0; i < 5; i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(rows[i].Camera, "cam1");
    EXPECT_EQ(rows[i].Channel, want[i].channel);
    EXPECT_EQ(rows[i].EventType, want[i].type);
    EXPECT_EQ(rows[i].Active, want[i].active);
    EXPECT_EQ(rows[i].TimeMS, want[i].time_ms);
    EXPECT_EQ(rows[i].Raw, want[i].raw);
  }
  EXPECT_NE(
      sink_->Text().find(
          "msg=\"events listening\" component=events cam=cam1 vendor=hikvision host=" + cam.host()),
      std::string::npos)
      << sink_->Text();
  EXPECT_EQ(cam.AlertConnections(), 1);  // nothing above ended the stream
  col.Stop();
}

TEST_F(CollectorTest, ReconnectsWithACappedBackoff) {
  // Every connection brings one alarm, then the camera hangs up.
  IsapiCamOptions o;
  o.alert_scripts = {{AlertStep::Part(AlertXML("VMD", "active", 1, "")), AlertStep::HangUp()}};
  IsapiCam cam(o);
  auto hik = std::make_shared<device::hikvision::Adapter>();
  hik->backoff_start = 100ms;
  hik->backoff_max = 400ms;
  Collector col([this] { return index_.get(); }, logger_);
  col.Start(Context::Background(), {Target(cam, hik)});
  std::vector<std::chrono::steady_clock::time_point> at;
  for (int n = 1; n <= 6; n++) {
    ASSERT_TRUE(cam.WaitAlertConnections(n, 10s)) << n;
    at.push_back(std::chrono::steady_clock::now());
  }
  EXPECT_GE(Events(6).size(), 6u);  // each connection's alarm was kept
  col.Stop();
  // Waits of 100, 200, 400, 400, 400 ms: doubling, then held at the cap.
  // Lower bounds with room for a late wake-up of this thread.
  const std::chrono::milliseconds lower[] = {60ms, 140ms, 300ms, 300ms, 300ms};
  for (size_t i = 0; i < 5; i++) {
    EXPECT_GE(at[i + 1] - at[i], lower[i]) << i;
  }
  EXPECT_LT(at[5] - at[4], 1500ms);  // uncapped it would be 1.6 s
}

TEST_F(CollectorTest, AWrongPasswordIsRetriedWithoutFloodingTheLog) {
  IsapiCam cam;
  auto hik = std::make_shared<device::hikvision::Adapter>();
  hik->backoff_start = 20ms;
  hik->backoff_max = 40ms;
  auto previous = log::Default();
  log::SetDefault(logger_);
  Collector col([this] { return index_.get(); }, logger_);
  col.Start(Context::Background(), {Target(cam, hik, {"admin", "wrong"})});
  // Several refused attempts (each a probe and an answer)...
  for (int i = 0; i < 500 && cam.Requests().size() < 12; i++) std::this_thread::sleep_for(10ms);
  EXPECT_GE(cam.Requests().size(), 12u);
  // ... then the right password (the camera's changed to match): it connects.
  cam.SetPassword("wrong");
  ASSERT_TRUE(cam.WaitAlertConnections(1, 10s));
  col.Stop();
  log::SetDefault(previous);
  const std::string text = sink_->Text();
  size_t lines = 0;
  for (size_t at = 0; (at = text.find("events stream failed", at)) != std::string::npos; at++)
    lines++;
  EXPECT_EQ(lines, 1u) << text;
  EXPECT_NE(text.find("err=\"alertStream status 401\""), std::string::npos) << text;
}

TEST_F(CollectorTest, ACleanCloseReopensAndStopEndsEverything) {
  IsapiCamOptions o;
  o.alert_scripts = {{AlertStep::Part(AlertXML("VMD", "active", 1, "")), AlertStep::Close()},
                     {AlertStep::Part(AlertXML("VMD", "inactive", 1, ""))}};
  o.heartbeat_ms = 50;
  IsapiCam cam(o);
  auto hik = std::make_shared<device::hikvision::Adapter>();
  hik->backoff_start = 5s;  // a failure would show as a long wait
  Collector col([this] { return index_.get(); }, logger_);
  col.Start(Context::Background(), {Target(cam, hik)});
  ASSERT_TRUE(cam.WaitAlertConnections(2, 4s));  // reopened without the failure back-off
  EXPECT_GE(Events(4).size(), 4u);               // both alarms and heartbeats
  // Stop cancels the open stream and joins its tasks.
  col.Stop();
  const size_t before = Events(0).size();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(Events(0).size(), before);
}

}  // namespace
}  // namespace ovix::events

namespace ovix::events {
namespace {

TEST_F(CollectorTest, AFloodIsBoundedAndOldEventsArePruned) {
  // 400 alarms in one burst: the bucket keeps about its burst size.
  std::vector<AlertStep> script;
  for (int i = 0; i < 400; i++)
    script.push_back(AlertStep::Part(AlertXML("VMD", i % 2 ? "active" : "inactive")));
  IsapiCamOptions o;
  o.alert_scripts = {script};
  IsapiCam cam(o);
  // Old rows of this camera and another one.
  const int64_t now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
  for (auto [camera, age] : {std::pair<const char*, std::chrono::minutes>{"cam1", 180min},
                             {"cam1", 30min},
                             {"other", 180min}}) {
    storage::Event e{
        0,        camera,
        1,        now_ms - std::chrono::duration_cast<std::chrono::milliseconds>(age).count(),
        "motion", true,
        "old"};
    ASSERT_FALSE(index_->InsertEvent(Context::Background(), &e));
  }
  auto hik = std::make_shared<device::hikvision::Adapter>();
  Collector col(
      [this] { return index_.get(); }, logger_,
      [](const std::string&) { return std::chrono::milliseconds(std::chrono::hours(1)); });
  col.Start(Context::Background(), {Target(cam, hik)});
  ASSERT_TRUE(sink_->WaitFor("events dropped", 10s)) << sink_->Text();
  // What got past the bound is written by then or soon after (a loaded
  // machine may take a while).
  size_t old = 0, fresh = 0;
  auto count = [&] {
    old = fresh = 0;
    auto rows = index_->QueryEvents(Context::Background(), "cam1", 0, INT64_MAX, "");
    EXPECT_TRUE(rows);
    if (rows) {
      for (const auto& r : *rows) (r.Raw == "old" ? old : fresh)++;
    }
  };
  for (int i = 0; i < 50; i++) {
    count();
    if (fresh >= 100) break;
    std::this_thread::sleep_for(100ms);
  }
  std::this_thread::sleep_for(300ms);
  col.Stop();
  count();
  EXPECT_EQ(old, 1u);  // the 3-hour-old row went, the 30-minute-old one stayed
  EXPECT_GE(fresh, 100u);
  EXPECT_LT(fresh, 200u);
  auto other = index_->QueryEvents(Context::Background(), "other", 0, INT64_MAX, "");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->size(), 1u);  // only the collector's cameras are pruned
}

}  // namespace
}  // namespace ovix::events

namespace ovix::events {
namespace {

TEST_F(CollectorTest, ALimitOfCenturiesKeepsEverything) {
  IsapiCam cam;
  storage::Event e{0, "cam1", 1, 1000, "motion", true, "ancient"};
  ASSERT_FALSE(index_->InsertEvent(Context::Background(), &e));
  auto hik = std::make_shared<device::hikvision::Adapter>();
  Collector col([this] { return index_.get(); }, logger_,
                [](const std::string&) {
                  return std::chrono::milliseconds(std::chrono::hours(24) * 365 * 1000000);
                });
  col.Start(Context::Background(), {Target(cam, hik)});
  ASSERT_TRUE(cam.WaitAlertConnections(1, 10s));  // the prune ran at start, before this
  std::this_thread::sleep_for(100ms);
  col.Stop();
  EXPECT_EQ(Events(1, 0ms).size(), 1u);
}

}  // namespace
}  // namespace ovix::events
