// The real ovixd binary, started and stopped as an operator would.
#include "support/daemon.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "support/httpclient.h"
#include "support/tempdir.h"
#include "support/testcam.h"

namespace ovix::testing {
namespace {

using namespace std::chrono_literals;

std::string Config(int port, const std::string& root, const std::string& extra = "") {
  return "server:\n  addr: \"127.0.0.1:" + std::to_string(port) + "\"\n" + extra +
         "storage:\n  path: " + root +
         "\n"
         "cameras:\n  demo:\n    enabled: true\n    streams:\n"
         "      - {id: main, url: \"rtsp://user:secret@127.0.0.1:9/x\", enabled: true}\n";
}

struct Running {
  TempDir dir;
  int port = FreePort();
  std::string addr = "127.0.0.1:" + std::to_string(port);
  std::unique_ptr<Daemon> d;
  explicit Running(const std::string& extra = "", std::vector<std::string> env = {}) {
    std::string cfg = dir.Write("config.yaml", Config(port, dir.path() + "/rec", extra));
    d = std::make_unique<Daemon>(std::vector<std::string>{"-config", cfg}, env);
  }
  bool Up() {
    if (!d->WaitForOutput("msg=\"ovixd listening\"")) return false;
    for (int i = 0; i < 100; ++i) {
      if (Request(addr, "GET", "/api/version").status == 200) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
};

TEST(Daemon, MissingConfigAndBadFlags) {
  Daemon missing({"-config", "/nonexistent/ovixd.yaml"});
  EXPECT_EQ(missing.Wait(), 1);
  EXPECT_NE(missing.Output().find("level=ERROR msg=\"load config\" err=\"read config: open "
                                  "/nonexistent/ovixd.yaml: No such file or directory\" "
                                  "path=/nonexistent/ovixd.yaml"),
            std::string::npos)
      << missing.Output();

  TempDir dir;
  Daemon invalid({"-config", dir.Write("c.yaml", "server:\n  addr: 8085\n")});
  EXPECT_EQ(invalid.Wait(), 1);
  EXPECT_NE(invalid.Output().find("server.addr must include a port"), std::string::npos);

  Daemon flag({"-verbose"});
  EXPECT_EQ(flag.Wait(), 2);
  EXPECT_NE(flag.Output().find("flag provided but not defined: -verbose"), std::string::npos);
}

TEST(Daemon, ServesAndStopsOnSigterm) {
  Running r("  memory_limit_mb: 64\n", {"OVIXD_DEBUG=1"});
  ASSERT_TRUE(r.Up()) << r.d->Output();
  std::string out = r.d->Output();
  EXPECT_NE(out.find("msg=\"debug logging enabled\" source=env"), std::string::npos) << out;
  // No heap limit is claimed that is not applied.
  EXPECT_NE(out.find("level=WARN msg=\"memory limit not enforced\" mb=64"), std::string::npos)
      << out;
  EXPECT_EQ(out.find("soft memory limit set"), std::string::npos) << out;
  EXPECT_NE(out.find("addr=" + r.addr + " cameras=1 storage=" + r.dir.path() + "/rec"),
            std::string::npos)
      << out;
  // The camera's password never reaches the log.
  EXPECT_EQ(out.find("secret"), std::string::npos) << out;

  auto h = Request(r.addr, "HEAD", "/api/version");
  EXPECT_EQ(h.status, 200);
  EXPECT_TRUE(h.body.empty());
  auto del = Request(r.addr, "DELETE", "/api/cameras");
  EXPECT_EQ(del.status, 405);
  EXPECT_EQ(del.Header("Allow"), "GET, HEAD");

  r.d->Signal(SIGTERM);
  EXPECT_EQ(r.d->Wait(5s), 0) << r.d->Output();
}

TEST(Daemon, SigtermCutsAHangingRequestWithinTheGrace) {
  Running r;
  ASSERT_TRUE(r.Up()) << r.d->Output();
  Conn stuck(r.addr);
  // A body that never arrives keeps the handler waiting.
  stuck.Send("POST /api/debug/clientlog HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n{\"tr");
  std::this_thread::sleep_for(200ms);
  auto start = std::chrono::steady_clock::now();
  r.d->Signal(SIGTERM);
  // New connections are refused at once.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(Request(r.addr, "GET", "/api/version").status, 0);
  EXPECT_EQ(r.d->Wait(10s), 0) << r.d->Output();
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 2500ms);
  EXPECT_LT(took, 6s);
  EXPECT_TRUE(stuck.WaitClosed(1000));
  EXPECT_NE(r.d->Output().find("graceful shutdown timed out, forcing connections closed"),
            std::string::npos);
}

// The port is bound before anything starts: an address in use ends the run
// before the storage root is made or a camera is pulled, and "ovixd
// listening" is only said once the port is really held.
TEST(Daemon, PortInUseIsFatalBeforeAnythingStarts) {
  Running first;
  ASSERT_TRUE(first.Up());
  TempDir dir;
  Daemon second({"-config", dir.Write("c.yaml", Config(first.port, dir.path() + "/rec"))});
  EXPECT_EQ(second.Wait(), 1);
  std::string out = second.Output();
  EXPECT_NE(out.find("level=ERROR msg=fatal err=\"listen tcp " + first.addr +
                     ": bind: address already in use\""),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("ovixd listening"), std::string::npos) << out;
  EXPECT_EQ(out.find("cam=demo"), std::string::npos) << out;
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/rec")) << out;
}

// A storage root that is read-only at start (root ignores file modes, so the
// daemon runs in its own mount namespace with the root bind-mounted
// read-only): the sound index is not taken for a damaged one, nothing is
// moved aside, and start-up fails with an error that says what is wrong.
TEST(Daemon, ReadOnlyStorageRootFailsStartAndKeepsTheIndex) {
  TempDir dir;
  std::string root = dir.path() + "/rec";
  int port = FreePort();
  std::string cfg = dir.Write("c.yaml", Config(port, root));
  {
    Daemon first({"-config", cfg});
    ASSERT_TRUE(first.WaitForOutput("msg=\"ovixd listening\"")) << first.Output();
    first.Signal(SIGTERM);
    ASSERT_EQ(first.Wait(), 0) << first.Output();
  }
  auto read = [](const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  };
  const std::string index = read(root + "/index.db");
  ASSERT_FALSE(index.empty());
  Daemon probe("/usr/bin/unshare", {"--mount", "--propagation", "private", "true"});
  if (probe.Wait() != 0) GTEST_SKIP() << "no private mount namespace here: " << probe.Output();
  Daemon ro("/usr/bin/unshare",
            {"--mount", "--propagation", "private", "sh", "-c",
             "mount --bind \"$1\" \"$1\" && mount -o remount,bind,ro \"$1\" \"$1\" && "
             "exec \"$2\" -config \"$3\"",
             "sh", root, OVIXD_BIN, cfg});
  EXPECT_EQ(ro.Wait(), 1) << ro.Output();
  std::string out = ro.Output();
  EXPECT_NE(out.find("level=ERROR msg=fatal"), std::string::npos) << out;
  EXPECT_NE(out.find("not usable, left untouched"), std::string::npos) << out;
  EXPECT_EQ(out.find("corrupt"), std::string::npos) << out;
  EXPECT_EQ(out.find("ovixd listening"), std::string::npos) << out;
  for (const auto& e : std::filesystem::directory_iterator(root)) {
    EXPECT_EQ(e.path().filename().string().find("corrupt"), std::string::npos) << e.path();
  }
  EXPECT_EQ(read(root + "/index.db"), index);
}

TEST(Daemon, RestartRouteStopsLikeSigint) {
  Running r;
  ASSERT_TRUE(r.Up());
  auto resp = Request(r.addr, "POST", "/api/admin/restart");
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.body, "{\"restarting\":true}\n");
  EXPECT_EQ(r.d->Wait(5s), 0) << r.d->Output();
  EXPECT_NE(r.d->Output().find("msg=\"restart requested via API\""), std::string::npos);
}

TEST(Daemon, PullsARealCameraAndServesTheCameraRoutes) {
  auto cam = StartTestCamera({"--video", "h264", "--audio", "pcma", "--size", "640x360"});
  ASSERT_FALSE(cam.url.empty());
  TempDir dir;
  int port = FreePort();
  std::string addr = "127.0.0.1:" + std::to_string(port);
  std::string cfg = "server:\n  addr: \"" + addr + "\"\nstorage:\n  path: " + dir.path() +
                    "/rec\ncameras:\n  front:\n    name: Front\n    enabled: true\n    streams:\n"
                    "      - {id: main, url: \"" +
                    cam.url +
                    "\", enabled: true}\n"
                    "  yard:\n    enabled: true\n    position: 2\n    streams:\n"
                    "      - {id: main, url: \"rtsp://127.0.0.1:9/none\", enabled: true}\n";
  Daemon d({"-config", dir.Write("c.yaml", cfg)});
  ASSERT_TRUE(d.WaitForOutput("msg=\"ovixd listening\"")) << d.Output();
  nlohmann::json list;
  for (int i = 0; i < 100; ++i) {
    auto r = Request(addr, "GET", "/api/cameras");
    if (r.status == 200) {
      list = nlohmann::json::parse(r.body);
      if (list.size() == 2 && list[0]["Streams"][0]["Live"] == true) break;
    }
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(list.size(), 2u) << list.dump();
  EXPECT_EQ(list[0]["ID"], "front");
  EXPECT_EQ(list[0]["Streams"][0]["Live"], true) << list.dump();
  EXPECT_EQ(list[0]["Streams"][0]["Codec"], "h264");
  EXPECT_EQ(list[0]["Streams"][0]["Width"], 640);
  EXPECT_EQ(list[0]["Streams"][0]["AudioCodec"], "pcma");
  EXPECT_EQ(list[1]["ID"], "yard");
  EXPECT_EQ(list[1]["Streams"][0]["Live"], false);
  EXPECT_TRUE(d.WaitForOutput("msg=\"stream supervisor restarting\" cam=yard stream=main"))
      << d.Output();

  auto order = Request(addr, "PUT", "/api/cameras/order", {}, R"({"order":["yard","front"]})");
  EXPECT_EQ(order.status, 200);
  EXPECT_EQ(
      order.body,
      R"({"order":["yard","front"],"persisted":false,"reason":"no config path; order applied to running daemon only"})"
      "\n");
  EXPECT_EQ(nlohmann::json::parse(Request(addr, "GET", "/api/cameras").body)[0]["ID"], "yard");
  struct {
    std::string method, path, body;
    int status;
    std::string answer;
  } cases[] = {
      {"PUT", "/api/cameras/order", R"({"order":["yard","yard"]})", 400,
       "duplicate camera \"yard\" in order\n"},
      {"PUT", "/api/cameras/order", R"({"order":["yard"]})", 400, "order has 1 cameras, want 2\n"},
      {"PUT", "/api/cameras/order", R"({"order":[]})", 400, "order must be non-empty\n"},
      {"PUT", "/api/cameras/order", "nope", 400, "bad body: expected {\"order\":[\"cam\",...]}\n"},
      {"GET", "/api/cameras/front/recording", "", 200, "{\"enabled\":true}\n"},
      {"GET", "/api/cameras/ghost/recording", "", 404, "camera not found\n"},
      // A body that does not say on or off as a boolean switches nothing.
      {"PUT", "/api/cameras/front/recording", "{}", 400, "bad body: expected {\"enabled\":bool}\n"},
      {"PUT", "/api/cameras/front/recording", R"({"enabled":"false"})", 400,
       "bad body: expected {\"enabled\":bool}\n"},
      {"PUT", "/api/cameras/front/recording", R"({"enabled":0})", 400,
       "bad body: expected {\"enabled\":bool}\n"},
      {"PUT", "/api/cameras/front/recording", R"({"enabled":null})", 400,
       "bad body: expected {\"enabled\":bool}\n"},
      {"PUT", "/api/cameras/front/recording", R"({"Enabled":false})", 400,
       "bad body: expected {\"enabled\":bool}\n"},
      {"PUT", "/api/cameras/front/recording", "[false]", 400,
       "bad body: expected {\"enabled\":bool}\n"},
      {"PUT", "/api/cameras/front/recording", "", 400, "bad body: expected {\"enabled\":bool}\n"},
      {"GET", "/api/cameras/front/recording", "", 200, "{\"enabled\":true}\n"},
      {"PUT", "/api/cameras/front/recording", R"({"enabled":false})", 200,
       R"({"enabled":false,"persisted":false,"reason":"no config path; change applied to running daemon only"})"
       "\n"},
      {"PUT", "/api/cameras/ghost/recording", R"({"enabled":true})", 404,
       "camera \"ghost\" not found\n"},
      {"PUT", "/api/cameras/front/recording", R"({"enabled":"yes"})", 400,
       "bad body: expected {\"enabled\":bool}\n"},
  };
  for (const auto& c : cases) {
    auto r = Request(addr, c.method, c.path, {}, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << " " << c.body;
    EXPECT_EQ(r.body, c.answer) << c.method << " " << c.path << " " << c.body;
  }
  // Stops cleanly with a live camera and one in back-off.
  auto t0 = std::chrono::steady_clock::now();
  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait(10s), 0) << d.Output();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
}

// Polls GET /api/cameras until pred holds for the list (or gives up).
nlohmann::json WaitForCameras(const std::string& addr,
                              const std::function<bool(const nlohmann::json&)>& pred,
                              std::chrono::seconds limit = 30s) {
  nlohmann::json list;
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    auto r = Request(addr, "GET", "/api/cameras");
    if (r.status == 200) {
      list = nlohmann::json::parse(r.body);
      if (pred(list)) break;
    }
    std::this_thread::sleep_for(100ms);
  }
  return list;
}

bool AllLive(const nlohmann::json& list) {
  for (const auto& c : list) {
    for (const auto& s : c["Streams"]) {
      if (s["Live"] != true) return false;
    }
  }
  return !list.empty();
}

TEST(Daemon, TwoCamerasMainAndSubThenOneRestarts) {
  int port1 = FreePort(), port2 = FreePort();
  auto start_cam = [](int port, std::vector<std::string> args) {
    args.insert(args.begin(), {"--port", std::to_string(port), "--path", "/main"});
    return std::make_unique<Daemon>(TESTCAM_BIN, args);
  };
  // One camera process serves one path; a second process gives each camera its sub stream.
  int sub1 = FreePort(), sub2 = FreePort();
  auto c1 = start_cam(port1, {"--video", "h264", "--audio", "pcma", "--size", "640x360"});
  auto c1s = start_cam(sub1, {"--video", "h264", "--audio", "pcma", "--size", "320x240"});
  auto c2 = start_cam(port2, {"--video", "h265", "--audio", "aac", "--size", "640x360"});
  auto c2s = start_cam(sub2, {"--video", "h265", "--audio", "aac", "--size", "320x240"});
  for (auto* c : {c1.get(), c1s.get(), c2.get(), c2s.get()})
    ASSERT_TRUE(c->WaitForOutput("testcam listening"));
  auto url = [](int port) { return "rtsp://127.0.0.1:" + std::to_string(port) + "/main"; };
  TempDir dir;
  int http = FreePort();
  std::string addr = "127.0.0.1:" + std::to_string(http);
  std::string cfg = "server:\n  addr: \"" + addr + "\"\nstorage:\n  path: " + dir.path() +
                    "/rec\ncameras:\n" +
                    "  zeta:\n    enabled: true\n    position: 1\n    streams:\n"
                    "      - {id: main, url: \"" +
                    url(port1) +
                    "\", enabled: true}\n"
                    "      - {id: sub, url: \"" +
                    url(sub1) + "\", enabled: true}\n" +
                    "  alpha:\n    enabled: true\n    position: 1\n    streams:\n"
                    "      - {id: main, url: \"" +
                    url(port2) +
                    "\", enabled: true}\n"
                    "      - {id: sub, url: \"" +
                    url(sub2) + "\", enabled: true}\n";
  Daemon d({"-config", dir.Write("c.yaml", cfg)});
  auto list = WaitForCameras(addr, AllLive);
  ASSERT_TRUE(AllLive(list)) << list.dump();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["ID"], "alpha");  // same position: by identifier
  for (const auto& s : list[0]["Streams"]) {
    EXPECT_EQ(s["Codec"], "h265");
    EXPECT_EQ(s["AudioCodec"], "aac");
    EXPECT_EQ(s["Width"], s["ID"] == "main" ? 640 : 320);
  }
  for (const auto& s : list[1]["Streams"]) {
    EXPECT_EQ(s["Codec"], "h264");
    EXPECT_EQ(s["AudioCodec"], "pcma");
  }

  // The main camera of zeta goes away: not live, restarts with growing back-off.
  c1.reset();
  list = WaitForCameras(addr, [](const nlohmann::json& l) {
    for (const auto& s : l[1]["Streams"]) {
      if (s["ID"] == "main") return s["Live"] == false;
    }
    return false;
  });
  EXPECT_TRUE(d.WaitForOutput("cam=zeta stream=main", 20s));
  EXPECT_TRUE(d.WaitForOutput("backoff=2s", 20s)) << d.Output();
  // Back again: live within a back-off period.
  c1 = start_cam(port1, {"--video", "h264", "--audio", "pcma", "--size", "640x360"});
  ASSERT_TRUE(c1->WaitForOutput("testcam listening"));
  list = WaitForCameras(addr, AllLive, 40s);
  EXPECT_TRUE(AllLive(list)) << list.dump();
  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait(10s), 0);
}

}  // namespace
}  // namespace ovix::testing
