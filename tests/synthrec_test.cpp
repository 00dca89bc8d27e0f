// The synthetic recording fixture (tests/fixtures/synthrec.cpp) against the
// real daemon: a short real recording of two test cameras, stretched by
// synthrec over a day-old timeline with a gap and an init change, then
// served by the daemon after a restart as if it had recorded it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "proc/proc.h"
#include "sqlite/sqlite.h"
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

std::string Range(int64_t from, int64_t to) {
  return "from=" + std::to_string(from) + "&to=" + std::to_string(to);
}

// The indexed rows of cam/stream, oldest first.
std::vector<storage::Segment> RowsOf(const std::string& root, const std::string& cam,
                                     const std::string& stream = "main") {
  std::vector<storage::Segment> out;
  for (auto& s : Rows(root)) {
    if (s.Camera == cam && s.Stream == stream) out.push_back(std::move(s));
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return a.StartMS != b.StartMS ? a.StartMS < b.StartMS : a.ID < b.ID;
  });
  return out;
}

struct SynthRun {
  int exit_code = -1;
  std::string output;
  json result;  // the JSON line of a run that succeeded
};

SynthRun Synth(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {SYNTHREC_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = proc::Run(Context::WithTimeout(Context::Background(), 120s), argv);
  SynthRun out{r.exit_code, r.output, nullptr};
  if (r.exit_code == 0) {
    std::string last;
    std::istringstream lines(r.output);
    for (std::string l; std::getline(lines, l);) {
      if (!l.empty()) last = l;
    }
    out.result = json::parse(last, nullptr, false);
  }
  return out;
}

struct PiecePlan {
  int64_t from, to;
  std::string src;
  bool audio;
};

TEST(Synthrec, StretchedRecordingIsServedLikeARecordedOne) {
  auto a = StartTestCamera(
      {"--video", "h264", "--audio", "pcma", "--size", "320x180", "--fps", "10", "--gop", "10"});
  auto b = StartTestCamera(
      {"--video", "h264", "--audio", "none", "--size", "256x144", "--fps", "10", "--gop", "10"});
  ASSERT_FALSE(a.url.empty() || b.url.empty());
  TempDir dir;
  const std::string root = dir.path() + "/rec";
  const std::string addr = "127.0.0.1:" + std::to_string(FreePort());
  std::string cfg = "server:\n  addr: \"" + addr + "\"\nstorage:\n  path: " + root +
                    "\n  segment_seconds: 2\n"
                    "thumbnails:\n  cell_width: 160\n  cell_height: 90\ncameras:\n";
  for (const auto& [id, url] : {std::pair{"a", a.url}, std::pair{"b", b.url}}) {
    cfg += std::string("  ") + id +
           ":\n    enabled: true\n    streams:\n      - {id: main, url: \"" + url +
           "\", enabled: true}\n";
  }
  const std::string config = dir.Write("c.yaml", cfg);

  // A few real segments of each camera, and sheets of a's.
  auto d = std::make_unique<Daemon>(std::vector<std::string>{"-config", config});
  ASSERT_TRUE(d->WaitForOutput("msg=\"ovixd listening\"", 20s)) << d->Output();
  bool recorded = false;
  for (int i = 0; i < 120 && !recorded; ++i) {
    std::this_thread::sleep_for(500ms);
    auto sheets = Request(addr, "GET", "/api/thumbnails/a/main");
    int sheet = 0;
    if (sheets.status == 200) {
      for (const auto& t : json::parse(sheets.body)) sheet += t["id"].get<int64_t>() > 0 ? 1 : 0;
    }
    recorded = sheet >= 2 && RowsOf(root, "a").size() >= 4 && RowsOf(root, "b").size() >= 4;
  }
  ASSERT_TRUE(recorded) << d->Output();
  d->Signal(SIGTERM);
  ASSERT_EQ(d->Wait(20s), 0) << d->Output();
  const auto src_a = RowsOf(root, "a"), src_b = RowsOf(root, "b");
  const size_t rows_before = Rows(root).size();
  ASSERT_NE(src_a.front().InitHash, src_b.front().InitHash);

  // D is a whole minute a day ago; p1 and p2 of a's own footage, two hours
  // apart, then p3 of b's (another init) straight after p2.
  const int64_t day_ago = (NowMS() - 86400000) / 60000 * 60000;
  const PiecePlan p1{day_ago, day_ago + 10 * 60000, "a/main", true};
  const PiecePlan p2{p1.to + 2 * 3600000, p1.to + 2 * 3600000 + 5 * 60000, "a/main", false};
  // p3 starts at p2's end, under p2's last row (which runs on past it by
  // part of a segment): a piece may begin where another ends.
  const PiecePlan p3{p2.to, p2.to + 2 * 60000, "b/main", false};

  // Refusals leave the index as it was: nothing is half done.
  {
    struct Case {
      std::string name;
      std::vector<std::string> args;
      std::string says;
      bool hide_source_file = false;
    };
    const std::string piece = std::to_string(p1.from) + ":" + std::to_string(p1.to);
    const std::vector<Case> cases = {
        {"no pieces", {"--root", root, "--src", "a/main", "--dst", "a/main"}, "required"},
        {"empty piece",
         {"--root", root, "--src", "a/main", "--dst", "a/main", "--piece", "5:5"},
         "FROM_MS < TO_MS"},
        {"unknown flag",
         {"--root", root, "--src", "a/main", "--dst", "a/main", "--piece", piece + ":loud"},
         "unknown flag"},
        {"bad stream",
         {"--root", root, "--src", "a", "--dst", "a/main", "--piece", piece},
         "CAM/STREAM"},
        {"no source rows",
         {"--root", root, "--src", "nosuch/main", "--dst", "a/main", "--piece", piece},
         "no indexed segments of nosuch/main"},
        {"pieces overlap",
         {"--root", root, "--src", "a/main", "--dst", "x/main", "--piece", piece, "--piece",
          std::to_string(p1.to - 1000) + ":" + std::to_string(p1.to + 60000)},
         "pieces overlap"},
        {"over the real recording",
         {"--root", root, "--src", "b/main", "--dst", "a/main", "--piece",
          std::to_string(src_a.front().StartMS - 5000) + ":" + std::to_string(src_a.back().EndMS)},
         "a/main already has"},
        {"source file missing",
         {"--root", root, "--src", "a/main", "--dst", "x/main", "--piece", piece},
         "source segment missing: " + src_a[1].Path,
         true},
        {"no index",
         {"--root", dir.path(), "--src", "a/main", "--dst", "x/main", "--piece", piece},
         "no index at"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      const std::string aside = src_a[1].Path + ".aside";
      if (c.hide_source_file) fs::rename(src_a[1].Path, aside);
      auto r = Synth(c.args);
      if (c.hide_source_file) fs::rename(aside, src_a[1].Path);
      EXPECT_EQ(r.exit_code, 2) << r.output;
      EXPECT_NE(r.output.find(c.says), std::string::npos) << r.output;
    }
    EXPECT_EQ(Rows(root).size(), rows_before);
    EXPECT_FALSE(fs::exists(root + "/x"));
  }

  // A failure half way (a file already where the second row goes): the row
  // before it is not kept, nor its file.
  {
    auto at = [&](int64_t ms) {
      return storage::SegmentPath(root, "x", "main",
                                  storage::WallTime(std::chrono::milliseconds(ms)));
    };
    const std::string first = at(p1.from), second = at(p1.from + src_a[0].DurationMS);
    fs::create_directories(fs::path(second).parent_path());
    std::ofstream(second) << "in the way";
    auto r = Synth({"--root", root, "--src", "a/main", "--dst", "x/main", "--piece",
                    std::to_string(p1.from) + ":" + std::to_string(p1.to)});
    EXPECT_EQ(r.exit_code, 1) << r.output;
    EXPECT_NE(r.output.find(second + ": File exists"), std::string::npos) << r.output;
    EXPECT_FALSE(fs::exists(first));
    EXPECT_EQ(ReadFile(second), "in the way");
    EXPECT_EQ(Rows(root).size(), rows_before);
    fs::remove_all(root + "/x");
  }

  // p1 comes with audio and sheets; the rows p2 and p3 add follow on in id.
  std::map<const PiecePlan*, json> made;
  for (const PiecePlan* p : {&p1, &p2, &p3}) {
    std::string piece =
        std::to_string(p->from) + ":" + std::to_string(p->to) + (p->audio ? ":thumbs" : ":noaudio");
    auto r = Synth({"--root", root, "--src", p->src, "--dst", "a/main", "--piece", piece});
    ASSERT_EQ(r.exit_code, 0) << r.output;
    ASSERT_TRUE(r.result.is_object()) << r.output;
    made[p] = r.result;
    EXPECT_EQ(r.result["first_ms"], p->from) << r.output;
    EXPECT_GE(r.result["last_end_ms"].get<int64_t>(), p->to) << r.output;
    EXPECT_EQ(r.result["last_id"].get<int64_t>() - r.result["first_id"].get<int64_t>() + 1,
              r.result["rows"].get<int64_t>());
    EXPECT_EQ(r.result["copies"], 0) << "same file system: links only";
  }
  EXPECT_GT(made[&p1]["thumbs"].get<int64_t>(), 0);

  // What the index derives from its segments agrees with them (before the
  // daemon's open would fold anything in): per-stream usage, the longest
  // span, the newest id folded into it.
  {
    auto c = sqlite::Conn::Open(root + "/index.db", true);
    ASSERT_TRUE(c.has_value()) << c.error().message();
    auto one = [&](const std::string& sql) {
      auto st = (*c)->Prepare(sql);
      EXPECT_TRUE(st.has_value()) << sql;
      if (!st) return std::vector<int64_t>{};
      auto row = st->Step();
      EXPECT_TRUE(row.has_value() && *row) << sql;
      return std::vector<int64_t>{st->Int(0), st->Int(1)};
    };
    const std::string a_main = " WHERE camera = 'a' AND stream = 'main'";
    EXPECT_EQ(one("SELECT count, bytes FROM segment_usage" + a_main),
              one("SELECT COUNT(*), SUM(size_bytes) FROM segments" + a_main));
    EXPECT_EQ(one("SELECT max_span_ms, 0 FROM segment_spans" + a_main),
              one("SELECT MAX(end_ms - start_ms), 0 FROM segments" + a_main));
    EXPECT_EQ(one("SELECT id, 0 FROM segment_spans_covered"),
              one("SELECT MAX(id), 0 FROM segments"));
  }

  // Each piece in the index: back to back from its start, the source's rows
  // in order and over again, the last one starting before the piece's end;
  // hard links to the source files (and sidecars) at the recorder's paths.
  const auto rows = RowsOf(root, "a");
  std::map<int64_t, storage::Segment> by_id;
  for (const auto& s : rows) by_id[s.ID] = s;
  for (const PiecePlan* p : {&p1, &p2, &p3}) {
    SCOPED_TRACE(std::to_string(p->from) + " from " + p->src);
    const auto& src = p->src == "a/main" ? src_a : src_b;
    const json& m = made[p];
    int64_t cursor = p->from;
    for (int64_t id = m["first_id"]; id <= m["last_id"].get<int64_t>(); ++id) {
      ASSERT_TRUE(by_id.count(id)) << id;
      const storage::Segment& s = by_id[id];
      const storage::Segment& o =
          src[static_cast<size_t>(id - m["first_id"].get<int64_t>()) % src.size()];
      SCOPED_TRACE(s.Path);
      EXPECT_EQ(s.StartMS, cursor);
      EXPECT_LT(s.StartMS, p->to);
      EXPECT_EQ(s.DurationMS, o.DurationMS);
      EXPECT_EQ(s.EndMS, s.StartMS + o.DurationMS);
      EXPECT_EQ(s.SizeBytes, o.SizeBytes);
      EXPECT_EQ(s.InitHash, o.InitHash);
      EXPECT_EQ(s.SeekPoints, o.SeekPoints);
      EXPECT_EQ(s.Path, storage::SegmentPath(root, "a", "main",
                                             storage::WallTime(std::chrono::milliseconds(cursor))));
      struct stat made_st = {};
      struct stat src_st = {};
      ASSERT_EQ(::stat(s.Path.c_str(), &made_st), 0);
      ASSERT_EQ(::stat(o.Path.c_str(), &src_st), 0);
      EXPECT_EQ(made_st.st_ino, src_st.st_ino);
      if (p->audio && !o.AudioPath.empty()) {
        EXPECT_EQ(s.AudioCodec, o.AudioCodec);
        EXPECT_EQ(s.AudioPath, storage::SidecarPath(s.Path, o.AudioCodec));
        EXPECT_TRUE(ReadFile(s.AudioPath) == ReadFile(o.AudioPath));
      } else {
        EXPECT_EQ(s.AudioPath, "");
        EXPECT_EQ(s.AudioCodec, "");
      }
      cursor = s.EndMS;
    }
    EXPECT_EQ(cursor, m["last_end_ms"]);
    EXPECT_GE(cursor, p->to);
  }
  ASSERT_TRUE(std::any_of(src_a.begin(), src_a.end(), [](const auto& s) {
    return !s.AudioPath.empty();
  })) << "the camera sends A-law";

  // The restarted daemon takes it all as recorded: nothing recovered,
  // quarantined or evicted, every row still there when retention has run.
  d = std::make_unique<Daemon>(std::vector<std::string>{"-config", config});
  ASSERT_TRUE(d->WaitForOutput("msg=\"ovixd listening\"", 20s)) << d->Output();
  ASSERT_TRUE(d->WaitForOutput("msg=\"retention: free-space floor\"", 20s)) << d->Output();
  auto list = Request(addr, "GET", "/api/recordings/a/main?" + Range(p1.from - 60000, p3.to));
  ASSERT_EQ(list.status, 200) << list.body;
  const json listed = json::parse(list.body);
  std::vector<storage::Segment> want;
  for (const auto& s : rows) {
    if (s.StartMS < p3.to) want.push_back(s);
  }
  ASSERT_EQ(listed.size(), want.size()) << list.body.substr(0, 2000);
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(listed[i]["id"], want[i].ID);
    EXPECT_EQ(listed[i]["start_ms"], want[i].StartMS);
    EXPECT_EQ(listed[i]["end_ms"], want[i].EndMS);
    EXPECT_EQ(listed[i]["init_hash"], want[i].InitHash);
  }

  // Two stretches: p1, and p2 with p3 joined on.
  auto cov = Request(
      addr, "GET",
      "/api/recordings/a/main/coverage?" + Range(p1.from - 60000, p3.to + 60000) + "&gap_ms=5000");
  ASSERT_EQ(cov.status, 200) << cov.body;
  EXPECT_EQ(json::parse(cov.body)["ranges"],
            json::array({json::array({p1.from, made[&p1]["last_end_ms"]}),
                         json::array({p2.from, made[&p3]["last_end_ms"]})}))
      << cov.body;

  // A synthetic row of each init: the bytes of its source, and init +
  // segment decode; the seek point of an instant inside one names it.
  for (const PiecePlan* p : {&p1, &p3}) {
    const storage::Segment& s = by_id[made[p]["first_id"].get<int64_t>() + 1];
    SCOPED_TRACE(s.Path);
    auto init = Request(addr, "GET", "/rec/a/main/init/" + s.InitHash + ".mp4");
    ASSERT_EQ(init.status, 200);
    auto seg = Request(addr, "GET", "/rec/segment/" + std::to_string(s.ID));
    ASSERT_EQ(seg.status, 200) << seg.body;
    EXPECT_TRUE(seg.body == ReadFile(s.Path));
    const std::string name = dir.path() + "/" + std::to_string(s.ID);
    {
      std::ofstream(name + ".init.mp4", std::ios::binary) << init.body;
      std::ofstream(name + ".m4s", std::ios::binary) << seg.body;
    }
    Probe probe = Decode(name + ".init.mp4", name + ".m4s");
    EXPECT_EQ(probe.error, "");
    EXPECT_NEAR(probe.frames, s.DurationMS / 100.0, 3);
    EXPECT_EQ(probe.codecs.count("h264"), 1u);

    ASSERT_FALSE(s.SeekPoints.empty());
    const storage::SeekPoint& k = s.SeekPoints.back();
    auto sp = Request(
        addr, "GET",
        "/api/recordings/a/main/seekpoint?at=" + std::to_string(s.StartMS + k.RelativeMS + 1));
    ASSERT_EQ(sp.status, 200) << sp.body;
    const json j = json::parse(sp.body);
    EXPECT_EQ(j["segment"]["id"], s.ID);
    EXPECT_EQ(j["keyframe_ms"], s.StartMS + k.RelativeMS);
    EXPECT_EQ(j["range_start"], k.Offset);
  }

  // Audio where the piece kept it: p1's sidecar becomes an AAC track, p2
  // has none to offer.
  int64_t with_audio = 0;
  for (int64_t id = made[&p1]["first_id"]; with_audio == 0; ++id) {
    if (!by_id[id].AudioPath.empty()) with_audio = id;
  }
  const int64_t without = made[&p2]["first_id"];
  auto av = Request(addr, "GET", "/rec/segmentav/" + std::to_string(with_audio));
  ASSERT_EQ(av.status, 200) << av.body;
  { std::ofstream(dir.path() + "/av.mp4", std::ios::binary) << av.body; }
  auto streams = proc::Run(Context::WithTimeout(Context::Background(), 60s),
                           {"ffprobe", "-v", "error", "-show_entries", "stream=codec_name", "-of",
                            "csv=p=0", dir.path() + "/av.mp4"});
  EXPECT_EQ(streams.output, "h264\naac\n");
  EXPECT_EQ(Request(addr, "HEAD", "/rec/segmentaudio/" + std::to_string(without)).status, 404);

  // Sheets inside p1 only, each cycle's where the source's were relative
  // to its first segment, each served.
  auto sheets = Request(addr, "GET", "/api/thumbnails/a/main?" + Range(p1.from - 60000, p3.to));
  ASSERT_EQ(sheets.status, 200) << sheets.body;
  const json listed_sheets = json::parse(sheets.body);
  auto real =
      Request(addr, "GET", "/api/thumbnails/a/main?" + Range(src_a.front().StartMS, NowMS()));
  ASSERT_EQ(real.status, 200) << real.body;
  int64_t cycle = 0;
  for (const auto& s : src_a) cycle += s.DurationMS;
  std::set<std::pair<int64_t, int64_t>> offsets;  // (from the first segment, length)
  for (const auto& t : json::parse(real.body)) {
    const int64_t offset = t["start_ms"].get<int64_t>() - src_a.front().StartMS;
    if (t["id"].get<int64_t>() > 0 && offset >= 0 && offset < cycle) {
      offsets.insert({offset, t["end_ms"].get<int64_t>() - t["start_ms"].get<int64_t>()});
    }
  }
  EXPECT_EQ(static_cast<int64_t>(listed_sheets.size()), made[&p1]["thumbs"].get<int64_t>());
  for (const auto& t : listed_sheets) {
    const int64_t start = t["start_ms"], end = t["end_ms"];
    EXPECT_GE(start, p1.from) << t.dump();
    EXPECT_LE(end, p1.to) << t.dump();
    EXPECT_TRUE(offsets.count({(start - p1.from) % cycle, end - start})) << t.dump() << real.body;
  }
  ASSERT_FALSE(listed_sheets.empty());
  auto jpeg = Request(addr, "GET",
                      "/rec/thumb/" + std::to_string(listed_sheets.back()["id"].get<int64_t>()));
  EXPECT_EQ(jpeg.status, 200);
  EXPECT_EQ(jpeg.body.substr(0, 2), "\xFF\xD8");

  const std::string out = d->Output();
  for (const char* line : {"recovered segment", "segment left unindexed", "quarantin",
                           "retention: evicted", "retention: pruned", "rebuilding"}) {
    EXPECT_EQ(out.find(line), std::string::npos) << line << "\n" << out;
  }
  for (const auto& s : rows) {
    EXPECT_TRUE(fs::exists(s.Path)) << s.Path;
  }
  const auto after = RowsOf(root, "a");
  EXPECT_GE(after.size(), rows.size());
  EXPECT_EQ(after.front().ID, rows.front().ID);
  d->Signal(SIGTERM);
  EXPECT_EQ(d->Wait(20s), 0) << d->Output();
}

}  // namespace
}  // namespace ovix::testing
