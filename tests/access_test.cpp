// Access control through the real daemon: the route table's access rules for
// every route, the first administrator's bootstrap, and a daemon without
// accounts.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/encoding.h"
#include "base/net.h"
#include "proc/proc.h"
#include "storage/index.h"
#include "storage/store.h"
#include "support/daemon.h"
#include "support/files.h"
#include "support/httpclient.h"
#include "support/tempdir.h"
#include "support/testcam.h"

namespace ovix::testing {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

// A credential as the client sends it.
struct Cred {
  std::string name;
  std::string header;  // "Cookie: ..." or "Authorization: ..." or ""
};

// One request on a fresh connection; streaming answers (live views, WebSocket
// upgrades) are read up to their headers.
Response Send(const std::string& addr, const std::string& method, const std::string& target,
              const Cred& cred, const std::string& body = "", bool head_only = false,
              bool websocket = false) {
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: " + addr + "\r\n";
  if (!cred.header.empty()) req += cred.header + "\r\n";
  if (websocket) {
    req +=
        "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  } else {
    req += "Connection: close\r\n";
  }
  if (!body.empty()) req += "Content-Type: application/json\r\n";
  req += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  Conn c(addr);
  if (!c.Send(req)) return {};
  return c.Read(head_only || websocket);
}

std::string CookieOf(const Response& r) {
  std::string set = r.Header("Set-Cookie");
  return set.substr(0, set.find(';'));
}

// One short recording per camera, indexed before the daemon starts (its
// cameras do not record): a real init segment shared by both cameras and a
// real media segment each.
struct Seeded {
  std::string init_hash;
  std::map<std::string, int64_t> segment_ids;  // camera → segment id
  std::string error;
};

Seeded SeedRecordings(const std::string& root, const std::vector<std::string>& cams) {
  Seeded out;
  std::filesystem::create_directories(root);
  const std::string media = root + "/../seed.mp4";
  std::vector<std::string> argv = {
      "ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=160x90:rate=10"};
  argv.insert(argv.end(), {"-t", "2", "-c:v", "libx264", "-g", "10", "-pix_fmt", "yuv420p"});
  argv.insert(argv.end(), {"-movflags", "+frag_keyframe+empty_moov+default_base_moof"});
  argv.insert(argv.end(), {"-f", "mp4", "-y", media});
  auto made = proc::Run(Context::WithTimeout(Context::Background(), 60s), argv);
  std::string bytes = ReadFile(media);
  size_t moof = bytes.find("moof");
  if (made.err || moof == std::string::npos || moof < 4) {
    out.error = "cannot make a fragmented MP4: " + made.output;
    return out;
  }
  const std::string init = bytes.substr(0, moof - 4), segment = bytes.substr(moof - 4);
  out.init_hash = storage::InitHash(init);
  auto idx = storage::Index::Open(
      root + "/index.db", log::Logger(std::make_shared<log::MemorySink>(), log::Level::kInfo));
  if (!idx) {
    out.error = idx.error().message();
    return out;
  }
  const int64_t start = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count() -
                        3600000;
  for (const auto& cam : cams) {
    if (Error e = storage::WriteInitIfAbsent(root, cam, "main", out.init_hash, init)) {
      out.error = e.message();
      return out;
    }
    storage::Segment s{.Camera = cam,
                       .Stream = "main",
                       .StartMS = start,
                       .EndMS = start + 2000,
                       .DurationMS = 2000,
                       .SizeBytes = static_cast<int64_t>(segment.size()),
                       .Codec = "h264",
                       .InitHash = out.init_hash,
                       .SeekPoints = {{0, 0}}};
    s.Path = storage::SegmentPath(root, cam, "main",
                                  storage::WallTime(std::chrono::milliseconds(start)));
    std::filesystem::create_directories(std::filesystem::path(s.Path).parent_path());
    std::ofstream(s.Path, std::ios::binary) << segment;
    if (Error e = (*idx)->InsertSegment(Context::Background(), &s)) {
      out.error = e.message();
      return out;
    }
    out.segment_ids[cam] = s.ID;
  }
  return out;
}

// A daemon with accounts and two live test cameras, with one recorded
// segment each.
class AccessDaemon {
 public:
  AccessDaemon() {
    seeded = SeedRecordings(dir.path() + "/rec", {"cam1", "cam2"});
    for (int i = 0; i < 2; ++i) {
      cams_.push_back(StartTestCamera({"--video", "h264", "--audio", "none", "--size", "320x180",
                                       "--fps", "10", "--gop", "10"}));
    }
    std::string cfg = "server:\n  addr: \"" + addr + "\"\nstorage:\n  path: " + dir.path() +
                      "/rec\nauth:\n  enabled: true\nrestream:\n  enabled: true\n  rtsp_addr: \"" +
                      rtsp + "\"\ncameras:\n";
    for (int i = 0; i < 2; ++i) {
      cfg += "  cam" + std::to_string(i + 1) +
             ":\n    enabled: true\n    record: false\n    streams:\n      - {id: main, url: \"" +
             cams_[i].url + "\", enabled: true}\n";
    }
    d = std::make_unique<Daemon>(std::vector<std::string>{"-config", dir.Write("c.yaml", cfg)});
  }
  bool CamerasUp() const { return !cams_[0].url.empty() && !cams_[1].url.empty(); }
  std::string PasswordFile() const { return dir.path() + "/rec/bootstrap_admin_password"; }

  TempDir dir;
  std::string addr = "127.0.0.1:" + std::to_string(FreePort());
  std::string rtsp = "127.0.0.1:" + std::to_string(FreePort());
  Seeded seeded;
  std::unique_ptr<Daemon> d;

 private:
  std::vector<TestCamera> cams_;
};

// kSegmentCamera: any signed-in account passes the route's guard; the
// handler then refuses a segment of a camera the caller may not see.
enum class Access { kPublic, kUser, kCamera, kSegmentCamera, kAdmin };

// The route table, one row per registered route. A {cam} in the target is
// tried with cam1 and cam2, a {seg} with the id of cam1's and of cam2's
// recorded segment; {init} is the name of their init segment. `ok` is the
// answer once the guard lets the request through (requests are chosen so
// that nothing is changed for good). Routes added later extend this table.
struct Route {
  std::string method, target;
  Access access;
  int ok;
  std::string body = "";
  bool stream = false;     // read headers only
  bool websocket = false;  // sent as an upgrade
};

const std::vector<Route> kRoutes = {
    {"GET", "/api/cameras", Access::kUser, 200},
    {"GET", "/api/storage", Access::kUser, 200},
    {"GET", "/api/config", Access::kPublic, 200},
    {"GET", "/api/version", Access::kPublic, 200},
    {"GET", "/mse/{cam}/main", Access::kCamera, 101, "", false, true},
    // The test cameras send no audio: refused once past the guard.
    {"GET", "/audio/{cam}/main", Access::kCamera, 404, "", false, true},
    {"GET", "/stream/{cam}/main", Access::kCamera, 200, "", true},
    {"GET", "/api/cameras/{cam}/recording", Access::kCamera, 200},
    {"PUT", "/api/cameras/{cam}/recording", Access::kAdmin, 200, R"({"enabled":false})"},
    {"PUT", "/api/cameras/order", Access::kAdmin, 200, R"({"order":["cam1","cam2"]})"},
    {"POST", "/api/debug/clientlog", Access::kUser, 204, R"({"events":[]})"},
    {"POST", "/api/login", Access::kPublic, 400, "{}"},
    {"GET", "/api/me", Access::kUser, 200},
    {"GET", "/api/tokens", Access::kUser, 200},
    {"POST", "/api/tokens", Access::kUser, 400, R"({"name":""})"},
    {"DELETE", "/api/tokens/999999", Access::kUser, 404},
    {"GET", "/api/users", Access::kAdmin, 200},
    {"POST", "/api/users", Access::kAdmin, 400, "{}"},
    {"PUT", "/api/users/999999", Access::kAdmin, 404, R"({"role":"viewer"})"},
    {"DELETE", "/api/users/999999", Access::kAdmin, 404},
    {"PUT", "/api/users/999999/cameras", Access::kAdmin, 404, R"({"cameras":[]})"},
    // Dry runs: nothing is indexed or moved.
    {"POST", "/api/admin/storage/reindex", Access::kAdmin, 200, R"({"codec":"h264"})"},
    {"POST", "/api/admin/storage/quarantine", Access::kAdmin, 200, "{}"},
    {"GET", "/api/recordings/{cam}/main", Access::kCamera, 200},
    {"GET", "/api/recordings/{cam}/main/coverage", Access::kCamera, 200},
    {"GET", "/rec/{cam}/main/init/{init}.mp4", Access::kCamera, 200},
    {"GET", "/rec/segment/{seg}", Access::kSegmentCamera, 200},
    {"GET", "/rec/segmentav/{seg}", Access::kSegmentCamera, 200},     // no sidecar: the segment
    {"GET", "/rec/segmentaudio/{seg}", Access::kSegmentCamera, 404},  // no sidecar
    {"GET", "/hls/{cam}/main/vod.m3u8", Access::kCamera, 200},
    {"GET", "/playback/{cam}/main?start=0", Access::kCamera, 200, "", true},
    {"GET", "/playback", Access::kPublic, 200},
    {"GET", "/", Access::kPublic, 200},
    // Last: restart stops the daemon (sent by the administrator after every
    // other request), logout ends the caller's session.
    {"POST", "/api/admin/restart", Access::kAdmin, 200},
    {"POST", "/api/logout", Access::kPublic, 204},
};

enum Who { kNobody, kViewerCam1, kViewerAll, kAdmin };

int Expected(const Route& route, Who who, const std::string& cam) {
  if (route.access == Access::kPublic) return route.ok;
  if (who == kNobody) return 401;
  switch (route.access) {
    case Access::kAdmin:
      return who == kAdmin ? route.ok : 403;
    case Access::kCamera:
    case Access::kSegmentCamera:
      return who == kViewerCam1 && cam != "cam1" ? 403 : route.ok;
    default:
      return route.ok;
  }
}

TEST(Access, EveryRouteAnswersAsTheRouteTablePrescribes) {
  AccessDaemon ad;
  ASSERT_TRUE(ad.CamerasUp());
  ASSERT_EQ(ad.seeded.error, "");
  ASSERT_TRUE(ad.d->WaitForOutput("msg=\"auth bootstrap admin created\"")) << ad.d->Output();
  std::string password = ReadFile(ad.PasswordFile());
  ASSERT_EQ(password.size(), 23u);
  password.pop_back();

  // Accounts: a viewer with rights on cam1 only (cookie), an unrestricted
  // viewer (bearer token), the administrator (cookie).
  auto login = [&](const std::string& user, const std::string& pw) {
    auto r =
        Send(ad.addr, "POST", "/api/login", {}, json{{"username", user}, {"password", pw}}.dump());
    EXPECT_EQ(r.status, 200) << user << ": " << r.body;
    return Cred{user, "Cookie: " + CookieOf(r)};
  };
  Cred admin_cookie = login("admin", password);
  Cred& admin = admin_cookie;
  for (const char* name : {"one", "all"}) {
    auto r = Send(
        ad.addr, "POST", "/api/users", admin,
        json{{"username", name}, {"password", "password-of-viewer"}, {"role", "viewer"}}.dump());
    ASSERT_EQ(r.status, 201) << r.body;
    if (std::string(name) == "one") {
      auto cams =
          Send(ad.addr, "PUT",
               "/api/users/" + std::to_string(json::parse(r.body)["id"].get<int>()) + "/cameras",
               admin, R"({"cameras":["cam1"]})");
      ASSERT_EQ(cams.status, 200) << cams.body;
    }
  }
  Cred one = login("one", "password-of-viewer");
  Cred all_cookie = login("all", "password-of-viewer");
  auto tok = Send(ad.addr, "POST", "/api/tokens", all_cookie, R"({"name":"matrix"})");
  ASSERT_EQ(tok.status, 201) << tok.body;
  Cred all{"all", "Authorization: Bearer " + json::parse(tok.body)["plaintext"].get<std::string>()};
  auto admin_tok = Send(ad.addr, "POST", "/api/tokens", admin_cookie, R"({"name":"matrix"})");
  ASSERT_EQ(admin_tok.status, 201) << admin_tok.body;
  Cred admin_bearer{"admin", "Authorization: Bearer " +
                                 json::parse(admin_tok.body)["plaintext"].get<std::string>()};

  // Both cameras live before the live routes are tried.
  bool live = false;
  for (int i = 0; i < 200 && !live; ++i) {
    auto r = Send(ad.addr, "GET", "/api/cameras", admin);
    std::string b = r.body;
    live = b.find("\"Live\":true") != std::string::npos &&
           b.find("\"Live\":true") != b.rfind("\"Live\":true");
    if (!live) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(live) << ad.d->Output();

  const std::pair<Who, Cred> callers[] = {
      {kNobody, Cred{"nobody", ""}}, {kViewerCam1, one}, {kViewerAll, all}, {kAdmin, admin}};
  for (const auto& [who, cred] : callers) {
    for (const Route& route : kRoutes) {
      if (who == kAdmin && route.target == "/api/admin/restart") continue;  // sent last
      bool per_cam = route.target.find("{cam}") != std::string::npos ||
                     route.target.find("{seg}") != std::string::npos;
      for (std::string cam : {"cam1", "cam2"}) {
        if (!per_cam && cam == "cam2") continue;
        std::string target = route.target;
        for (const auto& [key, value] : {std::pair<std::string, std::string>{"{cam}", cam},
                                         {"{seg}", std::to_string(ad.seeded.segment_ids[cam])},
                                         {"{init}", ad.seeded.init_hash}}) {
          if (size_t at = target.find(key); at != std::string::npos) {
            target.replace(at, key.size(), value);
          }
        }
        auto r =
            Send(ad.addr, route.method, target, cred, route.body, route.stream, route.websocket);
        int want = Expected(route, who, cam);
        EXPECT_EQ(r.status, want) << cred.name << " " << route.method << " " << target << ": "
                                  << r.body;
        if (!route.stream && !route.websocket) {
          if (want == 401 || want == 403) {
            EXPECT_EQ(r.body, want == 401 ? "unauthorized\n" : "forbidden\n");
          }
        }
        if (route.target == "/api/cameras" && r.status == 200) {
          // The list holds only the cameras the caller may access.
          auto list = json::parse(r.body);
          EXPECT_EQ(list.size(), who == kViewerCam1 ? 1u : 2u) << cred.name;
          EXPECT_EQ(list[0]["ID"], "cam1");
        }
      }
    }
  }
  // The RTSP restream: Basic credentials (a password, or a token as the
  // password) and the same camera rights.
  auto describe = [&](const std::string& cam, const std::string& cred) {
    auto [host, port] = net::SplitHostPort(ad.rtsp, "");
    auto fd = net::DialTCP(Context::WithTimeout(Context::Background(), 5s), host, port);
    if (!fd) return std::string("dial failed");
    std::string req = "DESCRIBE rtsp://" + ad.rtsp + "/" + cam + "/main RTSP/1.0\r\nCSeq: 1\r\n";
    if (!cred.empty()) req += "Authorization: Basic " + encoding::Base64Encode(cred) + "\r\n";
    req += "\r\n";
    (void)!::send(*fd, req.data(), req.size(), MSG_NOSIGNAL);
    std::string in;
    char buf[4096];
    while (in.find("\r\n") == std::string::npos) {
      ssize_t n = ::recv(*fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      in.append(buf, static_cast<size_t>(n));
    }
    ::close(*fd);
    return in.substr(0, in.find("\r\n"));
  };
  const std::string token = all.header.substr(all.header.find("ovixt_"));
  struct RTSPCase {
    std::string cam, cred, status;
  };
  const std::vector<RTSPCase> rtsp_cases = {
      {"cam1", "", "RTSP/1.0 401 Unauthorized"},
      {"cam1", "one:wrong-password", "RTSP/1.0 401 Unauthorized"},
      {"cam1", "one:password-of-viewer", "RTSP/1.0 200 OK"},
      {"cam2", "one:password-of-viewer", "RTSP/1.0 403 Forbidden"},
      {"cam2", "all:" + token, "RTSP/1.0 200 OK"},
      {"cam2", ":" + token, "RTSP/1.0 200 OK"},
      {"cam2", "one:" + token, "RTSP/1.0 401 Unauthorized"},  // not one's token
      {"cam2", "admin:" + password, "RTSP/1.0 200 OK"},
  };
  for (const auto& c : rtsp_cases) {
    EXPECT_EQ(describe(c.cam, c.cred), c.status) << c.cam << " " << c.cred;
  }
  // A real client signs in the same way.
  auto probe = proc::Run(
      Context::WithTimeout(Context::Background(), 30s),
      {"ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-show_entries", "stream=codec_name",
       "-of", "csv=p=0", "rtsp://one:password-of-viewer@" + ad.rtsp + "/cam1/main"});
  EXPECT_EQ(probe.output, "h264\n") << probe.err.message();

  // The administrator (by bearer token: the cookie session logged out) asks
  // for a restart last.
  auto restart = Send(ad.addr, "POST", "/api/admin/restart", admin_bearer);
  EXPECT_EQ(restart.status, 200) << restart.body;
  EXPECT_EQ(ad.d->Wait(5s), 0) << ad.d->Output();
  std::string out = ad.d->Output();
  EXPECT_EQ(out.find(password), std::string::npos) << "password logged";
  EXPECT_EQ(out.find("password-of-viewer"), std::string::npos);
}

TEST(Access, FirstStartCreatesTheAdministratorOnce) {
  TempDir dir;
  std::string addr = "127.0.0.1:" + std::to_string(FreePort());
  std::string root = dir.path() + "/rec";
  const std::string cameras =
      "cameras:\n  cam1:\n    enabled: false\n    streams:\n"
      "      - {id: main, url: \"rtsp://127.0.0.1:9/x\"}\n";
  std::string cfg =
      dir.Write("c.yaml", "server:\n  addr: \"" + addr + "\"\nstorage:\n  path: " + root +
                              "\nauth:\n  enabled: true\n" + cameras);
  std::string file = root + "/bootstrap_admin_password";
  auto start = [&] {
    auto d = std::make_unique<Daemon>(std::vector<std::string>{"-config", cfg});
    EXPECT_TRUE(d->WaitForOutput("msg=\"ovixd listening\"")) << d->Output();
    for (int i = 0; i < 100 && Send(addr, "GET", "/api/version", {}).status != 200; ++i) {
      std::this_thread::sleep_for(20ms);
    }
    return d;
  };
  auto stop = [](std::unique_ptr<Daemon>& d) {
    d->Signal(SIGTERM);
    EXPECT_EQ(d->Wait(), 0);
    return d->Output();
  };

  // The account database and its companions are the owner's only.
  auto expect_private = [&](const char* when) {
    for (const char* f : {"/auth.db", "/auth.db-wal", "/auth.db-shm"}) {
      struct stat fst {};
      ASSERT_EQ(::stat((root + f).c_str(), &fst), 0) << f << " " << when;
      EXPECT_EQ(fst.st_mode & 0777, 0600u) << f << " " << when;
    }
  };

  auto first = start();
  expect_private("first start");
  std::string password = ReadFile(file);
  ASSERT_EQ(password.size(), 23u);
  EXPECT_EQ(password.back(), '\n');
  password.pop_back();
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(::stat((root + "/auth_secret").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 32);
  auto ok = Send(addr, "POST", "/api/login", {},
                 json{{"username", "admin"}, {"password", password}}.dump());
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(json::parse(ok.body)["role"], "admin");
  std::string out = stop(first);
  EXPECT_NE(out.find("msg=\"auth bootstrap admin created\" username=admin password_file=" + file),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find(password), std::string::npos);

  // A second start creates nothing and the session cookie of the first still
  // holds (same key, same database).
  auto second = start();
  auto me = Send(addr, "GET", "/api/me", Cred{"admin", "Cookie: " + CookieOf(ok)});
  EXPECT_EQ(me.status, 200) << me.body;
  expect_private("restart");
  EXPECT_EQ(stop(second).find("auth bootstrap admin created"), std::string::npos);
  EXPECT_EQ(ReadFile(file), password + "\n");

  // Without its database a new administrator is made, but the old password
  // file is kept as it is (and the log says so).
  for (const char* f : {"/auth.db", "/auth.db-wal", "/auth.db-shm"}) {
    std::filesystem::remove(root + f);
  }
  auto third = start();
  auto old = Send(addr, "POST", "/api/login", {},
                  json{{"username", "admin"}, {"password", password}}.dump());
  EXPECT_EQ(old.status, 401);
  out = stop(third);
  EXPECT_NE(out.find("auth bootstrap admin created"), std::string::npos);
  EXPECT_NE(out.find("auth bootstrap password file exists; not overwritten"), std::string::npos);
  EXPECT_EQ(ReadFile(file), password + "\n");

  // A signing key that is too short stops start-up.
  std::string short_key = dir.Write("short_key", "12345");
  std::string bad = dir.Write(
      "bad.yaml", "server:\n  addr: \"" + addr + "\"\nstorage:\n  path: " + root +
                      "\nauth:\n  enabled: true\n  secret_path: " + short_key + "\n" + cameras);
  Daemon refused({"-config", bad});
  EXPECT_EQ(refused.Wait(), 1);
  EXPECT_NE(refused.Output().find("msg=fatal err=\"auth: secret at " + short_key +
                                  " too short (5 bytes)\""),
            std::string::npos)
      << refused.Output();
}

// Guessing the administrator's password through the real daemon, behind a
// trusted proxy so that the test can speak from several client addresses.
TEST(Access, LoginLockOutHoldsUnderParallelGuessesAndSparesOtherAddresses) {
  TempDir dir;
  std::string addr = "127.0.0.1:" + std::to_string(FreePort());
  std::string root = dir.path() + "/rec";
  Daemon d({"-config",
            dir.Write("c.yaml",
                      "server:\n  addr: \"" + addr +
                          "\"\n  trust_proxy: true\nstorage:\n  path: " + root +
                          "\nauth:\n  enabled: true\ncameras:\n  cam1:\n    enabled: false\n"
                          "    streams:\n      - {id: main, url: \"rtsp://127.0.0.1:9/x\"}\n")});
  ASSERT_TRUE(d.WaitForOutput("msg=\"auth bootstrap admin created\"")) << d.Output();
  ASSERT_TRUE(d.WaitForOutput("msg=\"ovixd listening\"")) << d.Output();
  std::string password = ReadFile(root + "/bootstrap_admin_password");
  ASSERT_EQ(password.size(), 23u);
  password.pop_back();
  auto login = [&](const std::string& user, const std::string& pw, const std::string& from) {
    return Send(addr, "POST", "/api/login", Cred{user, "X-Forwarded-For: " + from},
                json{{"username", user}, {"password", pw}}.dump());
  };
  int up = 0;
  for (int i = 0; i < 100 && up == 0; ++i) {
    up = Send(addr, "GET", "/api/version", {}).status;
    if (up == 0) std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(up, 200);

  // Forty wrong passwords at once from one address: a few are checked (401),
  // the rest refused (429, locked or too many checks running). Guessing on
  // one at a time, the address is locked after exactly three failures in
  // all, and then the right password is refused from there too.
  std::atomic<int> ready{0}, refused{0}, wrong{0}, other{0};
  std::vector<std::thread> guessers;
  for (int i = 0; i < 40; ++i) {
    guessers.emplace_back([&] {
      ++ready;
      while (ready.load() < 40) std::this_thread::yield();
      int status = login("admin", "wrong-password", "10.0.0.1").status;
      (status == 401 ? wrong : status == 429 ? refused : other)++;
    });
  }
  for (auto& t : guessers) t.join();
  EXPECT_EQ(other.load(), 0);
  EXPECT_GE(wrong.load(), 1);
  EXPECT_LE(wrong.load(), 3);
  int failures = wrong.load();
  for (int i = 0; i < 5 && login("admin", "wrong-password", "10.0.0.1").status == 401; ++i) {
    ++failures;
  }
  EXPECT_EQ(failures, 3);
  auto locked = login("admin", password, "10.0.0.1");
  EXPECT_EQ(locked.status, 429);
  EXPECT_EQ(locked.body, "too many attempts; try again later\n");

  // An address that never failed still gets in.
  EXPECT_EQ(login("admin", password, "10.0.0.2").status, 200);

  // Guesses spread over many addresses stop at the name's ceiling of 20,
  // for every address.
  for (int i = 0; failures < 20; ++i) {
    auto r = login("admin", "wrong-password", "10.1.0." + std::to_string(i));
    ASSERT_EQ(r.status, 401) << "failure " << failures + 1 << ": " << r.body;
    ++failures;
  }
  EXPECT_EQ(login("admin", "wrong-password", "10.1.1.1").status, 429);
  EXPECT_EQ(login("admin", password, "10.2.0.1").status, 429);

  // One address trying many names is stopped after 10 failures by default.
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(login("user" + std::to_string(i), "wrong-password", "10.3.0.1").status, 401) << i;
  }
  EXPECT_EQ(login("user10", "wrong-password", "10.3.0.1").status, 429);
  EXPECT_EQ(login("user0", "wrong-password", "10.3.0.2").status, 401);

  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait(), 0) << d.Output();
}

TEST(Access, WithoutAccountsEveryRouteIsOpenAndAccountRoutesDoNotExist) {
  TempDir dir;
  std::string addr = "127.0.0.1:" + std::to_string(FreePort());
  Daemon d({"-config", dir.Write("c.yaml", "server:\n  addr: \"" + addr +
                                               "\"\nstorage:\n  path: " + dir.path() +
                                               "/rec\ncameras:\n  cam1:\n    enabled: true\n"
                                               "    streams:\n      - {id: main, url: "
                                               "\"rtsp://127.0.0.1:9/x\"}\n")});
  ASSERT_TRUE(d.WaitForOutput("msg=\"ovixd listening\"")) << d.Output();
  int me = 0;
  for (int i = 0; i < 100 && me == 0; ++i) {
    me = Send(addr, "GET", "/api/me", {}).status;
    if (me == 0) std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(me, 404);
  EXPECT_EQ(Send(addr, "POST", "/api/login", {}, "{}").status, 405);  // only GET / matches
  EXPECT_EQ(Send(addr, "GET", "/api/cameras", {}).status, 200);
  EXPECT_EQ(Send(addr, "GET", "/api/cameras/cam1/recording", {}).status, 200);
  EXPECT_EQ(Send(addr, "POST", "/api/admin/storage/quarantine", {}, "").status, 200);
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/rec/auth.db"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/rec/auth_secret"));
}

}  // namespace
}  // namespace ovix::testing
