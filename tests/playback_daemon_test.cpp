// Playback of recordings through the real daemon: two real test cameras
// recorded once for the whole suite, every playback route fetched over
// loopback HTTP, and ffmpeg/ffprobe judging what comes back. A second
// daemon shows retention passing over a segment while a reader holds it.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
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

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string ConfigFor(const std::string& addr, const std::string& root, int segment_seconds,
                      const std::vector<std::pair<std::string, std::string>>& cams,
                      const std::string& storage_extra = "") {
  std::string cfg = "server:\n  addr: \"" + addr + "\"\nstorage:\n  path: " + root +
                    "\n  segment_seconds: " + std::to_string(segment_seconds) + "\n" +
                    storage_extra + "cameras:\n";
  for (const auto& [id, url] : cams) {
    cfg += "  " + id + ":\n    enabled: true\n    streams:\n      - {id: main, url: \"" + url +
           "\", enabled: true}\n";
  }
  return cfg;
}

// The indexed segments of cam/main, oldest first.
std::vector<storage::Segment> RowsOf(const std::string& root, const std::string& cam) {
  std::vector<storage::Segment> out;
  for (auto& s : Rows(root)) {
    if (s.Camera == cam && s.Stream == "main") out.push_back(std::move(s));
  }
  std::sort(out.begin(), out.end(), [](const storage::Segment& a, const storage::Segment& b) {
    return a.StartMS < b.StartMS;
  });
  return out;
}

// ffmpeg decodes input completely; its complaints ("" when clean).
std::string DecodeErrors(const std::vector<std::string>& input_args) {
  std::vector<std::string> argv = {"ffmpeg", "-v", "error"};
  argv.insert(argv.end(), input_args.begin(), input_args.end());
  argv.insert(argv.end(), {"-f", "null", "-"});
  auto r = proc::Run(Context::WithTimeout(Context::Background(), 120s), argv);
  return r.err ? r.err.message() + " " + r.output : r.output;
}

// ffprobe's "key=value" lines for entries (e.g. "stream=codec_type").
std::vector<std::string> ProbeLines(const std::string& input, const std::string& entries) {
  auto r =
      proc::Run(Context::WithTimeout(Context::Background(), 60s),
                {"ffprobe", "-v", "error", "-show_entries", entries, "-of", "default=nw=1", input});
  EXPECT_FALSE(r.err) << input << ": " << r.output;
  std::vector<std::string> out;
  std::istringstream lines(r.output);
  for (std::string l; std::getline(lines, l);) out.push_back(l);
  return out;
}

// The video elementary stream of input, as ffmpeg copies it out (H.264).
std::string VideoStream(const std::string& input, const std::string& scratch) {
  auto r = proc::Run(Context::WithTimeout(Context::Background(), 60s),
                     {"ffmpeg", "-v", "error", "-i", input, "-map", "0:v:0", "-c", "copy", "-f",
                      "h264", "-y", scratch});
  EXPECT_FALSE(r.err) << input << ": " << r.output;
  return ReadFile(scratch);
}

struct Packet {
  double pts = 0, dts = 0;
  bool key = false;
};

// The packets of one stream ("v" or "a") of input, in file order.
std::vector<Packet> Packets(const std::string& input, const std::string& stream,
                            const std::string& scratch,
                            const std::vector<std::string>& input_options = {}) {
  std::vector<std::string> argv = {"ffprobe", "-v", "error"};
  argv.insert(argv.end(), input_options.begin(), input_options.end());
  argv.insert(argv.end(),
              {"-select_streams", stream, "-show_entries", "packet=pts_time,dts_time,flags", "-of",
               "csv=p=0", "-o", scratch, input});
  auto r = proc::Run(Context::WithTimeout(Context::Background(), 60s), argv);
  EXPECT_FALSE(r.err) << input << ": " << r.output;
  std::vector<Packet> out;
  std::istringstream lines(ReadFile(scratch));
  for (std::string l; std::getline(lines, l);) {
    Packet p;
    size_t c1 = l.find(','), c2 = l.find(',', c1 + 1);
    if (c1 == std::string::npos || c2 == std::string::npos) continue;
    p.pts = std::atof(l.c_str());
    p.dts = std::atof(l.c_str() + c1 + 1);
    p.key = l.compare(c2 + 1, 1, "K") == 0;
    out.push_back(p);
  }
  return out;
}

// A client that reads slowly: a small receive buffer, and only what the
// test asks for.
class SlowReader {
 public:
  SlowReader(const std::string& addr, const std::string& target) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int small = 4096;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    timeval tv{20, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1))));
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return;
    std::string req =
        "GET " + target + " HTTP/1.1\r\nHost: " + addr + "\r\nConnection: close\r\n\r\n";
    (void)::send(fd_, req.data(), req.size(), MSG_NOSIGNAL);
  }
  ~SlowReader() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Reads the response head; returns the status line and headers.
  std::string Head() {
    while (buf_.find("\r\n\r\n") == std::string::npos && Fill()) {
    }
    size_t end = buf_.find("\r\n\r\n");
    if (end == std::string::npos) return "";
    std::string head = buf_.substr(0, end);
    buf_.erase(0, end + 4);
    return head;
  }
  // Up to n body bytes.
  std::string Read(size_t n) {
    while (buf_.size() < n && Fill()) {
    }
    std::string out = buf_.substr(0, std::min(n, buf_.size()));
    buf_.erase(0, out.size());
    return out;
  }

 private:
  bool Fill() {
    char tmp[1024];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }
  int fd_ = -1;
  std::string buf_;
};

int64_t ContentLength(const std::string& head) {
  std::string lower = head;
  std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
  size_t at = lower.find("\r\ncontent-length:");
  return at == std::string::npos ? -1 : std::atoll(head.c_str() + at + 17);
}

// One recording shared by the suite: an H.264 camera with G.711 A-law
// audio (kept in a sidecar) and an H.265 camera with AAC (inside the
// segments), 10-second segments, three of them closed per camera before the
// first test runs; the daemon keeps recording meanwhile.
struct Recording {
  std::vector<std::pair<std::string, TestCamera>> cams;
  TempDir dir;
  std::string root = dir.path() + "/rec";
  std::string addr = "127.0.0.1:" + std::to_string(FreePort());
  std::string config;
  // A listing of the hour before the recording began, asked as soon as the
  // daemon was up: the epoch ms it was asked at, and its status.
  int64_t early_query_ms = 0;
  int early_query_status = 0;
  std::unique_ptr<Daemon> daemon;
  std::string error;  // why the recording is unusable ("" when fine)
};

class Playback : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    rec_ = new Recording;
    Recording& r = *rec_;
    r.cams.emplace_back("pcma", StartTestCamera({"--video", "h264", "--audio", "pcma", "--fps",
                                                 "25", "--gop", "25", "--size", "640x360"}));
    r.cams.emplace_back("aac", StartTestCamera({"--video", "h265", "--audio", "aac", "--fps", "25",
                                                "--gop", "50", "--size", "640x360"}));
    for (const auto& [id, cam] : r.cams) {
      if (cam.url.empty()) r.error = "test camera " + id + " did not start";
    }
    if (!r.error.empty()) return;
    r.config = r.dir.Write("c.yaml", ConfigFor(r.addr, r.root, 10,
                                               {{r.cams[0].first, r.cams[0].second.url},
                                                {r.cams[1].first, r.cams[1].second.url}}));
    r.daemon = std::make_unique<Daemon>(std::vector<std::string>{"-config", r.config});
    if (!r.daemon->WaitForOutput("msg=\"recorder started\"", 20s) ||
        !r.daemon->WaitForOutput("msg=\"ovixd listening\"", 20s)) {
      r.error = "daemon did not start: " + r.daemon->Output();
      return;
    }
    r.early_query_ms = NowMS();
    r.early_query_status =
        Request(r.addr, "GET",
                "/api/recordings/pcma/main?from=" + std::to_string(r.early_query_ms - 3600000) +
                    "&to=" + std::to_string(r.early_query_ms - 121000))
            .status;
    for (int i = 0; i < 90; ++i) {
      std::this_thread::sleep_for(1s);
      if (RowsOf(r.root, "pcma").size() >= 3 && RowsOf(r.root, "aac").size() >= 3) return;
    }
    r.error = "fewer than three segments per camera were recorded: " + r.daemon->Output();
  }
  static void TearDownTestSuite() {
    if (rec_->daemon) {
      rec_->daemon->Signal(SIGTERM);
      EXPECT_EQ(rec_->daemon->Wait(20s), 0) << rec_->daemon->Output();
    }
    delete rec_;
    rec_ = nullptr;
  }
  void SetUp() override { ASSERT_EQ(rec_->error, ""); }

  static const std::string& addr() { return rec_->addr; }
  static const std::string& root() { return rec_->root; }
  static std::vector<storage::Segment> RowsFor(const std::string& cam) {
    return RowsOf(rec_->root, cam);
  }
  static Response Get(const std::string& target,
                      const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    return Request(rec_->addr, "GET", target, headers);
  }
  static std::string InitFile(const storage::Segment& s) {
    return storage::InitPath(rec_->root, s.Camera, s.Stream, s.InitHash);
  }
  static std::string Scratch(const std::string& name) { return scratch_.path() + "/" + name; }
  static std::string Put(const std::string& name, const std::string& bytes) {
    return scratch_.Write(name, bytes);
  }

  static inline Recording* rec_ = nullptr;
  static inline TempDir scratch_;
};

TEST_F(Playback, ListingIsTheIndexFollowedByTheSegmentBeingWritten) {
  for (const std::string cam : {"pcma", "aac"}) {
    SCOPED_TRACE(cam);
    // Both the long-range query (read from the index directly) and a
    // near-live window (served from the handler's cache, which may lag the
    // index by its short lifetime, hence the retries).
    for (bool near_live : {false, true}) {
      SCOPED_TRACE(near_live ? "near-live window" : "whole range");
      std::vector<storage::Segment> rows;
      json list;
      for (int attempt = 0; attempt < 20; ++attempt) {
        rows = RowsFor(cam);
        std::string q = near_live ? "?from=" + std::to_string(rows.front().StartMS - 1000) +
                                        "&to=" + std::to_string(NowMS() + 1000)
                                  : "?from=0&to=" + std::to_string(NowMS() + 600000);
        auto r = Get("/api/recordings/" + cam + "/main" + q);
        ASSERT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(r.Header("Content-Type").rfind("application/json", 0), 0u);
        list = json::parse(r.body);
        if (list.size() == rows.size() + 1 && RowsFor(cam).size() == rows.size()) break;
        std::this_thread::sleep_for(500ms);
      }
      ASSERT_EQ(list.size(), rows.size() + 1) << list.dump();
      for (size_t i = 0; i < rows.size(); ++i) {
        const auto& e = list[i];
        const auto& s = rows[i];
        EXPECT_EQ(e["id"], s.ID);
        EXPECT_EQ(e["cam"], cam);
        EXPECT_EQ(e["stream"], "main");
        EXPECT_EQ(e["start_ms"], s.StartMS);
        EXPECT_EQ(e["end_ms"], s.EndMS);
        EXPECT_EQ(e["duration_ms"], s.DurationMS);
        EXPECT_EQ(e["size_bytes"], s.SizeBytes);
        EXPECT_EQ(e["codec"], cam == "pcma" ? "h264" : "h265");
        EXPECT_EQ(e["init_hash"], s.InitHash);
        EXPECT_EQ(e.value("seekable", false), true);
      }
      const auto& open = list.back();
      EXPECT_EQ(open["id"], 0);
      EXPECT_EQ(open["size_bytes"], 0);
      EXPECT_FALSE(open.contains("seekable"));
      EXPECT_EQ(open["cam"], cam);
      EXPECT_EQ(open["codec"], rows.back().Codec);
      EXPECT_EQ(open["init_hash"], rows.back().InitHash);
      // It starts where the last closed one ended (wall-clock starts).
      EXPECT_NEAR(open["start_ms"].get<double>(), static_cast<double>(rows.back().EndMS), 2000);
      EXPECT_GE(open["end_ms"].get<int64_t>(), open["start_ms"].get<int64_t>());
    }
  }
}

TEST_F(Playback, EveryIndexedSegmentDecodesAsFetched) {
  for (const std::string cam : {"pcma", "aac"}) {
    for (const auto& s : RowsFor(cam)) {
      SCOPED_TRACE(s.Path);
      auto init = Get("/rec/" + cam + "/main/init/" + s.InitHash + ".mp4");
      ASSERT_EQ(init.status, 200) << init.body;
      EXPECT_EQ(init.Header("Cache-Control"), "public, max-age=31536000, immutable");
      EXPECT_EQ(init.Header("Content-Type"), "video/mp4");
      EXPECT_EQ(init.body, ReadFile(InitFile(s)));
      auto seg = Get("/rec/segment/" + std::to_string(s.ID));
      ASSERT_EQ(seg.status, 200) << seg.body;
      EXPECT_EQ(seg.Header("Cache-Control"), "public, max-age=86400");
      EXPECT_EQ(seg.Header("Content-Length"), std::to_string(s.SizeBytes));
      ASSERT_EQ(seg.body.size(), static_cast<size_t>(s.SizeBytes));
      EXPECT_TRUE(seg.body == ReadFile(s.Path));
      std::string name = std::to_string(s.ID);
      Probe p = Decode(Put(name + ".init.mp4", init.body), Put(name + ".m4s", seg.body));
      EXPECT_EQ(p.error, "");
      EXPECT_NEAR(p.frames, s.DurationMS / 40.0, 3);
      EXPECT_TRUE(p.codecs.count(cam == "pcma" ? "h264" : "hevc"));
      EXPECT_EQ(p.codecs.count("aac"), cam == "aac" ? 1u : 0u);
    }
  }
}

TEST_F(Playback, RangeFromASeekPointIsAKeyframeTail) {
  for (const std::string cam : {"pcma", "aac"}) {
    SCOPED_TRACE(cam);
    auto rows = RowsFor(cam);
    const storage::Segment& s = rows[1];
    ASSERT_GE(s.SeekPoints.size(), 3u);
    const storage::SeekPoint sp = s.SeekPoints[s.SeekPoints.size() / 2];
    ASSERT_GT(sp.Offset, 0);
    const std::string file = ReadFile(s.Path);
    const std::string id = std::to_string(s.ID);
    auto tail = Get("/rec/segment/" + id, {{"Range", "bytes=" + std::to_string(sp.Offset) + "-"}});
    ASSERT_EQ(tail.status, 206) << tail.body;
    EXPECT_EQ(tail.Header("Content-Range"), "bytes " + std::to_string(sp.Offset) + "-" +
                                                std::to_string(s.SizeBytes - 1) + "/" +
                                                std::to_string(s.SizeBytes));
    EXPECT_EQ(tail.Header("Content-Length"), std::to_string(s.SizeBytes - sp.Offset));
    EXPECT_TRUE(tail.body == file.substr(static_cast<size_t>(sp.Offset)));
    std::string init = InitFile(s);
    std::string tail_file = Put(cam + "-tail.m4s", tail.body);
    Probe p = Decode(init, tail_file);
    EXPECT_EQ(p.error, "");
    // The frames from the seek point on, and the first is a keyframe.
    EXPECT_NEAR(p.frames, (s.DurationMS - sp.RelativeMS) / 40.0, 3);
    auto packets = Packets("concat:" + init + "|" + tail_file, "v", Scratch(cam + "-tail.csv"));
    ASSERT_FALSE(packets.empty());
    EXPECT_TRUE(packets.front().key);

    // A bounded range and a suffix range are exact too.
    auto mid = Get("/rec/segment/" + id, {{"Range", "bytes=" + std::to_string(sp.Offset) + "-" +
                                                        std::to_string(sp.Offset + 99)}});
    ASSERT_EQ(mid.status, 206);
    EXPECT_TRUE(mid.body == file.substr(static_cast<size_t>(sp.Offset), 100));
    auto suffix = Get("/rec/segment/" + id, {{"Range", "bytes=-100"}});
    ASSERT_EQ(suffix.status, 206);
    EXPECT_TRUE(suffix.body == file.substr(file.size() - 100));
  }
}

TEST_F(Playback, SegmentWithSidecarAudioComesWithAnAACTrack) {
  auto pcma = RowsFor("pcma");
  const storage::Segment& s = pcma[0];
  auto av = Get("/rec/segmentav/" + std::to_string(s.ID));
  ASSERT_EQ(av.status, 200) << av.body;
  EXPECT_EQ(av.Header("Content-Type"), "video/mp4");
  std::string file = Put("av.mp4", av.body);
  auto streams = ProbeLines(file, "stream=codec_name");
  EXPECT_EQ(streams, (std::vector<std::string>{"codec_name=h264", "codec_name=aac"}));
  EXPECT_EQ(DecodeErrors({"-i", file}), "");
  auto duration = ProbeLines(file, "format=duration");
  ASSERT_EQ(duration.size(), 1u);
  EXPECT_NEAR(std::atof(duration[0].c_str() + 9), s.DurationMS / 1000.0, 1.0);
  // Made once: a second fetch is the same file.
  auto again = Get("/rec/segmentav/" + std::to_string(s.ID));
  ASSERT_EQ(again.status, 200);
  EXPECT_TRUE(again.body == av.body);

  // The video is the segment's, every frame of it, whatever the length of
  // the sidecar (A-law arrives in packets, so it often ends a little before
  // the video).
  for (const auto& row : pcma) {
    SCOPED_TRACE(row.Path);
    auto merged = Get("/rec/segmentav/" + std::to_string(row.ID));
    ASSERT_EQ(merged.status, 200) << merged.body;
    std::string name = "av-" + std::to_string(row.ID);
    std::string video = VideoStream(Put(name + ".mp4", merged.body), Scratch(name + ".h264"));
    std::string recorded =
        VideoStream("concat:" + InitFile(row) + "|" + row.Path, Scratch(name + ".segment.h264"));
    EXPECT_EQ(video.size(), recorded.size());
    EXPECT_TRUE(video == recorded);
  }
  // An audio drop-out: the sidecar ends halfway (and is newer than what was
  // merged from it before, so the merge is made again). Still every frame.
  const storage::Segment& cut = pcma.back();
  fs::resize_file(cut.AudioPath, fs::file_size(cut.AudioPath) / 2);
  auto merged = Get("/rec/segmentav/" + std::to_string(cut.ID));
  ASSERT_EQ(merged.status, 200) << merged.body;
  std::string video = VideoStream(Put("cut.mp4", merged.body), Scratch("cut.h264"));
  EXPECT_EQ(video.size(),
            ReadFile(Scratch("av-" + std::to_string(cut.ID) + ".segment.h264")).size());
  auto audio = ProbeLines(Scratch("cut.mp4"), "stream=codec_type");
  EXPECT_EQ(audio, (std::vector<std::string>{"codec_type=video", "codec_type=audio"}));

  // Without a sidecar it is the plain segment.
  auto aac = RowsFor("aac");
  auto plain = Get("/rec/segmentav/" + std::to_string(aac[0].ID));
  ASSERT_EQ(plain.status, 200) << plain.body;
  EXPECT_TRUE(plain.body == ReadFile(aac[0].Path));
}

TEST_F(Playback, SidecarAudioAloneIsASelfContainedAACFile) {
  auto pcma = RowsFor("pcma");
  const storage::Segment& s = pcma[1];
  const std::string target = "/rec/segmentaudio/" + std::to_string(s.ID);
  // A HEAD starts the preparation in the background; one asked while it
  // runs starts nothing (204); one after it is done may start another (202).
  auto first = Request(addr(), "HEAD", target);
  EXPECT_EQ(first.status, 202);
  auto second = Request(addr(), "HEAD", target);
  EXPECT_TRUE(second.status == 204 || second.status == 202) << second.status;
  auto audio = Get(target);
  ASSERT_EQ(audio.status, 200) << audio.body;
  EXPECT_EQ(audio.Header("Content-Type"), "audio/mp4");
  std::string file = Put("audio.mp4", audio.body);
  EXPECT_EQ(ProbeLines(file, "stream=codec_type,codec_name"),
            (std::vector<std::string>{"codec_name=aac", "codec_type=audio"}));
  EXPECT_EQ(DecodeErrors({"-i", file}), "");
  auto duration = ProbeLines(file, "format=duration");
  ASSERT_EQ(duration.size(), 1u);
  EXPECT_NEAR(std::atof(duration[0].c_str() + 9), s.DurationMS / 1000.0, 1.0);

  // The AAC camera's audio is inside its segments: nothing to prepare.
  auto aac = RowsFor("aac");
  const std::string none = "/rec/segmentaudio/" + std::to_string(aac[0].ID);
  EXPECT_EQ(Get(none).status, 404);
  EXPECT_EQ(Request(addr(), "HEAD", none).status, 404);
}

TEST_F(Playback, VODPlaylistPlaysTheRecordedSegments) {
  for (const std::string cam : {"pcma", "aac"}) {
    SCOPED_TRACE(cam);
    auto rows = RowsFor(cam);
    // Short of the last row's end, where the next segment may start (it
    // could be indexed meanwhile).
    const std::string target = "/hls/" + cam +
                               "/main/vod.m3u8?from=" + std::to_string(rows.front().StartMS) +
                               "&to=" + std::to_string(rows.back().EndMS - 500);
    auto r = Get(target);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_NE(r.body.find("#EXTM3U"), std::string::npos);
    EXPECT_NE(r.body.find("#EXT-X-ENDLIST"), std::string::npos);
    EXPECT_NE(
        r.body.find("#EXT-X-MAP:URI=\"/rec/" + cam + "/main/init/" + rows[0].InitHash + ".mp4\""),
        std::string::npos)
        << r.body;
    std::vector<std::string> entries, want;
    std::istringstream lines(r.body);
    for (std::string l; std::getline(lines, l);) {
      if (l.starts_with("/rec/segment/")) entries.push_back(l);
    }
    double total = 0;
    for (const auto& s : rows) {
      want.push_back("/rec/segment/" + std::to_string(s.ID));
      total += s.DurationMS / 1000.0;
    }
    EXPECT_EQ(entries, want) << r.body;

    // ffmpeg's HLS reader checks segment URIs for media file extensions
    // unless told not to; ours name segments by id.
    const std::string url = "http://" + addr() + target;
    EXPECT_EQ(DecodeErrors({"-extension_picky", "0", "-i", url}), "");
    auto probed = Packets(url, "v", Scratch(cam + "-vod.csv"), {"-extension_picky", "0"});
    ASSERT_FALSE(probed.empty());
    EXPECT_NEAR(probed.back().dts - probed.front().dts, total, 0.5 * rows.size() + 0.5);
    EXPECT_NEAR(static_cast<double>(probed.size()), total * 25, 5.0 * rows.size());
  }
}

TEST_F(Playback, ContinuousStreamCrossesSegmentBoundariesInOrder) {
  for (const std::string cam : {"pcma", "aac"}) {
    SCOPED_TRACE(cam);
    auto rows = RowsFor(cam);
    auto r = Get("/playback/" + cam + "/main?start=" + std::to_string(rows.front().StartMS));
    ASSERT_EQ(r.status, 200) << r.body;
    double covered = 0;
    for (const auto& s : rows) covered += s.DurationMS / 1000.0;
    std::string file = Put(cam + "-stream.mp4", r.body);
    EXPECT_EQ(DecodeErrors({"-i", file}), "");
    std::map<std::string, double> ends;
    for (const std::string kind : {"v", "a"}) {
      if (kind == "a" && cam == "pcma") continue;  // its audio is in the sidecar
      SCOPED_TRACE(kind);
      auto packets = Packets(file, kind, Scratch(cam + "-stream-" + kind + ".csv"));
      ASSERT_FALSE(packets.empty());
      EXPECT_TRUE(kind == "a" || packets.front().key);
      // Decode times only go forward: a fragment placed over the end of
      // the one before it repeats time (ffmpeg flags the overlap "discard").
      int overlaps = 0;
      for (size_t i = 1; i < packets.size(); ++i) {
        if (packets[i].dts <= packets[i - 1].dts) {
          if (++overlaps <= 3) {
            ADD_FAILURE() << "packet " << i << " at " << packets[i].dts << " after "
                          << packets[i - 1].dts;
          }
        }
      }
      EXPECT_EQ(overlaps, 0);
      // Every closed segment's media, at least, one after the other.
      EXPECT_GE(packets.back().dts - packets.front().dts, covered - 1.0 * rows.size());
      ends[kind] = packets.back().dts;
    }
    // Audio does not slip behind the video (fragments laid end to end by
    // durations that miss a sample would make it end early). Video a loaded
    // recorder lost (a slow subscriber resumes at the next keyframe) closes
    // up in the stitched stream, so the video may end first.
    if (ends.count("a")) {
      EXPECT_GE(ends["a"], ends["v"] - 0.5);
    }
  }
}

TEST_F(Playback, CoverageHoldsEveryRecordedSegment) {
  for (const std::string cam : {"pcma", "aac"}) {
    SCOPED_TRACE(cam);
    auto rows = RowsFor(cam);
    const int64_t from = rows.front().StartMS - 60000, to = NowMS() + 60000;
    auto r = Get("/api/recordings/" + cam + "/main/coverage?from=" + std::to_string(from) +
                 "&to=" + std::to_string(to) + "&gap_ms=5000");
    ASSERT_EQ(r.status, 200) << r.body;
    auto j = json::parse(r.body);
    EXPECT_EQ(j["from"], from);
    EXPECT_EQ(j["to"], to);
    EXPECT_EQ(j["gap_ms"], 5000);
    // Back-to-back segments (and the one being written) make one range.
    ASSERT_EQ(j["ranges"].size(), 1u) << r.body;
    EXPECT_EQ(j["ranges"][0][0], rows.front().StartMS);
    EXPECT_GE(j["ranges"][0][1].get<int64_t>(), rows.back().EndMS);

    // Clipped to the range asked for.
    const int64_t a = rows[0].StartMS + 1000, b = rows[1].EndMS - 1000;
    auto clipped = Get("/api/recordings/" + cam + "/main/coverage?from=" + std::to_string(a) +
                       "&to=" + std::to_string(b) + "&gap_ms=5000");
    ASSERT_EQ(clipped.status, 200) << clipped.body;
    EXPECT_EQ(json::parse(clipped.body)["ranges"],
              json::parse("[[" + std::to_string(a) + "," + std::to_string(b) + "]]"));

    // Without closing gaps the ranges are ordered, apart and hold each row.
    auto exact = Get("/api/recordings/" + cam + "/main/coverage?from=" + std::to_string(from) +
                     "&to=" + std::to_string(to));
    ASSERT_EQ(exact.status, 200) << exact.body;
    auto ranges = json::parse(exact.body)["ranges"];
    ASSERT_FALSE(ranges.empty());
    for (size_t i = 0; i < ranges.size(); ++i) {
      EXPECT_LE(ranges[i][0].get<int64_t>(), ranges[i][1].get<int64_t>());
      if (i > 0) {
        EXPECT_GT(ranges[i][0].get<int64_t>(), ranges[i - 1][1].get<int64_t>());
      }
    }
    for (const auto& s : rows) {
      bool held = false;
      for (const auto& x : ranges) {
        held |= x[0].get<int64_t>() <= s.StartMS && s.EndMS <= x[1].get<int64_t>();
      }
      EXPECT_TRUE(held) << s.ID << " [" << s.StartMS << "," << s.EndMS << "] " << exact.body;
    }
  }
}

// A segment's file removed while a slow client reads it: the response
// already under way completes from the open file, byte for byte; a new
// fetch is a 404, never a short 200.
TEST_F(Playback, FileRemovedUnderASlowReaderStillCompletesThenIsGone) {
  auto rows = RowsFor("aac");
  const storage::Segment& s = rows.back();
  const std::string original = ReadFile(s.Path);
  ASSERT_EQ(original.size(), static_cast<size_t>(s.SizeBytes));
  const std::string target = "/rec/segment/" + std::to_string(s.ID);
  {
    SlowReader reader(addr(), target);
    std::string head = reader.Head();
    ASSERT_EQ(head.rfind("HTTP/1.1 200", 0), 0u) << head;
    ASSERT_EQ(ContentLength(head), s.SizeBytes);
    std::string body = reader.Read(100);
    ASSERT_EQ(body.size(), 100u);
    ASSERT_EQ(::unlink(s.Path.c_str()), 0);
    body += reader.Read(original.size() + 1 - body.size());  // one more: nothing follows
    EXPECT_EQ(body.size(), original.size());
    EXPECT_TRUE(body == original);
  }
  auto gone = Get(target);
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.body, "404 page not found\n");
  // Put back, so the rest of the suite sees the recording whole.
  WriteFile(s.Path, original);
  auto back = Get(target);
  EXPECT_EQ(back.status, 200);
  EXPECT_TRUE(back.body == original);
}

// Client mistakes get their 4xx, and none of them is logged as an error.
TEST_F(Playback, BadInputGetsAClearAnswerAndNoErrorLogged) {
  auto pcma = RowsFor("pcma");
  const storage::Segment& s = pcma[0];
  const std::string id = std::to_string(s.ID), size = std::to_string(s.SizeBytes);
  const std::string list = "/api/recordings/pcma/main";
  const std::string cov = list + "/coverage";
  const std::string init = "/rec/pcma/main/init/";
  struct Case {
    std::string target;
    int status;
    std::string body;  // the exact body; "*" any
    std::string range = "";
  };
  const std::vector<Case> cases = {
      {list + "?from=abc", 400, "invalid from\n"},
      {list + "?to=12x", 400, "invalid to\n"},
      {list + "?from=1e3", 400, "invalid from\n"},
      {list + "?from=0x10", 400, "invalid from\n"},
      {list + "?from=99999999999999999999", 400, "invalid from\n"},
      {list + "?to=-99999999999999999999", 400, "invalid to\n"},
      {list + "?from=2000&to=1000", 200, "[]\n"},
      {"/api/recordings/nosuchcam/main", 200, "[]\n"},
      {"/api/recordings/a.b/main", 400, "invalid camera or stream identifier\n"},
      {"/api/recordings/pcma/%2e%2e", 400, "invalid camera or stream identifier\n"},
      {"/api/recordings/%2e%2e/main", 400, "invalid camera or stream identifier\n"},
      {cov + "?from=x", 400, "invalid from\n"},
      {cov + "?from=2000&to=1000", 400, "from after to\n"},
      {cov + "?gap_ms=-1", 400, "invalid gap_ms\n"},
      {cov + "?gap_ms=86400001", 400, "invalid gap_ms\n"},
      // The widest range there is: answered, not overflowed.
      {cov + "?from=-9223372036854775808&to=9223372036854775807", 200, "*"},
      {list + "?from=-9223372036854775808&to=9223372036854775807", 200, "*"},
      {"/rec/segment/abc", 400, "invalid segment id\n"},
      {"/rec/segment/99999999999999999999", 400, "invalid segment id\n"},
      {"/rec/segment/99999999", 404, "404 page not found\n"},
      {"/rec/segment/0", 404, "404 page not found\n"},
      {"/rec/segment/-1", 404, "404 page not found\n"},
      {"/rec/segmentav/abc", 400, "invalid segment id\n"},
      {"/rec/segmentav/99999999", 404, "404 page not found\n"},
      {"/rec/segmentaudio/abc", 400, "invalid segment id\n"},
      {"/rec/segmentaudio/99999999", 404, "404 page not found\n"},
      {init + "x.txt", 400, "init filename must end in .mp4\n"},
      {init + "0123456789abcdef.mp4", 404, "404 page not found\n"},
      {init + ".mp4", 400, "invalid identifier\n"},
      {init + "a.b.mp4", 400, "invalid identifier\n"},
      {init + "%2e%2e.mp4", 400, "invalid identifier\n"},
      {init + "..%2f..%2f..%2findex.db", 400, "init filename must end in .mp4\n"},
      {init + "..%2f..%2finit%2f" + s.InitHash + ".mp4", 400, "invalid identifier\n"},
      {"/rec/a.b/main/init/" + s.InitHash + ".mp4", 400, "invalid identifier\n"},
      {"/rec/%2e%2e/main/init/" + s.InitHash + ".mp4", 400, "invalid identifier\n"},
      // Another camera's init name under this camera is not found.
      {"/rec/aac/main/init/" + s.InitHash + ".mp4", 404, "404 page not found\n"},
      {"/rec/segment/" + id, 416, "invalid range\n", "bytes=" + size + "-"},
      {"/rec/segment/" + id, 416, "invalid range\n", "bytes=" + size + "-" + size + "0"},
      {"/hls/pcma/main/vod.m3u8?from=1000&to=2000", 404, "*"},
      {"/hls/pcma/main/vod.m3u8?from=abc", 400, "invalid from\n"},
      {"/hls/a.b/main/vod.m3u8", 400, "invalid camera or stream identifier\n"},
      {"/playback/pcma/main?start=abc", 400, "invalid start\n"},
      {"/playback/pcma/main?start=" + std::to_string(NowMS() + 86400000), 404, "*"},
      {"/playback/a.b/main?start=0", 400, "invalid camera or stream identifier\n"},
  };
  const size_t logged_before = rec_->daemon->Output().size();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + (c.range.empty() ? "" : " Range: " + c.range));
    auto r = c.range.empty() ? Get(c.target) : Get(c.target, {{"Range", c.range}});
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.body != "*") {
      EXPECT_EQ(r.body, c.body);
    }
    if (c.status == 416) {
      EXPECT_EQ(r.Header("Content-Range"), "bytes */" + size);
    }
  }
  EXPECT_EQ(Get("/api/version").status, 200);  // still serving
  std::string logged = rec_->daemon->Output().substr(logged_before);
  EXPECT_EQ(logged.find("level=ERROR"), std::string::npos) << logged;
}

// Retention on a daemon whose free-space floor can never be met (it would
// delete every closed segment on each run): the segment a slow client is
// reading is passed over and its response completes in full; the segments
// deleted answer 404. A daemon of its own, run while the suite's goes on
// recording (the historic listing below needs that time to pass anyway).
TEST_F(Playback, RetentionPassesOverASegmentBeingServed) {
  // Noise at 8 Mbit/s: 10-second segments of about 10 MB, far more than the
  // socket buffers between the daemon and a reader that does not read.
  auto cam = StartTestCamera({"--video", "h264", "--audio", "none", "--fps", "25", "--gop", "25",
                              "--size", "640x360", "--bitrate", "8000", "--pattern", "snow"});
  ASSERT_FALSE(cam.url.empty());
  TempDir dir;
  std::string root = dir.path() + "/rec";
  std::string addr = "127.0.0.1:" + std::to_string(FreePort());
  Daemon d({"-config", dir.Write("c.yaml", ConfigFor(addr, root, 10, {{"cam", cam.url}},
                                                     "  min_free_gb: 1000000\n"))},
           {"OVIXD_DEBUG=1"});
  // Retention runs at start (nothing recorded yet) and a minute later.
  ASSERT_TRUE(d.WaitForOutput("msg=\"retention: free-space floor\"", 20s)) << d.Output();
  // Two closed segments to choose from (the camera writes less than its
  // bit rate on a loaded machine), unless the wait runs out with one.
  std::vector<storage::Segment> rows;
  for (int i = 0; i < 40 && rows.size() < 2; ++i) {
    std::this_thread::sleep_for(1s);
    rows = RowsOf(root, "cam");
  }
  ASSERT_FALSE(rows.empty()) << d.Output();
  ASSERT_EQ(d.Output().find("retention: evicted segments"), std::string::npos)
      << "the run at start found segments already";
  // The largest one is held. It must outgrow what the kernel can take off
  // the daemon's hands (the most a TCP send buffer grows to, plus a margin
  // for the reader's 4 KB window), or the response would be written in full
  // before retention runs.
  const storage::Segment held =
      *std::max_element(rows.begin(), rows.end(),
                        [](const auto& a, const auto& b) { return a.SizeBytes < b.SizeBytes; });
  int64_t wmem_max = 4 << 20;
  {
    std::ifstream wmem("/proc/sys/net/ipv4/tcp_wmem");
    int64_t lo = 0, dflt = 0, max = 0;
    if (wmem >> lo >> dflt >> max) wmem_max = max;
  }
  ASSERT_GT(held.SizeBytes, wmem_max + (512 << 10)) << "too small to keep the daemon writing";
  const std::string original = ReadFile(held.Path);
  SlowReader reader(addr, "/rec/segment/" + std::to_string(held.ID));
  std::string head = reader.Head();
  ASSERT_EQ(head.rfind("HTTP/1.1 200", 0), 0u) << head;
  ASSERT_EQ(ContentLength(head), held.SizeBytes);
  std::string body = reader.Read(1000);

  // Every segment indexed until the run; those it deletes must answer 404.
  std::set<int64_t> seen;
  for (int i = 0; i < 90 && d.Output().find("retention: evicted segments") == std::string::npos;
       ++i) {
    for (const auto& s : RowsOf(root, "cam")) seen.insert(s.ID);
    std::this_thread::sleep_for(1s);
  }
  ASSERT_TRUE(d.WaitForOutput("msg=\"retention: evicted segments\"", 1s)) << d.Output();
  std::string out = d.Output();
  EXPECT_NE(out.find("msg=\"retention: segment held by reader, skipping\""), std::string::npos)
      << out;
  EXPECT_NE(out.find("id=" + std::to_string(held.ID) + " path=" + held.Path), std::string::npos)
      << out;
  auto after = RowsOf(root, "cam");
  ASSERT_FALSE(after.empty());
  EXPECT_EQ(after.front().ID, held.ID);
  EXPECT_TRUE(fs::exists(held.Path));
  std::set<int64_t> kept;
  for (const auto& s : after) kept.insert(s.ID);
  int evicted = 0;
  for (int64_t id : seen) {
    if (kept.count(id)) continue;
    ++evicted;
    auto r = Request(addr, "GET", "/rec/segment/" + std::to_string(id));
    EXPECT_EQ(r.status, 404) << id << ": " << r.body;
  }
  EXPECT_GE(evicted, 1);

  body += reader.Read(original.size() + 1 - body.size());  // one more: nothing follows
  EXPECT_EQ(body.size(), original.size());
  EXPECT_TRUE(body == original);
  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait(20s), 0) << d.Output();
}

// A range that ended more than two minutes ago is "historic" to the
// handler's cache. A historic listing asked before a segment existed must
// not hide that segment from a later historic listing whose range holds it.
// (The cache widens a historic range to whole UTC hours, so when the suite
// starts in the first two minutes of an hour the early listing's window
// does not reach the segment and this passes without showing anything.)
TEST_F(Playback, HistoricListingShowsSegmentsIndexedAfterAnEarlierListing) {
  ASSERT_EQ(rec_->early_query_status, 200);
  const storage::Segment first = RowsFor("pcma").front();
  // Wait until the first segment's start is itself two minutes old.
  while (NowMS() < first.StartMS + 122000) std::this_thread::sleep_for(1s);
  const int64_t from = rec_->early_query_ms - 3600000, to = NowMS() - 121000;
  ASSERT_GE(to, first.StartMS);
  auto r =
      Get("/api/recordings/pcma/main?from=" + std::to_string(from) + "&to=" + std::to_string(to));
  ASSERT_EQ(r.status, 200) << r.body;
  auto list = json::parse(r.body);
  ASSERT_FALSE(list.empty());
  EXPECT_EQ(list[0]["id"], first.ID) << r.body;
  auto vod =
      Get("/hls/pcma/main/vod.m3u8?from=" + std::to_string(from) + "&to=" + std::to_string(to));
  EXPECT_EQ(vod.status, 200) << vod.body;
  EXPECT_NE(vod.body.find("/rec/segment/" + std::to_string(first.ID) + "\n"), std::string::npos)
      << vod.body;
}

// What is derived from a sidecar is kept by segment id. An index made anew
// (lost or damaged, rebuilt from the files) numbers the segments afresh: a
// file derived for an old id must not be served for the segment that has
// that id now. Restarts the suite's daemon, so it runs last.
TEST_F(Playback, DerivedAudioFollowsTheSegmentAcrossAnIndexRebuild) {
  // The merged video of each segment, by path, before the rebuild.
  std::map<std::string, std::string> before;
  for (const auto& s : RowsFor("pcma")) {
    auto av = Get("/rec/segmentav/" + std::to_string(s.ID));
    ASSERT_EQ(av.status, 200) << s.ID;
    std::string name = "before-" + std::to_string(s.ID);
    before[s.Path] = VideoStream(Put(name + ".mp4", av.body), Scratch(name + ".h264"));
  }
  std::map<std::string, int64_t> old_ids;
  for (const auto& s : Rows(root())) old_ids[s.Path] = s.ID;
  rec_->daemon->Signal(SIGTERM);
  ASSERT_EQ(rec_->daemon->Wait(20s), 0) << rec_->daemon->Output();
  for (const char* f : {"/index.db", "/index.db-wal", "/index.db-shm"}) fs::remove(root() + f);
  rec_->daemon = std::make_unique<Daemon>(std::vector<std::string>{"-config", rec_->config});
  ASSERT_TRUE(rec_->daemon->WaitForOutput("msg=\"index rebuilt from segment files\"", 60s))
      << rec_->daemon->Output();
  ASSERT_TRUE(rec_->daemon->WaitForOutput("msg=\"recorder started\"", 20s))
      << rec_->daemon->Output();
  ASSERT_TRUE(rec_->daemon->WaitForOutput("msg=\"ovixd listening\"", 20s))
      << rec_->daemon->Output();
  int renumbered = 0;
  for (const auto& s : RowsFor("pcma")) {
    if (!before.count(s.Path)) continue;  // closed at or after the restart
    SCOPED_TRACE(s.Path + " was " + std::to_string(old_ids[s.Path]) + ", now " +
                 std::to_string(s.ID));
    renumbered += old_ids[s.Path] != s.ID ? 1 : 0;
    auto av = Get("/rec/segmentav/" + std::to_string(s.ID));
    ASSERT_EQ(av.status, 200) << av.body;
    std::string name = "rebuilt-" + std::to_string(s.ID);
    EXPECT_TRUE(VideoStream(Put(name + ".mp4", av.body), Scratch(name + ".h264")) ==
                before[s.Path]);
  }
  std::printf("segments numbered anew by the rebuild: %d\n", renumbered);
}

}  // namespace
}  // namespace ovix::testing
