// What keeping the snapshot wall fresh costs: 16 cameras' sub streams, one
// picture each per 10 s interval, decoded (a) by one ffmpeg run per picture
// from a one-fragment clip, as the extractor does, and (b) by one long-lived
// ovix-snapjpeg helper child per stream. Reports CPU seconds per picture and the
// share of one core for the 16 cameras; then the latency of latest.jpg served
// from a slot over loopback HTTP (p50/p95/p99 of 2000 requests).
//
//   snapshot_bench [pictures-per-mode]
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "base/files.h"
#include "http/router.h"
#include "http/server.h"
#include "proc/proc.h"
#include "snapshot/decoder.h"
#include "snapshot/extractor.h"
#include "snapshot/handler.h"
#include "support/httpclient.h"
#include "support/tempdir.h"

using namespace ovix;
using namespace std::chrono_literals;

namespace {

double ChildrenCPU() {
  rusage ru{};
  getrusage(RUSAGE_CHILDREN, &ru);
  return ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec +
         ru.ru_stime.tv_usec / 1e6;
}

// utime + stime of a running process, in seconds.
double ProcessCPU(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::vector<std::string> fields;
  size_t at = close + 2;
  while (at < stat.size()) {
    auto sp = stat.find(' ', at);
    fields.push_back(stat.substr(at, sp - at));
    if (sp == std::string::npos) break;
    at = sp + 1;
  }
  // Fields from the state: utime is the 12th, stime the 13th after ')'.
  if (fields.size() < 13) return 0;
  return (std::stod(fields[11]) + std::stod(fields[12])) /
         static_cast<double>(sysconf(_SC_CLK_TCK));
}

void Run(const std::vector<std::string>& argv) {
  auto r = proc::Run(Context::WithTimeout(Context::Background(), 120s), argv);
  if (r.err) {
    std::fprintf(stderr, "%s: %s\n", argv[0].c_str(), r.output.c_str());
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int pictures = argc > 1 ? std::atoi(argv[1]) : 40;
  testing::TempDir dir;
  // A sub stream's keyframe (640x360, H.264), as Annex-B and as a one-fragment clip.
  const std::string key = dir.path() + "/key.h264", clip = dir.path() + "/clip.mp4";
  // Cameras' sub streams mostly have no B-frames; BFRAMES=3 makes a stream
  // with them (the helper decodes the keyframe alone either way).
  const char* bframes = std::getenv("BFRAMES") ? std::getenv("BFRAMES") : "0";
  Run({"ffmpeg",
       "-hide_banner",
       "-loglevel",
       "error",
       "-y",
       "-f",
       "lavfi",
       "-i",
       "testsrc=size=640x360:rate=25",
       "-frames:v",
       "1",
       "-c:v",
       "libx264",
       "-pix_fmt",
       "yuv420p",
       "-bf",
       bframes,
       "-f",
       "h264",
       key});
  std::printf("keyframe: 640x360 H.264, %s B-frames\n", bframes);
  Run({"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-i", key, "-c", "copy", "-movflags",
       "frag_keyframe+empty_moov", clip});
  const std::string unit = files::ReadAll(key).value_or("");
  const double per_second = 16.0 / 10.0;  // 16 cameras, one picture each per 10 s

  // (a) One ffmpeg run per picture.
  snapshot::Extractor extract({.FFMPEGPath = "ffmpeg", .JPEGQuality = 4, .Width = 640});
  double before = ChildrenCPU();
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < pictures; i++) {
    if (Error e = extract.Extract(Context::Background(), "", clip, 0, dir.path() + "/one.jpg")) {
      std::fprintf(stderr, "extract: %s\n", e.message().c_str());
      return 1;
    }
  }
  double one_shot = (ChildrenCPU() - before) / pictures;
  double one_wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / pictures;
  std::printf(
      "one ffmpeg run per picture: %.4f CPU-s per picture (%.0f ms wall); 16 cameras / 10 s: %.1f "
      "%% of one core\n",
      one_shot, one_wall * 1000, one_shot * per_second * 100);

  // (b) One long-lived helper per stream: the first picture starts it, the
  // rest reuse it.
  snapshot::KeyframeDecoder dec(domain::CodecH264, {.Width = 640});
  auto first = dec.Decode(Context::WithTimeout(Context::Background(), 30s), unit);
  if (!first) {
    std::fprintf(stderr, "decode: %s\n", first.error().message().c_str());
    return 1;
  }
  const double child_before = ProcessCPU(dec.pid()), self_before = ProcessCPU(::getpid());
  t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < pictures; i++) {
    auto jpeg = dec.Decode(Context::WithTimeout(Context::Background(), 30s), unit);
    if (!jpeg) {
      std::fprintf(stderr, "decode: %s\n", jpeg.error().message().c_str());
      return 1;
    }
  }
  const double kept = (ProcessCPU(dec.pid()) - child_before) / pictures;
  // The daemon's side of the exchange (timeouts, pipes) is this process's.
  const double self = (ProcessCPU(::getpid()) - self_before) / pictures;
  const double kept_wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / pictures;
  std::printf(
      "long-lived helper: %.4f CPU-s per picture (%.1f ms wall); 16 cameras / 10 s: %.2f %% of "
      "one core"
      " (children: %d start); the caller's side: %.4f CPU-s per picture (%.2f %%)\n",
      kept, kept_wall * 1000, kept * per_second * 100, dec.starts(), self, self * per_second * 100);

  // latest.jpg from a slot.
  config::StorageConfig cfg;
  cfg.path = dir.path() + "/rec";
  auto store = storage::Store::Open(
      cfg, log::Logger(std::make_shared<log::MemorySink>(), log::Level::kError));
  if (!store) return 1;
  auto live = std::make_shared<snapshot::LiveSnapshotter>(
      [](const std::string&) { return nullptr; },
      [] { return std::vector<snapshot::SnapshotTarget>{}; }, extract, dir.path() + "/live",
      log::Logger());
  (void)files::MakeDirs(dir.path() + "/live");
  (void)files::WriteAtomic(dir.path() + "/live/cam.0.jpg", *first);
  auto handler = std::make_shared<snapshot::SnapshotHandler>(
      std::shared_ptr<storage::Store>(std::move(*store)), extract, log::Logger());
  handler->live = live;
  handler->LiveMaxAge = std::chrono::hours(1);  // the slot stays fresh: no refresh in the way
  http::Router router;
  snapshot::RegisterRoutes(router, {}, handler);
  http::ServerOptions o;
  o.addr = "127.0.0.1:0";
  http::Server server(o, router.AsHandler());
  if (server.Listen()) return 1;
  std::thread serve([&] { (void)server.Serve(); });
  testing::Conn c(server.Addr());
  std::vector<double> ms;
  for (int i = 0; i < 2000; i++) {
    auto s = std::chrono::steady_clock::now();
    c.Send("GET /api/snapshot/cam/latest.jpg HTTP/1.1\r\nHost: x\r\n\r\n");
    auto r = c.Read();
    if (r.status != 200) {
      std::fprintf(stderr, "latest.jpg: %d\n", r.status);
      return 1;
    }
    ms.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - s).count());
  }
  std::sort(ms.begin(), ms.end());
  std::printf(
      "latest.jpg from a slot (%zu bytes, keep-alive): p50 %.3f ms, p95 %.3f ms, p99 %.3f ms\n",
      first->size(), ms[ms.size() / 2], ms[ms.size() * 95 / 100], ms[ms.size() * 99 / 100]);
  server.Close();
  serve.join();
  return 0;
}
