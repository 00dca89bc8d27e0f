/*
 * Drives the HTTP surface over loopback connections and checks status codes, headers and exact
 * bodies along with side effects: counted restarts, log lines and trace files on disk. The
 * fixture's Start builds the surface from a configuration and serves it on a second thread, so a
 * test calls it before sending requests; TearDown stops that thread again. The test of the
 * debug-log bounds does without the fixture and mounts that one handler on its own router, because
 * it needs much smaller limits.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/app.h"
#include "base/files.h"
#include "http/router.h"
#include "support/httpclient.h"
#include "support/tempdir.h"

namespace ovix::app {
namespace {

using ovix::testing::Request;

// The whole HTTP surface on a real loopback server.
class SurfaceTest : public ::testing::Test {
 protected:
  // Stores the configuration in the fixture first, since deps holds only a pointer to it. Cameras,
  // store, snapshots and auth are not assigned, so these tests see the app's own routes and the
  // web client, with no accounts.
  void Start(config::Config cfg) {
    cfg_ = std::move(cfg);
    SurfaceDeps deps;
    deps.cfg = &cfg_;
    deps.logger = log::Logger(sink_, log::Level::kDebug);
    deps.first_root = dir_.path();
    deps.web = &web_;
    deps.request_restart = [this] { ++restarts_; };
    http::ServerOptions o;
    // Port 0 lets the system pick a free port; the real address is known only after Listen, so
    // addr_ is read after it.
    o.addr = "127.0.0.1:0";
    server_ = std::make_unique<http::Server>(o, BuildSurface(deps));
    // On failure this leaves Start before the thread exists, and TearDown then finds nothing to
    // join.
    ASSERT_FALSE(server_->Listen());
    addr_ = server_->Addr();
    serve_ = std::thread([this] { (void)server_->Serve(); });
  }
  // Close has to come before join, because the thread sits in Serve until the server is closed.
  // Joining here also ends the thread before the members it uses are destroyed; destroying a
  // joinable std::thread would terminate the program.
  void TearDown() override {
    if (server_) server_->Close();
    if (serve_.joinable()) serve_.join();
  }
  // With the error_code overload a missing directory gives an empty list instead of an exception.
  // The names come in no particular order.
  std::vector<std::string> TraceFiles() {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto& e : std::filesystem::directory_iterator(dir_.path() + "/debug-traces", ec)) {
      out.push_back(e.path().filename().string());
    }
    return out;
  }

  config::Config cfg_;
  ovix::testing::TempDir dir_;
  http::EmbeddedFS web_{{{"index.html", "<app>"}, {"playback.html", "<playback>"}}};
  std::shared_ptr<log::MemorySink> sink_ = std::make_shared<log::MemorySink>();
  // Atomic because the restart callback runs on the server's side while the test thread reads the
  // count.
  std::atomic<int> restarts_{0};
  std::unique_ptr<http::Server> server_;
  std::string addr_;
  std::thread serve_;
};

TEST_F(SurfaceTest, SecurityHeadersOnEveryAnswer) {
  config::Config c = config::Default();
  c.server.hsts = true;
  c.server.csp = "default-src 'self'";
  Start(c);
  // The cases cover a normal answer, an unknown path, a wrong method and the web client, so the
  // headers are also checked on errors that come from routing.
  for (auto [method, path, status] :
       std::vector<std::tuple<std::string, std::string, int>>{{"GET", "/api/version", 200},
                                                              {"GET", "/api/nothing", 404},
                                                              {"DELETE", "/api/config", 405},
                                                              {"GET", "/", 200}}) {
    auto r = Request(addr_, method, path);
    EXPECT_EQ(r.status, status) << path;
    EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff") << path;
    EXPECT_EQ(r.Header("X-Frame-Options"), "DENY") << path;
    EXPECT_EQ(r.Header("Referrer-Policy"), "no-referrer") << path;
    EXPECT_EQ(r.Header("Strict-Transport-Security"), "max-age=31536000; includeSubDomains") << path;
    EXPECT_EQ(r.Header("Content-Security-Policy"), "default-src 'self'") << path;
  }
  auto not_allowed = Request(addr_, "DELETE", "/api/config");
  EXPECT_EQ(not_allowed.Header("Allow"), "GET, HEAD");
  EXPECT_EQ(not_allowed.body, "Method Not Allowed\n");
  EXPECT_EQ(Request(addr_, "GET", "/api/nothing").body, "404 page not found\n");
}

TEST_F(SurfaceTest, SmallRoutesAndWebClient) {
  config::Config c = config::Default();
  c.playback.scrub_stream = "sub";
  c.storage.record_streams = {"main", "sub"};
  c.storage.segment_seconds = 10;
  Start(c);
  auto cfg = Request(addr_, "GET", "/api/config");
  EXPECT_EQ(cfg.Header("Content-Type"), "application/json");
  // Compared as text, not parsed, which also fixes the member order, the final newline and the
  // fact that no other setting is exposed.
  EXPECT_EQ(
      cfg.body,
      R"({"playback":{"scrub_stream":"sub"},"storage":{"record_streams":["main","sub"],"segment_seconds":10}})"
      "\n");
  auto ver = Request(addr_, "GET", "/api/version");
  EXPECT_EQ(ver.Header("Cache-Control"), "no-store");
  EXPECT_EQ(nlohmann::json::parse(ver.body)["version"], "0.1.1-preview");
  auto head = Request(addr_, "HEAD", "/api/version");
  EXPECT_EQ(head.status, 200);
  // A HEAD answer has to announce the length that the GET body would have.
  EXPECT_EQ(head.Header("Content-Length"), std::to_string(ver.body.size()));

  auto index = Request(addr_, "GET", "/");
  EXPECT_EQ(index.body, "<app>");
  EXPECT_EQ(index.Header("Cache-Control"), "no-store, must-revalidate");
  auto playback = Request(addr_, "GET", "/playback");
  EXPECT_EQ(playback.body, "<playback>");
  EXPECT_EQ(playback.Header("Cache-Control"), "no-store, must-revalidate");
  EXPECT_EQ(Request(addr_, "GET", "/index.html").Header("Location"), "./");

  auto restart = Request(addr_, "POST", "/api/admin/restart");
  EXPECT_EQ(restart.status, 200);
  EXPECT_EQ(restart.body, "{\"restarting\":true}\n");
  EXPECT_EQ(restarts_, 1);
  // The text stops after the colon because the client's port differs from run to run.
  EXPECT_TRUE(sink_->WaitFor("msg=\"restart requested via API\" remote=127.0.0.1:",
                             std::chrono::seconds(1)));
}

TEST_F(SurfaceTest, CrossOriginGuard) {
  config::Config c = config::Default();
  c.server.enforce_same_origin = true;
  c.server.allowed_origins = {"proxy.example"};
  Start(c);
  auto blocked = Request(addr_, "POST", "/api/admin/restart", {{"Origin", "http://evil.example"}});
  EXPECT_EQ(blocked.status, 403);
  EXPECT_EQ(blocked.body, "cross-origin request blocked\n");
  // Shows that the headers wrap the guard: a refused request still gets them.
  EXPECT_EQ(blocked.Header("X-Frame-Options"), "DENY");
  // An opaque origin (sandboxed frame, file page) gets the same answer.
  for (const char* opaque : {"null", "not a url"}) {
    auto r = Request(addr_, "POST", "/api/admin/restart", {{"Origin", opaque}});
    EXPECT_EQ(r.status, 403) << opaque;
    EXPECT_EQ(r.body, "cross-origin request blocked\n") << opaque;
  }
  // Read after three refused posts and before the first accepted one, so zero proves that the
  // refusals never reached the restart handler.
  EXPECT_EQ(restarts_, 0);
  // The server's own address is accepted as same origin without being listed; the next request
  // passes only through allowed_origins.
  EXPECT_EQ(Request(addr_, "POST", "/api/admin/restart", {{"Origin", "http://" + addr_}}).status,
            200);
  EXPECT_EQ(
      Request(addr_, "POST", "/api/admin/restart", {{"Origin", "https://proxy.example"}}).status,
      200);
  // A foreign origin does not stop a GET, only the posts above.
  EXPECT_EQ(Request(addr_, "GET", "/api/version", {{"Origin", "http://evil.example"}}).status, 200);
}

TEST_F(SurfaceTest, ClientDebugLog) {
  config::Config c = config::Default();
  Start(c);
  nlohmann::json events = nlohmann::json::array();
  // Five events more than the 200 that are logged one by one; the trace file must still hold all
  // 205.
  for (int i = 0; i < 205; ++i) events.push_back({{"n", i}, {"kind", "tick"}});
  // The first event carries three special cases for the log: a 300-character message that is cut
  // to 256, a 41-character key that is left out, and a trace_id of its own that must not appear.
  events[0]["msg"] = std::string(300, 'm');
  events[0][std::string(41, 'k')] = "skipped";
  events[0]["trace_id"] = "inner";
  // The identifier mixes letters with spaces, dots and slashes. The file name and the stored
  // record keep only "abcd", while the log line for dropped events shows the text as it was sent.
  nlohmann::json batch = {{"trace_id", "  ab/../c d  "}, {"dropped", 3}, {"events", events}};
  auto r = Request(addr_, "POST", "/api/debug/clientlog", {{"Content-Type", "application/json"}},
                   batch.dump());
  EXPECT_EQ(r.status, 204);
  auto files = TraceFiles();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(files[0].ends_with("-abcd.jsonl")) << files[0];
  // The date at the front changes daily, so only the length is compared: ten characters of date
  // plus the suffix checked above.
  EXPECT_EQ(files[0].size(), std::string("2026-01-01-abcd.jsonl").size());
  auto text = files::ReadAll(dir_.path() + "/debug-traces/" + files[0]);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(text->back(), '\n');
  // nlohmann::json sorts its keys, so "dropped" comes first and "events" next.
  EXPECT_EQ(text->find("{\"dropped\":3,\"events\":["), 0u);
  // Parsing the whole text succeeds only if the file holds exactly one JSON value, so the batch
  // became a single record.
  auto rec = nlohmann::json::parse(*text);
  EXPECT_EQ(rec["trace_id"], "abcd");
  EXPECT_EQ(rec["events"].size(), 205u);
  EXPECT_GT(rec["received_ms"].get<int64_t>(), 0);

  auto log = sink_->Text();
  EXPECT_NE(log.find("msg=webdebug_drop src=web trace_id=\"  ab/../c d  \" dropped=3"),
            std::string::npos)
      << log;
  size_t logged = 0;
  // The space after "webdebug" keeps the webdebug_drop line out of the count.
  for (const auto& l : sink_->Lines()) logged += l.find("msg=webdebug ") != std::string::npos;
  EXPECT_EQ(logged, 200u);
  // The space after the 256th character proves the cut: a longer message would have another "m"
  // there.
  EXPECT_NE(log.find("msg=" + std::string(256, 'm') + " "), std::string::npos);
  EXPECT_EQ(log.find(std::string(41, 'k')), std::string::npos);
  EXPECT_EQ(log.find("trace_id=inner"), std::string::npos);

  // Nothing to keep: no file, still 204.
  std::filesystem::remove_all(dir_.path() + "/debug-traces");
  // The directory was removed just before, so a file found afterwards could only come from this
  // request.
  EXPECT_EQ(Request(addr_, "POST", "/api/debug/clientlog", {},
                    R"({"trace_id":"x","dropped":0,"events":[]})")
                .status,
            204);
  EXPECT_TRUE(TraceFiles().empty());

  // A long blank body, broken JSON, a numeric trace_id, an event that is no object and a dropped
  // count given as text all get the same answer.
  for (const std::string& bad :
       {std::string(70000, ' '), std::string("{not json"), std::string(R"({"trace_id":5})"),
        std::string(R"({"events":[1]})"), std::string(R"({"dropped":"x"})")}) {
    auto resp = Request(addr_, "POST", "/api/debug/clientlog", {}, bad);
    EXPECT_EQ(resp.status, 400) << bad.substr(0, 20);
    EXPECT_EQ(resp.body, "bad body\n");
  }
}

// The debug-log endpoint alone, with small bounds, behind a loopback server.
TEST(ClientLogBounds, RateAndDiskAreBounded) {
  ovix::testing::TempDir dir;
  auto sink = std::make_shared<log::MemorySink>();
  ClientLogLimits limits;
  limits.max_file_bytes = 400;
  limits.max_files = 3;
  limits.burst = 12;
  // At this rate one more request is earned only after 1000 seconds, so the burst of 12 is all a
  // client gets.
  limits.per_second = 0.001;  // no refill within the test
  http::Router router;
  // With trust_proxy set, the X-Forwarded-For header names the client, which lets one loopback
  // connection source play two clients.
  router.Handle("POST /log", ClientLogHandler(log::Logger(sink, log::Level::kInfo), dir.path(),
                                              /*trust_proxy=*/true, limits));
  http::ServerOptions o;
  o.addr = "127.0.0.1:0";
  http::Server server(o, router.AsHandler());
  ASSERT_FALSE(server.Listen());
  std::thread serve([&] { (void)server.Serve(); });
  auto post = [&](const std::string& client, const std::string& trace) {
    nlohmann::json batch = {{"trace_id", trace}, {"events", {{{"msg", std::string(100, 'x')}}}}};
    return Request(server.Addr(), "POST", "/log", {{"X-Forwarded-For", client}}, batch.dump());
  };
  auto traces = [&] {
    std::vector<std::string> names;
    std::error_code ec;
    for (auto& e : std::filesystem::directory_iterator(dir.path() + "/debug-traces", ec)) {
      names.push_back(e.path().filename().string());
    }
    // The names start with the date, so within one day they sort by trace identifier.
    std::sort(names.begin(), names.end());
    return names;
  };

  // Many trace identifiers: only the newest files stay.
  for (int i = 1; i <= 5; ++i) {
    EXPECT_EQ(post("192.0.2.1", "t" + std::to_string(i)).status, 204) << i;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // distinct modification times
  }
  auto names = traces();
  // Five files were started with room for three, so t1 and t2 are gone and t3 to t5 remain.
  ASSERT_EQ(names.size(), 3u);
  EXPECT_TRUE(names[0].ends_with("-t3.jsonl")) << names[0];
  EXPECT_TRUE(names[2].ends_with("-t5.jsonl")) << names[2];

  // One trace identifier: the file stops growing at its bound; the answer
  // stays 204 and the failure is logged.
  for (int i = 0; i < 7; ++i) EXPECT_EQ(post("192.0.2.1", "t5").status, 204) << i;
  auto size = std::filesystem::file_size(dir.path() + "/debug-traces/" + names[2]);
  // The upper bound is max_file_bytes. The lower one shows that the file took more than its first
  // record, which holds a 100-character message and a few short fields.
  EXPECT_LE(size, 400u);
  EXPECT_GT(size, 200u);
  EXPECT_NE(sink->Text().find("msg=\"persist webdebug\" err=\"trace file "), std::string::npos)
      << sink->Text();
  EXPECT_NE(sink->Text().find("is full (400 bytes)"), std::string::npos);

  // The client has used its burst of 12: refused before anything is read or
  // written. Another client is not.
  auto refused = post("192.0.2.1", "t9");
  // Five posts with new identifiers and seven for t5 make 12, so this was the thirteenth.
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.body, "too many requests\n");
  EXPECT_EQ(post("192.0.2.2", "t6").status, 204);
  names = traces();
  // The new t6 file pushed out an older one, so the count stays at three; the refused t9 left no
  // file.
  EXPECT_EQ(names.size(), 3u);
  EXPECT_EQ(std::count_if(names.begin(), names.end(),
                          [](const std::string& n) { return n.ends_with("-t9.jsonl"); }),
            0);
  // Close lets Serve return; without it the join would wait forever.
  server.Close();
  serve.join();
}

TEST_F(SurfaceTest, RequestLogInDebugMode) {
  config::Config c = config::Default();
  c.server.debug = true;
  Start(c);
  auto r = Request(addr_, "GET", "/api/version?x=1", {{"User-Agent", "probe/1"}});
  ASSERT_EQ(r.status, 200);
  // The expected text ends at "duration_ms=" because the time itself varies. The byte count must
  // equal the body the client received.
  std::string want =
      "msg=\"http request\" method=GET path=/api/version query=\"x=1\" status=200 bytes=" +
      std::to_string(r.body.size()) + " duration_ms=";
  // Waits instead of looking once, since the answer can reach the client before the log line is
  // written.
  EXPECT_TRUE(sink_->WaitFor(want, std::chrono::seconds(1))) << sink_->Text();
  EXPECT_NE(sink_->Text().find("user_agent=probe/1"), std::string::npos);
  Request(addr_, "GET", "/api/nothing");
  EXPECT_TRUE(sink_->WaitFor("path=/api/nothing query=\"\" status=404", std::chrono::seconds(1)))
      << sink_->Text();
}

}  // namespace
}  // namespace ovix::app
