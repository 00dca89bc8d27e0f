// The Hikvision adapter against the scripted ISAPI camera: stills, the clock,
// Digest on the wire and the alertStream session's outcomes.
#include "device/hikvision.h"

#include <gtest/gtest.h>

#include "httpclient/client.h"
#include "httpclient/digest.h"
#include "support/isapicam.h"

namespace ovix::device::hikvision {
namespace {

using namespace std::chrono_literals;
using ovix::testing::AlertStep;
using ovix::testing::AlertXML;
using ovix::testing::IsapiCam;
using ovix::testing::IsapiCamOptions;
using ovix::testing::IsapiRequest;

// The account the scripted camera accepts by default. Cases of refused login keep the user name
// and change only the password, so a 401 there comes from the digest check.
const Credentials kCreds{"admin", "secret"};

// Reads one parameter from a Digest Authorization header; a missing key gives an empty string. A
// quoted value ends at its closing quote. A bare one ends at the next comma or, for the last
// parameter, at the end of the header, because npos minus the start is still a count larger than
// what is left.
std::string Param(const std::string& auth, const std::string& key) {
  auto at = auth.find(key + "=");
  if (at == std::string::npos) return "";
  at += key.size() + 1;
  if (auth[at] == '"') return auth.substr(at + 1, auth.find('"', at + 1) - at - 1);
  return auth.substr(at, auth.find(',', at) - at);
}

// Stills are checked first by content and path, then by the exact error text of each way they can
// fail. The good cases run before the time-out is shortened and before any scripted answer is set.
TEST(HikvisionTest, Snapshots) {
  IsapiCam cam;
  Adapter hik;
  auto ctx = Context::Background();
  auto jpeg = hik.Snapshot(ctx, cam.host(), kCreds, 1, StreamKind::kSub);
  ASSERT_TRUE(jpeg) << jpeg.error().message();
  EXPECT_EQ(*jpeg, cam.Jpeg(1, 2));
  // The two streams' pictures must differ, or the equality above would also hold if the main
  // stream had been fetched.
  EXPECT_NE(*jpeg, cam.Jpeg(1, 1));
  auto reqs = cam.Requests();
  ASSERT_FALSE(reqs.empty());
  // Channel 1 with the sub stream becomes 102: the channel number, then a two-digit stream number.
  // The last request is the one to look at, since an unauthenticated probe comes before it.
  EXPECT_EQ(reqs.back().target, "/ISAPI/Streaming/channels/102/picture?snapShotImageType=JPEG");
  EXPECT_TRUE(reqs.back().authorized);
  auto main2 = hik.Snapshot(ctx, cam.host(), kCreds, 2, StreamKind::kMain);
  ASSERT_TRUE(main2) << main2.error().message();
  EXPECT_EQ(*main2, cam.Jpeg(2, 1));

  struct Case {
    const char* name;
    int status;
    std::string type, body;
    int delay_ms;
    const char* err;  // the whole message, or a prefix when it ends with '*'
  };
  // These are 31 bytes, the number the first expected message quotes.
  const std::string html = "<html><body>Error</body></html>";
  // The oversized and time-out bodies begin with the JPEG marker FF D8 FF, so it is the size or
  // the delay that must fail them. The oversized one has 3 + 8388608 bytes, three over the limit.
  const Case cases[] = {
      {"html page with 200", 200, "text/html", html, 0,
       "snapshot: response is not a JPEG (31 bytes, content-type \"text/html\")"},
      {"empty body", 200, "image/jpeg", "", 0,
       "snapshot: response is not a JPEG (0 bytes, content-type \"image/jpeg\")"},
      {"server error", 500, "text/plain", "boom", 0, "snapshot: status 500"},
      {"oversized", 200, "image/jpeg", "\xFF\xD8\xFF" + std::string(8 << 20, 'x'), 0,
       "snapshot: read body: response exceeds 8388608 bytes"},
      {"time-out", 200, "image/jpeg", "\xFF\xD8\xFF", 3000, "snapshot: *"},
  };
  // Shorter than the 3000 ms delay of the time-out row, and long enough for the rows that answer
  // at once.
  hik.op_timeout = 500ms;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cam.SetPictureAnswer(c.status, c.type, c.body, c.delay_ms);
    auto r = hik.Snapshot(ctx, cam.host(), kCreds, 1, StreamKind::kMain);
    ASSERT_FALSE(r);
    std::string want = c.err;
    if (want.ends_with('*')) {
      EXPECT_TRUE(r.error().message().starts_with(want.substr(0, want.size() - 1)))
          << r.error().message();
      // The cause must stay recognisable under the "snapshot: " prefix. Only the time-out row ends
      // with '*', so another row of that form would also have to be a time-out.
      EXPECT_TRUE(Error::Is(r.error(), httpclient::ErrTimeout)) << r.error().message();
    } else {
      EXPECT_EQ(r.error().message(), want);
    }
  }
  // Without this the last row's delayed answer would still apply to the login case below.
  cam.ClearPictureAnswer();
  // A wrong password is the camera's refusal.
  auto r = hik.Snapshot(ctx, cam.host(), {"admin", "wrong"}, 1, StreamKind::kMain);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "snapshot: status 401");
  // Nothing listening: a transport error.
  r = hik.Snapshot(ctx, "127.0.0.1:1", kCreds, 1, StreamKind::kMain);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("snapshot: ")) << r.error().message();
}

// One SetTime must send all its steps through a single Digest transport, while separate operations
// each start with a probe of their own.
TEST(HikvisionTest, ClockReadAndSetOverOneDigestSession) {
  IsapiCam cam;
  Adapter hik;
  auto ctx = Context::Background();
  cam.SetClock(-600s, "manual", "CST-1:00:00");
  auto t = hik.GetTime(ctx, cam.host(), kCreds);
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(t->Mode, "manual");
  // The zone text has the POSIX sign, so "CST-1:00:00" lies one hour east of UTC and reads as
  // +3600 s.
  EXPECT_EQ(t->Local.offset, 3600s);
  auto off = t->Local.utc - std::chrono::system_clock::now();
  // The camera runs 600 s behind, so the difference is about -600 s and the sum about zero. The 3
  // s margin covers whole-second clock text and the duration of the request.
  EXPECT_LT(std::chrono::abs(off + 600s), 3s);

  // With an NTP server: server document, manual time, NTP mode, in that
  // order, on one transport: one probe, then nonce counts 1, 2, 3.
  cam.ClearRequests();
  // A whole second: the documents of the requests within it read the same.
  const auto instant = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  // The local time with its offset, the NTP server, the synchronising interval in minutes, and
  // whether the zone is written too.
  TimeUpdate u{{instant, 3600s}, "192.0.2.10", 0, true};
  // An Error is true when something failed, the reverse of a Result, so success is asserted with
  // ASSERT_FALSE.
  ASSERT_FALSE(hik.SetTime(ctx, cam.host(), kCreds, u));
  auto reqs = cam.Requests();
  // One probe and three PUTs. A step that opened its own transport would add another probe and
  // raise the count.
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].authorization, "");
  EXPECT_EQ(reqs[0].status, 401);
  EXPECT_EQ(reqs[0].body, "");  // the probe carries no body
  const std::string time_doc = TimeDocument("manual", u.Now, true);
  const std::pair<const char*, std::string> want[] = {
      {"/ISAPI/System/time/ntpServers/1", NTPServerDocument("192.0.2.10", 0)},
      {"/ISAPI/System/time", time_doc},
      {"/ISAPI/System/time", TimeDocument("NTP", u.Now, true)},
  };
  for (size_t i = 0; i < 3; i++) {
    SCOPED_TRACE(i);
    const IsapiRequest& r = reqs[i + 1];
    EXPECT_EQ(r.method, "PUT");
    EXPECT_EQ(r.target, want[i].first);
    EXPECT_EQ(r.body, want[i].second);
    EXPECT_EQ(r.content_type, "application/xml");
    EXPECT_TRUE(r.authorized);
    // The nonce count has eight digits, here seven zeros and one digit. This way of building it
    // works only up to nine requests.
    EXPECT_EQ(Param(r.authorization, "nc"), "0000000" + std::to_string(i + 1));
    EXPECT_EQ(Param(r.authorization, "qop"), "auth");
    EXPECT_EQ(Param(r.authorization, "cnonce").size(), 16u);
    // Searched for directly, because Param gives the same result for an absent parameter and an
    // empty one.
    EXPECT_EQ(r.authorization.find("algorithm"), std::string::npos);
  }
  // The bodies above are compared with the output of the same TimeDocument function, which would
  // hide a mistake in it. This checks the zone against a literal.
  EXPECT_NE(time_doc.find("<timeZone>CST-1:00:00</timeZone>"), std::string::npos);
  EXPECT_EQ(cam.ClockMode(), "NTP");
  EXPECT_EQ(cam.ClockZone(), "CST-1:00:00");
  // The 600 s lag set at the start must be gone, which shows that the written time took effect.
  EXPECT_LT(std::chrono::abs(cam.ClockOffset()), 3s);
  EXPECT_EQ(cam.NTPServerDoc(), want[0].second);

  // Without one: the manual time only.
  cam.ClearRequests();
  ASSERT_FALSE(hik.SetTime(ctx, cam.host(), kCreds, {{instant, 0s}, "", 0, false}));
  reqs = cam.Requests();
  // A probe and one PUT: the nonce of the previous SetTime is not carried over.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].body, TimeDocument("manual", {instant, 0s}, false));

  // The first refused PUT stops the sequence with its step's error.
  cam.SetPutStatus(403);
  // With a server the first step is the server document, without one it is the manual time, so the
  // same 403 is reported under two different step names.
  Error e = hik.SetTime(ctx, cam.host(), kCreds, u);
  EXPECT_EQ(e.message(), "set ntp server: status 403");
  e = hik.SetTime(ctx, cam.host(), kCreds, {{instant, 0s}, "", 0, false});
  EXPECT_EQ(e.message(), "set manual time: status 403");
  auto bad = hik.GetTime(ctx, cam.host(), {"admin", "nope"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "get time: status 401");
}

// Drives the Digest transport directly, since an Adapter operation does not keep its transport
// long enough to meet an expired nonce.
TEST(HikvisionTest, StaleNonceIsAnsweredByOneRetry) {
  IsapiCam cam;
  auto ctx = Context::Background();
  httpclient::Client client;
  httpclient::DigestTransport t(client, "admin", "secret");
  httpclient::Request get{"GET", "http://" + cam.host() + "/ISAPI/System/time"};
  auto r = t.Fetch(ctx, get, 1 << 16);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  r = t.Fetch(ctx, get, 1 << 16);
  ASSERT_TRUE(r);
  // Both fetches used the nonce from the first probe, and the probe itself is not counted.
  EXPECT_EQ(t.nonce_count(), 2u);
  cam.ClearRequests();
  cam.ExpireNonces();
  r = t.Fetch(ctx, get, 1 << 16);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // Cached nonce refused as stale, a probe, then the new nonce from 1.
  auto reqs = cam.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].status, 401);
  // Counts 1 and 2 went to the two earlier fetches, so the refused request carries 3.
  EXPECT_EQ(Param(reqs[0].authorization, "nc"), "00000003");
  EXPECT_EQ(reqs[1].authorization, "");
  EXPECT_EQ(reqs[2].status, 200);
  EXPECT_EQ(Param(reqs[2].authorization, "nc"), "00000001");
  // Starting again from 1 is valid only with a new nonce, as a count must not repeat under the
  // same one.
  EXPECT_NE(Param(reqs[2].authorization, "nonce"), Param(reqs[0].authorization, "nonce"));
  // A camera that offers no qop: the older response form.
  IsapiCamOptions none;
  none.qop = false;
  IsapiCam plain(none);
  // A new transport has no cached challenge, so it must take the form of its answer from this
  // camera's probe.
  httpclient::DigestTransport t2(client, "admin", "secret");
  r = t2.Fetch(ctx, {"GET", "http://" + plain.host() + "/ISAPI/System/time"}, 1 << 16);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 200);
}

// Each row is one session against its own camera, judged by the returned error and by how many
// alarms reached the queue.
TEST(HikvisionTest, AlertSessionOutcomes) {
  auto ctx = Context::Background();
  struct Case {
    const char* name;
    IsapiCamOptions opts;
    Credentials creds;
    const char* err;  // "" = clean end
    size_t events;
  };
  // Each row runs a single session, so the list of scripts holds just one.
  auto with = [](std::vector<AlertStep> script, std::string content_type = "") {
    IsapiCamOptions o;
    o.alert_scripts = {std::move(script)};
    o.alert_content_type = std::move(content_type);
    return o;
  };
  const std::string motion = AlertXML("VMD", "active");
  // The first two rows differ only in the ending: the closing delimiter gives a clean end, a
  // dropped connection an unexpected EOF. Both expect one event, as an alarm queued before the
  // failure is kept.
  const Case cases[] = {
      {"clean close", with({AlertStep::Part(motion), AlertStep::Close()}), kCreds, "", 1},
      {"hang-up", with({AlertStep::Part(motion), AlertStep::HangUp()}), kCreds,
       "read part: unexpected EOF", 1},
      {"not multipart", with({AlertStep::Close()}, "application/xml"), kCreds,
       "unexpected content-type \"application/xml\"", 0},
      {"no boundary", with({AlertStep::Close()}, "multipart/mixed"), kCreds,
       "missing multipart boundary", 0},
      {"bad content type", with({AlertStep::Close()}, "multipart/mixed; boundary"), kCreds,
       "parse content-type: mime: invalid media parameter", 0},
      {"wrong password",
       with({AlertStep::Close()}),
       {"admin", "wrong"},
       "alertStream status 401",
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IsapiCam cam(c.opts);
    EventQueue q(16);
    Error e = RunAlertSession(ctx, cam.host(), c.creds, q);
    EXPECT_EQ(e.message(), c.err);
    // Closing comes before draining: queued events are still handed out, and Receive then reports
    // the end instead of waiting for more.
    q.Close();
    size_t n = 0;
    while (q.Receive()) n++;
    EXPECT_EQ(n, c.events);
  }
  EventQueue q(16);
  Error e = RunAlertSession(ctx, "127.0.0.1:1", kCreds, q);
  EXPECT_TRUE(e.message().starts_with("alertStream connect: ")) << e.message();
}

}  // namespace
}  // namespace ovix::device::hikvision
