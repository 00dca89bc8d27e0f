/*
 * Resolves, once, which cameras can make their own stills, and returns a closure that serves them.
 * For each camera the builder picks an adapter, a stream URL, a host and credentials, and
 * ChannelFromURL turns that URL into a channel and stream kind. The closure owns the resulting
 * table, so a later config change needs a new build.
 */
#include "snapshot/vendor.h"

#include <map>

#include "base/strings.h"
#include "events/collector.h"

namespace ovix::snapshot {

std::pair<int, device::StreamKind> ChannelFromURL(const std::string& url) {
  const std::pair<int, device::StreamKind> fallback{1, device::StreamKind::kSub};
  // Only the lowered copy is searched and parsed, so the marker must stay lower case.
  const std::string lower = strings::ToLower(url);
  constexpr std::string_view kMarker = "/streaming/channels/";
  auto at = lower.find(kMarker);
  if (at == std::string::npos) return fallback;
  at += kMarker.size();
  int64_t n = 0;
  size_t digits = 0;
  for (size_t i = at; i < lower.size() && lower[i] >= '0' && lower[i] <= '9'; i++, digits++) {
    // Nine digits at most keep n within 999999999, so neither n nor the cast to int can overflow.
    if (digits >= 9) return fallback;  // no camera has that many channels
    n = n * 10 + (lower[i] - '0');
  }
  // Below 100 the division would give channel 0.
  if (digits == 0 || n < 100) return fallback;
  const int channel = static_cast<int>(n / 100);
  // 402 gives channel 4, sub; 404 gives the whole fallback, channel 1, not channel 4.
  switch (n % 100) {
    case 1:
      return {channel, device::StreamKind::kMain};
    case 2:
      return {channel, device::StreamKind::kSub};
    case 3:
      return {channel, device::StreamKind::kThird};
  }
  return fallback;
}

VendorSnapshotFunc BuildVendorSnapshots(const config::Config& cfg, const log::Logger& logger) {
  struct Target {
    std::shared_ptr<device::Adapter> adapter;  // keeps the snapshotter alive
    device::Snapshotter* snap = nullptr;
    std::string host;
    device::Credentials creds;
    int channel = 1;
    device::StreamKind kind = device::StreamKind::kSub;
  };
  std::map<std::string, Target> targets;
  for (const auto& [id, cam] : cfg.cameras) {
    if (!cam.enabled || cam.vendor.empty()) continue;
    auto adapter = device::Lookup(cam.vendor);
    // Points into the object that adapter owns, so the two are stored together.
    auto* snap = adapter ? dynamic_cast<device::Snapshotter*>(adapter.get()) : nullptr;
    if (!snap) continue;
    // The sub stream's URL names the channel (never the main stream's: a
    // still of the sub stream's size is what the snapshot wall shows).
    std::string url;
    for (const char* want : {"sub", "third"}) {
      for (const auto& s : cam.streams) {
        if (s.enabled && s.id == want) {
          url = s.url;
          break;
        }
      }
      // A matching stream with an empty URL counts as absent, and "third" is tried next.
      if (!url.empty()) break;
    }
    if (url.empty()) continue;
    // event_host replaces only the host; the credentials still come from the stream's URL.
    Target t{adapter, snap, cam.event_host.empty() ? events::HostFromRTSPURL(url) : cam.event_host,
             events::CredsFromRTSPURL(url)};
    if (t.host.empty()) continue;
    std::tie(t.channel, t.kind) = ChannelFromURL(url);
    targets.emplace(id, std::move(t));
  }
  // An empty function, which throws if called: callers must test it first.
  if (targets.empty()) return nullptr;
  logger.Info("vendor snapshot enabled", {{"cameras", targets.size()}});
  return [targets = std::move(targets)](const ContextPtr& ctx,
                                        const std::string& cam) -> Result<std::string> {
    auto it = targets.find(cam);
    if (it == targets.end()) return Fail(device::ErrUnsupported);
    const Target& t = it->second;
    return t.snap->Snapshot(ctx, t.host, t.creds, t.channel, t.kind);
  };
}

}  // namespace ovix::snapshot
