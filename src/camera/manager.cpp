/*
 * Runs a supervisor thread for each enabled stream of the loaded cameras and keeps the state that
 * other threads read about them. A supervisor makes a source, hands it a Bridge and blocks until
 * the session ends, then waits and tries again. The Bridge puts a new publisher into the shared
 * Stream when a session starts and takes it out when it stops. Recorders can be attached from the
 * session start or from a recording switch, so both go through AttachRecorder, which settles the
 * race. Load the cameras before Start, which launches supervisors only for those present.
 */
#include "camera/manager.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>

#include "source/rtsp_source.h"

namespace ovix::camera {

// The id and cfg are set while loading and then only read, so they need no lock; mu guards the
// rest. A null publisher means that no session is live.
struct Manager::Stream {
  std::string id;
  config::StreamConfig cfg;
  mutable std::shared_mutex mu;
  std::shared_ptr<stream::Publisher> publisher;
  domain::StreamInfo info;
  // Dropping these handles waits for the recorders' OnStop, so move them out under the lock and
  // clear them after it is released.
  std::vector<stream::Subscription> recorders;  // of publisher
  std::string last_error;                       // of the last session that ended
  int64_t last_error_ms = 0;
};

struct Manager::Camera {
  std::string id;
  std::string name;
  mutable std::shared_mutex mu;
  std::map<std::string, std::shared_ptr<Stream>> streams;  // fixed after loading
  // Guarded by mu once the camera is in the manager's map. It is the wanted state and holds even
  // while no stream is live.
  bool recording = false;
  int64_t position = 0;  // changed under the manager's lock
};

// The subscriber handed to each session's source.
class Manager::Bridge : public domain::Subscriber {
 public:
  // The hook and recorder factory are the session's own copies, so calling them needs no manager
  // lock.
  Bridge(std::shared_ptr<Camera> cam, std::shared_ptr<Stream> st, PublisherHook hook,
         RecorderFactory recorder, log::Logger logger)
      : cam_(std::move(cam)),
        st_(std::move(st)),
        hook_(std::move(hook)),
        recorder_(std::move(recorder)),
        logger_(std::move(logger)) {}

  std::string ID() const override { return "mgr-" + cam_->id + "-" + st_->id; }

  Error OnStart(const domain::StreamInfo& info) override {
    auto pub = std::shared_ptr<stream::Publisher>(stream::NewPublisher(info, logger_));
    {
      std::unique_lock lock(st_->mu);
      st_->publisher = pub;
      st_->info = info;
    }
    // Runs with no lock held and before this session attaches its recorders, so the hook can set
    // up the publisher or query the manager.
    if (hook_) hook_(cam_->id, st_->id, info, *pub);
    bool recording;
    {
      // The flag must be read after the publisher was stored. A switch that flips it earlier is
      // seen here; one that flips it later finds the publisher and attaches the recorders itself.
      // Reading it first would leave a gap in which neither side attaches.
      std::shared_lock lock(cam_->mu);
      recording = cam_->recording;
    }
    if (recorder_ && recording) AttachRecorder(*cam_, *st_, recorder_, logger_);
    return {};
  }

  Error WritePacket(const domain::Packet& p) override {
    std::shared_ptr<stream::Publisher> pub;
    {
      // The lock covers only the pointer copy. The copy keeps the publisher alive during Publish,
      // and status readers need not wait for the fan-out.
      std::shared_lock lock(st_->mu);
      pub = st_->publisher;
    }
    // Without a publisher the packet is dropped and success reported.
    if (!pub) return {};
    try {
      pub->Publish(p);
    } catch (const std::exception& e) {
      logger_.Error("recovered panic in publisher fan-out",
                    {{"cam", cam_->id}, {"stream", st_->id}, {"panic", e.what()}});
      return Error::New(std::string("panic in publish: ") + e.what());
    }
    return {};
  }

  void OnStop(const Error&) override {
    std::shared_ptr<stream::Publisher> pub;
    std::vector<stream::Subscription> recs;
    {
      // Emptying the stream in one locked step makes it read as not live at once and keeps a late
      // AttachRecorder from storing handles for the publisher about to close.
      std::unique_lock lock(st_->mu);
      pub = std::move(st_->publisher);
      st_->publisher.reset();
      recs = std::move(st_->recorders);
      st_->recorders.clear();
      st_->info = domain::StreamInfo{};
    }
    // Closing drains and ends every subscription, the recorders' included;
    // their handles then have nothing left to wait for.
    if (pub) pub->Close();
    recs.clear();
  }

 private:
  std::shared_ptr<Camera> cam_;
  std::shared_ptr<Stream> st_;
  PublisherHook hook_;
  RecorderFactory recorder_;
  log::Logger logger_;
};

SourceFactory DefaultSourceFactory() {
  return [](const std::string& cam, const std::string& stream, const config::StreamConfig& cfg,
            const log::Logger& logger) -> std::unique_ptr<domain::PacketSource> {
    auto src = std::make_unique<source::RTSPSource>();
    src->StreamID = cam + "/" + stream;
    src->URL = cfg.url;
    src->Log = logger;
    src->ReadTimeout = std::chrono::seconds(10);
    src->WriteQueueSize = static_cast<int>(cfg.write_queue_size);
    src->MaxPacketSize = static_cast<int>(cfg.max_packet_size);
    src->UDPReadBufferSize = static_cast<int>(cfg.udp_read_buffer_size);
    return src;
  };
}

Manager::Manager(log::Logger logger, SourceFactory factory)
    : logger_(std::move(logger)), factory_(std::move(factory)) {}

// Joins the supervisors while the members they use still exist.
Manager::~Manager() { Stop(); }

void Manager::SetPublisherHook(PublisherHook hook) {
  std::unique_lock lock(mu_);
  // Takes effect for sessions that start later; a running session keeps the copy RunOnce gave it.
  hook_ = std::move(hook);
}

void Manager::SetRecorderFactory(RecorderFactory factory) {
  std::unique_lock lock(mu_);
  recorder_ = std::move(factory);
}

Error Manager::LoadFromConfig(const config::Config* cfg) {
  if (!cfg) return Error::New("nil config");
  Error first;
  std::unique_lock lock(mu_);
  for (const auto& [id, c] : cfg->cameras) {
    // Disabled cameras are left out altogether, so lookups treat them as unknown and SetOrder does
    // not count them.
    if (!c.enabled) continue;
    if (cameras_.count(id)) {
      // A repeated identifier keeps the camera already loaded. Only the first such error is kept,
      // and the loop goes on with the rest.
      if (!first) first = Error::New("camera " + log::Quote(id) + " already registered");
      continue;
    }
    auto cam = std::make_shared<Camera>();
    cam->id = id;
    cam->name = c.name;
    cam->position = c.position;
    cam->recording = cfg->Records(id);
    for (const auto& s : c.streams) {
      if (!s.enabled) continue;
      auto st = std::make_shared<Stream>();
      st->id = s.id;
      st->cfg = s;
      cam->streams[s.id] = st;
    }
    cameras_[id] = cam;
  }
  return first;
}

void Manager::Start(const ContextPtr& ctx) {
  std::unique_lock lock(mu_);
  // A second Start without a Stop in between does nothing, so no stream gets two supervisors.
  if (run_ctx_) return;
  run_ctx_ = Context::WithCancel(ctx);
  for (auto& [id, cam] : cameras_) {
    for (auto& [sid, st] : cam->streams) {
      // The thread holds its own references to the context, camera and stream, so Stop can clear
      // run_ctx_ while it is still running.
      supervisors_.emplace_back([this, ctx = run_ctx_, cam, st] { Supervise(ctx, cam, st); });
    }
  }
}

void Manager::Stop() {
  ContextPtr ctx;
  std::vector<std::jthread> sups;
  {
    // Only the hand-over happens under the lock. Joining with it held would deadlock, because
    // RunOnce takes the same lock to read the hook and the factory.
    std::unique_lock lock(mu_);
    ctx = std::move(run_ctx_);
    run_ctx_.reset();
    sups.swap(supervisors_);
  }
  // Never started or already stopped: this makes repeated calls, such as Stop followed by the
  // destructor, harmless.
  if (!ctx) return;
  ctx->Cancel();
  sups.clear();  // joins
}

Duration Manager::Backoff(Duration ran, Duration b, Duration* next) {
  // After a 5 s session with b at 16 s the wait is 16 s and the next is min(32, 30) = 30 s. After
  // a 90 s session the wait is 1 s and the next 2 s, whatever b was.
  Duration d = ran >= std::chrono::seconds(60) ? Duration(std::chrono::seconds(1)) : b;
  *next = std::min<Duration>(2 * d, std::chrono::seconds(30));
  return d;
}

void Manager::Supervise(const ContextPtr& ctx, std::shared_ptr<Camera> cam,
                        std::shared_ptr<Stream> st) {
  Duration b = std::chrono::seconds(1);
  while (!ctx->Done()) {
    auto t0 = Clock::now();
    Error err = RunOnce(ctx, cam, st);
    Duration ran = Clock::now() - t0;
    // A session ended by Stop is not a failure, so it leaves last_error alone and logs nothing.
    if (ctx->Done()) return;
    {
      std::unique_lock sl(st->mu);
      // A source may return without an error; the status still needs a text to show that a session
      // ended.
      st->last_error = err ? err.message() : "session ended";
      st->last_error_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
    }
    Duration next;
    Duration d = Backoff(ran, b, &next);
    logger_.Warn(
        "stream supervisor restarting",
        {{"cam", cam->id}, {"stream", st->id}, {"err", err}, {"backoff", d}, {"ran", ran}});
    // Returns early with true when the context is cancelled, so Stop need not sit out a 30 s
    // back-off.
    if (ctx->WaitFor(d)) return;
    b = next;
  }
}

Error Manager::RunOnce(const ContextPtr& ctx, const std::shared_ptr<Camera>& cam,
                       const std::shared_ptr<Stream>& st) {
  // An exception leaving the thread function would end the whole process. Here it becomes an error
  // that the supervisor handles like any other failed session.
  try {
    auto src = factory_(cam->id, st->id, st->cfg, logger_);
    PublisherHook hook;
    RecorderFactory recorder;
    {
      std::shared_lock lock(mu_);
      hook = hook_;
      recorder = recorder_;
    }
    // Lives on this stack frame, so a source must not use it after Start has returned.
    Bridge bridge(cam, st, hook, recorder, logger_);
    return src->Start(ctx, bridge);
  } catch (const std::exception& e) {
    logger_.Error("recovered panic in stream run",
                  {{"cam", cam->id}, {"stream", st->id}, {"panic", e.what()}});
    return Error::New(std::string("panic in runOnce: ") + e.what());
  }
}

void Manager::AttachRecorder(Camera& camera, Stream& st, const RecorderFactory& factory,
                             const log::Logger& logger) {
  const std::string& cam = camera.id;
  std::shared_ptr<stream::Publisher> pub;
  domain::StreamInfo info;
  {
    std::shared_lock lock(st.mu);
    pub = st.publisher;
    info = st.info;
    // Nothing to do without a live session or when recorders are already stored. This is only an
    // early way out; the deciding check comes after subscribing.
    if (!pub || !st.recorders.empty()) return;
  }
  std::vector<stream::Subscription> subs;
  // The factory may be slow, so it runs without locks, and the state read above can be out of date
  // when it returns.
  for (auto& rec : factory(cam, st.id, info)) {
    if (!rec) continue;
    // Outside the subscriber limit: viewers must never keep recording out.
    // Woken per batch: writing to disk needs no per-packet latency.
    auto sub = pub->SubscribeExempt(rec, stream::SubscribeOptions::Batched());
    if (!sub) {
      logger.Warn("recorder subscribe",
                  {{"cam", cam}, {"stream", st.id}, {"id", rec->ID()}, {"err", sub.error()}});
      // One refused recorder does not stop the others from being attached.
      continue;
    }
    subs.push_back(std::move(*sub));
  }
  if (subs.empty()) return;
  // A recording switch and a session start can attach at the same moment;
  // only one set of recorders may write a stream's files, only from the
  // publisher it was made for, and only while the camera still records (a
  // switch off may have landed while the recorders were being made).
  {
    std::shared_lock cam_lock(camera.mu);
    std::unique_lock lock(st.mu);
    // Holding the camera's lock while storing closes the race with a switch off: either the flag
    // is already false here, or SetRecording flips it afterwards and then finds these handles to
    // remove.
    if (camera.recording && st.recorders.empty() && st.publisher == pub) {
      st.recorders = std::move(subs);
      return;
    }
  }
  subs.clear();  // outside the locks: it waits for the recorders' OnStop
}

std::shared_ptr<stream::Publisher> Manager::Publisher(std::string_view key) const {
  // Splits at the first slash: "b/main" gives camera "b" and stream "main", and a key without a
  // slash gives null.
  auto slash = key.find('/');
  if (slash == std::string_view::npos) return nullptr;
  std::string cam_id(key.substr(0, slash)), stream_id(key.substr(slash + 1));
  std::shared_ptr<Camera> cam;
  {
    std::shared_lock lock(mu_);
    auto it = cameras_.find(cam_id);
    if (it == cameras_.end()) return nullptr;
    cam = it->second;
  }
  std::shared_ptr<Stream> st;
  {
    std::shared_lock lock(cam->mu);
    auto it = cam->streams.find(stream_id);
    if (it == cam->streams.end()) return nullptr;
    st = it->second;
  }
  std::shared_lock lock(st->mu);
  // Null between sessions. A caller's copy outlives the session, but the publisher it points to is
  // closed when the session stops.
  return st->publisher;
}

void Manager::SetCapabilities(std::map<std::string, Capabilities> caps) {
  std::unique_lock lock(mu_);
  caps_ = std::move(caps);
}

std::vector<CameraStatus> Manager::List() const {
  std::vector<CameraStatus> out;
  std::shared_lock lock(mu_);
  for (const auto& [id, cam] : cameras_) {
    CameraStatus cs;
    cs.ID = id;
    cs.Name = cam->name;
    cs.Position = cam->position;
    if (auto c = caps_.find(id); c != caps_.end()) cs.Caps = c->second;
    std::shared_lock cl(cam->mu);
    cs.Recording = cam->recording;
    for (const auto& [sid, st] : cam->streams) {
      StreamStatus ss;
      ss.ID = sid;
      std::shared_lock sl(st->mu);
      ss.LastError = st->last_error;
      ss.LastErrorMS = st->last_error_ms;
      // Size, codec and audio are filled only while live; otherwise they keep their defaults and
      // only the last error tells about the stream.
      if (st->publisher) {
        ss.Live = true;
        ss.Subscribers = st->publisher->Subscribers();
        ss.Width = st->info.Width;
        ss.Height = st->info.Height;
        ss.Codec = std::string(domain::String(st->info.Codec));
        ss.HasAudio = st->info.HasAudio;
        if (ss.HasAudio) ss.AudioCodec = std::string(domain::String(st->info.AudioCodec));
      }
      cs.Streams.push_back(std::move(ss));
    }
    out.push_back(std::move(cs));
  }
  // Equal positions fall back to the identifier, so cameras without a set position come in a
  // steady order.
  std::stable_sort(out.begin(), out.end(), [](const CameraStatus& a, const CameraStatus& b) {
    return a.Position != b.Position ? a.Position < b.Position : a.ID < b.ID;
  });
  return out;
}

Error Manager::SetOrder(const std::vector<std::string>& ids) {
  std::unique_lock lock(mu_);
  // The right count, only known names and no duplicates together prove that the list names each
  // camera exactly once. All checks finish before the first position changes.
  if (ids.size() != cameras_.size()) {
    return Error::New("order has " + std::to_string(ids.size()) + " cameras, want " +
                      std::to_string(cameras_.size()));
  }
  std::set<std::string> seen;
  for (const auto& id : ids) {
    if (!cameras_.count(id)) return Error::New("unknown camera " + log::Quote(id) + " in order");
    if (!seen.insert(id).second)
      return Error::New("duplicate camera " + log::Quote(id) + " in order");
  }
  int64_t pos = 1;
  // Numbers the cameras from 1: {"a","broken","b"} gives a 1, broken 2 and b 3.
  for (const auto& id : ids) cameras_[id]->position = pos++;
  return {};
}

std::pair<bool, bool> Manager::Recording(const std::string& cam) const {
  std::shared_lock lock(mu_);
  auto it = cameras_.find(cam);
  if (it == cameras_.end()) return {false, false};
  std::shared_lock cl(it->second->mu);
  return {it->second->recording, true};
}

Error Manager::SetRecording(const std::string& cam_id, bool enabled) {
  std::shared_ptr<Camera> cam;
  RecorderFactory factory;
  {
    std::shared_lock lock(mu_);
    auto it = cameras_.find(cam_id);
    if (it == cameras_.end()) return Error::New("camera " + log::Quote(cam_id) + " not found");
    cam = it->second;
    factory = recorder_;
  }
  std::vector<std::shared_ptr<Stream>> streams;
  {
    std::unique_lock lock(cam->mu);
    // Already in the wanted state: running recorders are neither restarted nor doubled.
    if (cam->recording == enabled) return {};
    cam->recording = enabled;
    // Copied so the camera's lock is free below; AttachRecorder takes it again, and ending
    // recorders can take time.
    for (auto& [sid, st] : cam->streams) streams.push_back(st);
  }
  for (auto& st : streams) {
    if (enabled) {
      // A stream with no session is skipped in there. Its next OnStart reads the new flag and
      // attaches then.
      if (factory) AttachRecorder(*cam, *st, factory, logger_);
      continue;
    }
    std::vector<stream::Subscription> recs;
    {
      std::unique_lock lock(st->mu);
      recs = std::move(st->recorders);
      st->recorders.clear();
    }
    recs.clear();  // waits for the recorders' OnStop (their files closed)
  }
  return {};
}

std::string ListJSON(const std::vector<CameraStatus>& list) {
  // The ordered type writes the keys in the order they are assigned below. An empty list gives []
  // rather than null.
  nlohmann::ordered_json arr = nlohmann::ordered_json::array();
  for (const auto& c : list) {
    nlohmann::ordered_json j;
    j["ID"] = c.ID;
    j["Name"] = c.Name;
    j["Position"] = c.Position;
    j["Recording"] = c.Recording;
    j["Streams"] = nlohmann::ordered_json::array();
    for (const auto& s : c.Streams) {
      nlohmann::ordered_json sj;
      sj["ID"] = s.ID;
      sj["Enabled"] = s.Enabled;
      sj["Subscribers"] = s.Subscribers;
      sj["Live"] = s.Live;
      sj["Width"] = s.Width;
      sj["Height"] = s.Height;
      sj["Codec"] = s.Codec;
      sj["HasAudio"] = s.HasAudio;
      sj["AudioCodec"] = s.AudioCodec;
      sj["LastError"] = s.LastError;
      sj["LastErrorMS"] = s.LastErrorMS;
      j["Streams"].push_back(std::move(sj));
    }
    j["Capabilities"] = {
        {"Events", c.Caps.Events}, {"TimeSync", c.Caps.TimeSync}, {"Snapshot", c.Caps.Snapshot}};
    arr.push_back(std::move(j));
  }
  return arr.dump();
}

}  // namespace ovix::camera
