// The muxer against real camera output, with ffprobe/ffmpeg as the judge.
#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include "mux/fmp4.h"
#include "proc/proc.h"
#include "source/rtsp_source.h"
#include "support/tempdir.h"
#include "support/testcam.h"

namespace ovix::mux {
namespace {

using namespace std::chrono_literals;

// Records packets from a test camera over RTSP, muxes them to MP4 and lets ffprobe and ffmpeg
// check the result. Record runs a session into a Capture, which copies each payload because a
// packet only refers to its bytes; Record then points each packet at its own copy. The tests
// replay that capture through FMP4, write Init plus fragments to a temporary file, and compare the
// probe's output with counts kept during the replay. One test tries several codec pairs in both
// latency modes, the other joins two muxers' output with Stitcher.
struct OwnedPacket {
  std::string data;
  domain::Packet p;
};

// Keeps a copy of every packet of one session, from the first keyframe on.
class Capture : public domain::Subscriber {
 public:
  std::string ID() const override { return "capture"; }
  Error OnStart(const domain::StreamInfo& i) override {
    std::lock_guard lock(mu);
    info = i;
    return {};
  }
  Error WritePacket(const domain::Packet& p) override {
    std::lock_guard lock(mu);
    // Everything before the first video keyframe is dropped, audio too, so a replay can be decoded
    // from its first packet; later packets are all kept.
    if (packets.empty() && (p.Audio || !p.Keyframe)) return {};
    // p.Data still refers to the source's bytes here; Record repoints it once the strings no
    // longer move.
    packets.push_back({std::string(p.Data), p});
    return {};
  }
  void OnStop(const Error&) override {}
  std::mutex mu;
  domain::StreamInfo info;
  std::vector<OwnedPacket> packets;
};

struct Captured {
  domain::StreamInfo info;
  std::vector<OwnedPacket> packets;  // moved, never copied: Data points into data
};

Captured Record(const std::vector<std::string>& cam_args, Duration how_long) {
  auto cam = ovix::testing::StartTestCamera(cam_args);
  // EXPECT rather than ASSERT, since a fatal assertion can't be used in a function that returns a
  // value.
  EXPECT_FALSE(cam.url.empty());
  source::RTSPSource src;
  src.StreamID = "cam/main";
  src.URL = cam.url;
  src.Log = log::Logger(std::make_shared<log::MemorySink>(), log::Level::kInfo);
  Capture cap;
  (void)src.Start(Context::WithTimeout(Context::Background(), how_long), cap);
  Captured out{cap.info, std::move(cap.packets)};
  // Only now are the elements in their final place. Short strings may hold their bytes inside the
  // object, so a Data set before the vector grew could point into an old element. Moving the
  // vector as a whole leaves its elements where they are.
  for (auto& op : out.packets) op.p.Data = op.data;
  return out;
}

nlohmann::json Probe(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"ffprobe", "-v", "error", "-of", "json"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = proc::Run(Context::WithTimeout(Context::Background(), 60s), argv);
  EXPECT_FALSE(r.err) << r.err.message() << r.output;
  auto j = nlohmann::json::parse(r.output, nullptr, false);
  EXPECT_FALSE(j.is_discarded()) << r.output;
  return j;
}

// Decodes every frame; returns what ffmpeg complained about.
std::string DecodeErrors(const std::string& path) {
  auto r = proc::Run(Context::WithTimeout(Context::Background(), 60s),
                     {"ffmpeg", "-v", "error", "-i", path, "-f", "null", "-"});
  // Empty means success: a failed run gives its error and output, a successful one whatever ffmpeg
  // printed at error level.
  return r.err ? r.err.message() + ": " + r.output : r.output;
}

struct Case {
  const char* name;
  std::vector<std::string> cam;
  const char* codec;
  const char* audio;  // "" when the MP4 has no audio track
};

TEST(FMP4Media, RealCameraOutputProbesAndDecodes) {
  // PCMA is expected to be absent from the file: BuildInit muxes only AAC, so that case has one
  // stream.
  Case cases[] = {
      {"h264 + aac", {"--video", "h264", "--audio", "aac"}, "h264", "aac"},
      {"h265", {"--video", "h265", "--audio", "none"}, "hevc", ""},
      {"h264 + pcma", {"--video", "h264", "--audio", "pcma"}, "h264", ""},
  };
  ovix::testing::TempDir dir;
  for (const auto& c : cases) {
    std::vector<std::string> args = c.cam;
    args.insert(args.end(), {"--size", "640x360", "--fps", "25", "--gop", "25"});
    // 6 s: the camera may take 2 s or more before its first keyframe.
    Captured cap = Record(args, 6s);
    ASSERT_GE(cap.packets.size(), 40u) << c.name;
    for (bool low_latency : {false, true}) {
      std::string label = std::string(c.name) + (low_latency ? " low-latency" : "");
      auto m = FMP4::New(low_latency ? Duration(100ms) : Duration(1s), cap.info);
      ASSERT_TRUE(m.has_value()) << label << ": " << m.error().message();
      (*m)->SetLowLatency(low_latency);
      std::string file = (*m)->Init(), out;
      int video = 0, fragments = 0, keyed = 0;
      int64_t first_dts = -1, last_dts = 0;
      for (const auto& op : cap.packets) {
        std::optional<Fragment> f;
        ASSERT_FALSE((*m)->WritePacketFragment(op.p, &f)) << label;
        if (f) {
          ++fragments;
          keyed += f->StartsWithKeyframe;
          file += f->Bytes;
        }
        if (!op.p.Audio) {
          ++video;
          if (first_dts < 0) first_dts = op.p.DTS;
          last_dts = op.p.DTS;
        }
      }
      // The last fragment is still open when the packets end; without Flush its frames would be
      // missing from ffprobe's count.
      ASSERT_FALSE((*m)->Flush(&out));
      file += out;
      if (!low_latency) {
        EXPECT_EQ(keyed, fragments) << label;  // the capture starts at a keyframe
      } else {
        EXPECT_GE(fragments, 20) << label;
      }
      std::string path =
          dir.Write(std::string("out-") + std::to_string(low_latency) + ".mp4", file);

      auto j =
          Probe({"-show_entries",
                 "stream=codec_name,codec_type,width,height,sample_rate,channels,nb_read_frames,"
                 "duration",
                 "-count_frames", path});
      const auto& streams = j["streams"];
      ASSERT_EQ(streams.size(), std::string(c.audio).empty() ? 1u : 2u) << label << j.dump();
      EXPECT_EQ(streams[0]["codec_name"], c.codec) << label;
      EXPECT_EQ(streams[0]["width"], 640) << label;
      EXPECT_EQ(streams[0]["height"], 360) << label;
      // ffprobe gives frame counts and sample rates as JSON strings but width and channels as
      // numbers, hence the mixed types.
      EXPECT_EQ(streams[0]["nb_read_frames"], std::to_string(video)) << label;
      if (!std::string(c.audio).empty()) {
        EXPECT_EQ(streams[1]["codec_name"], c.audio) << label;
        EXPECT_EQ(streams[1]["sample_rate"], "16000") << label;
        EXPECT_EQ(streams[1]["channels"], 1) << label;
      }
      // The video track's own length: the file's also covers audio, whose
      // alignment follows arrival times and so the machine's load.
      double duration = std::stod(streams[0]["duration"].get<std::string>());
      // First to last DTS leaves out the last frame's own 40 ms, which the 0.2 s tolerance covers.
      double want = static_cast<double>(last_dts - first_dts) / 90000.0;
      EXPECT_NEAR(duration, want, 0.2) << label;
      EXPECT_EQ(DecodeErrors(path), "") << label;
    }
  }
}

TEST(FMP4Media, StitchedSegmentsPlayAsOneStream) {
  Captured cap = Record(
      {"--video", "h264", "--audio", "aac", "--size", "640x360", "--fps", "25", "--gop", "25"}, 5s);
  ASSERT_GE(cap.packets.size(), 60u);
  // Two recorded segments, each from its own muxer as the recorder makes
  // them, split at a keyframe in the middle.
  size_t split = cap.packets.size() / 2;
  // Move on to a video keyframe so the second muxer, like the first, starts with a decodable
  // frame.
  while (split < cap.packets.size() &&
         (cap.packets[split].p.Audio || !cap.packets[split].p.Keyframe)) {
    ++split;
  }
  ASSERT_LT(split, cap.packets.size());
  std::string init, segments[2];
  int video = 0;
  for (int s = 0; s < 2; ++s) {
    auto m = FMP4::New(1s, cap.info);
    ASSERT_TRUE(m.has_value());
    init = (*m)->Init();
    std::string out;
    for (size_t i = s ? split : 0; i < (s ? cap.packets.size() : split); ++i) {
      ASSERT_FALSE((*m)->WritePacket(cap.packets[i].p, &out));
      // out is added after every call, so WritePacket must leave only that call's bytes in it.
      segments[s] += out;
      video += !cap.packets[i].p.Audio;
    }
    ASSERT_FALSE((*m)->Flush(&out));
    segments[s] += out;
  }
  // One Stitcher for both segments: it carries each track's next decode time from one call to the
  // next.
  Stitcher st;
  std::string file = init;
  for (const auto& seg : segments) {
    auto r = st.Fragment(seg);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    file += *r;
  }
  ovix::testing::TempDir dir;
  std::string path = dir.Write("stitched.mp4", file);
  EXPECT_EQ(DecodeErrors(path), "");

  auto j = Probe({"-select_streams", "v", "-show_entries", "packet=dts,duration", path});
  const auto& packets = j["packets"];
  ASSERT_EQ(packets.size(), static_cast<size_t>(video));
  // Each DTS must equal the sum of the durations before it, for example 0, 3600, 7200, so a gap or
  // overlap at the joint fails.
  int64_t expect = 0;
  for (const auto& p : packets) {
    ASSERT_EQ(p["dts"].get<int64_t>(), expect) << j.dump();
    expect += p["duration"].get<int64_t>();
  }
  auto a = Probe(
      {"-select_streams", "a", "-show_entries", "packet=dts", "-read_intervals", "%+#1", path});
  ASSERT_FALSE(a["packets"].empty());
  EXPECT_EQ(a["packets"][0]["dts"], 0);  // audio starts at zero too
}

}  // namespace
}  // namespace ovix::mux
