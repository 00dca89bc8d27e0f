// Serves the daemon's HTTP surface plus "GET /bench/file" (a file on disk)
// on the given address, for load runs: http_bench_server ADDR FILE
#include <signal.h>

#include <cstdio>
#include <thread>

#include "app/app.h"
#include "config/config.h"
#include "http/fileserve.h"
#include "http/router.h"

namespace ovix::web {
// Mounts the daemon's handler, built from the default configuration, beside two bench routes, and
// serves them from a second thread. The main thread waits for SIGINT or SIGTERM, then closes the
// server before joining that thread.
const http::EmbeddedFS& Files();
}

int main(int argc, char** argv) {
  using namespace ovix;
  if (argc < 3) {
    std::fprintf(stderr, "usage: http_bench_server ADDR FILE\n");
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  // Blocked before the serving thread is created, which inherits the mask; the signals then stay
  // pending for sigwait instead of ending the process.
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);

  config::Config cfg = config::Default();
  app::SurfaceDeps deps;
  deps.cfg = &cfg;
  deps.logger = log::Logger(log::FdSink(2), log::Level::kWarn);
  deps.web = &web::Files();
  http::Handler surface = app::BuildSurface(deps);
  std::string file = argv[2];
  http::Router router;
  router.Handle("GET /bench/file",
                [file](http::ResponseWriter& w, http::Request& r) { http::ServeFile(w, r, file); });
  router.Handle("/", surface);
  router.Handle("GET /bench/idle", [](http::ResponseWriter& w, http::Request& r) {
    (void)w.Flush();
    r.ctx->Wait();  // a streaming response with nothing to send
  });

  http::ServerOptions opts;
  opts.addr = argv[1];
  opts.logger = deps.logger;
  http::Server server(opts, router.AsHandler());
  // Listening happens before the thread starts, so a failure can still become exit status 1 and
  // the printed address is already bound.
  if (auto e = server.Listen()) {
    std::fprintf(stderr, "%s\n", e.message().c_str());
    return 1;
  }
  std::printf("listening %s\n", server.Addr().c_str());
  std::fflush(stdout);
  std::thread serve([&] { (void)server.Serve(); });
  int sig;
  sigwait(&sigs, &sig);
  server.Close();
  serve.join();
  return 0;
}
