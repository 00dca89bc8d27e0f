// Hostile cameras against the real ingest, fan-out, recorder and muxers, in
// one process so the data each part holds can be read: a camera whose clock
// rewinds and leaps, one that never sends a second keyframe, one that sends
// random payloads. ffprobe judges the recorded files.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/encoding.h"
#include "mux/box.h"
#include "mux/fmp4.h"
#include "proc/proc.h"
#include "source/rtsp_source.h"
#include "storage/recorder.h"
#include "storage/store.h"
#include "stream/publisher.h"
#include "support/scriptcam.h"
#include "support/tempdir.h"

namespace ovix::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string H264SDP(const std::string& fmtp) {
  return "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=x\r\nt=0 0\r\nm=video 0 RTP/AVP 96\r\n"
         "a=rtpmap:96 H264/90000\r\na=fmtp:96 packetization-mode=1" +
         fmtp + "\r\na=control:track1\r\n";
}

// The largest value a sampled quantity reached.
struct Peak {
  std::atomic<size_t> max{0};
  void See(size_t v) {
    size_t m = max.load();
    while (v > m && !max.compare_exchange_weak(m, v)) {
    }
  }
};

// A low-latency fMP4 viewer, as /stream and /mse mux for theirs.
class LiveViewer : public domain::Subscriber {
 public:
  std::string ID() const override { return "viewer"; }
  Error OnStart(const domain::StreamInfo& info) override {
    auto m = mux::NewFMP4(100ms, info);
    if (!m) return m.error();
    (*m)->SetLowLatency(true);
    mux = std::move(*m);
    return {};
  }
  Error WritePacket(const domain::Packet& p) override {
    std::optional<mux::Fragment> f;
    if (Error e = mux->WritePacketFragment(p, &f)) return e;
    held.See(mux->HeldBytes());
    std::lock_guard lock(mu);
    if (f) {
      base_dts.push_back(f->BaseDTS);
      arrivals.push_back(std::chrono::steady_clock::now());
    }
    return {};
  }
  void OnStop(const Error&) override {}
  // Fragments that arrived after t.
  int FragmentsAfter(std::chrono::steady_clock::time_point t) {
    std::lock_guard lock(mu);
    return static_cast<int>(
        std::count_if(arrivals.begin(), arrivals.end(), [&](auto a) { return a > t; }));
  }
  std::unique_ptr<mux::FMP4> mux;
  Peak held;
  std::mutex mu;
  std::vector<int64_t> base_dts;
  std::vector<std::chrono::steady_clock::time_point> arrivals;
};

// Forwards to the recorder and samples what its muxer holds.
class Sampled : public domain::Subscriber {
 public:
  explicit Sampled(std::shared_ptr<storage::Recorder> r) : rec(std::move(r)) {}
  std::string ID() const override { return rec->ID(); }
  Error OnStart(const domain::StreamInfo& i) override { return rec->OnStart(i); }
  Error WritePacket(const domain::Packet& p) override {
    Error e = rec->WritePacket(p);
    held.See(rec->HeldBytes());
    return e;
  }
  void OnStop(const Error& err) override { rec->OnStop(err); }
  std::shared_ptr<storage::Recorder> rec;
  Peak held;
};

// The camera manager's bridge in small: a publisher per session with the
// recorder and a live viewer subscribed.
class Session : public domain::Subscriber {
 public:
  Session(std::vector<std::shared_ptr<domain::Subscriber>> subs, log::Logger log)
      : subs_(std::move(subs)), log_(std::move(log)) {}
  std::string ID() const override { return "session"; }
  Error OnStart(const domain::StreamInfo& info) override {
    pub_ = std::make_unique<stream::Publisher>(info, log_);
    for (auto& s : subs_) {
      auto sub = pub_->Subscribe(s);
      if (!sub) return sub.error();
      handles_.push_back(std::move(*sub));
    }
    return {};
  }
  Error WritePacket(const domain::Packet& p) override {
    pub_->Publish(p);
    prefix.See(pub_->PrefixBytes());
    published += p.Data.size();
    return {};
  }
  void OnStop(const Error&) override {
    if (pub_) pub_->Close();
    handles_.clear();
  }
  Peak prefix;
  std::atomic<size_t> published{0};

 private:
  std::vector<std::shared_ptr<domain::Subscriber>> subs_;
  log::Logger log_;
  std::unique_ptr<stream::Publisher> pub_;
  std::vector<stream::Subscription> handles_;
};

struct Rig {
  TempDir dir;
  std::shared_ptr<log::MemorySink> sink = std::make_shared<log::MemorySink>();
  log::Logger log{sink, log::Level::kInfo};
  std::unique_ptr<storage::Store> store;
  std::shared_ptr<Sampled> rec;
  std::shared_ptr<LiveViewer> viewer = std::make_shared<LiveViewer>();
  std::unique_ptr<Session> session;

  Rig(const std::string& stream_id, int segment_seconds) {
    config::StorageConfig cfg;
    cfg.path = dir.path();
    cfg.segment_seconds = segment_seconds;
    auto s = storage::Store::Open(cfg, log);
    EXPECT_TRUE(s.has_value()) << s.error().message();
    store = std::move(*s);
    domain::StreamInfo id{.ID = stream_id};
    auto r = storage::Recorder::New(store.get(), log, id);
    EXPECT_TRUE(r.has_value());
    rec = std::make_shared<Sampled>(*r);
    session = std::make_unique<Session>(
        std::vector<std::shared_ptr<domain::Subscriber>>{rec, viewer}, log);
  }
  // Runs one RTSP session against url for d (on another thread when asked).
  void Run(const std::string& stream_id, const std::string& url, Duration d) {
    source::RTSPSource src;
    src.StreamID = stream_id;
    src.URL = url;
    src.Log = log;
    (void)src.Start(Context::WithTimeout(Context::Background(), d), *session);
  }
  std::vector<storage::Segment> Rows() {
    auto rows = store->index().OldestGlobal(Context::Background(), 1000);
    EXPECT_TRUE(rows.has_value());
    return rows ? *rows : std::vector<storage::Segment>{};
  }
};

std::string ReadFile(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// (base decode time, end decode time) of each video run of a fragmented file.
std::vector<std::pair<uint64_t, uint64_t>> VideoRuns(const std::string& data) {
  std::vector<std::pair<uint64_t, uint64_t>> out;
  mux::BoxIterator it(data);
  mux::Box moof;
  Error err;
  while (it.Next(&moof, &err)) {
    if (moof.type != "moof") continue;
    mux::BoxIterator in(moof.payload);
    mux::Box traf;
    while (in.Next(&traf, &err)) {
      if (traf.type != "traf") continue;
      mux::BoxIterator parts(traf.payload);
      mux::Box b;
      uint32_t track = 0;
      uint64_t base = 0, total = 0;
      while (parts.Next(&b, &err)) {
        mux::FieldReader r(b.payload);
        if (b.type == "tfhd") {
          r.U32();
          track = r.U32();
        } else if (b.type == "tfdt") {
          base = (r.U32() >> 24) == 1 ? r.U64() : r.U32();
        } else if (b.type == "trun") {
          uint32_t flags = r.U32() & 0xFFFFFF;
          uint32_t n = r.U32();
          r.U32();  // data offset
          for (uint32_t k = 0; k < n; ++k) {
            total += r.U32();
            r.U32();
            if (flags & 0x400) r.U32();
            if (flags & 0x800) r.U32();
          }
        }
      }
      if (track == mux::kVideoTrack) out.emplace_back(base, base + total);
    }
  }
  EXPECT_FALSE(err) << err.message();
  return out;
}

// Frames ffprobe decodes from init + segment; -1 when it complains at all.
// (The scripted encoding has B-frames, which ingest times in decode order,
// so ffmpeg's own muxer would object to its output times; the decoder does
// not.)
int DecodedFrames(const std::string& init, const std::string& segment) {
  auto r =
      proc::Run(Context::WithTimeout(Context::Background(), 60s),
                {"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v", "-show_entries",
                 "stream=nb_read_frames", "-of", "csv=p=0", "concat:" + init + "|" + segment});
  if (r.err || r.output.find_first_not_of("0123456789\n") != std::string::npos) {
    ADD_FAILURE() << r.output;
    return -1;
  }
  return std::atoi(r.output.c_str());
}

int Count(const std::string& text, std::string_view needle) {
  int n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// The camera's clock rewinds to 0 at frame 75 (3 s; as a server does when
// another client joins a shared stream) and leaps an hour ahead at frame 150;
// every other sequence number is missing.
TEST(HostileCamera, TimestampRewindAndLeap) {
  auto aus = EncodeAccessUnits(false, 50, 25);
  ASSERT_EQ(aus.size(), 50u);
  ScriptCam cam({.sdp = H264SDP(""), .access_units = aus, .timestamp = [](size_t f) -> uint32_t {
                   if (f < 75) return static_cast<uint32_t>(500000 + f * 3600);
                   if (f < 150) return static_cast<uint32_t>((f - 75) * 3600);
                   return static_cast<uint32_t>(324000000 + f * 3600);
                 },
                 .sequence_gap = 1});
  const std::string id = "rewinder/main";
  Rig rig(id, 60);
  auto t0 = std::chrono::steady_clock::now();
  rig.Run(id, cam.url(), 8s);

  // Live: fragments kept coming after each jump, on a monotonic timeline.
  EXPECT_GE(rig.viewer->FragmentsAfter(t0 + 3500ms), 10);
  EXPECT_GE(rig.viewer->FragmentsAfter(t0 + 6500ms), 3);
  EXPECT_TRUE(std::is_sorted(rig.viewer->base_dts.begin(), rig.viewer->base_dts.end()));

  // Recording: a segment per clock, each closed at its jump, each with
  // monotonic decode times, each decoding clean.
  auto rows = rig.Rows();
  ASSERT_EQ(rows.size(), 3u) << rig.sink->Text();
  for (const auto& s : rows) {
    SCOPED_TRACE(s.Path);
    EXPECT_GT(s.SizeBytes, 0);
    EXPECT_GT(s.DurationMS, 1000);
    EXPECT_LE(s.DurationMS, 3100);
    auto runs = VideoRuns(ReadFile(s.Path));
    ASSERT_FALSE(runs.empty());
    for (size_t i = 1; i < runs.size(); ++i) EXPECT_LE(runs[i - 1].second, runs[i].first);
    auto [init, ok] = rig.store->FindInit("rewinder", "main", s.InitHash);
    ASSERT_TRUE(ok);
    // 75 frames a clock, less the wait for the keyframe after each jump (the
    // next one is 25 frames on, so 50 are left), and the last clock also
    // loses what the session's connect took from its 8 s.
    EXPECT_GE(DecodedFrames(init, s.Path), 45);
  }
  // One warning, naming camera, stream and jump; the second is counted in
  // the next line, due 30 s later. Likewise one line for hundreds of losses.
  std::string text = rig.sink->Text();
  EXPECT_EQ(Count(text, "rtsp packets lost"), 1) << text;
  int64_t lost = 0;
  for (const auto& n : source::NetworkSamples()) {
    if (n.StreamID == id) lost = n.PacketsLost;
  }
  EXPECT_GT(lost, 150);
  EXPECT_EQ(Count(text, "rtsp timestamp discontinuity"), 1) << text;
  EXPECT_NE(text.find("level=WARN msg=\"rtsp timestamp discontinuity\" cam=rewinder "
                      "stream=rewinder/main track=video jump=-"),
            std::string::npos)
      << text;
}

struct Hostile {
  const char* name;
  ScriptCamOptions cam;
  size_t max_recorder_held;  // bound on what the recorder's muxer holds
};

// One IDR, then P-frames for ever; or random payloads at about 8 Mbit/s.
// Memory held stays bounded, footage reaches disk in bounded segments.
TEST(HostileCamera, NoKeyframeAndGarbageStayBounded) {
  auto aus = EncodeAccessUnits(false, 50, 1000, "640x360", "2M");
  ASSERT_EQ(aus.size(), 50u);
  std::string sps, pps;
  for (const auto& n : aus[0]) {
    if (domain::NALType(domain::CodecH264, n) == domain::kH264SPS) sps = n;
    if (domain::NALType(domain::CodecH264, n) == domain::kH264PPS) pps = n;
  }
  std::string fmtp =
      ";sprop-parameter-sets=" + encoding::Base64Encode(sps) + "," + encoding::Base64Encode(pps);
  Hostile cases[] = {
      {"one keyframe", {.sdp = H264SDP(""), .access_units = aus, .loop_from = 1}, 0},
      {"garbage", {.sdp = H264SDP(fmtp), .frame_ms = 10, .garbage_packets_per_frame = 7}, 0},
  };
  int n = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptCam cam(c.cam);
    const std::string id = "hostile" + std::to_string(++n) + "/main";
    Rig rig(id, 1);
    rig.Run(id, cam.url(), 7s);
    size_t published = rig.session->published.load();
    ASSERT_GT(published, 0u) << rig.sink->Text();
    // Nothing holds more than the bounds, far less than what came in.
    EXPECT_LE(rig.rec->held.max.load(), mux::kMaxFragmentBytes + 8 * 1024 * 1024);
    EXPECT_LE(rig.viewer->held.max.load(), mux::kMaxFragmentBytes + 8 * 1024 * 1024);
    EXPECT_LE(rig.session->prefix.max.load(), stream::Publisher::kMaxPrefixBytes);
    EXPECT_LT(rig.rec->held.max.load(), published / 2);
    auto rows = rig.Rows();
    if (std::string(c.name) == "one keyframe") {
      // Segments of at most twice the segment length reach the index.
      ASSERT_GE(rows.size(), 2u) << rig.sink->Text();
      int64_t on_disk = 0;
      for (const auto& s : rows) {
        EXPECT_LE(s.DurationMS, 2100) << s.Path;
        EXPECT_EQ(s.SizeBytes, static_cast<int64_t>(fs::file_size(s.Path)));
        on_disk += s.SizeBytes;
      }
      EXPECT_GT(on_disk, static_cast<int64_t>(published / 2));
    }
  }
}

}  // namespace
}  // namespace ovix::testing
