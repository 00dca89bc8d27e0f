/*
 * Turns YAML text into a validated Config and answers questions that depend on more than one of
 * its fields. Load reads a file and hands the text to Parse, which fills a default record through
 * Decoder, collects the unrecognised keys and then runs Validate, so a Config it returns has
 * passed those rules. Decoder walks the yaml-cpp tree section by section and throws DecodeError at
 * the first bad value. The query methods at the end apply the fallback from a camera's own setting
 * to the global one; they only read the record.
 */
#include "config/config.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <set>

#include "base/files.h"
#include "base/log.h"
#include "base/strings.h"

namespace ovix::config {
namespace {

// Thrown inside the decoder only; Parse turns it into an Error.
struct DecodeError {
  std::string message;
};

// yaml-cpp tags an unquoted scalar "?" and a quoted one "!". Only plain scalars may be read as
// numbers, booleans or null, so 8 is an integer while "8" in quotes stays a string.
bool IsPlain(const YAML::Node& n) { return n.Tag() == "?" || n.Tag().empty(); }

// The YAML 1.2 core-schema type of a node, as yaml tags print it.
std::string TypeName(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Null:
    case YAML::NodeType::Undefined:
      return "!!null";
    case YAML::NodeType::Sequence:
      return "!!seq";
    case YAML::NodeType::Map:
      return "!!map";
    case YAML::NodeType::Scalar:
      break;
  }
  // A quoted scalar or an explicit !!str is a string whatever its text looks like; other explicit
  // tags are returned as the parser gives them.
  if (!IsPlain(n)) {
    const std::string& t = n.Tag();
    if (t == "!" || t == "tag:yaml.org,2002:str") return "!!str";
    return t;
  }
  // The patterns are static so that each is compiled once, on first use. Underscores are allowed
  // as digit separators, as in 1_000.
  static const std::regex kInt(R"(^[-+]?([0-9_]+|0x[0-9a-fA-F_]+|0o[0-7_]+|0b[01_]+)$)");
  static const std::regex kFloat(R"(^[-+]?(\.[0-9]+|[0-9][0-9_]*(\.[0-9_]*)?)([eE][-+]?[0-9]+)?$)");
  static const std::regex kBool(R"(^(true|True|TRUE|false|False|FALSE)$)");
  const std::string& s = n.Scalar();
  // The integer test has to come before the float test, because kFloat also matches plain digits
  // such as 12.
  if (std::regex_match(s, kInt)) return "!!int";
  if (std::regex_match(s, kBool)) return "!!bool";
  if (std::regex_match(s, kFloat) || s == ".inf" || s == "-.inf" || s == ".nan") return "!!float";
  if (s == "~" || s == "null" || s == "Null" || s == "NULL") return "!!null";
  return "!!str";
}

// Covers an empty value and the plain words ~, null, Null and NULL. The IsPlain test keeps a
// quoted "null" as ordinary text.
bool IsNullNode(const YAML::Node& n) {
  if (n.IsNull()) return true;
  return n.IsScalar() && IsPlain(n) && TypeName(n) == "!!null";
}

// Decodes into a record that already holds defaults: a key missing from the file leaves its field
// alone, while a scalar key with a null value sets the field to its zero value, not to its
// default. For example, an empty max_connections becomes 0, not 512, and Validate then refuses it.
class Decoder {
 public:
  [[noreturn]] void Fail(const YAML::Node& n, const std::string& key, const std::string& want) {
    std::string val = n.IsScalar() ? " `" + n.Scalar() + "`" : "";
    throw DecodeError{"line " + std::to_string(n.Mark().line + 1) + ": " + key +
                      ": cannot unmarshal " + TypeName(n) + val + " into " + want};
  }

  // The sign, the underscores and the base prefix are taken off by hand, and std::stoll converts
  // the remaining digits. So 1_000 gives 1000, 0x1F gives 31, 0o17 gives 15 and -0b101 gives -5.
  void Int(const YAML::Node& n, const std::string& key, int64_t& out) {
    handled_ = true;
    if (IsNullNode(n)) {
      out = 0;
      return;
    }
    if (!n.IsScalar() || TypeName(n) != "!!int") Fail(n, key, "int");
    std::string s = n.Scalar();
    s.erase(std::remove(s.begin(), s.end(), '_'), s.end());
    // The sign is remembered and removed first so that the prefix test below finds the 0 at index
    // 0, also in -0x10.
    bool neg = !s.empty() && s[0] == '-';
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.erase(0, 1);
    // Without a prefix the base stays 10, so a leading zero does not mean octal: 017 reads as 17.
    int base = 10;
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'o' || s[1] == 'b')) {
      base = s[1] == 'x' ? 16 : s[1] == 'o' ? 8 : 2;
      s.erase(0, 2);
    }
    try {
      size_t used = 0;
      long long v = std::stoll(s, &used, base);
      // Refuses text that std::stoll read only in part. The pattern lets 0x_ through; without its
      // underscore it is 0x, too short for the prefix test, and base 10 reads just the 0, so used
      // is 1 while the size is 2. The DecodeError passes the handlers below, since it derives from
      // neither of their types.
      if (used != s.size()) Fail(n, key, "int");
      out = neg ? -v : v;
    } catch (const std::out_of_range&) {
      // A number beyond 64 bits is reported like a wrong type instead of being clamped.
      Fail(n, key, "int");
    } catch (const std::invalid_argument&) {
      // Reached when no digit is left, as for a lone underscore, which the integer pattern
      // accepts.
      Fail(n, key, "int");
    }
  }

  void Bool(const YAML::Node& n, const std::string& key, bool& out) {
    handled_ = true;
    if (IsNullNode(n)) {
      out = false;
      return;
    }
    // Besides true and false, the words yes, no, on and off are accepted, although TypeName calls
    // them strings. They must be plain: a quoted "yes" is refused.
    if (n.IsScalar() && IsPlain(n)) {
      static const std::set<std::string> kTrue = {"true", "True", "TRUE", "yes", "Yes",
                                                  "YES",  "on",   "On",   "ON"};
      static const std::set<std::string> kFalse = {"false", "False", "FALSE", "no", "No",
                                                   "NO",    "off",   "Off",   "OFF"};
      if (kTrue.count(n.Scalar())) {
        out = true;
        return;
      }
      if (kFalse.count(n.Scalar())) {
        out = false;
        return;
      }
    }
    Fail(n, key, "bool");
  }

  void OptBool(const YAML::Node& n, const std::string& key, std::optional<bool>& out) {
    if (IsNullNode(n)) {
      out.reset();
      return;
    }
    // Decoding into a local first means that out changes only once the value is known to be a
    // boolean.
    bool v = false;
    Bool(n, key, v);
    out = v;
  }

  void String(const YAML::Node& n, const std::string& key, std::string& out) {
    handled_ = true;
    if (IsNullNode(n)) {
      out.clear();
      return;
    }
    // Any scalar will do, with its text taken as written: an unquoted 123 becomes the string 123.
    // Only lists and mappings are refused.
    if (!n.IsScalar()) Fail(n, key, "string");
    out = n.Scalar();
  }

  void Strings(const YAML::Node& n, const std::string& key, std::vector<std::string>& out) {
    handled_ = true;
    // A list in the file replaces the default instead of adding to it: record_streams: [sub]
    // yields just sub, not main and sub. A null or an empty list leaves it empty.
    out.clear();
    if (IsNullNode(n)) return;
    if (!n.IsSequence()) Fail(n, key, "[]string");
    for (const auto& item : n) {
      std::string s;
      // Items share the list's key, so an error names the list and is told apart by its line. A
      // null item becomes an empty string.
      String(item, key, s);
      out.push_back(std::move(s));
    }
  }

  // Calls fn(key, value) for each entry of a mapping, refusing duplicates.
  // A key that fn decodes nothing from is noted as unknown (a typo would
  // otherwise pass silently and leave the default in place).
  template <typename Fn>
  void Map(const YAML::Node& n, const std::string& key, const std::string& want, Fn&& fn) {
    // Set before the null test, so that a section with no content, such as a bare "auth:", counts
    // as known and keeps its defaults.
    handled_ = true;
    if (IsNullNode(n)) return;
    if (!n.IsMap()) Fail(n, key, want);
    std::set<std::string> seen;
    for (const auto& kv : n) {
      if (!kv.first.IsScalar()) Fail(kv.first, key, "string key");
      const std::string& k = kv.first.Scalar();
      // The set belongs to this one mapping, so the same key may appear again in a sibling or
      // nested mapping. The error gives the line of the second occurrence.
      if (!seen.insert(k).second) {
        throw DecodeError{"line " + std::to_string(kv.first.Mark().line + 1) + ": mapping key \"" +
                          k + "\" already defined"};
      }
      // Cleared before each entry; the decode helpers that fn calls set it again. If it is still
      // false afterwards, fn matched no key.
      handled_ = false;
      fn(k, kv.second);
      if (!handled_) {
        // The root mapping is called "config" in type errors, but that name is left out here: a
        // top-level typo is listed as servr, a nested one as server.adr.
        unknown_.push_back(UnknownKey{.key = key == "config" ? k : key + "." + k,
                                      .line = kv.first.Mark().line + 1});
      }
    }
    // Restores the flag after a nested mapping whose last key was unknown. Otherwise an unknown
    // auth.tailscale.foo would have auth.tailscale and auth listed as unknown too.
    handled_ = true;
  }

  // Moves the list out, so call it once, after Root has finished.
  std::vector<UnknownKey> TakeUnknown() { return std::move(unknown_); }

  static std::string Join(const std::string& a, const std::string& b) {
    return a.empty() ? b : a + "." + b;
  }

  // A new setting needs a branch here as well as a field in the struct; without the branch its key
  // is listed as unknown and the default stays.
  void Server(const YAML::Node& n, ServerConfig& s) {
    Map(n, "server", "config.ServerConfig", [&](const std::string& k, const YAML::Node& v) {
      std::string p = Join("server", k);
      if (k == "addr")
        String(v, p, s.addr);
      else if (k == "debug")
        Bool(v, p, s.debug);
      else if (k == "memory_limit_mb")
        Int(v, p, s.memory_limit_mb);
      else if (k == "pprof")
        Bool(v, p, s.pprof);
      else if (k == "idle_timeout_seconds")
        Int(v, p, s.idle_timeout_seconds);
      else if (k == "trust_proxy")
        Bool(v, p, s.trust_proxy);
      else if (k == "allowed_origins")
        Strings(v, p, s.allowed_origins);
      else if (k == "enforce_same_origin")
        Bool(v, p, s.enforce_same_origin);
      else if (k == "hsts")
        Bool(v, p, s.hsts);
      else if (k == "csp")
        String(v, p, s.csp);
      else if (k == "max_connections")
        Int(v, p, s.max_connections);
    });
  }

  void Storage(const YAML::Node& n, StorageConfig& s) {
    Map(n, "storage", "config.StorageConfig", [&](const std::string& k, const YAML::Node& v) {
      std::string p = Join("storage", k);
      if (k == "path")
        String(v, p, s.path);
      else if (k == "paths")
        Strings(v, p, s.paths);
      else if (k == "index_path")
        String(v, p, s.index_path);
      else if (k == "segment_seconds")
        Int(v, p, s.segment_seconds);
      else if (k == "per_camera_gb")
        Int(v, p, s.per_camera_gb);
      else if (k == "total_gb")
        Int(v, p, s.total_gb);
      else if (k == "record_streams")
        Strings(v, p, s.record_streams);
      else if (k == "record_by_default")
        OptBool(v, p, s.record_by_default);
      else if (k == "max_age_hours")
        Int(v, p, s.max_age_hours);
      else if (k == "min_free_gb")
        Int(v, p, s.min_free_gb);
    });
  }

  // Serves both the global section and the per-camera block; prefix tells them apart in messages.
  // The caller chooses what t holds beforehand, and keys that are absent keep that value.
  void Thumbnails(const YAML::Node& n, const std::string& prefix, ThumbnailsConfig& t) {
    Map(n, prefix, "config.ThumbnailsConfig", [&](const std::string& k, const YAML::Node& v) {
      std::string p = Join(prefix, k);
      if (k == "streams")
        Strings(v, p, t.streams);
      else if (k == "source_stream")
        String(v, p, t.source_stream);
      else if (k == "cell_width")
        Int(v, p, t.cell_width);
      else if (k == "cell_height")
        Int(v, p, t.cell_height);
      else if (k == "ms_per_cell")
        Int(v, p, t.ms_per_cell);
      else if (k == "jpeg_quality")
        Int(v, p, t.jpeg_quality);
      else if (k == "concurrency")
        Int(v, p, t.concurrency);
    });
  }

  void Stream(const YAML::Node& n, const std::string& prefix, StreamConfig& s) {
    Map(n, prefix, "config.StreamConfig", [&](const std::string& k, const YAML::Node& v) {
      std::string p = Join(prefix, k);
      if (k == "id")
        String(v, p, s.id);
      else if (k == "url")
        String(v, p, s.url);
      else if (k == "enabled")
        Bool(v, p, s.enabled);
      else if (k == "audio")
        Bool(v, p, s.audio);
      else if (k == "write_queue_size")
        Int(v, p, s.write_queue_size);
      else if (k == "max_packet_size")
        Int(v, p, s.max_packet_size);
      else if (k == "udp_read_buffer_size")
        Int(v, p, s.udp_read_buffer_size);
    });
  }

  void Camera(const YAML::Node& n, const std::string& prefix, CameraConfig& c) {
    Map(n, prefix, "config.CameraConfig", [&](const std::string& k, const YAML::Node& v) {
      std::string p = Join(prefix, k);
      if (k == "name") {
        String(v, p, c.name);
      } else if (k == "enabled") {
        Bool(v, p, c.enabled);
      } else if (k == "streams") {
        // Set by hand because an empty list or a null calls no decode helper, and the key would
        // then be listed as unknown.
        handled_ = true;
        c.streams.clear();
        // Leaves only the lambda, so Map goes on with the camera's next key.
        if (IsNullNode(v)) return;
        if (!v.IsSequence()) Fail(v, p, "[]config.StreamConfig");
        int i = 0;
        for (const auto& item : v) {
          // Each entry starts from a fresh StreamConfig, so nothing carries over from the one
          // before. The index goes into the path, as in cameras.front.streams[0].url.
          StreamConfig s;
          Stream(item, p + "[" + std::to_string(i++) + "]", s);
          c.streams.push_back(std::move(s));
        }
      } else if (k == "position") {
        Int(v, p, c.position);
      } else if (k == "record") {
        OptBool(v, p, c.record);
      } else if (k == "thumbnails") {
        handled_ = true;
        if (IsNullNode(v)) {
          c.thumbnails.reset();
          return;
        }
        // Starting from zeros rather than the built-in defaults lets EffectiveThumbnails tell what
        // the camera really set. With only cell_width: 640 given, cell_height stays 0 and is later
        // taken from the global section.
        ThumbnailsConfig t = ThumbnailsConfig::Zero();
        Thumbnails(v, p, t);
        c.thumbnails = std::move(t);
      } else if (k == "retention_days") {
        Int(v, p, c.retention_days);
      } else if (k == "vendor") {
        String(v, p, c.vendor);
      } else if (k == "event_host") {
        String(v, p, c.event_host);
      }
    });
  }

  void Root(const YAML::Node& root, Config& c) {
    Map(root, "config", "config.Config", [&](const std::string& k, const YAML::Node& v) {
      if (k == "server") {
        Server(v, c.server);
      } else if (k == "storage") {
        Storage(v, c.storage);
      } else if (k == "playback") {
        Map(v, "playback", "config.PlaybackConfig",
            [&](const std::string& pk, const YAML::Node& pv) {
              if (pk == "scrub_stream")
                String(pv, "playback.scrub_stream", c.playback.scrub_stream);
            });
      } else if (k == "thumbnails") {
        Thumbnails(v, "thumbnails", c.thumbnails);
      } else if (k == "cameras") {
        Map(v, "cameras", "map[string]config.CameraConfig",
            [&](const std::string& id, const YAML::Node& cv) {
              // Here the mapping's keys are camera identifiers, not field names, so every one is
              // accepted at this point; Validate checks their spelling later. Map has refused
              // duplicates, so the assignment below never replaces an earlier camera.
              CameraConfig cam;
              Camera(cv, "cameras." + id, cam);
              c.cameras[id] = std::move(cam);
            });
      } else if (k == "mqtt") {
        auto& m = c.mqtt;
        Map(v, "mqtt", "config.MQTTConfig", [&](const std::string& mk, const YAML::Node& mv) {
          std::string p = Join("mqtt", mk);
          if (mk == "enabled")
            Bool(mv, p, m.enabled);
          else if (mk == "addr")
            String(mv, p, m.addr);
          else if (mk == "client_id")
            String(mv, p, m.client_id);
          else if (mk == "username")
            String(mv, p, m.username);
          else if (mk == "password")
            String(mv, p, m.password);
          else if (mk == "topic_prefix")
            String(mv, p, m.topic_prefix);
          else if (mk == "publish_interval_seconds")
            Int(mv, p, m.publish_interval_seconds);
        });
      } else if (k == "restream") {
        auto& r = c.restream;
        Map(v, "restream", "config.RestreamConfig",
            [&](const std::string& rk, const YAML::Node& rv) {
              std::string p = Join("restream", rk);
              if (rk == "enabled")
                Bool(rv, p, r.enabled);
              else if (rk == "rtsp_addr")
                String(rv, p, r.rtsp_addr);
            });
      } else if (k == "remote") {
        auto& r = c.remote;
        Map(v, "remote", "config.RemoteConfig", [&](const std::string& rk, const YAML::Node& rv) {
          std::string p = Join("remote", rk);
          if (rk == "enabled")
            Bool(rv, p, r.enabled);
          else if (rk == "coordinator_url")
            String(rv, p, r.coordinator_url);
          else if (rk == "identity_file")
            String(rv, p, r.identity_file);
          else if (rk == "device_name")
            String(rv, p, r.device_name);
        });
      } else if (k == "auth") {
        auto& a = c.auth;
        Map(v, "auth", "config.AuthConfig", [&](const std::string& ak, const YAML::Node& av) {
          std::string p = Join("auth", ak);
          if (ak == "enabled") {
            Bool(av, p, a.enabled);
          } else if (ak == "secret_path") {
            String(av, p, a.secret_path);
          } else if (ak == "db_path") {
            String(av, p, a.db_path);
          } else if (ak == "secure_cookies") {
            Bool(av, p, a.secure_cookies);
          } else if (ak == "max_failures_per_ip") {
            Int(av, p, a.max_failures_per_ip);
          } else if (ak == "tailscale") {
            auto& t = a.tailscale;
            // Passing p on as the nested mapping's name gives its keys full paths such as
            // auth.tailscale.user_header.
            Map(av, p, "config.TailscaleConfig", [&](const std::string& tk, const YAML::Node& tv) {
              std::string tp = Join(p, tk);
              if (tk == "enabled")
                Bool(tv, tp, t.enabled);
              else if (tk == "user_header")
                String(tv, tp, t.user_header);
              else if (tk == "auto_create")
                Bool(tv, tp, t.auto_create);
            });
          }
        });
      } else if (k == "live") {
        auto& l = c.live;
        Map(v, "live", "config.LiveConfig", [&](const std::string& lk, const YAML::Node& lv) {
          std::string p = Join("live", lk);
          if (lk == "keyframe_prefix_cap")
            Int(lv, p, l.keyframe_prefix_cap);
          else if (lk == "max_subscribers_per_stream")
            Int(lv, p, l.max_subscribers_per_stream);
          else if (lk == "max_transcodes")
            Int(lv, p, l.max_transcodes);
        });
      } else if (k == "time_sync") {
        auto& t = c.time_sync;
        Map(v, "time_sync", "config.TimeSyncConfig",
            [&](const std::string& tk, const YAML::Node& tv) {
              std::string p = Join("time_sync", tk);
              if (tk == "enabled")
                OptBool(tv, p, t.enabled);
              else if (tk == "interval_seconds")
                Int(tv, p, t.interval_seconds);
              else if (tk == "drift_threshold_seconds")
                Int(tv, p, t.drift_threshold_seconds);
              else if (tk == "ntp_server")
                String(tv, p, t.ntp_server);
              else if (tk == "ntp_sync_minutes")
                Int(tv, p, t.ntp_sync_minutes);
              else if (tk == "manage_timezone")
                Bool(tv, p, t.manage_timezone);
            });
      } else if (k == "updates") {
        auto& u = c.updates;
        Map(v, "updates", "config.UpdatesConfig", [&](const std::string& uk, const YAML::Node& uv) {
          std::string p = Join("updates", uk);
          if (uk == "manifest_url")
            String(uv, p, u.manifest_url);
          else if (uk == "platform")
            String(uv, p, u.platform);
        });
      }
    });
  }

 private:
  // Shared by all nesting levels: Map clears it before an entry and reads it right after fn
  // returns.
  bool handled_ = true;  // the entry being decoded set a field
  std::vector<UnknownKey> unknown_;
};

}  // namespace

std::chrono::seconds ServerConfig::IdleTimeout() const {
  return std::chrono::seconds(idle_timeout_seconds > 0 ? idle_timeout_seconds : 120);
}

// A non-empty paths list replaces path altogether; the two are not joined. Validate insists on a
// non-empty path even when paths is set, so a validated record has at least one root.
std::vector<std::string> StorageConfig::Roots() const {
  if (!paths.empty()) return paths;
  if (!path.empty()) return {path};
  return {};
}

// Without an index_path the index goes to the first root: with paths [/a, /b] that is /a.
std::string StorageConfig::IndexLocation() const {
  if (!index_path.empty()) return index_path;
  auto roots = Roots();
  return roots.empty() ? "" : roots.front();
}

// A default-constructed record holds non-zero values, so each field is cleared by name. A field
// added to the struct must be cleared here too, or a camera's block would carry its built-in
// default as if it had been set.
ThumbnailsConfig ThumbnailsConfig::Zero() {
  ThumbnailsConfig t;
  t.streams.clear();
  t.source_stream.clear();
  t.cell_width = t.cell_height = t.ms_per_cell = t.jpeg_quality = t.concurrency = 0;
  return t;
}

// The values come from the member initialisers. The result has no cameras, so Validate refuses it
// as it stands.
Config Default() { return Config{}; }

Result<Config> Parse(std::string_view yaml, std::vector<UnknownKey>* unknown) {
  Config cfg = Default();
  try {
    YAML::Node root = YAML::Load(std::string(yaml));
    Decoder d;
    // An empty document skips decoding and leaves the defaults, which then fail in Validate for
    // want of a camera.
    if (root.IsDefined() && !IsNullNode(root)) d.Root(root, cfg);
    // Filled before validation, so the caller gets the list even when Validate refuses the record,
    // and may find there the typo behind it. After a decode or syntax error the caller's vector is
    // left unchanged.
    if (unknown) *unknown = d.TakeUnknown();
  } catch (const DecodeError& e) {
    return ovix::Fail(Error::New("parse yaml: " + e.message));
  } catch (const YAML::Exception& e) {
    // Uses the bare msg instead of what(), which has yaml-cpp's own position text in it; the line
    // is added below in the same form as in Decoder's errors. A null mark means there is no
    // position to give.
    std::string msg = e.msg;
    if (!e.mark.is_null()) msg = "line " + std::to_string(e.mark.line + 1) + ": " + msg;
    return ovix::Fail(Error::New("parse yaml: " + msg));
  }
  // Rule failures are passed on without the "parse yaml:" prefix; their text already names the
  // setting.
  if (Error err = cfg.Validate()) return ovix::Fail(err);
  return cfg;
}

Result<Config> Load(const std::string& path, std::vector<UnknownKey>* unknown) {
  auto data = files::ReadAll(path);
  if (!data) return ovix::Fail(Error::Wrap("read config", data.error()));
  return Parse(*data, unknown);
}

// Rules run in a fixed order and stop at the first failure, so fixing one setting may bring up the
// next message. Sections that are turned off, such as mqtt, are not checked.
Error Config::Validate() const {
  // Only the presence of a colon is tested: :8085 passes and 8085 does not.
  if (server.addr.find(':') == std::string::npos) {
    return Error::New("server.addr must include a port (e.g. \":8085\")");
  }
  if (server.max_connections <= 0) return Error::New("server.max_connections must be > 0");
  if (storage.path.empty()) return Error::New("storage.path must be non-empty");
  if (storage.segment_seconds <= 0) return Error::New("storage.segment_seconds must be > 0");
  if (storage.per_camera_gb < 0 || storage.total_gb < 0) {
    return Error::New("storage caps must be >= 0");
  }
  if (storage.record_streams.empty()) {
    return Error::New("storage.record_streams must list at least one stream id");
  }
  if (mqtt.enabled) {
    if (strings::Trim(mqtt.addr, " \t\r\n\v\f").empty()) {
      return Error::New("mqtt.addr must be non-empty when mqtt is enabled");
    }
    // A prefix made of slashes alone counts as empty. The trimmed text serves only for this test;
    // the stored prefix stays as written.
    if (strings::Trim(mqtt.topic_prefix, "/").empty()) {
      return Error::New("mqtt.topic_prefix must be non-empty when mqtt is enabled");
    }
    if (mqtt.publish_interval_seconds <= 0) {
      return Error::New("mqtt.publish_interval_seconds must be > 0");
    }
  }
  if (restream.enabled && strings::Trim(restream.rtsp_addr, " \t\r\n\v\f").empty()) {
    return Error::New("restream.rtsp_addr must be non-empty when restream is enabled");
  }
  if (cameras.empty()) return Error::New("at least one camera must be configured");
  for (const auto& [id, cam] : cameras) {
    // Identifiers name directories under the storage roots and appear in
    // URLs: the same rule as every request applies, and the directories the
    // recorder keeps beside the cameras' own are not camera names.
    if (!strings::SafeIdent(id)) {
      return Error::New("camera " + log::Quote(id) +
                        ": id must use only ASCII letters, digits, \"-\" and \"_\"");
    }
    if (id == "snapshots" || id == "timelapse-cache") {
      return Error::New("camera " + log::Quote(id) +
                        ": the name is reserved for the recorder's own directory");
    }
    if (cam.streams.empty()) return Error::New("camera " + log::Quote(id) + " has no streams");
    // One set per camera: two cameras may both have a stream called main, but one camera may not
    // have it twice.
    std::set<std::string> seen;
    for (const auto& s : cam.streams) {
      if (s.id.empty())
        return Error::New("camera " + log::Quote(id) + ": stream id must be non-empty");
      if (!strings::SafeIdent(s.id)) {
        return Error::New("camera " + log::Quote(id) + ": stream id " + log::Quote(s.id) +
                          " must use only ASCII letters, digits, \"-\" and \"_\"");
      }
      if (!seen.insert(s.id).second) {
        return Error::New("camera " + log::Quote(id) + ": duplicate stream id " + log::Quote(s.id));
      }
      if (s.enabled && !s.url.starts_with("rtsp://") && !s.url.starts_with("rtsps://")) {
        return Error::New("camera " + log::Quote(id) + " stream " + log::Quote(s.id) +
                          ": enabled streams need an rtsp:// or rtsps:// URL");
      }
    }
  }
  return {};
}

// The camera's own record setting wins, then storage.record_by_default, then true. An unknown
// camera is never recorded. The camera's enabled flag plays no part here.
bool Config::Records(const std::string& cam_id) const {
  auto it = cameras.find(cam_id);
  if (it == cameras.end()) return false;
  return it->second.record.value_or(storage.RecordDefault());
}

// A camera's positive retention_days replaces the global limit, even when it is longer: 7 days
// give 168 hours although max_age_hours is 48. Zero or a negative value falls back to the global
// limit, which also applies to unknown identifiers.
std::chrono::hours Config::RetentionFor(const std::string& cam_id) const {
  auto it = cameras.find(cam_id);
  if (it != cameras.end() && it->second.retention_days > 0) {
    return std::chrono::hours(it->second.retention_days * 24);
  }
  if (storage.max_age_hours > 0) return std::chrono::hours(storage.max_age_hours);
  return std::chrono::hours(0);
}

// Lays the camera's block over a copy of the global section, field by field. Empty and
// non-positive values mean "not set", so a camera cannot use them to blank a global value. Unknown
// cameras get the global section.
ThumbnailsConfig Config::EffectiveThumbnails(const std::string& cam_id) const {
  ThumbnailsConfig out = thumbnails;
  auto it = cameras.find(cam_id);
  if (it == cameras.end() || !it->second.thumbnails) return out;
  const ThumbnailsConfig& o = *it->second.thumbnails;
  if (!o.streams.empty()) out.streams = o.streams;
  if (!o.source_stream.empty()) out.source_stream = o.source_stream;
  if (o.cell_width > 0) out.cell_width = o.cell_width;
  if (o.cell_height > 0) out.cell_height = o.cell_height;
  if (o.ms_per_cell > 0) out.ms_per_cell = o.ms_per_cell;
  if (o.jpeg_quality > 0) out.jpeg_quality = o.jpeg_quality;
  if (o.concurrency > 0) out.concurrency = o.concurrency;
  return out;
}

// Considers only enabled streams: first the configured source_stream, then a fixed order of names,
// then the first one listed. Returns an empty string for an unknown camera or one with no enabled
// stream, so callers must allow for that.
std::string Config::ThumbnailSourceStream(const std::string& cam_id) const {
  auto it = cameras.find(cam_id);
  if (it == cameras.end()) return "";
  std::vector<std::string> enabled;
  for (const auto& s : it->second.streams) {
    if (s.enabled) enabled.push_back(s.id);
  }
  auto has = [&](const std::string& id) {
    return std::find(enabled.begin(), enabled.end(), id) != enabled.end();
  };
  std::string pref = EffectiveThumbnails(cam_id).source_stream;
  // A preferred stream that is disabled or that this camera lacks is passed over without an error,
  // which lets one global preference serve cameras with different streams.
  if (!pref.empty() && pref != "auto" && has(pref)) return pref;
  // With main and sub enabled and the preference at auto, this returns sub.
  for (const char* id : {"third", "sub", "main"}) {
    if (has(id)) return id;
  }
  return enabled.empty() ? "" : enabled.front();
}

std::vector<std::string> Config::OrderedCameraIDs() const {
  std::vector<std::string> ids;
  for (const auto& [id, cam] : cameras) ids.push_back(id);
  // Cameras without a position count as 0, so they come before those at 1 and after negative ones.
  // The lookups with at() cannot throw, as the identifiers were just taken from the same map.
  std::stable_sort(ids.begin(), ids.end(), [&](const std::string& a, const std::string& b) {
    int64_t pa = cameras.at(a).position, pb = cameras.at(b).position;
    if (pa != pb) return pa < pb;
    return a < b;
  });
  return ids;
}

}  // namespace ovix::config
