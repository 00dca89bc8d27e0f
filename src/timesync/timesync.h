// Camera clock synchronisation: every interval, read the clock of each camera
// whose adapter manages time, compare it with ours, and set it (with the NTP
// server and the time zone when configured) when it is off by more than the
// threshold or should use NTP and does not.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "base/timefmt.h"
#include "config/config.h"
#include "device/device.h"

namespace ovix::timesync {

struct Config {
  std::chrono::milliseconds Interval{0};        // 5 minutes when <= 0
  std::chrono::milliseconds DriftThreshold{0};  // 10 seconds when <= 0
  std::string NTPServer;                        // empty: NTP not managed
  int SyncMinutes = 0;
  bool ManageTimezone = false;
  // The recorder's clock, in its local zone; the system clock when empty.
  std::function<timefmt::ZonedTime()> Now;
};

struct Target {
  std::string CameraID;
  std::shared_ptr<device::Adapter> Adapter;  // keeps Manager alive
  device::TimeManager* Manager = nullptr;
  std::string Host;
  device::Credentials Creds;
};

struct SweepSummary {
  int Targets = 0, Checked = 0, OK = 0, Corrected = 0, Errors = 0;
};

// Enabled cameras whose vendor adapter manages time and that have a host.
std::vector<Target> BuildTargets(const config::Config& cfg);

class Service {
 public:
  Service(Config cfg, const log::Logger& logger);
  // Sweeps at once, then every interval, until ctx ends; returns its error.
  Error Run(const ContextPtr& ctx, const std::vector<Target>& targets);
  SweepSummary Sweep(const ContextPtr& ctx, const std::vector<Target>& targets);

  const Config& config() const { return cfg_; }

 private:
  enum class Outcome { kError, kOK, kCorrected, kSetError };
  Outcome SyncOne(const ContextPtr& ctx, const Target& t);

  Config cfg_;
  log::Logger log_;
};

}  // namespace ovix::timesync
