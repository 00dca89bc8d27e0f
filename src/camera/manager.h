// The camera manager: one supervisor per enabled stream that runs the
// stream's packet source, restarts it with back-off (1 s doubling to 30 s,
// back to 1 s after a session of a minute or more), and bridges each session
// to a fresh publisher. It looks publishers up by stream key, lists cameras
// with stream status, and applies camera order and recording switches.
//
// Lock order: manager, camera, stream; no publisher call is made with one of
// them held except where noted.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "config/config.h"
#include "domain/media.h"
#include "stream/publisher.h"

namespace ovix::camera {

using SourceFactory = std::function<std::unique_ptr<domain::PacketSource>(
    const std::string& cam, const std::string& stream, const config::StreamConfig&,
    const log::Logger&)>;
using PublisherHook = std::function<void(const std::string& cam, const std::string& stream,
                                         const domain::StreamInfo&, stream::Publisher&)>;
// The subscribers that record a stream while its camera records (the
// segment recorder, thumbnail source recorders); none when nothing of it is
// kept.
using RecorderFactory = std::function<std::vector<std::shared_ptr<domain::Subscriber>>(
    const std::string& cam, const std::string& stream, const domain::StreamInfo&)>;

// The RTSP source with the manager's settings (read time-out 10 s).
SourceFactory DefaultSourceFactory();

struct StreamStatus {
  std::string ID;
  bool Enabled = true;
  int64_t Subscribers = 0;
  bool Live = false;
  int Width = 0, Height = 0;
  std::string Codec;
  bool HasAudio = false;
  std::string AudioCodec;
  // Why the stream's last session ended or failed to start, and when (Unix
  // ms); empty and 0 while no session has ended.
  std::string LastError;
  int64_t LastErrorMS = 0;
};

struct Capabilities {
  bool Events = false, TimeSync = false, Snapshot = false;
};

struct CameraStatus {
  std::string ID;
  std::string Name;
  int64_t Position = 0;
  bool Recording = false;
  std::vector<StreamStatus> Streams;
  Capabilities Caps;
};

// JSON array of the camera list with the record's field names as keys.
std::string ListJSON(const std::vector<CameraStatus>& list);

class Manager {
 public:
  Manager(log::Logger logger, SourceFactory factory);
  ~Manager();  // stops

  void SetPublisherHook(PublisherHook hook);
  void SetRecorderFactory(RecorderFactory factory);
  // The vendor capabilities shown in the camera list, per camera (computed
  // once at start; cameras not in the map read all false). Before Start.
  void SetCapabilities(std::map<std::string, Capabilities> caps);

  // Adds every enabled camera; the first failure is returned, the rest load.
  Error LoadFromConfig(const config::Config* cfg);
  void Start(const ContextPtr& ctx);
  // Cancels and waits for every supervisor (publishers are closed).
  void Stop();

  // The live publisher of "{cam}/{stream}", if any.
  std::shared_ptr<stream::Publisher> Publisher(std::string_view key) const;
  std::vector<CameraStatus> List() const;
  Error SetOrder(const std::vector<std::string>& ids);
  // (enabled, found)
  std::pair<bool, bool> Recording(const std::string& cam) const;
  Error SetRecording(const std::string& cam, bool enabled);

  // The supervisor's back-off rule: the wait after a session that ran `ran`
  // with the current back-off `b`; *next receives the following back-off.
  static Duration Backoff(Duration ran, Duration b, Duration* next);

 private:
  struct Stream;
  struct Camera;
  class Bridge;
  void Supervise(const ContextPtr& ctx, std::shared_ptr<Camera> cam, std::shared_ptr<Stream> st);
  Error RunOnce(const ContextPtr& ctx, const std::shared_ptr<Camera>& cam,
                const std::shared_ptr<Stream>& st);
  static void AttachRecorder(Camera& camera, Stream& st, const RecorderFactory& factory,
                             const log::Logger& logger);

  log::Logger logger_;
  SourceFactory factory_;
  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<Camera>> cameras_;
  PublisherHook hook_;
  RecorderFactory recorder_;
  std::map<std::string, Capabilities> caps_;
  ContextPtr run_ctx_;
  std::vector<std::jthread> supervisors_;
};

}  // namespace ovix::camera
