// Camera event collector cost. Part one (Google Benchmark): the parse rate of
// an alertStream, a multipart byte stream of alarm documents fed to
// MultipartReader in 4 KiB chunks with every part parsed by ParseAlertXML, in
// parts/s; once with Content-Length on every part (as cameras send them) and
// once without (the body ends at the next delimiter), plus the two stages
// alone to show where the time goes. Part two (with --idle STREAMS SECONDS):
// the CPU the collector's own threads use while STREAMS scripted cameras each
// send only a heartbeat every 10 s.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "device/hikvision.h"
#include "device/multipart.h"
#include "events/collector.h"
#include "storage/index.h"
#include "support/isapicam.h"
#include "support/tempdir.h"

namespace {

using namespace ovix;
using namespace std::chrono_literals;

constexpr int kParts = 1000;
constexpr size_t kChunk = 4096;

// kParts alarm parts, each as the scripted camera encodes them (with
// Content-Length) or with that header left out, then the closing delimiter so
// the last part completes in both forms.
std::string AlertStream(bool with_length) {
  const std::string body = testing::AlertXML("VMD", "active", 1, "2026-12-16T10:00:00+01:00");
  std::string part = "--boundary\r\nContent-Type: application/xml; charset=\"UTF-8\"\r\n";
  if (with_length) part += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  part += "\r\n" + body + "\r\n";
  std::string s;
  for (int i = 0; i < kParts; i++) s += part;
  return s + "--boundary--\r\n";
}

const std::string& Stream(bool with_length) {
  static const std::string streams[2] = {AlertStream(false), AlertStream(true)};
  return streams[with_length ? 1 : 0];
}

// Feeds the stream in kChunk pieces; parse: each part through ParseAlertXML.
// The number of parts (alarms when parsing) seen, -1 on a reader error.
int64_t ReadStream(const std::string& s, bool parse) {
  device::MultipartReader reader("boundary");
  int64_t n = 0;
  auto on_part = [&](device::MultipartPart&& part) -> Error {
    if (!parse) {
      benchmark::DoNotOptimize(part.body.data());
      n++;
      return {};
    }
    auto ev = device::hikvision::ParseAlertXML(part.body, std::chrono::system_clock::now());
    if (ev) n++;
    benchmark::DoNotOptimize(ev);
    return {};
  };
  for (size_t off = 0; off < s.size(); off += kChunk) {
    if (reader.Feed(std::string_view(s).substr(off, kChunk), on_part)) return -1;
  }
  return reader.Finished() ? n : -1;
}

// Arg: 1 = parts with Content-Length, 0 = without (delimiter scanning).
void BM_AlertStreamParse(benchmark::State& state) {
  const bool with_length = state.range(0) == 1;
  const std::string& s = Stream(with_length);
  for (auto _ : state) {
    if (ReadStream(s, true) != kParts) {
      state.SkipWithError("wrong number of alarms");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * kParts);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.size()));
  state.SetLabel(with_length ? "Content-Length" : "delimiter scan");
}
BENCHMARK(BM_AlertStreamParse)->Arg(1)->Arg(0);

// The multipart framing alone (bodies handed over, not parsed).
void BM_MultipartOnly(benchmark::State& state) {
  const bool with_length = state.range(0) == 1;
  const std::string& s = Stream(with_length);
  for (auto _ : state) {
    if (ReadStream(s, false) != kParts) {
      state.SkipWithError("wrong number of parts");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * kParts);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.size()));
  state.SetLabel(with_length ? "Content-Length" : "delimiter scan");
}
BENCHMARK(BM_MultipartOnly)->Arg(1)->Arg(0);

// ParseAlertXML alone on one alarm document.
void BM_ParseAlertXMLOnly(benchmark::State& state) {
  const std::string body = testing::AlertXML("VMD", "active", 1, "2026-12-16T10:00:00+01:00");
  for (auto _ : state) {
    auto ev = device::hikvision::ParseAlertXML(body, std::chrono::system_clock::now());
    if (!ev) {
      state.SkipWithError("not parsed");
      break;
    }
    benchmark::DoNotOptimize(ev);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseAlertXMLOnly);

// ---- Idle CPU -------------------------------------------------------------
//
// The cameras run in this process, so whole-process CPU would mostly be
// theirs (each stream's serving thread wakes every 200 ms). Only the
// collector's threads are measured, told apart like this:
//  - a new thread starts with the name (comm) of the thread that created it.
//    The main thread is named kCamName while the cameras are made, so their
//    acceptors, and the connection threads those create later, carry that
//    name; it is renamed kCollectorName just before Collector::Start, so the
//    collector's tasks, the adapter's session threads they start and
//    anything those start carry that one;
//  - the thread ids existing before Collector::Start (main, cameras'
//    acceptors) are excluded as well. That alone would not do: a camera
//    makes its connection threads when the collector connects, after Start.
// A collector thread is then one created after Start with kCollectorName.
// Its CPU is the scheduler's nanosecond run time from
// /proc/self/task/<tid>/schedstat; user + system time from .../stat is
// printed too, but the kernel hands it out in whole clock ticks (10 ms) per
// thread, so a thread's fraction of a millisecond shows there as nothing.
// The cameras' threads are measured the same way, so the parts can be
// checked against the whole process. A thread that ends within the window
// takes its time with it; the counts at both ends show whether one did.

constexpr const char* kCamName = "evb-camera";
constexpr const char* kCollectorName = "evb-collector";
constexpr const char* kMainName = "evb-main";

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::set<int> ThreadIDs() {
  std::set<int> ids;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') ids.insert(std::atoi(e->d_name));
    }
    closedir(d);
  }
  return ids;
}

std::string ThreadName(int tid) {
  std::string n = ReadFile("/proc/self/task/" + std::to_string(tid) + "/comm");
  while (!n.empty() && n.back() == '\n') n.pop_back();
  return n;
}

struct ThreadCPU {
  int64_t ticks = -1;  // utime + stime; -1 when the thread is gone
  int64_t ns = -1;     // schedstat run time
};

ThreadCPU ReadThreadCPU(int tid) {
  ThreadCPU c;
  const std::string dir = "/proc/self/task/" + std::to_string(tid);
  const std::string stat = ReadFile(dir + "/stat");
  // The name in parentheses may hold spaces; the fields follow the last ')'.
  auto close = stat.rfind(')');
  if (close != std::string::npos) {
    unsigned long long utime = 0, stime = 0;
    // After ')': state(3) ppid pgrp session tty_nr tpgid flags minflt cminflt
    // majflt cmajflt utime(14) stime(15).
    if (std::sscanf(stat.c_str() + close + 1,
                    " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime,
                    &stime) == 2) {
      c.ticks = static_cast<int64_t>(utime + stime);
    }
  }
  const std::string sched = ReadFile(dir + "/schedstat");
  unsigned long long run_ns = 0;
  if (std::sscanf(sched.c_str(), "%llu", &run_ns) == 1) c.ns = static_cast<int64_t>(run_ns);
  return c;
}

double ProcessCPUSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

int64_t HeartbeatRows(storage::Index& index, int streams) {
  int64_t n = 0;
  for (int i = 0; i < streams; i++) {
    auto rows = index.QueryEvents(Context::Background(), "cam" + std::to_string(i), 0, INT64_MAX,
                                  "videoloss");
    if (!rows) return -1;
    n += static_cast<int64_t>(rows->size());
  }
  return n;
}

int IdleCPU(int streams, int seconds) {
  if (streams <= 0 || seconds <= 0) {
    std::fprintf(stderr, "events_bench --idle STREAMS SECONDS: both must be positive\n");
    return 2;
  }
  const log::Logger logger(log::FdSink(2), log::Level::kWarn);
  testing::TempDir dir;
  auto index = storage::Index::Open(dir.path() + "/index.db", logger);
  if (!index) {
    std::fprintf(stderr, "open index: %s\n", index.error().message().c_str());
    return 1;
  }

  pthread_setname_np(pthread_self(), kCamName);
  std::vector<std::unique_ptr<testing::IsapiCam>> cams;
  for (int i = 0; i < streams; i++) {
    testing::IsapiCamOptions o;
    o.heartbeat_ms = 10000;  // no script: a videoloss/inactive part every 10 s
    cams.push_back(std::make_unique<testing::IsapiCam>(o));
  }

  auto hik = std::make_shared<device::hikvision::Adapter>();
  std::vector<events::CameraTarget> targets;
  for (int i = 0; i < streams; i++) {
    targets.push_back({"cam" + std::to_string(i), hik, cams[i]->host(), {"admin", "secret"}});
  }
  const std::set<int> before = ThreadIDs();
  pthread_setname_np(pthread_self(), kCollectorName);
  events::Collector collector([&]() -> storage::Index* { return index->get(); }, logger);
  collector.Start(Context::Background(), targets);
  pthread_setname_np(pthread_self(), kMainName);

  for (int i = 0; i < streams; i++) {
    if (!cams[i]->WaitAlertConnections(1, 30s)) {
      std::fprintf(stderr, "stream %d did not connect within 30 s\n", i);
      return 1;
    }
  }
  // Let the last connections finish their set-up before the window opens.
  std::this_thread::sleep_for(1s);

  // Threads created after `before` carrying `name`.
  auto threads_named = [&](const char* name) {
    std::vector<int> ids;
    for (int tid : ThreadIDs()) {
      if (!before.count(tid) && ThreadName(tid) == name) ids.push_back(tid);
    }
    return ids;
  };
  // The cameras' threads (acceptors made before Start, connections after),
  // measured as a check that the split adds up to the process.
  auto camera_threads = [&] {
    std::vector<int> ids;
    for (int tid : ThreadIDs()) {
      if (ThreadName(tid) == kCamName) ids.push_back(tid);
    }
    return ids;
  };
  auto snapshot = [](const std::vector<int>& ids) {
    std::map<int, ThreadCPU> m;
    for (int tid : ids) m[tid] = ReadThreadCPU(tid);
    return m;
  };
  // CPU used since `from` by the threads in `ids`; one born in the window counts whole.
  auto used = [](const std::vector<int>& ids, const std::map<int, ThreadCPU>& from) {
    ThreadCPU sum{0, 0};
    for (int tid : ids) {
      ThreadCPU c = ReadThreadCPU(tid), c0{0, 0};
      if (auto it = from.find(tid); it != from.end()) c0 = it->second;
      if (c.ticks < 0 || c.ns < 0 || c0.ticks < 0 || c0.ns < 0) continue;
      sum.ticks += c.ticks - c0.ticks;
      sum.ns += c.ns - c0.ns;
    }
    return sum;
  };
  auto gone = [](const std::vector<int>& was, const std::vector<int>& is) {
    int n = 0;
    for (int tid : was) n += std::find(is.begin(), is.end(), tid) == is.end();
    return n;
  };

  const std::vector<int> col0 = threads_named(kCollectorName), cam0 = camera_threads();
  const auto col_cpu0 = snapshot(col0), cam_cpu0 = snapshot(cam0);
  const int64_t rows0 = HeartbeatRows(**index, streams);
  const double proc0 = ProcessCPUSeconds();
  const auto t0 = std::chrono::steady_clock::now();

  std::this_thread::sleep_for(std::chrono::seconds(seconds));

  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double proc = ProcessCPUSeconds() - proc0;
  const std::vector<int> col1 = threads_named(kCollectorName), cam1 = camera_threads();
  const ThreadCPU col = used(col1, col_cpu0), cam = used(cam1, cam_cpu0);
  const int64_t rows1 = HeartbeatRows(**index, streams);
  const double tick = 1.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
  const double col_ticks_s = static_cast<double>(col.ticks) * tick;
  const double col_s = static_cast<double>(col.ns) / 1e9, cam_s = static_cast<double>(cam.ns) / 1e9;

  std::printf("streams %d, window %.1f s, collector threads %zu at start, %zu at end (%d gone)\n",
              streams, wall, col0.size(), col1.size(), gone(col0, col1));
  std::printf(
      "collector threads CPU: %.4f s = %.4f %% of one core (schedstat run time); "
      "%.2f s = %.4f %% (utime+stime of /proc/self/task/*/stat, whole ticks per thread)\n",
      col_s, col_s / wall * 100, col_ticks_s, col_ticks_s / wall * 100);
  std::printf("heartbeat rows stored in the window: %lld (%lld in all; expected about %.0f)\n",
              static_cast<long long>(rows1 - rows0), static_cast<long long>(rows1),
              streams * wall / 10);
  std::printf(
      "whole process CPU: %.3f s = %.3f %% of one core; of it the cameras' %zu threads %.3f s "
      "(%d gone)\n",
      proc, proc / wall * 100, cam1.size(), cam_s, gone(cam0, cam1));
  std::fflush(stdout);
  collector.Stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // events_bench --idle STREAMS SECONDS
  if (argc == 4 && std::strcmp(argv[1], "--idle") == 0) {
    return IdleCPU(std::atoi(argv[2]), std::atoi(argv[3]));
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
