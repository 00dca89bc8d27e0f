#include "events/collector.h"

#include <algorithm>

#include "rtsp/client.h"
#include "storage/index.h"

namespace ovix::events {

std::string HostFromRTSPURL(const std::string& url) {
  auto u = rtsp::ParseURL(url);
  if (!u || u->host.empty()) return "";
  if (u->host.find(':') != std::string::npos) return "[" + u->host + "]";  // IPv6 literal
  return u->host;
}

device::Credentials CredsFromRTSPURL(const std::string& url) {
  auto u = rtsp::ParseURL(url);
  if (!u) return {};
  return {u->user, u->password};
}

bool VendorEndpoint(const config::CameraConfig& cam, std::string* host,
                    device::Credentials* creds) {
  std::string url;
  for (const auto& s : cam.streams) {
    if (s.enabled) {
      url = s.url;
      break;
    }
  }
  if (url.empty()) return false;
  *host = !cam.event_host.empty() ? cam.event_host : HostFromRTSPURL(url);
  *creds = CredsFromRTSPURL(url);
  return !host->empty();
}

std::vector<CameraTarget> BuildTargets(const config::Config& cfg, const log::Logger& logger) {
  std::vector<CameraTarget> targets;
  for (const auto& [id, cam] : cfg.cameras) {
    if (!cam.enabled || cam.vendor.empty()) continue;
    auto adapter = device::Lookup(cam.vendor);
    if (!adapter) {
      logger.Warn("event collector: unknown vendor in config",
                  {{"cam", id}, {"vendor", cam.vendor}});
      continue;
    }
    bool has_url = false;
    for (const auto& s : cam.streams) {
      if (s.enabled) {
        has_url = !s.url.empty();
        break;
      }
    }
    if (!has_url) continue;
    CameraTarget t{id, adapter, "", {}};
    if (!VendorEndpoint(cam, &t.Host, &t.Creds)) {
      logger.Warn("event collector: cannot derive host", {{"cam", id}});
      continue;
    }
    targets.push_back(std::move(t));
  }
  return targets;
}

Collector::Collector(IndexProvider index, log::Logger logger, RetentionFunc retention)
    : index_(std::move(index)), retention_(std::move(retention)), log_(std::move(logger)) {}

Collector::~Collector() { Stop(); }

void Collector::Start(const ContextPtr& ctx, const std::vector<CameraTarget>& targets) {
  ctx_ = Context::WithCancel(ctx);
  std::vector<std::string> cams;
  for (const auto& t : targets) {
    auto* source = dynamic_cast<device::EventSource*>(t.Adapter.get());
    if (!source) {
      log_.Debug("event collector skipping cam: adapter has no EventSource",
                 {{"cam", t.CameraID}, {"vendor", t.Adapter->Name()}});
      continue;
    }
    tasks_.emplace_back([this, t, source] { RunOne(ctx_, t, source); });
    cams.push_back(t.CameraID);
  }
  if (retention_ && !cams.empty()) tasks_.emplace_back([this, cams] { Prune(ctx_, cams); });
}

void Collector::Prune(const ContextPtr& ctx, const std::vector<std::string>& cams) {
  do {
    for (const auto& cam : cams) {
      const auto keep = retention_(cam);
      if (keep.count() <= 0) continue;
      // In milliseconds: a limit of centuries must not overflow a
      // nanosecond clock and turn into "delete everything".
      const int64_t now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
      const int64_t keep_ms = keep.count();
      if (keep_ms >= now_ms) continue;
      const int64_t before = now_ms - keep_ms;
      storage::Index* index = index_();
      if (!index) continue;
      auto n = index->DeleteEventsBefore(ctx, cam, before);
      if (!n && !ctx->Done()) log_.Warn("events prune", {{"cam", cam}, {"err", n.error()}});
    }
  } while (!ctx->WaitFor(std::chrono::hours(1)));
}

void Collector::Stop() {
  if (ctx_) ctx_->Cancel();
  tasks_.clear();  // joins
}

void Collector::RunOne(const ContextPtr& ctx, const CameraTarget& target,
                       device::EventSource* source) {
  const log::Logger logger = log_.With(
      {{"component", "events"}, {"cam", target.CameraID}, {"vendor", target.Adapter->Name()}});
  auto stream = source->Events(ctx, target.Host, target.Creds);
  if (!stream) {
    logger.Warn("events open", {{"err", stream.error()}});
    return;
  }
  logger.Info("events listening", {{"host", target.Host}});
  // A token bucket bounds what one camera can write into the index.
  double tokens = kBurst;
  auto last = std::chrono::steady_clock::now();
  int64_t dropped = 0;
  auto last_report = last - std::chrono::minutes(1);
  // Insert failures (a full disk) are reported once a minute with a count.
  int64_t failed = 0;
  auto last_failure_report = last_report;
  while (auto ev = (*stream)->Next()) {
    const auto now = std::chrono::steady_clock::now();
    tokens = std::min(kBurst, tokens + kRate * std::chrono::duration<double>(now - last).count());
    last = now;
    if (tokens < 1) {
      dropped++;
      if (now - last_report >= std::chrono::minutes(1)) {
        logger.Warn("events dropped: the camera sends more than the collector keeps",
                    {{"dropped", dropped}, {"per_second", kRate}});
        last_report = now;
        dropped = 0;
      }
      continue;
    }
    tokens -= 1;
    storage::Event row;
    row.Camera = target.CameraID;
    row.Channel = ev->Channel;
    row.TimeMS =
        std::chrono::duration_cast<std::chrono::milliseconds>(ev->Time.time_since_epoch()).count();
    row.EventType = ev->Type;
    row.Active = ev->Active;
    row.Raw = std::move(ev->Raw);
    storage::Index* index = index_();
    Error e = index ? index->InsertEvent(ctx, &row) : Error::New("no index");
    if (e && !ctx->Done()) {
      failed++;
      if (now - last_failure_report >= std::chrono::minutes(1)) {
        logger.Warn("events insert", {{"err", e}, {"failed", failed}});
        last_failure_report = now;
        failed = 0;
      }
    }
  }
}

}  // namespace ovix::events
