// The web client in a real browser: Debian's Chromium (tests/browser/
// webclient.mjs, playwright-core) against the real daemon with real test
// cameras, with and without accounts. Screenshots at 1400×900 and 390×844 go
// to a temporary directory, or to $OVIX_WEB_SHOTS when it is set (to look at
// them).
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <nlohmann/json.hpp>
#include <thread>

#include "proc/proc.h"
#include "support/daemon.h"
#include "support/httpclient.h"
#include "support/tempdir.h"
#include "support/testcam.h"

namespace ovix::testing {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

// One configured camera: streams are {id, url}; an empty url makes a
// disabled stream (the camera is listed, with nothing live).
struct Cam {
  std::string id, name;
  std::vector<std::pair<std::string, std::string>> streams;
};

class WebDaemon {
 public:
  WebDaemon(const std::vector<Cam>& cams, bool auth) {
    std::string cfg = "server:\n  addr: \"" + addr + "\"\nstorage:\n  path: " + dir.path() +
                      "/rec\n" + (auth ? "auth:\n  enabled: true\n" : "") + "cameras:\n";
    int position = 1;
    for (const Cam& c : cams) {
      cfg += "  " + c.id + ":\n    enabled: true\n    record: false\n    position: " +
             std::to_string(position++) + "\n";
      if (!c.name.empty()) cfg += "    name: \"" + c.name + "\"\n";
      cfg += "    streams:\n";
      for (const auto& [sid, url] : c.streams) {
        cfg += "      - {id: " + sid + ", url: \"" + (url.empty() ? "rtsp://127.0.0.1:9/x" : url) +
               "\", enabled: " + (url.empty() ? "false" : "true") + "}\n";
      }
    }
    d = std::make_unique<Daemon>(std::vector<std::string>{"-config", dir.Write("c.yaml", cfg)});
  }

  ~WebDaemon() {
    d->Signal(SIGTERM);
    EXPECT_EQ(d->Wait(10s), 0) << d->Output();
  }

  // Waits until every "cam/stream" of keys is live (a daemon without
  // accounts: the list is open).
  bool Live(const std::vector<std::string>& keys) {
    for (int i = 0; i < 300; ++i) {
      auto r = Request(addr, "GET", "/api/cameras");
      if (r.status == 200) {
        size_t live = 0;
        for (const auto& c : json::parse(r.body)) {
          for (const auto& s : c["Streams"]) {
            std::string key = c["ID"].get<std::string>() + "/" + s["ID"].get<std::string>();
            if (s["Live"].get<bool>() && std::find(keys.begin(), keys.end(), key) != keys.end()) {
              ++live;
            }
          }
        }
        if (live == keys.size()) return true;
      }
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  bool Up() {
    for (int i = 0; i < 200; ++i) {
      if (Request(addr, "GET", "/api/version").status == 200) return true;
      std::this_thread::sleep_for(25ms);
    }
    return false;
  }

  // Runs one scenario of the browser script; its output is the failure text.
  // on_line sees each line the script prints as it comes: the script asks
  // for changes outside the browser (a camera going away) that way.
  proc::RunResult Browse(const std::string& scenario, const json& args,
                         const std::function<void(const std::string&)>& on_line = {}) {
    const char* keep = std::getenv("OVIX_WEB_SHOTS");
    std::string shots = keep && *keep ? keep : dir.path() + "/shots";
    ContextPtr ctx = Context::WithTimeout(Context::Background(), 180s);
    // The shell only joins the script's error output to its standard output.
    auto child = proc::Child::Start(
        ctx, {"sh", "-c", "exec \"$0\" \"$@\" 2>&1", "node",
              std::string(BROWSER_DIR) + "/webclient.mjs", scenario, addr, args.dump(), shots});
    proc::RunResult r;
    if (!child) {
      r.err = child.error();
      return r;
    }
    std::string line;
    char buf[4096];
    for (;;) {
      auto n = (*child)->ReadStdout(buf, sizeof buf);
      if (!n || *n == 0) break;
      r.output.append(buf, *n);
      line.append(buf, *n);
      for (size_t nl; (nl = line.find('\n')) != std::string::npos; line.erase(0, nl + 1)) {
        if (on_line) on_line(line.substr(0, nl));
      }
    }
    proc::RunResult exit = (*child)->Wait();
    r.exit_code = exit.exit_code;
    r.term_signal = exit.term_signal;
    r.err = proc::ExitError(r);
    if (r.err && ctx->Done()) r.err = Error::Wrapped(r.err.message(), ctx->Err());
    return r;
  }

  TempDir dir;
  std::string addr = "127.0.0.1:" + std::to_string(FreePort());
  std::unique_ptr<Daemon> d;
};

// One test camera per stream: GStreamer's RTSP server aborts now and then
// when one shared media serves several sessions.
const std::vector<std::string> kSmallH264 = {"--video", "h264",  "--audio", "none",  "--size",
                                             "320x180", "--fps", "10",      "--gop", "10"};

// The script's steps with their times go to the test's output either way.
void ExpectPassed(const proc::RunResult& r) {
  std::cout << r.output;
  EXPECT_FALSE(r.err) << r.output;
  EXPECT_NE(r.output.find("\"ok\":true"), std::string::npos) << r.output;
}

// Without accounts: never a login view, "no auth" in the header, an unknown
// route lands on the wall, one tile per camera in the configured order (not
// alphabetical), pictures pushed by the snapshot event stream, a live
// preview on hover whose stream the playback view then takes over, keyboard
// moves, the phone layout's drawer, and the client's debug telemetry.
TEST(WebClient, WithoutAccountsTheWallShowsEveryCameraAndPreviewsLive) {
  TestCamera one = StartTestCamera(kSmallH264), two = StartTestCamera(kSmallH264);
  ASSERT_FALSE(one.url.empty() || two.url.empty());
  WebDaemon wd({{"zeta", "Front door", {{"main", one.url}}},
                {"alpha", "", {{"main", two.url}}},
                {"mid", "", {{"main", ""}}}},
               false);
  ASSERT_TRUE(wd.Live({"zeta/main", "alpha/main"})) << wd.d->Output();
  auto run = wd.Browse(
      "noauth",
      {{"order", {"zeta", "alpha", "mid"}}, {"live", {"zeta", "alpha"}}, {"offline", "mid"}});
  ExpectPassed(run);

  // The playback bar switched debug telemetry on for a while: the daemon
  // wrote the trace, numbered from 1, with the sampler's figures of the
  // playing video.
  size_t at = run.output.find("trace_id ");
  ASSERT_NE(at, std::string::npos) << run.output;
  const std::string trace = run.output.substr(at + 9, 16);
  std::vector<json> events;
  for (int i = 0; i < 100 && events.empty(); ++i) {
    std::error_code ec;
    for (const auto& e :
         std::filesystem::directory_iterator(wd.dir.path() + "/rec/debug-traces", ec)) {
      if (e.path().filename().string().find(trace) == std::string::npos) continue;
      std::ifstream in(e.path());
      for (std::string line; std::getline(in, line);) {
        json batch = json::parse(line);
        for (const auto& ev : batch["events"]) events.push_back(ev);
      }
    }
    if (events.empty()) std::this_thread::sleep_for(50ms);
  }
  ASSERT_FALSE(events.empty()) << "no trace " << trace;
  bool on = false, sampled = false;
  for (size_t i = 0; i < events.size(); ++i) {
    const json& ev = events[i];
    EXPECT_EQ(ev["trace_id"], trace);
    EXPECT_EQ(ev["seq"], i + 1) << ev.dump();
    EXPECT_GT(ev["t"].get<int64_t>(), 1'000'000'000'000) << ev.dump();
    on = on || (ev["cat"] == "debug" && ev["on"] == true);
    sampled = sampled || (ev["cat"] == "sample" && ev["fps"].get<double>() > 0 &&
                          ev["kbps"].get<double>() > 0);
  }
  EXPECT_TRUE(on);
  EXPECT_TRUE(sampled) << json(events).dump();
}

// With accounts: the login view for a deep link and for a 401 of any call,
// both returning to the route; the texts for a wrong password (401) and for
// a name locked out after three failures (429); the administrator's
// user management and tokens, each checked against the API; a viewer's
// forbidden notice.
TEST(WebClient, WithAccountsLoginUsersAndTokens) {
  TestCamera cam = StartTestCamera(kSmallH264);
  ASSERT_FALSE(cam.url.empty());
  WebDaemon wd({{"cam1", "", {{"main", cam.url}}}, {"cam2", "", {{"main", ""}}}}, true);
  ASSERT_TRUE(wd.d->WaitForOutput("msg=\"auth bootstrap admin created\"")) << wd.d->Output();
  ASSERT_TRUE(wd.Up());
  std::ifstream in(wd.dir.path() + "/rec/bootstrap_admin_password");
  std::string password;
  std::getline(in, password);
  ASSERT_FALSE(password.empty());
  ExpectPassed(wd.Browse("auth", {{"password", password}}));
  EXPECT_EQ(wd.d->Output().find(password), std::string::npos);
}

// The live grid with 18 cameras: pages of 16 and 2; a camera plays "sub"
// when live, else "main"; an H.265 stream this browser cannot decode plays
// the server's H.264 copy; a 5 px drag is a click, a longer one reorders
// the cameras on the server; native HLS when forced; a stream the server
// closes comes back after 1 s, 2 s, 3 s; a camera killed under a playing
// tile shows it reconnecting, and the tile plays again once the camera is
// back on the same address.
TEST(WebClient, GridPlaysPagesAndReorders) {
  std::vector<TestCamera> h264;
  for (int i = 0; i < 3; ++i) {
    h264.push_back(StartTestCamera(kSmallH264));
    ASSERT_FALSE(h264.back().url.empty());
  }
  TestCamera h265 = StartTestCamera(
      {"--video", "h265", "--audio", "none", "--size", "320x180", "--fps", "10", "--gop", "10"});
  ASSERT_FALSE(h265.url.empty());
  std::vector<Cam> cams = {{"a", "", {{"main", h264[0].url}, {"sub", h264[1].url}}},
                           {"b", "", {{"main", h264[2].url}}},
                           {"c", "Garage (H.265)", {{"main", h265.url}}},
                           {"off", "", {{"main", ""}}}};
  json order = {"a", "b", "c", "off"};
  for (int i = 1; i <= 14; ++i) {
    std::string id = (i < 10 ? "p0" : "p") + std::to_string(i);
    cams.push_back({id, "", {{"main", ""}}});
    order.push_back(id);
  }
  WebDaemon wd(cams, false);
  ASSERT_TRUE(wd.Live({"a/main", "a/sub", "b/main", "c/main"})) << wd.d->Output();
  // Camera b's process goes away (SIGKILL, as a camera losing power) and
  // comes back on the same port and path when the script asks.
  TestCamera& b = h264[2];
  const std::string port =
      b.url.substr(b.url.rfind(':') + 1, b.url.rfind('/') - b.url.rfind(':') - 1);
  const std::string path = b.url.substr(b.url.rfind('/'));
  bool stopped = false, started = false;
  auto camera = [&](const std::string& line) {
    if (line == "camera stop b") {
      b.process.reset();
      stopped = true;
    } else if (line == "camera start b") {
      std::vector<std::string> args = {"--port", port, "--path", path};
      args.insert(args.end(), kSmallH264.begin(), kSmallH264.end());
      b.process = std::make_unique<Daemon>(TESTCAM_BIN, args);
      started = b.process->WaitForOutput("testcam listening ");
      EXPECT_TRUE(started) << b.process->Output();
    }
  };
  ExpectPassed(wd.Browse(
      "grid", {{"order", order}, {"live", {"a", "b"}}, {"h265", "c"}, {"offline", "off"}}, camera));
  EXPECT_TRUE(stopped && started);
}

}  // namespace
}  // namespace ovix::testing
