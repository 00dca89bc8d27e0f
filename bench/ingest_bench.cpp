// Ingest cost. Part one: depacketise + assemble throughput (MB/s) per codec
// over RTP packets made from a real encoding. Part two (with --cpu SECONDS):
// the CPU this process spends pulling a 4 Mbit/s stream from the test camera
// with RTSPSource into a null subscriber, as % of one core.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstring>
#include <regex>
#include <thread>

#include "domain/media.h"
#include "proc/proc.h"
#include "rtsp/rtp.h"
#include "source/rtsp_source.h"

namespace {

using namespace ovix;

// RTP payloads (single NAL units and fragments of 1400 bytes) of a real
// 640x360 encoding at about 4 Mbit/s.
struct Stream {
  // Packet i takes its payload from storage[i], so both vectors gain one entry per packet and
  // storage must stay unchanged while the packets are in use.
  std::vector<rtsp::RTPPacket> packets;
  std::vector<std::string> storage;
  // Sum of the payload sizes, fragment headers included; the throughput figure is based on it.
  size_t bytes = 0;
};

// Encodes 100 frames with ffmpeg, splits the output into NAL units, groups these into access units
// and cuts them into RTP payloads.
Stream Packetize(bool h265) {
  std::vector<std::string> argv = {
      "ffmpeg",    "-hide_banner", "-loglevel", "error",
      "-f",        "lavfi",        "-i",        "testsrc2=size=640x360:rate=25",
      "-frames:v", "100",          "-b:v",      "4M",
      "-pix_fmt",  "yuv420p",      "-g",        "50"};
  if (h265) {
    argv.insert(argv.end(),
                {"-c:v", "libx265", "-x265-params", "log-level=error:aud=1", "-f", "hevc", "-"});
  } else {
    argv.insert(argv.end(),
                {"-c:v", "libx264", "-bsf:v", "h264_metadata=aud=insert", "-f", "h264", "-"});
  }
  auto res =
      proc::Run(Context::WithTimeout(Context::Background(), std::chrono::seconds(120)), argv);
  Stream s;
  std::vector<std::vector<std::string>> aus;
  domain::ForEachNAL(res.output, [&](std::string_view nal) {
    int type = domain::NALType(h265 ? domain::CodecH265 : domain::CodecH264, nal);
    // Types 35 (H.265) and 9 (H.264) are access unit delimiters, which the encoder options above
    // insert. Each opens a new access unit and is itself dropped; the empty check covers a stream
    // that starts with another NAL unit.
    if (type == (h265 ? 35 : 9) || aus.empty()) aus.emplace_back();
    if (type != (h265 ? 35 : 9)) aus.back().emplace_back(nal);
  });
  for (size_t f = 0; f < aus.size(); ++f) {
    for (size_t i = 0; i < aus[f].size(); ++i) {
      const std::string& nal = aus[f][i];
      std::vector<std::string> payloads;
      if (nal.size() <= 1400) {
        payloads.push_back(nal);
      } else {
        // The NAL header is not copied into the fragments, since their own headers carry its
        // fields. An H.264 unit of 3000 bytes is cut at offsets 1, 1401 and 2801, giving 1400,
        // 1400 and 199 bytes.
        size_t hdr = h265 ? 2 : 1;
        for (size_t off = hdr; off < nal.size(); off += 1400) {
          bool start = off == hdr, end = off + 1400 >= nal.size();
          std::string p;
          if (h265) {
            // Type 49 marks an H.265 fragmentation unit. The mask keeps the bits around the type
            // field, and the original type moves to the third byte beside the start and end flags.
            p += static_cast<char>((static_cast<uint8_t>(nal[0]) & 0x81) | (49 << 1));
            p += nal[1];
            p += static_cast<char>((start ? 0x80 : 0) | (end ? 0x40 : 0) |
                                   ((static_cast<uint8_t>(nal[0]) >> 1) & 0x3F));
          } else {
            // Type 28 is FU-A. A header byte of 0x65 becomes 0x7C, followed by 0x85 in the first
            // fragment, 0x05 in the middle ones and 0x45 in the last.
            p += static_cast<char>((static_cast<uint8_t>(nal[0]) & 0xE0) | 28);
            p += static_cast<char>((start ? 0x80 : 0) | (end ? 0x40 : 0) |
                                   (static_cast<uint8_t>(nal[0]) & 0x1F));
          }
          p += nal.substr(off, 1400);
          payloads.push_back(p);
        }
      }
      for (size_t k = 0; k < payloads.size(); ++k) {
        s.storage.push_back(payloads[k]);
        s.bytes += payloads[k].size();
        rtsp::RTPPacket pkt;
        // RTP video runs on a 90 kHz clock, so 25 frames per second are 3600 ticks apart. All
        // packets of an access unit share the timestamp.
        pkt.timestamp = static_cast<uint32_t>(f * 3600);
        // Set only on the last fragment of the last NAL unit, which tells the receiver that the
        // access unit is complete.
        pkt.marker = i + 1 == aus[f].size() && k + 1 == payloads.size();
        s.packets.push_back(pkt);
      }
    }
  }
  // Done in a separate pass once storage has stopped growing, because growth can move the strings
  // and invalidate anything that refers to their bytes.
  for (size_t i = 0; i < s.packets.size(); ++i) s.packets[i].payload = s.storage[i];
  return s;
}

void BM_Depacketize(benchmark::State& state) {
  const bool h265 = state.range(0) == 1;
  // Static, so both encodings are made once, on the first call, and stay outside the timed loop.
  static Stream streams[2] = {Packetize(false), Packetize(true)};
  const Stream& s = streams[h265 ? 1 : 0];
  for (auto _ : state) {
    // A fresh depacketizer per iteration, because the timestamps start again at 0 and no state may
    // carry over from the previous pass.
    rtsp::VideoDepacketizer d(h265);
    size_t aus = 0;
    std::string annexb;
    for (const auto& p : s.packets) {
      auto out = d.Feed(p);
      if (!out) continue;
      for (const auto& au : *out) {
        // Clearing keeps the capacity, so later access units mostly reuse the buffer.
        annexb.clear();
        for (const auto& n : au.nalus) domain::AppendAnnexB(&annexb, n);
        aus += domain::IsKeyframeAccessUnit(h265 ? domain::CodecH265 : domain::CodecH264, annexb);
      }
    }
    benchmark::DoNotOptimize(aus);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.bytes));
  state.SetLabel(h265 ? "h265" : "h264");
}
BENCHMARK(BM_Depacketize)->Arg(0)->Arg(1);

void BM_AAC(benchmark::State& state) {
  // Three 200-byte units per packet, as a camera at 48 kHz would send.
  std::string payload = std::string{0, 48, 6, 64, 6, 64, 6, 64} + std::string(600, 'a');
  rtsp::RTPPacket p;
  p.payload = payload;
  p.marker = true;
  // The sizes are 13 bits of length and 3 of index, matching the payload: 0, 48 announces 48
  // header bits, and each pair 6, 64 is 1600, or 200 after dropping the 3 index bits.
  rtsp::AACDepacketizer d(13, 3, 3);
  for (auto _ : state) benchmark::DoNotOptimize(d.Feed(p));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * payload.size()));
}
BENCHMARK(BM_AAC);

// Accepts every packet and only counts its bytes, so the measured CPU is that of the source; the
// count yields the printed bit rate.
class Null : public domain::Subscriber {
 public:
  std::string ID() const override { return "null"; }
  Error OnStart(const domain::StreamInfo&) override { return {}; }
  Error WritePacket(const domain::Packet& p) override {
    bytes += p.Data.size();
    return {};
  }
  void OnStop(const Error&) override {}
  size_t bytes = 0;
};

// User and system CPU seconds of this process.
std::pair<double, double> CPUSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return {static_cast<double>(ru.ru_utime.tv_sec) + static_cast<double>(ru.ru_utime.tv_usec) / 1e6,
          static_cast<double>(ru.ru_stime.tv_sec) + static_cast<double>(ru.ru_stime.tv_usec) / 1e6};
}

int IngestCPU(const char* testcam, int seconds) {
  std::string cmd = std::string(testcam) +
                    " --port 0 --video h264 --audio pcma --size 1280x720 --fps 25 --gop 50 "
                    "--bitrate 4000 --pattern snow";
  FILE* cam = popen(cmd.c_str(), "r");
  char line[256] = {0};
  if (!cam || !fgets(line, sizeof line, cam)) return 1;
  std::cmatch m;
  if (!std::regex_search(line, m, std::regex(R"(rtsp://\S+)"))) return 1;
  source::RTSPSource src;
  src.StreamID = "bench/main";
  src.URL = m.str(0);
  Null sink;
  auto ctx = Context::WithTimeout(Context::Background(), std::chrono::seconds(seconds));
  // RUSAGE_SELF leaves out child processes, so the camera's encoding work is not counted.
  auto [user0, sys0] = CPUSeconds();
  auto t0 = std::chrono::steady_clock::now();
  // Runs on this thread under the context's time limit. The returned error is printed as the
  // reason for stopping, not treated as a failure.
  Error err = src.Start(ctx, sink);
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  auto [user1, sys1] = CPUSeconds();
  double user = user1 - user0, sys = sys1 - sys0;
  std::printf(
      "ingest of a %.2f Mbit/s stream for %.0f s: %.3f s CPU = %.3f %% of one core "
      "(user %.3f %%, kernel %.3f %%; %s)\n",
      static_cast<double>(sink.bytes) * 8 / wall / 1e6, wall, user + sys, (user + sys) / wall * 100,
      user / wall * 100, sys / wall * 100, err.message().c_str());
  std::fflush(stdout);
  // The camera has to be ended first, since pclose waits for the child to exit.
  std::system("pkill -f 'testcam --port 0 --video h264 --audio pcma --size 1280x720'");
  pclose(cam);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // ingest_bench --cpu SECONDS TESTCAM
  if (argc == 4 && std::strcmp(argv[1], "--cpu") == 0)
    return IngestCPU(argv[3], std::atoi(argv[2]));
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
