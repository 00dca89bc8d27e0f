// The drift rule and sweep accounting with a scripted clock, and the whole
// correction against the scripted ISAPI camera.
#include "timesync/timesync.h"

#include <gtest/gtest.h>

#include "device/hikvision.h"
#include "support/isapicam.h"

namespace ovix::timesync {
namespace {

using namespace std::chrono_literals;
using ovix::testing::IsapiCam;

// 2026-12-16T09:00:00Z, the fixed recorder time from which the expected next_run below is derived.
const timefmt::SysTime kNow{std::chrono::seconds(1797411600)};

// A clock manager whose answers the test scripts.
class FakeClock : public device::Adapter, public device::TimeManager {
 public:
  std::string Name() const override { return "fake"; }
  Result<device::CameraTime> GetTime(const ContextPtr& ctx, const std::string&,
                                     const device::Credentials&) override {
    // Holds the read open until the context ends and then returns the context's own error, which
    // SyncOne must recognise as a cancellation.
    if (block) {
      ctx->Wait();
      return Fail(ctx->Err());
    }
    if (read_error) return Fail("get time: status 500");
    // Behind is subtracted, so a negative value puts the camera ahead: -11 s reads as 09:00:11
    // when the recorder says 09:00:00.
    return device::CameraTime{{kNow - behind, 0s}, mode};
  }
  Error SetTime(const ContextPtr&, const std::string&, const device::Credentials&,
                const device::TimeUpdate& u) override {
    // Recorded before the scripted failure, so sets counts attempts, including those that are then
    // refused.
    sets.push_back(u);
    if (set_error) return Error::New("set manual time: status 403");
    return {};
  }
  std::chrono::seconds behind{0};
  std::string mode = "manual";
  bool read_error = false, set_error = false, block = false;
  std::vector<device::TimeUpdate> sets;
};

// The same object serves as adapter and as manager; the host is derived from the id so that log
// lines can be matched on both.
Target TargetOf(const std::string& id, const std::shared_ptr<FakeClock>& f) {
  return {id, f, f.get(), "cam-" + id, {}};
}

TEST(TimeSyncTest, DriftRuleAndSweepCounts) {
  struct Case {
    const char* name;
    std::chrono::seconds behind;
    std::string mode;
    std::string ntp;
    bool corrected;
  };
  // The threshold is left at its default of 10 s, so 10 and 11 s lie on either side of the strict
  // comparison. The last four rows separate the two triggers: drift alone corrects a camera
  // already in NTP mode, and mode alone corrects a perfect clock, but only when a server is
  // wanted.
  const Case cases[] = {
      {"10 s behind: left alone", 10s, "manual", "", false},
      {"11 s behind: corrected", 11s, "manual", "", true},
      {"11 s ahead: corrected", -11s, "ntp", "", true},
      {"perfect clock, manual, NTP wanted: switched", 0s, "manual", "pool.ntp.org", true},
      {"perfect clock, manual, no NTP: left alone", 0s, "manual", "", false},
      {"perfect clock, ntp, NTP wanted: left alone", 0s, "ntp", "pool.ntp.org", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto sink = std::make_shared<log::MemorySink>();
    Config cfg;
    cfg.NTPServer = c.ntp;
    cfg.SyncMinutes = 15;
    cfg.ManageTimezone = true;
    // The offset of one hour must reach the camera in the update without affecting the drift,
    // which is computed from UTC.
    cfg.Now = [] { return timefmt::ZonedTime{kNow, 3600s}; };
    Service s(cfg, log::Logger(sink, log::Level::kInfo));
    auto f = std::make_shared<FakeClock>();
    f->behind = c.behind;
    f->mode = c.mode;
    auto sum = s.Sweep(Context::Background(), {TargetOf("a", f)});
    EXPECT_EQ(sum.Checked, 1);
    EXPECT_EQ(sum.Corrected, c.corrected ? 1 : 0);
    EXPECT_EQ(sum.OK, c.corrected ? 0 : 1);
    // Must be fatal on a mismatch, because the checks below index the first update.
    ASSERT_EQ(f->sets.size(), c.corrected ? 1u : 0u);
    if (c.corrected) {
      // The recorder's time in its own zone, the NTP settings, the zone flag.
      EXPECT_EQ(f->sets[0].Now.utc, kNow);
      EXPECT_EQ(f->sets[0].Now.offset, 3600s);
      EXPECT_EQ(f->sets[0].NTPServer, c.ntp);
      EXPECT_EQ(f->sets[0].SyncMinutes, 15);
      EXPECT_TRUE(f->sets[0].SetZone);
      EXPECT_NE(sink->Text().find("msg=\"correcting camera clock\""), std::string::npos);
      EXPECT_NE(sink->Text().find("action=corrected"), std::string::npos) << sink->Text();
    } else {
      EXPECT_NE(
          sink->Text().find("msg=\"camera clock checked\" component=timesync cam=a host=cam-a "
                            "action=ok camera_time="),
          std::string::npos)
          << sink->Text();
    }
  }

  // Read failure: an error, not checked; set failure: checked and an error.
  auto sink = std::make_shared<log::MemorySink>();
  // Interval stays unset, so the constructor's 5 minutes apply and next_run is 09:05.
  Config cfg;
  cfg.Now = [] { return timefmt::ZonedTime{kNow, 0s}; };
  Service s(cfg, log::Logger(sink, log::Level::kInfo));
  auto ok = std::make_shared<FakeClock>(), fixed = std::make_shared<FakeClock>(),
       unreadable = std::make_shared<FakeClock>(), unsettable = std::make_shared<FakeClock>();
  fixed->behind = 600s;
  unreadable->read_error = true;
  unsettable->behind = 600s;
  unsettable->set_error = true;
  auto sum = s.Sweep(Context::Background(),
                     {TargetOf("ok", ok), TargetOf("fixed", fixed),
                      TargetOf("unreadable", unreadable), TargetOf("unsettable", unsettable)});
  EXPECT_EQ(sum.Targets, 4);
  // The unreadable camera is left out, while the unsettable one was read and so counts as checked
  // and also as one of the two errors.
  EXPECT_EQ(sum.Checked, 3);
  EXPECT_EQ(sum.OK, 1);
  EXPECT_EQ(sum.Corrected, 1);
  EXPECT_EQ(sum.Errors, 2);
  const std::string text = sink->Text();
  EXPECT_NE(text.find("cam=unreadable host=cam-unreadable action=error phase=read err=\"get time: "
                      "status 500\""),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("cam=unsettable host=cam-unsettable action=error phase=set"),
            std::string::npos);
  EXPECT_NE(text.find("drift=10m0s"), std::string::npos);
  EXPECT_NE(
      text.find("msg=\"time-sync sweep completed\" component=timesync targets=4 checked=3 ok=1 "
                "corrected=1 errors=2 next_run=2026-12-16T09:05:00Z"),
      std::string::npos)
      << text;
}

// Cancels while the first camera's read is blocked: Run must return the cancellation, log no
// warning for the interrupted read and never reach the second camera.
TEST(TimeSyncTest, StoppingDuringASweepLogsNoWarning) {
  auto sink = std::make_shared<log::MemorySink>();
  Config cfg;
  cfg.Interval = 1h;
  Service s(cfg, log::Logger(sink, log::Level::kInfo));
  auto blocked = std::make_shared<FakeClock>(), next = std::make_shared<FakeClock>();
  blocked->block = true;
  auto ctx = Context::WithCancel(Context::Background());
  Error result;
  std::thread run([&] {
    result = s.Run(ctx, {TargetOf("blocked", blocked), TargetOf("next", next)});
  });
  ASSERT_TRUE(sink->WaitFor("time-sync sweep started", 5s));
  // The start message is logged before the first read, so this pause gives the other thread time
  // to get into the blocked GetTime.
  std::this_thread::sleep_for(50ms);
  ctx->Cancel();
  // The join must come before result is read, since the other thread writes it without a lock.
  run.join();
  EXPECT_TRUE(Error::Is(result, ErrCanceled));
  EXPECT_EQ(sink->Text().find("level=WARN"), std::string::npos) << sink->Text();
  EXPECT_EQ(sink->Text().find("cam=next"), std::string::npos);  // the sweep ended early

  // No targets: idle until stopped.
  auto idle_ctx = Context::WithTimeout(Context::Background(), 100ms);
  // An empty list makes Run wait on the context instead of returning at once, so the result is the
  // deadline error.
  EXPECT_TRUE(Error::Is(s.Run(idle_ctx, {}), ErrDeadlineExceeded));
  EXPECT_NE(sink->Text().find("time-sync scheduler idle; no supported targets"), std::string::npos);
}

TEST(TimeSyncTest, CorrectsARealCameraTenMinutesOff) {
  IsapiCam cam;
  // Ten minutes slow, in manual mode and at UTC+0, so that time, mode and zone all have to change.
  cam.SetClock(-600s, "manual", "CST+0:00:00");
  auto hik = std::make_shared<device::hikvision::Adapter>();
  Target t{"cam1", hik, hik.get(), cam.host(), {"admin", "secret"}};
  auto sink = std::make_shared<log::MemorySink>();
  Config cfg;
  cfg.NTPServer = "192.0.2.10";
  cfg.ManageTimezone = true;
  // The recorder presented in UTC+1.
  cfg.Now = [] { return timefmt::ZonedTime{std::chrono::system_clock::now(), 3600s}; };
  Service s(cfg, log::Logger(sink, log::Level::kInfo));
  auto sum = s.Sweep(Context::Background(), {t});
  EXPECT_EQ(sum.Corrected, 1) << sink->Text();
  // Not an exact match, because the time sent was taken before the requests that carry it.
  EXPECT_LT(std::chrono::abs(cam.ClockOffset()), 3s);
  EXPECT_EQ(cam.ClockMode(), "NTP");
  // The zone string has the POSIX sign, counted westwards, so UTC+1 is written as -1:00:00 while
  // the local time carries +01:00.
  EXPECT_EQ(cam.ClockZone(), "CST-1:00:00");
  EXPECT_NE(cam.NTPServerDoc().find("<ipAddress>192.0.2.10</ipAddress>"), std::string::npos);
  // The manual step's document: the local time with +01:00 and the zone.
  bool manual_seen = false;
  // The final mode is NTP, so the manual step can only be seen in the recorded requests; the flag
  // keeps the loop from passing when no such request was made.
  for (const auto& r : cam.Requests()) {
    if (r.method == "PUT" && r.body.starts_with("<Time><timeMode>manual</timeMode><localTime>")) {
      manual_seen = true;
      EXPECT_NE(r.body.find("+01:00</localTime><timeZone>CST-1:00:00</timeZone></Time>"),
                std::string::npos)
          << r.body;
    }
  }
  EXPECT_TRUE(manual_seen);

  // Now within the threshold and in NTP mode: nothing is sent.
  cam.ClearRequests();
  // The camera spells its mode NTP while SyncOne compares with lower-case ntp, so an OK here also
  // shows that the adapter converts it.
  sum = s.Sweep(Context::Background(), {t});
  EXPECT_EQ(sum.OK, 1) << sink->Text();
  for (const auto& r : cam.Requests()) EXPECT_NE(r.method, "PUT");
}

}  // namespace
}  // namespace ovix::timesync
