// The daemon's configuration record: the YAML file decoded over the defaults,
// validated, plus the derived helpers other modules use instead of raw keys.
// A Config is built once at start-up and only read afterwards.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace ovix::config {

struct ServerConfig {
  std::string addr = ":8085";
  bool debug = false;
  int64_t memory_limit_mb = 0;
  bool pprof = false;
  int64_t idle_timeout_seconds = 0;
  bool trust_proxy = false;
  std::vector<std::string> allowed_origins;
  bool enforce_same_origin = false;
  bool hsts = false;
  std::string csp;
  // HTTP connections served at once (the daemon lowers it further when its
  // descriptor limit would not hold that many).
  int64_t max_connections = 512;

  // Keep-alive idle time-out: idle_timeout_seconds, or 120 s when <= 0.
  std::chrono::seconds IdleTimeout() const;
};

struct StorageConfig {
  std::string path = "./recordings";
  std::vector<std::string> paths;
  std::string index_path;
  int64_t segment_seconds = 20;
  int64_t per_camera_gb = 0;
  int64_t total_gb = 0;
  std::vector<std::string> record_streams = {"main"};
  std::optional<bool> record_by_default;
  int64_t max_age_hours = 0;
  int64_t min_free_gb = 0;

  bool RecordDefault() const { return record_by_default.value_or(true); }
  std::vector<std::string> Roots() const;
  std::string IndexLocation() const;
};

struct PlaybackConfig {
  std::string scrub_stream;
};

struct ThumbnailsConfig {
  std::vector<std::string> streams = {"main"};
  std::string source_stream = "auto";
  int64_t cell_width = 480;
  int64_t cell_height = 270;
  int64_t ms_per_cell = 1000;
  int64_t jpeg_quality = 5;
  int64_t concurrency = 4;

  // All fields zero; per-camera overrides decode over this.
  static ThumbnailsConfig Zero();
};

struct StreamConfig {
  std::string id;
  std::string url;
  bool enabled = false;
  bool audio = false;
  int64_t write_queue_size = 0;
  int64_t max_packet_size = 0;
  int64_t udp_read_buffer_size = 0;
};

struct CameraConfig {
  std::string name;
  bool enabled = false;
  std::vector<StreamConfig> streams;
  int64_t position = 0;
  std::optional<bool> record;
  std::optional<ThumbnailsConfig> thumbnails;
  int64_t retention_days = 0;
  std::string vendor;
  std::string event_host;
};

struct MQTTConfig {
  bool enabled = false;
  std::string addr = "127.0.0.1:1883";
  std::string client_id = "ovixd";
  std::string username;
  std::string password;
  std::string topic_prefix = "ovixd";
  int64_t publish_interval_seconds = 10;
};

struct RestreamConfig {
  bool enabled = false;
  std::string rtsp_addr = ":8554";
};

struct RemoteConfig {
  bool enabled = false;
  std::string coordinator_url;
  std::string identity_file;
  std::string device_name;
};

struct TailscaleConfig {
  bool enabled = false;
  std::string user_header;
  bool auto_create = false;
};

struct AuthConfig {
  bool enabled = false;
  std::string secret_path;
  std::string db_path;
  TailscaleConfig tailscale;
  bool secure_cookies = false;
  int64_t max_failures_per_ip = 0;
};

struct LiveConfig {
  int64_t keyframe_prefix_cap = 0;
  // Viewers per stream (the recorder and the shared audio transcoder are not
  // counted); 0 or less: no limit.
  int64_t max_subscribers_per_stream = 16;
  // H.265 streams transcoded to H.264 at once for browsers without HEVC
  // (one ffmpeg child each, shared by its viewers); 0 turns it off.
  int64_t max_transcodes = 2;
};

struct TimeSyncConfig {
  std::optional<bool> enabled;
  int64_t interval_seconds = 0;
  int64_t drift_threshold_seconds = 0;
  std::string ntp_server;
  int64_t ntp_sync_minutes = 0;
  bool manage_timezone = false;

  bool TimeSyncEnabled() const { return enabled.value_or(false); }
};

struct UpdatesConfig {
  std::string manifest_url;
  std::string platform;
};

struct Config {
  ServerConfig server;
  StorageConfig storage;
  PlaybackConfig playback;
  ThumbnailsConfig thumbnails;
  std::map<std::string, CameraConfig> cameras;  // keyed by camera identifier
  MQTTConfig mqtt;
  RestreamConfig restream;
  RemoteConfig remote;
  AuthConfig auth;
  LiveConfig live;
  TimeSyncConfig time_sync;
  UpdatesConfig updates;

  // First failing rule's message, or nil.
  Error Validate() const;
  // Recording state of a camera at start-up.
  bool Records(const std::string& cam_id) const;
  // Age limit of a camera's recordings; zero means none.
  std::chrono::hours RetentionFor(const std::string& cam_id) const;
  ThumbnailsConfig EffectiveThumbnails(const std::string& cam_id) const;
  std::string ThumbnailSourceStream(const std::string& cam_id) const;
  // All configured cameras by position, then identifier (byte order).
  std::vector<std::string> OrderedCameraIDs() const;
};

Config Default();
// A key of the file that names no setting (a typo, or a setting of another
// version): dotted path and 1-based line.
struct UnknownKey {
  std::string key;
  int line = 0;
};
// Decodes YAML over Default() ("parse yaml: ..."), then validates. Unknown
// keys are skipped and, when unknown is given, listed there.
Result<Config> Parse(std::string_view yaml, std::vector<UnknownKey>* unknown = nullptr);
// Reads path ("read config: ...") and parses it.
Result<Config> Load(const std::string& path, std::vector<UnknownKey>* unknown = nullptr);
// The record as YAML, keys in the record's order, sections server, storage,
// playback, thumbnails, cameras, mqtt, restream, remote, auth, live,
// time_sync, updates; optional keys left out while empty. Parse(Marshal(c))
// gives c back.
std::string Marshal(const Config& c);

}  // namespace ovix::config
