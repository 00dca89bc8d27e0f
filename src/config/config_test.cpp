/*
 * Checks the config code through its public calls: texts go into Parse, and the tests compare the
 * resulting record, the exact error message or the list of unknown keys. Validation and decoding
 * errors are table-driven, one document per case. Other tests build on Default to check the lookup
 * helpers and how a camera's own settings override the global ones. The last test sends a record
 * through Marshal and Parse again. Messages are compared word for word, so a change of wording in
 * the parser shows up here.
 */
#include "config/config.h"

#include <gtest/gtest.h>

namespace ovix::config {
namespace {

// The leading newline matters: a test can put a one-line section such as "server: {addr: '8085'}"
// in front and the cameras key still starts its own line. The text also ends inside the cameras
// map, so an indented camera can be appended.
const char* kCam = R"(
cameras:
  cam1:
    enabled: true
    streams:
      - {id: main, url: "rtsp://10.0.0.2/main", enabled: true}
)";

TEST(Config, EmptyFileIsDefaultsAndFailsOnCameras) {
  // Empty text is no syntax error. It fails in validation because the defaults hold no camera, so
  // the default values are read from Default() below instead.
  auto c = Parse("");
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().message(), "at least one camera must be configured");
  Config d = Default();
  EXPECT_EQ(d.server.addr, ":8085");
  EXPECT_EQ(d.storage.path, "./recordings");
  EXPECT_EQ(d.storage.segment_seconds, 20);
  EXPECT_EQ(d.storage.record_streams, std::vector<std::string>{"main"});
  EXPECT_EQ(d.thumbnails.cell_width, 480);
  EXPECT_EQ(d.mqtt.addr, "127.0.0.1:1883");
  EXPECT_EQ(d.restream.rtsp_addr, ":8554");
  EXPECT_EQ(d.server.IdleTimeout(), std::chrono::seconds(120));
  EXPECT_EQ(d.server.max_connections, 512);
  // Each call hands out fresh lists.
  Default().storage.record_streams.push_back("x");
  EXPECT_EQ(Default().storage.record_streams.size(), 1u);
}

TEST(Config, Validation) {
  struct Case {
    const char* name;
    std::string yaml;
    std::string error;  // "" = valid
  } cases[] = {
      {"minimal", kCam, ""},
      {"addr without port", std::string("server: {addr: '8085'}") + kCam,
       "server.addr must include a port (e.g. \":8085\")"},
      {"addr with host", std::string("server: {addr: '0.0.0.0:8085'}") + kCam, ""},
      {"connection cap zero", std::string("server: {max_connections: 0}") + kCam,
       "server.max_connections must be > 0"},
      {"connection cap negative", std::string("server: {max_connections: -5}") + kCam,
       "server.max_connections must be > 0"},
      {"connection cap set", std::string("server: {max_connections: 64}") + kCam, ""},
      {"empty path", std::string("storage: {path: ''}") + kCam, "storage.path must be non-empty"},
      {"paths without path", std::string("storage: {paths: [/a, /b]}") + kCam, ""},
      {"paths with empty path", std::string("storage: {paths: [/a], path: ''}") + kCam,
       "storage.path must be non-empty"},
      {"segment zero", std::string("storage: {segment_seconds: 0}") + kCam,
       "storage.segment_seconds must be > 0"},
      {"negative cap", std::string("storage: {total_gb: -1}") + kCam, "storage caps must be >= 0"},
      {"empty record streams", std::string("storage: {record_streams: []}") + kCam,
       "storage.record_streams must list at least one stream id"},
      {"mqtt blank addr", std::string("mqtt: {enabled: true, addr: '  '}") + kCam,
       "mqtt.addr must be non-empty when mqtt is enabled"},
      {"mqtt slashes prefix", std::string("mqtt: {enabled: true, topic_prefix: '///'}") + kCam,
       "mqtt.topic_prefix must be non-empty when mqtt is enabled"},
      {"mqtt disabled slashes", std::string("mqtt: {enabled: false, topic_prefix: '///'}") + kCam,
       ""},
      {"mqtt interval", std::string("mqtt: {enabled: true, publish_interval_seconds: 0}") + kCam,
       "mqtt.publish_interval_seconds must be > 0"},
      {"restream blank", std::string("restream: {enabled: true, rtsp_addr: ' '}") + kCam,
       "restream.rtsp_addr must be non-empty when restream is enabled"},
      {"no streams", "cameras: {c: {enabled: true}}", "camera \"c\" has no streams"},
      {"empty stream id", "cameras: {c: {streams: [{id: ''}]}}",
       "camera \"c\": stream id must be non-empty"},
      {"duplicate disabled", "cameras: {c: {streams: [{id: main}, {id: main}]}}",
       "camera \"c\": duplicate stream id \"main\""},
      {"disabled http url", "cameras: {c: {streams: [{id: main, url: 'http://x'}]}}", ""},
      {"enabled http url", "cameras: {c: {streams: [{id: main, url: 'http://x', enabled: true}]}}",
       "camera \"c\" stream \"main\": enabled streams need an rtsp:// or rtsps:// URL"},
      {"upper-case scheme", "cameras: {c: {streams: [{id: main, url: 'RTSP://x', enabled: true}]}}",
       "camera \"c\" stream \"main\": enabled streams need an rtsp:// or rtsps:// URL"},
      {"rtsps", "cameras: {c: {streams: [{id: main, url: 'rtsps://x', enabled: true}]}}", ""},
      {"camera id with a slash", "cameras: {'a/../b': {streams: [{id: main}]}}",
       "camera \"a/../b\": id must use only ASCII letters, digits, \"-\" and \"_\""},
      {"camera id with a dot", "cameras: {'..': {streams: [{id: main}]}}",
       "camera \"..\": id must use only ASCII letters, digits, \"-\" and \"_\""},
      {"stream id with a space", "cameras: {c: {streams: [{id: 'ma in'}]}}",
       "camera \"c\": stream id \"ma in\" must use only ASCII letters, digits, \"-\" and \"_\""},
      {"reserved camera name", "cameras: {snapshots: {streams: [{id: main}]}}",
       "camera \"snapshots\": the name is reserved for the recorder's own directory"},
      {"plain ids", "cameras: {Front-door_2: {streams: [{id: sub_1}]}}", ""},
  };
  for (const auto& c : cases) {
    auto cfg = Parse(c.yaml);
    if (c.error.empty()) {
      // The streamed message is evaluated only when the check fails, which is when there is an
      // error to read; on success error() is not called.
      EXPECT_TRUE(cfg.has_value()) << c.name << ": " << cfg.error().message();
    } else {
      // ASSERT leaves the whole test at the first document wrongly accepted, because the next line
      // reads error(), which needs a failed result. A wrong message lets the remaining cases run.
      ASSERT_FALSE(cfg.has_value()) << c.name;
      EXPECT_EQ(cfg.error().message(), c.error) << c.name;
    }
  }
}

// Type errors must give the line, the dotted path of the key, the YAML tag found and the type
// wanted. Quoting decides the tag: "20" in quotes is a !!str and is refused as an int, though its
// digits would convert. List items appear by index, as in cameras.c.streams[0].enabled.
TEST(Config, DecodingErrorsNameKeyAndLine) {
  struct Case {
    std::string yaml;
    std::string want;
  } cases[] = {
      {"storage:\n  segment_seconds: abc\n",
       "parse yaml: line 2: storage.segment_seconds: cannot unmarshal !!str `abc` into int"},
      {"storage:\n  segment_seconds: \"20\"\n",
       "parse yaml: line 2: storage.segment_seconds: cannot unmarshal !!str `20` into int"},
      {"server:\n  debug: maybe\n",
       "parse yaml: line 2: server.debug: cannot unmarshal !!str `maybe` into bool"},
      {"storage:\n  record_streams: main\n",
       "parse yaml: line 2: storage.record_streams: cannot unmarshal !!str `main` into []string"},
      {"cameras:\n  c:\n    streams: {id: main}\n",
       "parse yaml: line 3: cameras.c.streams: cannot unmarshal !!map into []config.StreamConfig"},
      {"cameras:\n  c:\n    streams:\n      - id: main\n        enabled: 3\n",
       "parse yaml: line 5: cameras.c.streams[0].enabled: cannot unmarshal !!int `3` into bool"},
      {"server: [1, 2]\n",
       "parse yaml: line 1: server: cannot unmarshal !!seq into config.ServerConfig"},
      {"- just\n- a list\n",
       "parse yaml: line 1: config: cannot unmarshal !!seq into config.Config"},
  };
  for (const auto& c : cases) {
    auto cfg = Parse(c.yaml);
    ASSERT_FALSE(cfg.has_value()) << c.yaml;
    EXPECT_EQ(cfg.error().message(), c.want);
  }
  auto broken = Parse("server:\n  addr: [unclosed\n");
  ASSERT_FALSE(broken.has_value());
  // The rest of a syntax error is not pinned, only its beginning: rfind with position 0 returns 0
  // just when the message starts with this prefix.
  EXPECT_EQ(broken.error().message().rfind("parse yaml: line ", 0), 0u) << broken.error().message();
  auto dup = Parse("server:\n  addr: ':1'\n  addr: ':2'\n");
  ASSERT_FALSE(dup.has_value());
  // The line reported is that of the second addr, not the first.
  EXPECT_EQ(dup.error().message(), "parse yaml: line 3: mapping key \"addr\" already defined");
}

TEST(Config, OverlayAndUnknownKeys) {
  std::vector<UnknownKey> unknown;
  // Three pieces make one document: the sections here, then cam1 from kCam, then cam2, whose
  // two-space indent places it in the same cameras map.
  auto cfg = Parse(std::string(R"(
server:
  addr: 127.0.0.1:9000
  idle_timeout_seconds: 15
  surprise: ignored
storage:
  record_by_default: false
  max_age_hours: 48
new_section: {a: 1}
storgae:
  path: /elsewhere
)") + kCam + R"(
  cam2:
    record: true
    retention_days: 3
    position: -1
    streams: [{id: main, urll: rtsp://x}]
    auth: {tailscale: {enabeld: true}}
)",
                   &unknown);
  ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
  // Every key that names no setting is reported with its line, however deep;
  // the settings around it still apply.
  std::vector<std::pair<std::string, int>> got;
  for (const auto& u : unknown) got.emplace_back(u.key, u.line);
  std::vector<std::pair<std::string, int>> want = {
      {"server.surprise", 5}, {"new_section", 9}, {"storgae", 10}};
  // At least three entries must exist before begin() + 3 can be formed. The comparison covers the
  // top of the document; the nested key is looked up by path below, wherever it stands in the
  // list.
  ASSERT_GE(got.size(), 3u);
  EXPECT_EQ(std::vector(got.begin(), got.begin() + 3), want);
  std::vector<std::string> keys;
  for (const auto& u : unknown) keys.push_back(u.key);
  EXPECT_NE(std::find(keys.begin(), keys.end(), "cameras.cam2.streams[0].urll"), keys.end())
      << ::testing::PrintToString(keys);
  // The path under the misspelt section must not leak into storage.
  EXPECT_EQ(cfg->storage.path, Default().storage.path);
  EXPECT_EQ(cfg->server.addr, "127.0.0.1:9000");
  EXPECT_EQ(cfg->server.IdleTimeout(), std::chrono::seconds(15));
  EXPECT_EQ(cfg->storage.segment_seconds, 20);  // default kept
  // cam1 says nothing about recording and follows record_by_default, which is false here. cam2
  // sets record itself and wins over it, and an id that is not configured does not record.
  EXPECT_FALSE(cfg->Records("cam1"));
  EXPECT_TRUE(cfg->Records("cam2"));
  EXPECT_FALSE(cfg->Records("nope"));
  // cam1 has no retention of its own and gets the global 48 hours; cam2's 3 days become 3 * 24 =
  // 72 hours.
  EXPECT_EQ(cfg->RetentionFor("cam1"), std::chrono::hours(48));
  EXPECT_EQ(cfg->RetentionFor("cam2"), std::chrono::hours(72));
  // Position -1 moves cam2 ahead of cam1, which gives no position, although cam1 comes first both
  // in the text and by name.
  EXPECT_EQ(cfg->OrderedCameraIDs(), (std::vector<std::string>{"cam2", "cam1"}));
}

TEST(Config, Helpers) {
  Config c = Default();
  // With paths empty, the single path is the only root. Once paths is filled it replaces path
  // rather than adding to it.
  EXPECT_EQ(c.storage.Roots(), std::vector<std::string>{"./recordings"});
  c.storage.paths = {"/a", "/b"};
  EXPECT_EQ(c.storage.Roots(), (std::vector<std::string>{"/a", "/b"}));
  // Without an index_path the index goes to the first root; an explicit index_path takes
  // precedence over the roots.
  EXPECT_EQ(c.storage.IndexLocation(), "/a");
  c.storage.index_path = "/var/lib/x";
  EXPECT_EQ(c.storage.IndexLocation(), "/var/lib/x");
  EXPECT_TRUE(c.storage.RecordDefault());
  EXPECT_FALSE(c.time_sync.TimeSyncEnabled());
  c.time_sync.enabled = true;
  EXPECT_TRUE(c.time_sync.TimeSyncEnabled());

  CameraConfig a, b, cc;
  a.position = 2;
  c.cameras = {{"a", a}, {"b", b}, {"c", cc}};
  // b and c share the default position and come out in id order; a follows them because of its 2.
  EXPECT_EQ(c.OrderedCameraIDs(), (std::vector<std::string>{"b", "c", "a"}));
}

TEST(Config, ThumbnailSourceAndOverrides) {
  auto cfg = Parse(R"(
thumbnails: {cell_width: 320}
cameras:
  two:
    streams: [{id: main, enabled: true, url: 'rtsp://x'}, {id: sub, enabled: true, url: 'rtsp://x'}]
  pinned:
    thumbnails: {source_stream: main, cell_height: 90, streams: [sub]}
    streams: [{id: main, enabled: true, url: 'rtsp://x'}, {id: sub, enabled: true, url: 'rtsp://x'}]
  wishful:
    thumbnails: {source_stream: third}
    streams: [{id: main, enabled: true, url: 'rtsp://x'}, {id: sub, enabled: true, url: 'rtsp://x'}]
  odd:
    streams: [{id: hd, enabled: false}, {id: low, enabled: true, url: 'rtsp://x'}]
  none:
    streams: [{id: main}]
)");
  ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
  // With both streams enabled and no choice made, sub is preferred to main.
  EXPECT_EQ(cfg->ThumbnailSourceStream("two"), "sub");
  EXPECT_EQ(cfg->ThumbnailSourceStream("pinned"), "main");
  // The camera asks for a stream it does not have, so the choice falls back to the one made
  // without a wish.
  EXPECT_EQ(cfg->ThumbnailSourceStream("wishful"), "sub");
  // hd is listed first but disabled, so the enabled low is taken although it is neither sub nor
  // main.
  EXPECT_EQ(cfg->ThumbnailSourceStream("odd"), "low");
  // An empty name means there is no source: here the camera's one stream is not enabled, and on
  // the next line the camera does not exist.
  EXPECT_EQ(cfg->ThumbnailSourceStream("none"), "");
  EXPECT_EQ(cfg->ThumbnailSourceStream("missing"), "");
  // Overrides merge field by field: pinned sets a height and a stream list, so its width still
  // comes from the global section and its ms_per_cell from the defaults.
  auto t = cfg->EffectiveThumbnails("pinned");
  EXPECT_EQ(t.cell_width, 320);  // from the global section
  EXPECT_EQ(t.cell_height, 90);  // override
  EXPECT_EQ(t.streams, std::vector<std::string>{"sub"});
  EXPECT_EQ(t.ms_per_cell, 1000);
  EXPECT_EQ(cfg->EffectiveThumbnails("two").streams, std::vector<std::string>{"main"});
}

TEST(Config, MarshalRoundTripsInKeyOrder) {
  auto cfg = Parse(std::string(R"(
server: {addr: ":9000", allowed_origins: [a.example], csp: "default-src 'self'", max_connections: 40}
storage: {paths: [/a, /b], record_by_default: false, max_age_hours: 5}
mqtt: {password: "p: w#d"}
time_sync: {enabled: true, ntp_server: pool.example}
cameras:
  front:
    name: "Front: door"
    position: 3
    record: false
    thumbnails: {cell_width: 200}
    streams:
      - {id: main, url: "rtsp://u:p@10.0.0.2/1", enabled: true, max_packet_size: 1500}
      - {id: sub}
)"));
  ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
  std::string text = Marshal(*cfg);
  auto back = Parse(text);
  ASSERT_TRUE(back.has_value()) << back.error().message() << "\n" << text;
  // Comparing the second output with the first covers every written key, including those without a
  // check of their own below.
  EXPECT_EQ(Marshal(*back), text);
  EXPECT_EQ(back->server.max_connections, 40);
  // The optional must come back holding false; an empty optional would mean the key was lost on
  // the way.
  EXPECT_EQ(back->storage.record_by_default, std::optional<bool>(false));
  // The colon and space in this value would break a plain scalar, so it survives only if the
  // emitter quotes it. The camera name below tests the same.
  EXPECT_EQ(back->mqtt.password, "p: w#d");
  EXPECT_EQ(back->cameras.at("front").name, "Front: door");
  EXPECT_EQ(back->cameras.at("front").thumbnails->cell_width, 200);
  EXPECT_EQ(back->cameras.at("front").streams[0].max_packet_size, 1500);
  // Sections in order; empty optional keys absent.
  size_t last = 0;
  for (const char* section :
       {"server:", "storage:", "playback:", "thumbnails:", "cameras:", "mqtt:", "restream:",
        "remote:", "auth:", "live:", "time_sync:", "updates:"}) {
    // The newline in front restricts the match to keys at the left margin; otherwise the indented
    // thumbnails of camera front could be found as well. server opens the text with no newline
    // before it, hence the separate search.
    size_t at = text.find(std::string("\n") + section);
    if (std::string(section) == "server:") at = text.find(section);
    ASSERT_NE(at, std::string::npos) << section;
    EXPECT_GE(at, last) << section;
    last = at;
  }
  // These keys hold zero or empty values and must be left out, while max_age_hours is of the same
  // optional kind but holds 5 and must appear.
  EXPECT_EQ(text.find("min_free_gb"), std::string::npos);
  EXPECT_EQ(text.find("username"), std::string::npos);
  EXPECT_EQ(text.find("udp_read_buffer_size"), std::string::npos);
  EXPECT_NE(text.find("max_age_hours: 5"), std::string::npos);
}

}  // namespace
}  // namespace ovix::config
