// Storage recovery through the real daemon: footage recorded from a real
// camera, the index lost while the daemon is down, and the administrator's
// reindex bringing back rows whose segments play (init + segment decode).
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "proc/proc.h"
#include "storage/index.h"
#include "storage/store.h"
#include "support/daemon.h"
#include "support/files.h"
#include "support/httpclient.h"
#include "support/recordings.h"
#include "support/tempdir.h"
#include "support/testcam.h"

namespace ovix::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;

std::string Config(const std::string& addr, const std::string& root, const std::string& url,
                   bool record) {
  return "server:\n  addr: \"" + addr + "\"\nstorage:\n  path: " + root +
         "\n  segment_seconds: 3\nauth:\n  enabled: true\ncameras:\n  cam:\n    enabled: true\n"
         "    record: " +
         (record ? "true" : "false") + "\n    streams:\n      - {id: main, url: \"" + url +
         "\", enabled: true}\n";
}

Response Post(const std::string& addr, const std::string& target, const std::string& cookie,
              const std::string& body) {
  std::vector<std::pair<std::string, std::string>> headers = {{"Content-Type", "application/json"}};
  if (!cookie.empty()) headers.push_back({"Cookie", cookie});
  return Request(addr, "POST", target, headers, body);
}

TEST(Recovery, LostIndexIsReindexedAndItsSegmentsPlay) {
  auto cam = StartTestCamera(
      {"--video", "h264", "--audio", "pcma", "--fps", "25", "--gop", "25", "--size", "320x180"});
  ASSERT_FALSE(cam.url.empty());
  TempDir dir;
  std::string root = dir.path() + "/rec";
  std::string addr = "127.0.0.1:" + std::to_string(FreePort());
  {
    Daemon d({"-config", dir.Write("record.yaml", Config(addr, root, cam.url, true))});
    ASSERT_TRUE(d.WaitForOutput("msg=\"recorder started\"", 20s)) << d.Output();
    std::this_thread::sleep_for(8s);
    d.Signal(SIGTERM);
    ASSERT_EQ(d.Wait(20s), 0) << d.Output();
  }
  std::vector<storage::Segment> before = Rows(root);
  ASSERT_GE(before.size(), 2u);
  // The camera's G.711 went into sidecars, which the reindex must find again.
  EXPECT_TRUE(std::any_of(before.begin(), before.end(),
                          [](const storage::Segment& s) { return !s.AudioPath.empty(); }));
  std::string password = ReadFile(root + "/bootstrap_admin_password");
  ASSERT_FALSE(password.empty());
  password.pop_back();  // the file's line feed

  // While the daemon is stopped the rows of all but the newest segment are
  // lost (a lost index as a whole is rebuilt at start by itself; rows lost
  // from a sound index are the administrator's to reindex); a stray file
  // lies around.
  const size_t missing = before.size() - 1;
  {
    auto idx = storage::Index::Open(
        root + "/index.db", log::Logger(std::make_shared<log::MemorySink>(), log::Level::kInfo));
    ASSERT_TRUE(idx.has_value());
    std::vector<int64_t> ids;
    for (size_t i = 0; i < missing; ++i) ids.push_back(before[i].ID);
    ASSERT_EQ(*(*idx)->DeleteSegmentsByIDs(Context::Background(), ids),
              static_cast<int64_t>(missing));
  }
  std::string stray = root + "/cam/main/leftover.m4s";
  std::ofstream(stray) << "not a segment";

  // Restarted without recording, so the files on disk are all there is.
  Daemon d({"-config", dir.Write("norecord.yaml", Config(addr, root, cam.url, false))});
  ASSERT_TRUE(d.WaitForOutput("msg=\"ovixd listening\"", 20s)) << d.Output();
  EXPECT_EQ(d.Output().find("recovered segment"), std::string::npos) << d.Output();
  auto login = Request(addr, "POST", "/api/login", {{"Content-Type", "application/json"}},
                       json{{"username", "admin"}, {"password", password}}.dump());
  ASSERT_EQ(login.status, 200) << login.body;
  std::string cookie = login.Header("Set-Cookie");
  cookie = cookie.substr(0, cookie.find(';'));

  const std::string reindex = "/api/admin/storage/reindex";
  EXPECT_EQ(Post(addr, reindex, "", R"({"codec":"h264"})").status, 401);
  EXPECT_EQ(Post(addr, reindex, cookie, "").body, "codec required\n");

  auto preview = Post(addr, reindex, cookie, R"({"codec":" H264 "})");
  ASSERT_EQ(preview.status, 200) << preview.body;
  EXPECT_EQ(preview.Header("Cache-Control"), "no-store");
  json p = json::parse(preview.body);
  EXPECT_EQ(p["dry_run"], true);
  EXPECT_EQ(p["would_reindex"], missing) << preview.body;
  EXPECT_EQ(p["skipped"], 1);  // the stray: not a segment name
  std::vector<std::string> previewed;
  for (const auto& e : p["entries"]) {
    if (e["action"] == "would_reindex") previewed.push_back(e["path"]);
  }
  std::vector<std::string> want;
  for (size_t i = 0; i < missing; ++i) want.push_back(before[i].Path);
  std::sort(want.begin(), want.end());
  EXPECT_EQ(previewed, want);  // lexical order is time order within one stream

  auto done = Post(addr, reindex, cookie, R"({"codec":"h264","execute":true})");
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(json::parse(done.body)["reindexed"], missing) << done.body;
  auto again = Post(addr, reindex, cookie, R"({"codec":"h264","execute":true})");
  EXPECT_EQ(json::parse(again.body)["reindexed"], 0) << again.body;

  const std::string quarantine = "/api/admin/storage/quarantine";
  auto moved = Post(addr, quarantine, cookie, R"({"execute":true})");
  ASSERT_EQ(moved.status, 200) << moved.body;
  EXPECT_EQ(json::parse(moved.body)["quarantined"], 1) << moved.body;
  EXPECT_TRUE(fs::exists(root + "/quarantine/cam_main_leftover.m4s"));
  EXPECT_FALSE(fs::exists(stray));
  EXPECT_TRUE(d.WaitForOutput("msg=\"orphan scan: quarantined unreferenced fragment\""));

  d.Signal(SIGTERM);
  ASSERT_EQ(d.Wait(20s), 0) << d.Output();
  std::vector<storage::Segment> after = Rows(root);
  ASSERT_EQ(after.size(), before.size());
  for (size_t i = 0; i < after.size(); ++i) {
    const auto& a = after[i];
    const auto& b = before[i];
    SCOPED_TRACE(a.Path);
    EXPECT_EQ(a.Path, b.Path);
    EXPECT_EQ(a.Camera, "cam");
    EXPECT_EQ(a.StartMS, b.StartMS);
    if (i < missing) {
      EXPECT_EQ(a.EndMS - a.StartMS, 3000);  // the assumed length: storage.segment_seconds
    } else {
      EXPECT_EQ(a.ID, b.ID);  // never lost
    }
    EXPECT_EQ(a.SizeBytes, static_cast<int64_t>(fs::file_size(a.Path)));
    EXPECT_EQ(a.Codec, "h264");
    EXPECT_EQ(a.InitHash, b.InitHash);
    EXPECT_EQ(a.AudioPath, b.AudioPath);
    EXPECT_EQ(a.AudioCodec, b.AudioCodec);
    Probe probe = Decode(storage::InitPath(root, "cam", "main", a.InitHash), a.Path);
    const std::string& error = probe.error;
    const int frames = probe.frames;
    EXPECT_EQ(error, "");
    EXPECT_GT(frames, 0);
  }
}

}  // namespace
}  // namespace ovix::testing
