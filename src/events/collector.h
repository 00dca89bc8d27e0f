// The camera event collector: one long-lived connection per camera whose
// vendor adapter pushes alarms; each alarm becomes a row of the recording
// index's events table.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "config/config.h"
#include "device/device.h"

namespace ovix::storage {
class Index;
}

namespace ovix::events {

struct CameraTarget {
  std::string CameraID;
  std::shared_ptr<device::Adapter> Adapter;
  std::string Host;
  device::Credentials Creds;
};

// The host of an RTSP URL without its port ("" when the URL does not parse
// or has no host); an IPv6 literal keeps its brackets.
std::string HostFromRTSPURL(const std::string& url);
// The URL's user name and password, percent-decoded (both empty when none).
device::Credentials CredsFromRTSPURL(const std::string& url);

// Where a camera's vendor interface is reached: its first enabled stream's
// URL gives host and credentials, `event_host` (with an optional port)
// overrides the host. false when there is no such URL or host.
bool VendorEndpoint(const config::CameraConfig& cam, std::string* host, device::Credentials* creds);

// Every enabled camera with a vendor: unknown vendors are warned about and
// skipped, cameras without a host too.
std::vector<CameraTarget> BuildTargets(const config::Config& cfg, const log::Logger& logger);

// The index the events are written to; the recording index in the daemon.
using IndexProvider = std::function<storage::Index*()>;

// A camera's event retention (0: kept as long as the index lives).
using RetentionFunc = std::function<std::chrono::milliseconds(const std::string& cam)>;

class Collector {
 public:
  // Stored events per camera and second, on average; a burst may reach
  // kBurst. A camera that sends more loses the excess (counted, warned).
  static constexpr double kRate = 10;
  static constexpr double kBurst = 100;

  Collector(IndexProvider index, log::Logger logger, RetentionFunc retention = nullptr);
  ~Collector();  // stops

  // One task per target whose adapter is an EventSource; returns at once.
  void Start(const ContextPtr& ctx, const std::vector<CameraTarget>& targets);
  // Cancels the tasks and waits for them.
  void Stop();

 private:
  void RunOne(const ContextPtr& ctx, const CameraTarget& target, device::EventSource* source);
  // Once an hour, each camera's events older than its retention go.
  void Prune(const ContextPtr& ctx, const std::vector<std::string>& cams);

  IndexProvider index_;
  RetentionFunc retention_;
  log::Logger log_;
  ContextPtr ctx_;
  std::vector<std::jthread> tasks_;
};

}  // namespace ovix::events
