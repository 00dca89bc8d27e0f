#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "app/app.h"
#include "app/lifecycle.h"
#include "device/device.h"
#include "events/collector.h"
#include "restream/server.h"
#include "snapshot/handler.h"
#include "storage/leftovers.h"
#include "storage/recorder.h"
#include "storage/retention.h"
#include "storage/store.h"
#include "thumbs/thumbs.h"
#include "timesync/timesync.h"

namespace ovix::app {
namespace {

// Restart: the answer goes out first, then the daemon stops as on SIGINT
// 250 ms later, unless it is stopping anyway.
class Restarter {
 public:
  explicit Restarter(const ContextPtr& run_ctx) : ctx_(Context::WithCancel(run_ctx)) {}

  void Request() {
    std::lock_guard lock(mu_);
    if (stopped_ || thread_.joinable()) return;
    thread_ = std::jthread([ctx = ctx_] {
      if (!ctx->WaitFor(std::chrono::milliseconds(250))) ::kill(::getpid(), SIGINT);
    });
  }
  // A restart not yet due is called off.
  void Stop() {
    std::lock_guard lock(mu_);
    stopped_ = true;
    ctx_->Cancel();
    if (thread_.joinable()) thread_.join();
  }

 private:
  ContextPtr ctx_;
  std::mutex mu_;
  bool stopped_ = false;
  std::jthread thread_;
};

// A background thread on a context of its own under the run context; Stop
// cancels that context and joins the thread.
class BackgroundTask {
 public:
  BackgroundTask() = default;
  BackgroundTask(const BackgroundTask&) = delete;
  BackgroundTask& operator=(const BackgroundTask&) = delete;
  ~BackgroundTask() { Stop(); }

  void Start(const ContextPtr& parent, std::function<void(const ContextPtr&)> fn) {
    ctx_ = Context::WithCancel(parent);
    thread_ = std::jthread([ctx = ctx_, fn = std::move(fn)] { fn(ctx); });
  }
  void Stop() {
    if (ctx_) ctx_->Cancel();
    if (thread_.joinable()) thread_.join();
  }

 private:
  ContextPtr ctx_;
  std::jthread thread_;
};

// One run of the daemon: its services, registered in start-up order in one
// lifecycle list.
//
// The start and stop functions of the list capture `this`: the list is a
// member, declared last so it is destroyed (stopping what still runs) before
// any other member, and it is only driven by this object's own methods.
// The serving thread captures `this` too; it is joined by the HTTP server's
// stop. Handlers never capture the run: they hold the services themselves.
class Run {
 public:
  Run(const ContextPtr& ctx, const log::Logger& logger, const config::Config& cfg,
      const http::EmbeddedFS* web)
      : ctx_(ctx),
        run_ctx_(Context::WithCancel(ctx)),
        serve_ctx_(Context::WithCancel(run_ctx_)),
        log_(logger),
        cfg_(cfg),
        web_(web),
        services_(logger) {}
  ~Run() { Stop(); }

  void LogUnsupportedSettings();
  void RegisterServices();
  Error Start() { return services_.Start(); }
  // Until the run context ends or the server stops serving.
  void WaitUntilDone() { serve_ctx_->Wait(); }
  void Stop() {
    services_.Stop();
    run_ctx_->Cancel();
  }
  // nil after a stop asked for by the run context; else why serving ended.
  Error Outcome() const;

 private:
  Error Listen();
  Error OpenStore();
  void CloseStore();
  Error StartThumbWorker();
  Error StartCameras();
  Error StartAuth();
  void CloseAuth();
  Error StartAuthPurge();
  Error StartRetention();
  Error StartIndexWatch();
  Error StartEvents();
  Error StartTimeSync();
  Error StartSnapshots();
  Error StartRestream();
  Error BuildRoutes();
  Error StartServing();
  void StopServing();

  ContextPtr ctx_;
  // Background services watch run_ctx_ (through contexts of their own that
  // their stops cancel); it ends after the last of them has stopped.
  ContextPtr run_ctx_;
  ContextPtr serve_ctx_;  // ends with run_ctx_ or when the server stops serving
  log::Logger log_;
  const config::Config& cfg_;  // the caller's, which outlives the run
  const http::EmbeddedFS* web_;

  // The server calls the routes through this box: empty until they exist,
  // emptied before the services they hold stop.
  std::shared_ptr<http::Handler> surface_ = std::make_shared<http::Handler>();
  std::unique_ptr<http::Server> server_;
  std::jthread serve_thread_;
  Error serve_err_;  // written by the serving thread, read after it is joined
  std::shared_ptr<storage::Store> store_;
  std::shared_ptr<thumbs::Worker> thumb_worker_;
  BackgroundTask thumb_task_;
  std::shared_ptr<camera::Manager> cameras_;
  std::shared_ptr<auth::Service> auth_;
  BackgroundTask purge_;
  std::shared_ptr<storage::Retention> retention_;
  BackgroundTask retention_task_;
  BackgroundTask index_watch_;
  std::unique_ptr<events::Collector> events_;
  BackgroundTask time_sync_;
  std::shared_ptr<snapshot::LiveSnapshotter> live_snapshots_;
  std::shared_ptr<snapshot::SnapshotHandler> snapshots_;
  std::shared_ptr<Restarter> restarter_ = std::make_shared<Restarter>(run_ctx_);
  std::unique_ptr<restream::Server> restream_;

  Lifecycle services_;
};

void Run::LogUnsupportedSettings() {
  if (cfg_.server.memory_limit_mb > 0) {
    // glibc's allocator takes no soft heap limit, and a hard one (RLIMIT_AS,
    // RLIMIT_DATA) would fail thread stacks and mappings long before the heap
    // reached it. Say so instead of claiming a limit that is not there.
    log_.Warn("memory limit not enforced",
              {{"mb", cfg_.server.memory_limit_mb}, {"reason", "no soft heap limit available"}});
  }
  if (cfg_.server.pprof) {
    log_.Warn("pprof pages are not available in this build", {{"path", "/debug/pprof/"}});
  }
}

void Run::RegisterServices() {
  // The port is bound before anything starts, so an address in use ends
  // start-up before a camera is pulled or a file written. Connections wait
  // in the backlog until the routes exist and serving begins.
  services_.Add(
      "http listener", [this] { return Listen(); }, [this] { server_->Close(); });
  // The recording store and its index; without them nothing can be kept.
  services_.Add(
      "store", [this] { return OpenStore(); }, [this] { CloseStore(); });
  // Drains the thumbnail job queue; started before any recorder queues a
  // job, stopped after the cameras (whose last staging segments it takes).
  services_.Add(
      "thumbnail worker", [this] { return StartThumbWorker(); }, [this] { thumb_task_.Stop(); });
  services_.Add(
      "cameras", [this] { return StartCameras(); }, [this] { cameras_->Stop(); });
  // Keeps the recordings within the storage limits; stopped before the
  // store closes.
  services_.Add(
      "retention", [this] { return StartRetention(); }, [this] { retention_task_.Stop(); });
  // An index file deleted or replaced under the daemon is reopened and
  // rebuilt from the segment files within a minute.
  services_.Add(
      "index watch", [this] { return StartIndexWatch(); }, [this] { index_watch_.Stop(); });
  // Camera alarms into the index; stopped before the store closes.
  services_.Add(
      "events", [this] { return StartEvents(); }, [this] { events_->Stop(); });
  services_.Add(
      "time sync", [this] { return StartTimeSync(); }, [this] { time_sync_.Stop(); });
  // Live snapshots of every camera and the snapshot endpoints.
  services_.Add(
      "snapshots", [this] { return StartSnapshots(); }, [this] { live_snapshots_->Stop(); });
  // Access control: accounts, sessions and tokens; none when disabled.
  services_.Add(
      "auth", [this] { return StartAuth(); }, [this] { CloseAuth(); });
  services_.Add(
      "auth purge", [this] { return StartAuthPurge(); }, [this] { purge_.Stop(); });
  // The RTSP restream of every camera stream (with accounts, their rights).
  services_.Add(
      "restream", [this] { return StartRestream(); },
      [this] {
        if (restream_) restream_->Close();
      });
  services_.Add("restart", nullptr, [this] { restarter_->Stop(); });
  // The routes refer to the services above: dropped before those stop.
  services_.Add(
      "http routes", [this] { return BuildRoutes(); }, [this] { *surface_ = nullptr; });
  services_.Add(
      "http server", [this] { return StartServing(); }, [this] { StopServing(); });
}

Error Run::Listen() {
  http::ServerOptions opts;
  opts.addr = cfg_.server.addr;
  opts.read_header_timeout = std::chrono::seconds(5);
  opts.idle_timeout = cfg_.server.IdleTimeout();
  // Every connection holds a descriptor; the cap keeps enough of them free
  // for cameras, recordings, the databases and child processes.
  const auto wanted = static_cast<size_t>(cfg_.server.max_connections);
  opts.max_connections = http::ConnectionCapForDescriptorLimit(wanted);
  if (opts.max_connections < wanted) {
    log_.Warn("http connection cap lowered to fit the descriptor limit",
              {{"max_connections", opts.max_connections}, {"configured", wanted}});
  }
  opts.logger = log_;
  server_ = std::make_unique<http::Server>(
      opts, [surface = surface_](http::ResponseWriter& w, http::Request& r) { (*surface)(w, r); });
  return server_->Listen();
}

Error Run::OpenStore() {
  auto opened = storage::Store::Open(cfg_.storage, log_);
  if (!opened) return opened.error();
  store_ = std::move(*opened);
  // The segment a crash left open becomes a row before any recorder runs;
  // what cannot be recovered is logged and left, and recording starts anyway.
  auto recovered = storage::RecoverOpenSegments(*store_, run_ctx_, log_);
  if (!recovered) log_.Warn("crash recovery", {{"err", recovered.error()}});
  // A new index over existing recordings (deleted or damaged while the
  // daemon was down), or a rebuild cut short: the index watch rebuilds the
  // rows in the background.
  const bool files = recovered && recovered->Recovered + recovered->Left > 0;
  if (storage::RebuildDue(*store_, files)) {
    log_.Warn("index lacks the rows of recordings on disk; rebuilding it in the background",
              {{"path", store_->index().path()}});
  }
  return {};
}

void Run::CloseStore() {
  if (Error e = store_->Close()) log_.Warn("close index", {{"err", e}});
}

Error Run::StartThumbWorker() {
  thumb_worker_ = std::make_shared<thumbs::Worker>(
      store_.get(), thumbs::ThumbConfig::From(cfg_.thumbnails), log_);
  thumb_task_.Start(run_ctx_, [worker = thumb_worker_, logger = log_](const ContextPtr& ctx) {
    Error e = worker->Run(ctx);
    if (e && !Error::Is(e, ErrCanceled)) logger.Warn("thumbnail worker", {{"err", e}});
  });
  return {};
}

// One supervised session per enabled stream, a fresh publisher per session;
// streams listed in storage.record_streams get a segment recorder.
Error Run::StartCameras() {
  cameras_ = std::make_shared<camera::Manager>(log_, camera::DefaultSourceFactory());
  std::set<std::string> recorded(cfg_.storage.record_streams.begin(),
                                 cfg_.storage.record_streams.end());
  cameras_->SetRecorderFactory([store = store_, logger = log_, recorded, worker = thumb_worker_,
                                cfg = &cfg_](const std::string& cam, const std::string& stream,
                                             const domain::StreamInfo& info) {
    std::vector<std::shared_ptr<domain::Subscriber>> subs;
    if (recorded.count(stream)) {
      if (auto rec = storage::Recorder::New(store.get(), logger, info)) {
        subs.push_back(*rec);
      } else {
        logger.Warn("recorder construct", {{"cam", cam}, {"stream", stream}, {"err", rec.error()}});
      }
    }
    // The camera's thumbnail source stream feeds the sheets of each recorded
    // display stream.
    if (cfg->ThumbnailSourceStream(cam) == stream) {
      const config::ThumbnailsConfig tc = cfg->EffectiveThumbnails(cam);
      for (const auto& display : tc.streams) {
        if (!recorded.count(display)) continue;
        auto src = thumbs::SourceRecorder::New(store.get(), display, thumbs::ThumbConfig::From(tc),
                                               worker, logger, info);
        if (!src) {
          logger.Warn("thumb source construct",
                      {{"cam", cam}, {"src", stream}, {"display", display}, {"err", src.error()}});
          continue;
        }
        subs.push_back(*src);
      }
    }
    return subs;
  });
  cameras_->SetPublisherHook([prefix_cap = cfg_.live.keyframe_prefix_cap,
                              max_subscribers = cfg_.live.max_subscribers_per_stream](
                                 const std::string&, const std::string&, const domain::StreamInfo&,
                                 stream::Publisher& pub) {
    if (prefix_cap != 0) pub.SetKeyframePrefixCap(static_cast<int>(prefix_cap));
    if (max_subscribers > 0) pub.SetMaxSubscribers(static_cast<int>(max_subscribers));
  });
  // What each camera's vendor adapter offers, for the camera list.
  device::RegisterBuiltins();
  std::map<std::string, camera::Capabilities> caps;
  for (const auto& [id, cam] : cfg_.cameras) {
    if (!cam.enabled || cam.vendor.empty()) continue;
    if (auto adapter = device::Lookup(cam.vendor)) {
      const device::Capability c = device::CapabilitiesOf(*adapter);
      caps[id] = {c.Events, c.TimeSync, c.Snapshot};
    }
  }
  cameras_->SetCapabilities(std::move(caps));
  if (Error e = cameras_->LoadFromConfig(&cfg_)) log_.Warn("partial camera load", {{"err", e}});
  cameras_->Start(run_ctx_);
  return {};
}

Error Run::StartAuth() {
  auto authed = SetupAuth(cfg_, store_->Root(), log_);
  if (!authed) return authed.error();
  auth_ = std::move(*authed);
  if (auth_) BootstrapAdmin(*auth_, store_->Root(), log_);
  return {};
}

void Run::CloseAuth() {
  if (auth_) {
    if (Error e = auth_->Close()) log_.Warn("close account store", {{"err", e}});
  }
}

// Expired sessions and old login failures go once an hour.
Error Run::StartAuthPurge() {
  if (!auth_) return {};
  purge_.Start(run_ctx_, [auth = auth_, logger = log_](const ContextPtr& ctx) {
    while (!ctx->WaitFor(std::chrono::hours(1))) {
      if (Error e = auth->PurgeExpired(ctx)) logger.Warn("auth purge", {{"err", e}});
    }
  });
  return {};
}

Error Run::StartRestream() {
  if (!cfg_.restream.enabled) return {};
  restream::Options opts;
  opts.Addr = cfg_.restream.rtsp_addr.empty() ? ":8554" : cfg_.restream.rtsp_addr;
  if (auth_) {
    // Accounts on: Basic credentials (a password, or an API token as the
    // password) and the live view's camera rights.
    opts.login = [auth = auth_, ctx = run_ctx_](
                     const std::string& user, const std::string& password,
                     const std::string& ip) -> Result<restream::CameraCheck> {
      auto id = auth->CheckCredentials(ctx, user, password, ip);
      if (!id) {
        const Error& e = id.error();
        if (Error::Is(e, auth::ErrInvalidPassword) || Error::Is(e, auth::ErrLocked) ||
            Error::Is(e, auth::ErrBusy)) {
          return Fail(restream::ErrDenied);
        }
        return Fail(e);
      }
      return restream::CameraCheck([auth, ctx, who = *id](const std::string& camera) {
        return auth->CanAccessCamera(ctx, who, camera);
      });
    };
  }
  restream_ = std::make_unique<restream::Server>(opts, CameraPublishers(cameras_), log_);
  if (Error e = restream_->Start(run_ctx_)) return e;
  log_.Info("restream rtsp listening", {{"addr", restream_->Addr()}});
  return {};
}

// Once a minute; a camera's retention_days, else storage.max_age_hours, is
// its age limit.
Error Run::StartRetention() {
  retention_ = std::make_shared<storage::Retention>(store_, log_);
  retention_->Interval = std::chrono::seconds(60);
  retention_->BatchSize = 50;
  retention_->CameraRetention = [cfg = cfg_](const std::string& cam) {
    // Hours beyond what milliseconds can count mean "keep everything".
    int64_t hours = cfg.RetentionFor(cam).count();
    if (hours <= 0 || hours > INT64_MAX / 3600000) return std::chrono::milliseconds(0);
    return std::chrono::milliseconds(hours * 3600000);
  };
  retention_task_.Start(run_ctx_, [retention = retention_, logger = log_](const ContextPtr& ctx) {
    Error e = retention->Run(ctx);
    if (e && !ctx->Done()) logger.Warn("retention loop", {{"err", e}});
  });
  return {};
}

// A rebuild due at start (a new or lost index, or one cut short) runs
// first, in the background beside recording; then every 30 s the file is
// checked, and a rebuild that failed is tried again.
Error Run::StartIndexWatch() {
  index_watch_.Start(run_ctx_, [store = store_, logger = log_](const ContextPtr& ctx) {
    do {
      if (storage::CheckIndexFile(*store, ctx, logger) || !store->Rebuilding()) continue;
      if (auto r = storage::RebuildIndexMarked(*store, ctx, logger); !r && !ctx->Done()) {
        logger.Error("rebuild index", {{"err", r.error()}});
      }
    } while (!ctx->WaitFor(std::chrono::seconds(30)));
  });
  return {};
}

// One alarm connection per camera whose vendor pushes events; every alarm
// becomes a row of the index's events table.
Error Run::StartEvents() {
  // Events are kept as long as the camera's footage may be (its age limit).
  auto retention = [cfg = &cfg_](const std::string& cam) {
    int64_t hours = cfg->RetentionFor(cam).count();
    if (hours <= 0 || hours > INT64_MAX / 3600000) return std::chrono::milliseconds(0);
    return std::chrono::milliseconds(hours * 3600000);
  };
  events_ = std::make_unique<events::Collector>([store = store_] { return &store->index(); }, log_,
                                                retention);
  events_->Start(run_ctx_, events::BuildTargets(cfg_, log_));
  return {};
}

// The cameras' clocks, checked at start and every interval when enabled.
Error Run::StartTimeSync() {
  const config::TimeSyncConfig& ts = cfg_.time_sync;
  if (!ts.TimeSyncEnabled()) return {};
  auto targets = timesync::BuildTargets(cfg_);
  if (targets.empty()) {
    log_.Warn("time-sync enabled but no supported camera targets found");
    return {};
  }
  timesync::Config c;
  c.Interval = std::chrono::seconds(ts.interval_seconds);
  c.DriftThreshold = std::chrono::seconds(ts.drift_threshold_seconds);
  c.NTPServer = ts.ntp_server;
  c.SyncMinutes = static_cast<int>(std::clamp<int64_t>(ts.ntp_sync_minutes, 0, INT32_MAX));
  c.ManageTimezone = ts.manage_timezone;
  auto service = std::make_shared<timesync::Service>(std::move(c), log_);
  time_sync_.Start(run_ctx_,
                   [service, targets = std::move(targets), logger = log_](const ContextPtr& ctx) {
                     Error e = service->Run(ctx, targets);
                     if (e && !ctx->Done()) logger.Warn("time-sync loop", {{"err", e}});
                   });
  return {};
}

// The live snapshotter keeps a recent picture of every live camera (the
// vendor's still when its adapter makes one, else the sub stream's newest
// keyframe); the endpoints serve them and frames of recordings.
Error Run::StartSnapshots() {
  std::string state_dir = store_->index().path();
  state_dir = state_dir.substr(0, state_dir.rfind('/'));
  auto targets = [cameras = cameras_] {
    std::vector<snapshot::SnapshotTarget> out;
    for (const auto& c : cameras->List()) {
      snapshot::SnapshotTarget t{c.ID, {}};
      for (const char* want : {"sub", "third", "main"}) {
        for (const auto& s : c.Streams) {
          if (s.Live && s.ID == want) t.StreamKeys.push_back(c.ID + "/" + s.ID);
        }
      }
      for (const auto& s : c.Streams) {
        if (s.Live && s.ID != "sub" && s.ID != "third" && s.ID != "main") {
          t.StreamKeys.push_back(c.ID + "/" + s.ID);
        }
      }
      if (!t.StreamKeys.empty()) out.push_back(std::move(t));
    }
    return out;
  };
  live_snapshots_ = std::make_shared<snapshot::LiveSnapshotter>(
      [cameras = cameras_](const std::string& key) { return cameras->Publisher(key); }, targets,
      snapshot::Extractor({.FFMPEGPath = "ffmpeg", .JPEGQuality = 4, .Width = 640, .Height = 0}),
      state_dir + "/snapshots/live", log_);
  live_snapshots_->VendorSnapshot = snapshot::BuildVendorSnapshots(cfg_, log_);
  // Recording cameras keep their live pictures for a day, for the timeline.
  auto recent = std::make_shared<snapshot::RecentThumbs>(
      state_dir + "/snapshots/recent-thumbs", log_, [cameras = cameras_](const std::string& cam) {
        auto [enabled, found] = cameras->Recording(cam);
        return found && enabled;
      });
  live_snapshots_->Recent = [recent](const std::string& cam, const std::string& path,
                                     timefmt::SysTime t) { recent->Capture(cam, path, t); };
  live_snapshots_->Start(run_ctx_);
  snapshots_ = std::make_shared<snapshot::SnapshotHandler>(
      store_, snapshot::Extractor({.FFMPEGPath = "ffmpeg", .JPEGQuality = 4}), log_);
  snapshots_->live = live_snapshots_;
  snapshots_->life = run_ctx_;
  snapshots_->recent = recent;
  return {};
}

Error Run::BuildRoutes() {
  SurfaceDeps deps;
  deps.cfg = &cfg_;
  deps.logger = log_;
  deps.first_root = store_->Root();
  deps.web = web_;
  deps.cameras = cameras_;
  deps.auth = auth_;
  deps.store = store_;
  deps.retention = retention_;
  deps.snapshots = snapshots_;
  deps.request_restart = [restarter = restarter_] { restarter->Request(); };
  *surface_ = BuildSurface(deps);
  return {};
}

Error Run::StartServing() {
  log_.Info(
      "ovixd listening",
      {{"addr", cfg_.server.addr}, {"cameras", cfg_.cameras.size()}, {"storage", store_->Root()}});
  serve_thread_ = std::jthread([this] {
    Error e = server_->Serve();
    if (e && !Error::Is(e, http::ErrServerClosed)) serve_err_ = e;
    serve_ctx_->Cancel();
  });
  return {};
}

// Graceful shutdown waits at most 3 s for active requests, then connections
// are forced closed.
void Run::StopServing() {
  if (ctx_->Done()) {
    auto deadline = Context::WithTimeout(Context::Background(), std::chrono::seconds(3));
    if (Error e = server_->Shutdown(deadline)) {
      log_.Warn("graceful shutdown timed out, forcing connections closed", {{"err", e}});
    }
  }
  server_->Close();
  serve_thread_.join();
}

Error Run::Outcome() const {
  if (ctx_->Done() && !serve_err_) return {};
  return serve_err_ ? serve_err_ : Error::New("http server stopped");
}

}  // namespace

Error RunWithConfigPath(const ContextPtr& ctx, const log::Logger& logger,
                        const std::string& config_path, const config::Config& cfg,
                        const http::EmbeddedFS* web) {
  (void)config_path;  // handed to the configuration API once it exists
  Run run(ctx, logger, cfg, web);
  run.LogUnsupportedSettings();
  run.RegisterServices();
  if (Error e = run.Start()) return e;
  run.WaitUntilDone();
  run.Stop();
  return run.Outcome();
}

}  // namespace ovix::app
