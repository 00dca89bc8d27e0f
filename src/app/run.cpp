#include <signal.h>
#include <unistd.h>

#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "app/app.h"
#include "storage/recorder.h"
#include "storage/store.h"

namespace ovix::app {
namespace {

// Stop actions registered during start-up, run in reverse order.
class StopSequence {
 public:
  void Add(std::function<void()> fn) { stops_.push_back(std::move(fn)); }
  void Run() {
    while (!stops_.empty()) {
      auto fn = std::move(stops_.back());
      stops_.pop_back();
      fn();
    }
  }

 private:
  std::vector<std::function<void()>> stops_;
};

}  // namespace

Error RunWithConfigPath(const ContextPtr& ctx, const log::Logger& logger,
                        const std::string& config_path, const config::Config& cfg) {
  (void)config_path;  // handed to the configuration API once it exists
  // Background services watch run_ctx; it is cancelled before the stop
  // sequence waits for any of them.
  ContextPtr run_ctx = Context::WithCancel(ctx);
  StopSequence stops;
  auto fail = [&](Error err) {
    run_ctx->Cancel();
    stops.Run();
    return err;
  };

  if (cfg.server.memory_limit_mb > 0) {
    // glibc's allocator takes no soft heap limit, and a hard one (RLIMIT_AS,
    // RLIMIT_DATA) would fail thread stacks and mappings long before the heap
    // reached it. Say so instead of claiming a limit that is not there.
    logger.Warn("memory limit not enforced",
                {{"mb", cfg.server.memory_limit_mb}, {"reason", "no soft heap limit available"}});
  }

  // The port is bound before anything starts, so an address in use ends
  // start-up before a camera is pulled or a file written. Connections wait
  // in the backlog until the routes exist and serving begins.
  auto surface = std::make_shared<http::Handler>();
  http::ServerOptions opts;
  opts.addr = cfg.server.addr;
  opts.read_header_timeout = std::chrono::seconds(5);
  opts.idle_timeout = cfg.server.IdleTimeout();
  // Every connection holds a descriptor; the cap keeps enough of them free
  // for cameras, recordings, the databases and child processes.
  const auto wanted = static_cast<size_t>(cfg.server.max_connections);
  opts.max_connections = http::ConnectionCapForDescriptorLimit(wanted);
  if (opts.max_connections < wanted) {
    logger.Warn("http connection cap lowered to fit the descriptor limit",
                {{"max_connections", opts.max_connections}, {"configured", wanted}});
  }
  opts.logger = logger;
  http::Server server(opts,
                      [surface](http::ResponseWriter& w, http::Request& r) { (*surface)(w, r); });
  if (Error e = server.Listen()) return fail(e);

  // The recording store and its index; without them nothing can be kept.
  auto opened = storage::Store::Open(cfg.storage, logger);
  if (!opened) return fail(opened.error());
  std::unique_ptr<storage::Store> store = std::move(*opened);
  stops.Add([&store, &logger] {
    if (Error e = store->Close()) logger.Warn("close index", {{"err", e}});
  });
  std::string first_root = store->Root();

  // Cameras: one supervised session per enabled stream, a fresh publisher per
  // session; streams listed in storage.record_streams get a segment recorder.
  camera::Manager cameras(logger, camera::DefaultSourceFactory());
  std::set<std::string> recorded(cfg.storage.record_streams.begin(),
                                 cfg.storage.record_streams.end());
  cameras.SetRecorderFactory([&store, &logger, recorded](const std::string& cam,
                                                         const std::string& stream,
                                                         const domain::StreamInfo& info)
                                 -> std::shared_ptr<domain::Subscriber> {
    if (!recorded.count(stream)) return nullptr;
    auto rec = storage::Recorder::New(store.get(), logger, info);
    if (!rec) {
      logger.Warn("recorder construct", {{"cam", cam}, {"stream", stream}, {"err", rec.error()}});
      return nullptr;
    }
    return *rec;
  });
  cameras.SetPublisherHook([&cfg](const std::string&, const std::string&, const domain::StreamInfo&,
                                  stream::Publisher& pub) {
    if (cfg.live.keyframe_prefix_cap != 0)
      pub.SetKeyframePrefixCap(static_cast<int>(cfg.live.keyframe_prefix_cap));
    if (cfg.live.max_subscribers_per_stream > 0) {
      pub.SetMaxSubscribers(static_cast<int>(cfg.live.max_subscribers_per_stream));
    }
  });
  if (Error e = cameras.LoadFromConfig(&cfg)) logger.Warn("partial camera load", {{"err", e}});
  cameras.Start(run_ctx);
  stops.Add([&cameras] { cameras.Stop(); });

  // Access control: accounts, sessions and tokens; none when disabled.
  auto authed = SetupAuth(cfg, first_root, logger);
  if (!authed) return fail(authed.error());
  std::unique_ptr<auth::Service> auth = std::move(*authed);
  std::jthread purge;
  if (auth) {
    stops.Add([&auth, &logger] {
      if (Error e = auth->Close()) logger.Warn("close account store", {{"err", e}});
    });
    purge = std::jthread([&auth, &logger, run_ctx](std::stop_token st) {
      // Ends with the run context, or when the thread object is destroyed
      // on a path that never reached the stop sequence.
      ContextPtr purge_ctx = Context::WithCancel(run_ctx);
      std::stop_callback stop(st, [purge_ctx] { purge_ctx->Cancel(); });
      while (!purge_ctx->WaitFor(std::chrono::hours(1))) {
        if (Error e = auth->PurgeExpired(purge_ctx)) logger.Warn("auth purge", {{"err", e}});
      }
    });
    stops.Add([&purge] {
      if (purge.joinable()) purge.join();
    });
  }

  if (cfg.server.pprof) {
    logger.Warn("pprof pages are not available in this build", {{"path", "/debug/pprof/"}});
  }

  // Restart: answer first, then stop as on SIGINT 250 ms later (unless the
  // daemon is stopping anyway).
  std::mutex restart_mu;
  std::jthread restart_thread;
  auto request_restart = [&] {
    std::lock_guard lock(restart_mu);
    if (restart_thread.joinable()) return;
    restart_thread = std::jthread([run_ctx] {
      if (!run_ctx->WaitFor(std::chrono::milliseconds(250))) ::kill(::getpid(), SIGINT);
    });
  };
  auto join_restart = [&] {
    std::lock_guard lock(restart_mu);
    if (restart_thread.joinable()) restart_thread.join();
  };

  SurfaceDeps deps;
  deps.cfg = &cfg;
  deps.logger = logger;
  deps.first_root = first_root;
  deps.web = WebFS();
  deps.cameras = &cameras;
  deps.request_restart = request_restart;
  deps.auth = auth.get();
  *surface = BuildSurface(deps);
  if (auth) BootstrapAdmin(*auth, first_root, logger);

  logger.Info(
      "ovixd listening",
      {{"addr", cfg.server.addr}, {"cameras", cfg.cameras.size()}, {"storage", first_root}});
  ContextPtr serve_ctx = Context::WithCancel(run_ctx);
  Error serve_err;
  std::jthread serve_thread([&] {
    Error e = server.Serve();
    if (e && !Error::Is(e, http::ErrServerClosed)) serve_err = e;
    serve_ctx->Cancel();
  });

  serve_ctx->Wait();
  if (ctx->Done()) {
    auto deadline = Context::WithTimeout(Context::Background(), std::chrono::seconds(3));
    if (Error e = server.Shutdown(deadline)) {
      logger.Warn("graceful shutdown timed out, forcing connections closed", {{"err", e}});
    }
  }
  server.Close();
  serve_thread.join();
  // The routes refer to the services started above: drop them before those stop.
  *surface = nullptr;
  run_ctx->Cancel();
  join_restart();
  if (ctx->Done() && !serve_err) {
    stops.Run();
    return {};
  }
  return fail(serve_err ? serve_err : Error::New("http server stopped"));
}

}  // namespace ovix::app
