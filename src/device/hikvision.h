// Hikvision cameras through their ISAPI HTTP interface, with Digest
// authentication: the alarm push stream (alertStream), JPEG stills and the
// clock. Every operation builds its own client, so concurrent operations
// share nothing.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "device/device.h"

namespace ovix::device::hikvision {

// The stored type of a Hikvision eventType (trimmed, lower-cased, mapped:
// vmd → motion, fielddetection → intrusion, ...; others as they are).
std::string CanonicalType(std::string_view event_type);

// One EventNotificationAlert document as an event; nullopt for anything that
// is not one or has no eventType (keep-alives, other documents). A dateTime
// without a zone offset takes the reception time.
std::optional<Event> ParseAlertXML(std::string_view body, timefmt::SysTime received);

// "CST-1:00:00" for UTC+1: the POSIX sign, inverted against the offset.
std::string ZoneText(std::chrono::seconds offset);
// <Time><timeMode>..</timeMode><localTime>..</localTime>[<timeZone>..</timeZone>]</Time>
std::string TimeDocument(std::string_view mode, const timefmt::ZonedTime& now, bool set_zone);
// <NTPServer><id>1</id>{address}<portNo>123</portNo><synchronizeInterval>..</synchronizeInterval></NTPServer>
std::string NTPServerDocument(std::string_view server, int sync_minutes);

// The snapshot path of a channel and stream kind.
std::string PicturePath(int channel, StreamKind kind);

class Adapter : public device::Adapter, public EventSource, public Snapshotter, public TimeManager {
 public:
  static constexpr size_t kMaxSnapshot = 8 << 20;  // 8388608 bytes

  std::string Name() const override { return "hikvision"; }

  Result<std::unique_ptr<EventStream>> Events(const ContextPtr& ctx, const std::string& host,
                                              const Credentials& creds) override;
  Result<std::string> Snapshot(const ContextPtr& ctx, const std::string& host,
                               const Credentials& creds, int channel, StreamKind kind) override;
  Result<CameraTime> GetTime(const ContextPtr& ctx, const std::string& host,
                             const Credentials& creds) override;
  Error SetTime(const ContextPtr& ctx, const std::string& host, const Credentials& creds,
                const TimeUpdate& update) override;

  // Test hooks: the back-off of the event connection (1 s doubling to 30 s)
  // and the operations' time-out (10 s).
  std::chrono::milliseconds backoff_start{1000}, backoff_max{30000};
  std::chrono::milliseconds op_timeout{10000};
};

// One alertStream session: connects, reads parts until the stream ends or
// fails, hands each alarm to q. nil when the camera closed the stream
// cleanly (closing delimiter).
Error RunAlertSession(const ContextPtr& ctx, const std::string& host, const Credentials& creds,
                      EventQueue& q);

}  // namespace ovix::device::hikvision
