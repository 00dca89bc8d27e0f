// Vendor device adapters: the HTTP interfaces some cameras offer next to
// RTSP (alarm push streams, still images, clock setting), behind small
// vendor-neutral operations. Adapters are registered by name once at start;
// a camera names its adapter with `vendor`, and a service tests which of the
// optional interfaces (EventSource, Snapshotter, TimeManager) it offers.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "base/timefmt.h"

namespace ovix::device {

enum class StreamKind : int { kMain = 0, kSub = 1, kThird = 2 };
// "main", "sub", "third", else "stream(<n>)".
std::string KindString(StreamKind k);

struct Credentials {
  std::string Username, Password;
};

struct Event {
  timefmt::SysTime Time{};
  int Channel = 1;
  std::string Type;  // canonical: motion, intrusion, linecrossing, videoloss, tampering, ...
  bool Active = false;
  std::string Raw;  // the vendor's document as received
};

struct CameraTime {
  timefmt::ZonedTime Local;  // with the camera's own offset
  std::string Mode;          // lower case: manual, ntp, ...
};

struct TimeUpdate {
  timefmt::ZonedTime Now;  // the time to set, with the offset to present
  std::string NTPServer;   // empty: no NTP
  int SyncMinutes = 0;
  bool SetZone = false;
};

struct Capability {
  bool Events = false, TimeSync = false, Snapshot = false;
};

// Whether b begins as every accepted JPEG still does (FF D8 FF).
inline bool IsJPEG(std::string_view b) {
  return b.size() >= 3 && static_cast<unsigned char>(b[0]) == 0xFF &&
         static_cast<unsigned char>(b[1]) == 0xD8 && static_cast<unsigned char>(b[2]) == 0xFF;
}

// "capability not supported by this vendor adapter"
extern const Error ErrUnsupported;

// A bounded queue of events between a connection task and its reader.
class EventQueue {
 public:
  explicit EventQueue(size_t capacity) : capacity_(capacity) {}
  // Waits for room; the context's error when it ends first, or when closed.
  Error Send(const ContextPtr& ctx, Event e);
  // The next event; nullopt once closed and drained.
  std::optional<Event> Receive();
  void Close();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Event> items_;
  size_t capacity_;
  bool closed_ = false;
};

// The events of one camera, read until the stream's context ends. The
// destructor waits for the connection task (which ends with the context).
class EventStream {
 public:
  EventStream(std::shared_ptr<EventQueue> q, std::jthread task)
      : q_(std::move(q)), task_(std::move(task)) {}
  std::optional<Event> Next() { return q_->Receive(); }

 private:
  std::shared_ptr<EventQueue> q_;
  std::jthread task_;
};

class Adapter {
 public:
  virtual ~Adapter() = default;
  virtual std::string Name() const = 0;
};

class EventSource {
 public:
  virtual ~EventSource() = default;
  // Starts the camera's event connection; events arrive until ctx ends.
  virtual Result<std::unique_ptr<EventStream>> Events(const ContextPtr& ctx,
                                                      const std::string& host,
                                                      const Credentials& creds) = 0;
};

class Snapshotter {
 public:
  virtual ~Snapshotter() = default;
  // A JPEG still of the channel and stream.
  virtual Result<std::string> Snapshot(const ContextPtr& ctx, const std::string& host,
                                       const Credentials& creds, int channel, StreamKind kind) = 0;
};

class TimeManager {
 public:
  virtual ~TimeManager() = default;
  virtual Result<CameraTime> GetTime(const ContextPtr& ctx, const std::string& host,
                                     const Credentials& creds) = 0;
  virtual Error SetTime(const ContextPtr& ctx, const std::string& host, const Credentials& creds,
                        const TimeUpdate& update) = 0;
};

// Adds the adapter under its name; a second adapter with the same name is a
// programming error and stops the program.
void Register(std::shared_ptr<Adapter> adapter);
// The adapter registered under exactly that name, or nullptr.
std::shared_ptr<Adapter> Lookup(const std::string& name);
// Registers the built-in adapters (hikvision, dahua); once per process.
void RegisterBuiltins();

// What an adapter offers.
Capability CapabilitiesOf(const Adapter& a);

}  // namespace ovix::device
