/*
 * Turns a config record into YAML text that Parse can read back. Marshal opens a root map and
 * writes the sections in a fixed order through one Writer, whose helpers put key and value into a
 * shared emitter. Keys marked omit disappear when zero, false or empty; other plain values are
 * written even then, so that reading the text does not replace them with a default. Maps must be
 * opened and closed in strict nesting, since the emitter tracks the current level.
 */
#include <yaml-cpp/yaml.h>

#include "config/config.h"

namespace ovix::config {
namespace {

// Writes keys in the record's order; "omit" keys only when they hold a value.
class Writer {
 public:
  // Marshal also writes to this directly, for the root map and for the stream lists, whose items
  // are maps.
  YAML::Emitter out;

  void Str(const char* k, const std::string& v, bool omit = false) {
    if (omit && v.empty()) return;
    out << YAML::Key << k << YAML::Value << v;
  }
  // With omit, zero counts as unset, but a negative number is still written: a position of -1
  // stays, a position of 0 goes.
  void Int(const char* k, int64_t v, bool omit = false) {
    if (omit && v == 0) return;
    out << YAML::Key << k << YAML::Value << v;
  }
  void Bool(const char* k, bool v, bool omit = false) {
    if (omit && !v) return;
    out << YAML::Key << k << YAML::Value << v;
  }
  // Keeps three states apart: an empty optional writes no key, while a set false is written. Bool
  // with omit could not tell the two apart.
  void OptBool(const char* k, const std::optional<bool>& v) {
    if (v) out << YAML::Key << k << YAML::Value << *v;
  }
  void List(const char* k, const std::vector<std::string>& v) {
    out << YAML::Key << k << YAML::Value;
    // An empty list is written as [] instead of dropping the key, because a missing key would
    // bring back the default list on reading. Flow applies to this one sequence, so later lists
    // keep the block style.
    if (v.empty()) {
      out << YAML::Flow << YAML::BeginSeq << YAML::EndSeq;
      return;
    }
    out << YAML::BeginSeq;
    for (const auto& s : v) out << s;
    out << YAML::EndSeq;
  }
  // The map stays open until the matching End; a forgotten End would nest the following keys
  // inside this section.
  void Begin(const char* k) { out << YAML::Key << k << YAML::Value << YAML::BeginMap; }
  void End() { out << YAML::EndMap; }

  // Serves the global section and a camera's overrides alike; the caller opens and closes the map.
  // Nothing is omitted, so zeros and empty strings are written too.
  void Thumbnails(const ThumbnailsConfig& t) {
    List("streams", t.streams);
    Str("source_stream", t.source_stream);
    Int("cell_width", t.cell_width);
    Int("cell_height", t.cell_height);
    Int("ms_per_cell", t.ms_per_cell);
    Int("jpeg_quality", t.jpeg_quality);
    Int("concurrency", t.concurrency);
  }
};

}  // namespace

std::string Marshal(const Config& c) {
  Writer w;
  // Booleans come out as true and false, not in the yes/no or on/off forms the emitter also knows.
  w.out.SetBoolFormat(YAML::TrueFalseBool);
  w.out << YAML::BeginMap;

  w.Begin("server");
  w.Str("addr", c.server.addr);
  w.Bool("debug", c.server.debug);
  w.Int("memory_limit_mb", c.server.memory_limit_mb);
  w.Bool("pprof", c.server.pprof);
  w.Int("idle_timeout_seconds", c.server.idle_timeout_seconds);
  w.Bool("trust_proxy", c.server.trust_proxy);
  w.List("allowed_origins", c.server.allowed_origins);
  w.Bool("enforce_same_origin", c.server.enforce_same_origin);
  w.Bool("hsts", c.server.hsts);
  w.Str("csp", c.server.csp);
  w.Int("max_connections", c.server.max_connections);
  w.End();

  w.Begin("storage");
  w.Str("path", c.storage.path);
  w.List("paths", c.storage.paths);
  w.Str("index_path", c.storage.index_path);
  w.Int("segment_seconds", c.storage.segment_seconds);
  w.Int("per_camera_gb", c.storage.per_camera_gb);
  w.Int("total_gb", c.storage.total_gb);
  w.List("record_streams", c.storage.record_streams);
  w.OptBool("record_by_default", c.storage.record_by_default);
  // These two limits vanish at zero, unlike total_gb and per_camera_gb above, which are written as
  // 0.
  w.Int("max_age_hours", c.storage.max_age_hours, true);
  w.Int("min_free_gb", c.storage.min_free_gb, true);
  w.End();

  w.Begin("playback");
  w.Str("scrub_stream", c.playback.scrub_stream);
  w.End();

  w.Begin("thumbnails");
  w.Thumbnails(c.thumbnails);
  w.End();

  w.Begin("cameras");
  // The order is that of the container, not of the position setting, which is saved as a key of
  // its own.
  for (const auto& [id, cam] : c.cameras) {
    w.Begin(id.c_str());
    w.Str("name", cam.name);
    w.Bool("enabled", cam.enabled);
    w.out << YAML::Key << "streams" << YAML::Value;
    if (cam.streams.empty()) {
      w.out << YAML::Flow << YAML::BeginSeq << YAML::EndSeq;
    } else {
      w.out << YAML::BeginSeq;
      for (const auto& s : cam.streams) {
        w.out << YAML::BeginMap;
        w.Str("id", s.id);
        w.Str("url", s.url);
        w.Bool("enabled", s.enabled);
        w.Bool("audio", s.audio);
        w.Int("write_queue_size", s.write_queue_size, true);
        w.Int("max_packet_size", s.max_packet_size, true);
        w.Int("udp_read_buffer_size", s.udp_read_buffer_size, true);
        w.out << YAML::EndMap;
      }
      w.out << YAML::EndSeq;
    }
    w.Int("position", cam.position, true);
    // No key is written when the camera has no setting of its own, so after reading it still
    // follows the storage default.
    w.OptBool("record", cam.record);
    // The block appears only if the camera has overrides; writing it for others would give them
    // some.
    if (cam.thumbnails) {
      w.Begin("thumbnails");
      w.Thumbnails(*cam.thumbnails);
      w.End();
    }
    w.Int("retention_days", cam.retention_days, true);
    w.Str("vendor", cam.vendor, true);
    w.Str("event_host", cam.event_host, true);
    w.End();
  }
  w.End();

  w.Begin("mqtt");
  w.Bool("enabled", c.mqtt.enabled);
  w.Str("addr", c.mqtt.addr);
  w.Str("client_id", c.mqtt.client_id);
  w.Str("username", c.mqtt.username, true);
  w.Str("password", c.mqtt.password, true);
  w.Str("topic_prefix", c.mqtt.topic_prefix);
  w.Int("publish_interval_seconds", c.mqtt.publish_interval_seconds);
  w.End();

  w.Begin("restream");
  w.Bool("enabled", c.restream.enabled);
  w.Str("rtsp_addr", c.restream.rtsp_addr);
  w.End();

  w.Begin("remote");
  w.Bool("enabled", c.remote.enabled);
  w.Str("coordinator_url", c.remote.coordinator_url);
  w.Str("identity_file", c.remote.identity_file, true);
  w.Str("device_name", c.remote.device_name, true);
  w.End();

  w.Begin("auth");
  w.Bool("enabled", c.auth.enabled);
  w.Str("secret_path", c.auth.secret_path);
  w.Str("db_path", c.auth.db_path);
  // This map lies inside auth. Its End closes the inner level alone, so secure_cookies belongs to
  // auth again.
  w.Begin("tailscale");
  w.Bool("enabled", c.auth.tailscale.enabled);
  w.Str("user_header", c.auth.tailscale.user_header);
  w.Bool("auto_create", c.auth.tailscale.auto_create);
  w.End();
  w.Bool("secure_cookies", c.auth.secure_cookies);
  w.Int("max_failures_per_ip", c.auth.max_failures_per_ip);
  w.End();

  w.Begin("live");
  w.Int("keyframe_prefix_cap", c.live.keyframe_prefix_cap);
  w.Int("max_subscribers_per_stream", c.live.max_subscribers_per_stream);
  w.Int("max_transcodes", c.live.max_transcodes);
  w.End();

  w.Begin("time_sync");
  w.OptBool("enabled", c.time_sync.enabled);
  w.Int("interval_seconds", c.time_sync.interval_seconds, true);
  w.Int("drift_threshold_seconds", c.time_sync.drift_threshold_seconds, true);
  w.Str("ntp_server", c.time_sync.ntp_server, true);
  w.Int("ntp_sync_minutes", c.time_sync.ntp_sync_minutes, true);
  w.Bool("manage_timezone", c.time_sync.manage_timezone, true);
  w.End();

  // Both keys can be omitted, but the section name is still written, with an empty map.
  w.Begin("updates");
  w.Str("manifest_url", c.updates.manifest_url, true);
  w.Str("platform", c.updates.platform, true);
  w.End();

  w.out << YAML::EndMap;
  // The emitter owns the buffer, so the text is copied before the Writer goes. The emitter adds no
  // final newline; the next line does.
  std::string text = w.out.c_str();
  text += '\n';
  return text;
}

}  // namespace ovix::config
