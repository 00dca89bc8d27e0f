/*
 * Picks the cameras whose adapter can manage time, then keeps their clocks close to the recorder's
 * with periodic sweeps. BuildTargets resolves each usable camera into an adapter, a host and
 * credentials; Run repeats Sweep over that fixed list, and Sweep turns the outcome SyncOne returns
 * for a camera into counters. SyncOne takes the decision: it reads the camera, measures the drift
 * and writes only when needed. A failing camera is counted without ending the sweep, while an
 * ended context stops both the sweep and the schedule.
 */
#include "timesync/timesync.h"

#include <cmath>

#include "events/collector.h"

namespace ovix::timesync {
namespace {

// True only when our own context has ended and the error reflects that. A camera that times out
// while the context is still live remains a real failure and gets its warning.
bool IsCancellation(const ContextPtr& ctx, const Error& e) {
  return ctx->Done() && (Error::Is(e, ErrCanceled) || Error::Is(e, ErrDeadlineExceeded) ||
                         Error::Is(e, ctx->Err()));
}

}  // namespace

std::vector<Target> BuildTargets(const config::Config& cfg) {
  std::vector<Target> targets;
  for (const auto& [id, cam] : cfg.cameras) {
    if (!cam.enabled || cam.vendor.empty()) continue;
    auto adapter = device::Lookup(cam.vendor);
    // An adapter without clock support fails this cast and its camera is skipped. The manager
    // points into the adapter object itself, so a Target has to carry both.
    auto* manager = adapter ? dynamic_cast<device::TimeManager*>(adapter.get()) : nullptr;
    if (!manager) continue;
    Target t{id, adapter, manager, "", {}};
    if (!events::VendorEndpoint(cam, &t.Host, &t.Creds)) continue;
    targets.push_back(std::move(t));
  }
  return targets;
}

Service::Service(Config cfg, const log::Logger& logger)
    : cfg_(std::move(cfg)), log_(logger.With({{"component", "timesync"}})) {
  // Run adds Interval to its tick until the tick passes the present, which a zero or negative
  // interval would never achieve.
  if (cfg_.Interval.count() <= 0) cfg_.Interval = std::chrono::minutes(5);
  if (cfg_.DriftThreshold.count() <= 0) cfg_.DriftThreshold = std::chrono::seconds(10);
  if (!cfg_.Now) cfg_.Now = [] { return timefmt::InLocalZone(std::chrono::system_clock::now()); };
}

Error Service::Run(const ContextPtr& ctx, const std::vector<Target>& targets) {
  if (targets.empty()) {
    log_.Info("time-sync scheduler idle; no supported targets");
    ctx->Wait();
    return ctx->Err();
  }
  auto next_run = [&] {
    auto now = cfg_.Now();
    now.utc += cfg_.Interval;
    return timefmt::FormatRFC3339(now);
  };
  log_.Info("time-sync scheduler started", {{"targets", targets.size()},
                                            {"interval", cfg_.Interval},
                                            {"drift_threshold", cfg_.DriftThreshold},
                                            {"ntp_server", cfg_.NTPServer},
                                            {"next_run", next_run()}});
  // Ticks that fall due during a long sweep are not queued: the next sweep
  // starts at the first tick after it.
  auto tick = std::chrono::steady_clock::now();
  while (true) {
    Sweep(ctx, targets);
    if (ctx->Done()) return ctx->Err();
    const auto now = std::chrono::steady_clock::now();
    // Steps at least once and stops strictly in the future, staying on the grid set at start-up.
    // With a 5 minute interval and a first sweep of 12 minutes, tick moves to 5, 10 and then 15,
    // so the wait below is 3 minutes.
    do {
      tick += cfg_.Interval;
    } while (tick <= now);
    if (ctx->WaitFor(std::chrono::duration_cast<Duration>(tick - now))) return ctx->Err();
  }
}

SweepSummary Service::Sweep(const ContextPtr& ctx, const std::vector<Target>& targets) {
  SweepSummary s;
  s.Targets = static_cast<int>(targets.size());
  log_.Info("time-sync sweep started", {{"targets", s.Targets}});
  for (const auto& t : targets) {
    // Tested between cameras, so after a cancellation the remaining ones are not contacted and
    // appear in no counter but Targets.
    if (ctx->Done()) break;
    switch (SyncOne(ctx, t)) {
      case Outcome::kError:
        s.Errors++;
        break;
      case Outcome::kOK:
        s.Checked++, s.OK++;
        break;
      case Outcome::kCorrected:
        s.Checked++, s.Corrected++;
        break;
      // The read succeeded, so the camera counts as checked too: Checked is the sum of OK,
      // Corrected and failed sets.
      case Outcome::kSetError:
        s.Checked++, s.Errors++;
        break;
    }
  }
  auto next = cfg_.Now();
  next.utc += cfg_.Interval;
  log_.Info("time-sync sweep completed", {{"targets", s.Targets},
                                          {"checked", s.Checked},
                                          {"ok", s.OK},
                                          {"corrected", s.Corrected},
                                          {"errors", s.Errors},
                                          {"next_run", timefmt::FormatRFC3339(next)}});
  return s;
}

Service::Outcome Service::SyncOne(const ContextPtr& ctx, const Target& t) {
  const log::Logger logger = log_.With({{"cam", t.CameraID}, {"host", t.Host}});
  auto cam = t.Manager->GetTime(ctx, t.Host, t.Creds);
  if (!cam) {
    // A cancelled read is still returned as an error and counted; only the warning is dropped.
    if (!IsCancellation(ctx, cam.error())) {
      logger.Warn("camera clock checked",
                  {{"action", "error"}, {"phase", "read"}, {"err", cam.error()}});
    }
    return Outcome::kError;
  }
  const timefmt::ZonedTime now = cfg_.Now();
  // Positive when the camera is behind: recorder at 12:00:11 and camera at 12:00:00 give +11 s.
  // Both sides are UTC, so a different zone offset is not drift.
  const auto drift = now.utc - cam->Local.utc;
  const auto abs_drift = drift < drift.zero() ? -drift : drift;
  // Drift equal to the threshold is tolerated. With an NTP server configured, a camera in another
  // mode is written even at zero drift; without one the mode is ignored.
  const bool need =
      abs_drift > cfg_.DriftThreshold || (!cfg_.NTPServer.empty() && cam->Mode != "ntp");
  const std::string camera_time = timefmt::FormatRFC3339(cam->Local);
  // Used for logging only; the decision above compares the unrounded drift. Halves round away from
  // zero, so -10.5 s is shown as -11 s.
  const auto drift_rounded = std::chrono::seconds(
      static_cast<int64_t>(std::llround(std::chrono::duration<double>(drift).count())));
  if (!need) {
    logger.Info("camera clock checked", {{"action", "ok"},
                                         {"camera_time", camera_time},
                                         {"mode", cam->Mode},
                                         {"drift", drift_rounded}});
    return Outcome::kOK;
  }
  logger.Info("correcting camera clock",
              {{"camera_time", camera_time}, {"mode", cam->Mode}, {"drift", drift_rounded}});
  device::TimeUpdate u{now, cfg_.NTPServer, cfg_.SyncMinutes, cfg_.ManageTimezone};
  if (Error e = t.Manager->SetTime(ctx, t.Host, t.Creds, u)) {
    if (!IsCancellation(ctx, e)) {
      logger.Warn("camera clock checked", {{"action", "error"},
                                           {"phase", "set"},
                                           {"camera_time", camera_time},
                                           {"mode", cam->Mode},
                                           {"drift", drift_rounded},
                                           {"err", e}});
    }
    return Outcome::kSetError;
  }
  logger.Info("camera clock checked", {{"action", "corrected"},
                                       {"camera_time", camera_time},
                                       {"mode", cam->Mode},
                                       {"drift", drift_rounded},
                                       {"ntp_server", cfg_.NTPServer}});
  return Outcome::kCorrected;
}

}  // namespace ovix::timesync
