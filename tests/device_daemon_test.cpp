// Vendor integration through the real daemon: the camera list's capability
// flags, alarms of a scripted ISAPI camera (reached through event_host) in the
// index, and its clock corrected by the time synchroniser.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "storage/index.h"
#include "support/daemon.h"
#include "support/httpclient.h"
#include "support/isapicam.h"
#include "support/tempdir.h"

namespace ovix::testing {
namespace {

using namespace std::chrono_literals;

TEST(DeviceDaemon, CapabilitiesAlarmsAndClock) {
  IsapiCamOptions o;
  o.alert_scripts = {
      {AlertStep::Part(AlertXML("VMD", "active", 2, "2026-12-16T10:00:00+01:00")),
       AlertStep::Part(AlertXML("VMD", "inactive", 2, "2026-12-16T10:00:04+01:00"))}};
  IsapiCam cam(o);
  cam.SetClock(-600s, "manual", "CST+0:00:00");
  TempDir dir;
  const int port = FreePort();
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  // Nothing answers RTSP on port 9: the cameras stay offline, which the
  // vendor features do not need.
  auto camera = [](const std::string& id, const std::string& vendor,
                   const std::string& extra = "") {
    return "  " + id + ":\n    enabled: true\n" +
           (vendor.empty() ? "" : "    vendor: " + vendor + "\n") + extra +
           "    streams:\n      - {id: main, url: \"rtsp://admin:secret@127.0.0.1:9/x\", enabled: "
           "true}\n";
  };
  const std::string cfg =
      "server:\n  addr: \"" + addr + "\"\nstorage:\n  path: " + dir.path() +
      "/rec\n"
      "time_sync:\n  enabled: true\n  ntp_server: pool.ntp.org\n  manage_timezone: true\n"
      "cameras:\n" +
      camera("hik", "hikvision", "    event_host: \"" + cam.host() + "\"\n") +
      camera("dh", "dahua") + camera("acme", "acme") + camera("plain", "");
  Daemon d({"-config", dir.Write("config.yaml", cfg)}, {"TZ=UTC"});
  ASSERT_TRUE(d.WaitForOutput("msg=\"ovixd listening\"")) << d.Output();

  // The camera list: all three for hikvision, none for the others.
  auto r = Request(addr, "GET", "/api/cameras");
  ASSERT_EQ(r.status, 200) << r.body;
  auto list = nlohmann::json::parse(r.body);
  std::map<std::string, nlohmann::json> caps;
  for (const auto& c : list) caps[c["ID"]] = c["Capabilities"];
  const nlohmann::json all = {{"Events", true}, {"TimeSync", true}, {"Snapshot", true}};
  const nlohmann::json none = {{"Events", false}, {"TimeSync", false}, {"Snapshot", false}};
  EXPECT_EQ(caps["hik"], all);
  EXPECT_EQ(caps["dh"], none);
  EXPECT_EQ(caps["acme"], none);
  EXPECT_EQ(caps["plain"], none);
  EXPECT_TRUE(
      d.WaitForOutput("msg=\"event collector: unknown vendor in config\" cam=acme vendor=acme"))
      << d.Output();
  EXPECT_TRUE(d.WaitForOutput(
      "msg=\"events listening\" component=events cam=hik vendor=hikvision host=" + cam.host()));

  // The alarms land in the index.
  auto index = storage::Index::Open(dir.path() + "/rec/index.db", log::Logger());
  ASSERT_TRUE(index) << index.error().message();
  std::vector<storage::Event> rows;
  for (int i = 0; i < 250 && rows.size() < 2; i++) {
    auto q = (*index)->QueryEvents(Context::Background(), "hik", 0, INT64_MAX, "motion");
    if (q) rows = *q;
    std::this_thread::sleep_for(40ms);
  }
  ASSERT_EQ(rows.size(), 2u) << d.Output();
  std::sort(rows.begin(), rows.end(), [](auto& a, auto& b) { return a.TimeMS < b.TimeMS; });
  EXPECT_EQ(rows[0].Channel, 2);
  EXPECT_TRUE(rows[0].Active);
  EXPECT_EQ(rows[0].TimeMS, 1797411600000);
  EXPECT_FALSE(rows[1].Active);
  EXPECT_EQ(rows[1].Raw, AlertXML("VMD", "inactive", 2, "2026-12-16T10:00:04+01:00"));
  (void)(*index)->Close();
  // ... and the timeline reads them by range and type.
  r = Request(addr, "GET", "/api/events/hik?type=motion&from=1797411600000&to=1797411600000");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "[{\"id\":" + std::to_string(rows[0].ID) +
                        ",\"time_ms\":1797411600000,\"channel\":2,\"event_type\":\"motion\","
                        "\"active\":true}]\n");
  r = Request(addr, "GET", "/api/events/hik?type=motion");
  EXPECT_EQ(nlohmann::json::parse(r.body).size(), 2u);
  EXPECT_EQ(Request(addr, "GET", "/api/events/hik?type=tamper").body, "[]\n");

  // The clock 10 minutes off was set: manual time, then NTP, zone UTC.
  ASSERT_TRUE(d.WaitForOutput("action=corrected", 15s)) << d.Output();
  EXPECT_EQ(cam.ClockMode(), "NTP");
  EXPECT_EQ(cam.ClockZone(), "CST+0:00:00");
  EXPECT_LT(std::chrono::abs(cam.ClockOffset()), 3s);
  EXPECT_NE(cam.NTPServerDoc().find("<hostName>pool.ntp.org</hostName>"), std::string::npos);
  EXPECT_NE(d.Output().find("msg=\"time-sync scheduler started\" component=timesync targets=1"),
            std::string::npos);

  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait(), 0) << d.Output();
}

}  // namespace
}  // namespace ovix::testing
