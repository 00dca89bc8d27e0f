// The web client in a real browser: Debian's Chromium (tests/browser/
// webclient.mjs, playwright-core) against the real daemon with real test
// cameras, with and without accounts, and the playback view over recordings
// stretched to a day-old timeline by synthrec. Screenshots at 1400×900 and
// 390×844 go to a temporary directory, or to $OVIX_WEB_SHOTS when it is set
// (to look at them).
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
#include "support/files.h"
#include "support/httpclient.h"
#include "support/isapicam.h"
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
  std::string extra;  // more of the camera's YAML lines ("    vendor: ...\n")
};

// What a WebDaemon's configuration says beyond its cameras.
struct WebOptions {
  bool auth = false;
  // Record every camera (storage.record_streams lists these streams);
  // without it no camera records.
  std::vector<std::string> record_streams;
  int segment_seconds = 0;   // 0: the daemon's default
  std::string scrub_stream;  // playback.scrub_stream when set
  std::string extra_yaml;    // top-level sections appended as they are
};

class WebDaemon {
 public:
  WebDaemon(const std::vector<Cam>& cams, bool auth) : WebDaemon(cams, WebOptions{.auth = auth}) {}
  WebDaemon(const std::vector<Cam>& cams, const WebOptions& o) {
    const bool record = !o.record_streams.empty();
    std::string cfg =
        "server:\n  addr: \"" + addr + "\"\nstorage:\n  path: " + dir.path() + "/rec\n";
    if (o.segment_seconds > 0)
      cfg += "  segment_seconds: " + std::to_string(o.segment_seconds) + "\n";
    if (record) {
      cfg += "  record_streams: [";
      for (size_t i = 0; i < o.record_streams.size(); ++i) {
        cfg += (i ? ", " : "") + o.record_streams[i];
      }
      cfg += "]\n";
    }
    if (o.auth) cfg += "auth:\n  enabled: true\n";
    if (!o.scrub_stream.empty()) cfg += "playback:\n  scrub_stream: " + o.scrub_stream + "\n";
    cfg += o.extra_yaml;
    cfg += "cameras:\n";
    int position = 1;
    for (const Cam& c : cams) {
      cfg += "  " + c.id + ":\n    enabled: true\n    record: " + (record ? "true" : "false") +
             "\n    position: " + std::to_string(position++) + "\n";
      if (!c.name.empty()) cfg += "    name: \"" + c.name + "\"\n";
      cfg += c.extra + "    streams:\n";
      for (const auto& [sid, url] : c.streams) {
        cfg += "      - {id: " + sid + ", url: \"" + (url.empty() ? "rtsp://127.0.0.1:9/x" : url) +
               "\", enabled: " + (url.empty() ? "false" : "true") + "}\n";
      }
    }
    config = dir.Write("c.yaml", cfg);
    Start();
  }

  ~WebDaemon() {
    if (running_) {
      EXPECT_EQ(Stop(), 0) << d->Output();
    }
  }

  // Starts the daemon (again) on the same configuration and storage.
  void Start() {
    d = std::make_unique<Daemon>(std::vector<std::string>{"-config", config});
    running_ = true;
  }
  // SIGTERM; its exit status (-1: it had to be killed). Its output stays
  // readable through d until the next Start.
  int Stop() {
    running_ = false;
    d->Signal(SIGTERM);
    return d->Wait(20s);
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
  // for changes outside the browser (a camera going away) that way. The
  // script is killed after limit.
  proc::RunResult Browse(const std::string& scenario, const json& args,
                         const std::function<void(const std::string&)>& on_line = {},
                         std::chrono::seconds limit = 180s) {
    const char* keep = std::getenv("OVIX_WEB_SHOTS");
    std::string shots = keep && *keep ? keep : dir.path() + "/shots";
    ContextPtr ctx = Context::WithTimeout(Context::Background(), limit);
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
  std::string config;
  std::unique_ptr<Daemon> d;

 private:
  bool running_ = false;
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

// The indexed segments of cam/stream so far (the listing without the one
// being written).
int64_t Indexed(const std::string& addr, const std::string& cam, const std::string& stream) {
  auto r = Request(
      addr, "GET",
      "/api/recordings/" + cam + "/" + stream + "?from=0&to=" + std::to_string(NowMS() + 60000));
  if (r.status != 200) return -1;
  int64_t n = 0;
  for (const auto& s : json::parse(r.body)) n += s["id"].get<int64_t>() > 0 ? 1 : 0;
  return n;
}

// The playback view's pure parts on their harness pages (ruler levels, range
// coalescing, coverage, ownership, event edges, wheel landing, thumbnail
// cells, the HLS time mapping, the scrub queue and tail, fetch retries) and
// the timeline's click-versus-drag rule on a real timeline.
TEST(WebClient, PlaybackModulesOnTheHarnessPages) {
  WebDaemon wd({{"x", "", {{"main", ""}}}}, false);
  ASSERT_TRUE(wd.Up()) << wd.d->Output();
  ExpectPassed(wd.Browse("harness", json::object()));
}

// The playback view over a day-old synthetic timeline made of a short real
// recording (tests/fixtures/synthrec.cpp): camera a recorded on main (with
// G.711 audio) and sub, camera b on main at another size. With the daemon
// stopped, a's two streams get three pieces: p1 (30 min, audio and sheets),
// a gap of exactly 2 h, p2 (10 min, no audio), and p3 (5 min) of b's footage
// from p2's end on, so the init changes inside a/main and a/sub. A scripted
// vendor interface of camera a reports motion in p1, for the event ribbon. The cameras stay up, so
// after the restart a plays live and goes on recording.
TEST(WebClient, PlaybackViewPlaysRecordingsAndLive) {
  const std::vector<std::string> common = {"--video", "h264", "--fps", "10", "--gop", "10"};
  auto cam = [&](const std::string& size, const std::string& audio) {
    std::vector<std::string> args = common;
    args.insert(args.end(), {"--size", size, "--audio", audio});
    return StartTestCamera(args);
  };
  TestCamera a_main = cam("320x180", "pcma"), a_sub = cam("160x90", "none"),
             b_main = cam("256x144", "none");
  ASSERT_FALSE(a_main.url.empty() || a_sub.url.empty() || b_main.url.empty());
  const int64_t day = (NowMS() - 86400000) / 60000 * 60000;
  const int64_t p1_to = day + 30 * 60000, p2_from = p1_to + 2 * 3600000,
                p2_to = p2_from + 10 * 60000;
  // Camera a's vendor interface tells of motion in p1 (by the camera's own
  // clock): 9:00 to 11:00 with a heartbeat between, and 14:00 to 14:30.
  auto iso = [&](int64_t ms) {
    const time_t secs = static_cast<time_t>(ms / 1000);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S+00:00", &tm);
    return std::string(text);
  };
  auto motion = [&](int64_t min10, bool active) {
    return AlertStep::Part(
        AlertXML("VMD", active ? "active" : "inactive", 1, iso(day + min10 * 6000)));
  };
  IsapiCamOptions isapi;
  isapi.alert_scripts = {{motion(90, true), motion(100, true), motion(110, false),
                          motion(140, true), motion(145, false)}};
  IsapiCam vendor(isapi);
  // The vendor interface takes the credentials of the camera's stream URL
  // (the test camera ignores them).
  const std::string a_url = "rtsp://admin:secret@" + a_main.url.substr(7);
  WebDaemon wd({{"a",
                 "",
                 {{"main", a_url}, {"sub", a_sub.url}},
                 "    vendor: hikvision\n    event_host: \"" + vendor.host() + "\"\n"},
                {"b", "", {{"main", b_main.url}}}},
               WebOptions{.record_streams = {"main", "sub"},
                          .segment_seconds = 2,
                          .scrub_stream = "sub",
                          .extra_yaml = "thumbnails:\n  cell_width: 160\n  cell_height: 90\n"});
  ASSERT_TRUE(wd.Live({"a/main", "a/sub", "b/main"})) << wd.d->Output();

  // At least four closed segments of each recorded stream.
  const std::vector<std::pair<std::string, std::string>> streams = {
      {"a", "main"}, {"a", "sub"}, {"b", "main"}};
  auto recorded = [&] {
    for (const auto& [c, s] : streams) {
      if (Indexed(wd.addr, c, s) < 4) return false;
    }
    return true;
  };
  for (int i = 0; i < 120 && !recorded(); ++i) std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(recorded()) << wd.d->Output();
  // Sheets of a's timeline (cut from sub): p1 repeats them. They come in
  // batches; past the wait the test goes on without them.
  int64_t sheets = 0;
  for (int i = 0; i < 60 && sheets == 0; ++i) {
    auto r = Request(wd.addr, "GET", "/api/thumbnails/a/main");
    if (r.status == 200) {
      for (const auto& t : json::parse(r.body)) sheets += t["id"].get<int64_t>() > 0 ? 1 : 0;
    }
    if (sheets == 0) std::this_thread::sleep_for(500ms);
  }
  std::cout << "recorded: a/main " << Indexed(wd.addr, "a", "main") << ", a/sub "
            << Indexed(wd.addr, "a", "sub") << ", b/main " << Indexed(wd.addr, "b", "main")
            << " segments; a/main sheets " << sheets
            << (sheets ? "" : " (none after 30 s: p1 goes without)") << "\n";
  ASSERT_EQ(wd.Stop(), 0) << wd.d->Output();

  // p3 begins at p2's end, under the last row of p2, which runs on past it
  // by part of a segment: the rows overlap as after a camera clock that
  // stepped back, and playback must go from p2's last row to p3's first.
  const std::string root = wd.dir.path() + "/rec";
  auto synth = [&](const std::string& dst, const std::string& src,
                   const std::vector<std::pair<int64_t, int64_t>>& pieces,
                   const std::vector<std::string>& flags) {
    std::vector<std::string> argv = {SYNTHREC_BIN, "--root", root, "--src", src, "--dst", dst};
    for (size_t i = 0; i < pieces.size(); ++i) {
      argv.insert(argv.end(), {"--piece", std::to_string(pieces[i].first) + ":" +
                                              std::to_string(pieces[i].second) + flags[i]});
    }
    auto r = proc::Run(Context::WithTimeout(Context::Background(), 60s), argv);
    std::cout << "synthrec " << dst << " from " << src << ": " << r.output;
    EXPECT_FALSE(r.err) << r.err.message() << ": " << r.output;
    const size_t at = r.output.rfind("{\"rows\"");
    return at == std::string::npos ? json() : json::parse(r.output.substr(at), nullptr, false);
  };
  const int64_t p3_from = p2_to, p3_to = p3_from + 5 * 60000;
  for (const std::string dst : {"a/main", "a/sub"}) {
    ASSERT_TRUE(
        synth(dst, dst, {{day, p1_to}, {p2_from, p2_to}}, {":thumbs", ":noaudio"}).is_object());
  }
  for (const std::string dst : {"a/main", "a/sub"}) {
    ASSERT_TRUE(synth(dst, "b/main", {{p3_from, p3_to}}, {":noaudio"}).is_object());
  }

  wd.Start();
  ASSERT_TRUE(wd.Live({"a/main"})) << wd.d->Output();
  const json args = {
      {"cam", "a"},
      {"scrub", "sub"},
      {"p1", {day, p1_to}},
      {"p2", {p2_from, p2_to}},
      {"p3", {p3_from, p3_to}},
      {"size_a", {320, 180}},
      {"size_b", {256, 144}},
      {"events",
       {{day + 9 * 60000, day + 11 * 60000}, {day + 14 * 60000, day + 14 * 60000 + 30000}}}};
  std::cout << "playback args: " << args.dump() << "\n";
  ExpectPassed(wd.Browse("playback", args, {}, 240s));
}

}  // namespace
}  // namespace ovix::testing
