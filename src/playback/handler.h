// Playback of recordings over HTTP: the listing of a stream's segments (with
// the one being written), its coverage as merged time ranges, the init and
// segment files (leased while served, byte ranges, cache headers), the
// G.711 sidecar turned into AAC on demand (a merged segment and a
// self-contained audio file, cached on disk under {first root}/.av-cache),
// the HLS VOD playlist and the stitched continuous fMP4 stream.
//
// Two in-memory caches keep the timeline responsive: index results per
// stream ("windows", historic ones widened to whole hours and kept 10
// minutes, near-live ones kept 2 s) and single rows by id (10 minutes).
//
// Thread-safe; one per daemon.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/strings.h"
#include "http/router.h"
#include "http/server.h"
#include "httpsec/access.h"
#include "storage/index.h"

namespace ovix::storage {
class Store;
}

namespace ovix::playback {

// A listing range holding more segments than one answer may carry.
extern const Error ErrTooManyRows;

// Nil when the request's caller may access the camera, else "forbidden".
using CameraAuthorizer = std::function<Error(const http::Request&, const std::string& cam)>;

// Camera and stream path values: non-empty ASCII letters, digits, '-', '_'.
using strings::SafeIdent;

// One HLS VOD playlist entry.
struct VODEntry {
  int64_t ID = 0;
  std::string InitHash;
  int64_t DurationMS = 0;
};
// The playlist text of entries (in playback order) of cam/stream.
std::string VODPlaylist(const std::string& cam, const std::string& stream,
                        const std::vector<VODEntry>& entries);

// A recorded time range, epoch milliseconds.
struct Range {
  int64_t StartMS = 0, EndMS = 0;
  bool operator==(const Range&) const = default;
};
// Merges ranges sorted by start: a range starting at most gap_ms after the
// end reached so far joins it.
std::vector<Range> MergeRanges(const std::vector<Range>& sorted, int64_t gap_ms);

struct Options {
  std::string ffmpeg = "ffmpeg";
  // Request-driven ffmpeg runs at once (beyond them a request waits up to
  // transcode_wait, then gets 503); warm-ups have their own two slots.
  int max_transcodes = 4;
  std::chrono::milliseconds transcode_wait{30000};
  // One ffmpeg run may take this long before it is killed.
  std::chrono::milliseconds transcode_timeout{120000};
  // The continuous stream shuts a client that has not taken one fragment
  // (at most 10 s of video) within this time.
  std::chrono::milliseconds stream_stall{30000};
};

// A recent single-frame thumbnail (negative id) as the live snapshots keep
// it: its camera and its JPEG file.
struct RecentThumb {
  std::string Camera, Path;
  int64_t ID = 0, TimeMS = 0;  // filled by the lister
};
using RecentThumbLookup = std::function<std::optional<RecentThumb>(int64_t id)>;
// The recent frames of a camera whose span (capture time ± 2.5 s) meets
// [from_ms, to_ms], by time.
using RecentThumbLister = std::function<std::vector<RecentThumb>(
    const std::string& cam, const std::string& stream, int64_t from_ms, int64_t to_ms)>;

class PlaybackHandler {
 public:
  PlaybackHandler(std::shared_ptr<storage::Store> store, log::Logger logger, CameraAuthorizer authz,
                  Options opts = {});
  ~PlaybackHandler();
  PlaybackHandler(const PlaybackHandler&) = delete;
  PlaybackHandler& operator=(const PlaybackHandler&) = delete;

  // The clock (epoch ms); the wall clock unless a test sets another.
  std::function<int64_t()> now;
  // The recent-thumbnail registry (null: none). Set before serving.
  RecentThumbLookup recent_thumbs;
  RecentThumbLister recent_list;
  // Replaces the audio-only transcode (tests); null: transcodedAudioPath.
  std::function<Result<std::string>(const storage::Segment&)> audio_transcode;

  // GET /api/recordings/{cam}/{stream}?from=&to=
  void ListRecordings(http::ResponseWriter& w, http::Request& r);
  // GET /api/recordings/{cam}/{stream}/coverage?from=&to=&gap_ms=
  void Coverage(http::ResponseWriter& w, http::Request& r);
  // GET /rec/{cam}/{stream}/init/{file}
  void ServeInit(http::ResponseWriter& w, http::Request& r);
  // GET /rec/segment/{id}, /rec/segmentav/{id}, /rec/segmentaudio/{id}
  void ServeSegment(http::ResponseWriter& w, http::Request& r);
  void ServeSegmentAV(http::ResponseWriter& w, http::Request& r);
  void ServeSegmentAudio(http::ResponseWriter& w, http::Request& r);
  // GET /rec/thumb/{id}: a thumbnail sheet of the index, or a recent frame
  // (negative id).
  void ServeThumb(http::ResponseWriter& w, http::Request& r);
  // GET /api/recordings/{cam}/{stream}/seekpoint?at=
  void ServeSeekPoint(http::ResponseWriter& w, http::Request& r);
  // GET /api/thumbnails/{cam}/{stream}?from=&to=
  void ListThumbnails(http::ResponseWriter& w, http::Request& r);
  // GET /api/events/{cam}?from=&to=&type=
  void ListEvents(http::ResponseWriter& w, http::Request& r);
  // GET /hls/{cam}/{stream}/vod.m3u8?from=&to=
  void ServeVOD(http::ResponseWriter& w, http::Request& r);
  // GET /playback/{cam}/{stream}?start=
  void ServePlayback(http::ResponseWriter& w, http::Request& r);

  // Indexed segments overlapping [from, to], ascending start, through the
  // window cache.
  Result<std::vector<storage::Segment>> QuerySegmentsCached(const ContextPtr& ctx,
                                                            const std::string& cam,
                                                            const std::string& stream, int64_t from,
                                                            int64_t to);
  Result<std::optional<storage::Segment>> SegmentByIDCached(const ContextPtr& ctx, int64_t id);
  void ForgetSegmentID(int64_t id);
  // Recorded time of cam/stream within [from, to] (clipped to it), indexed
  // and being written, merged with gap_ms.
  Result<std::vector<Range>> CoverageRanges(const ContextPtr& ctx, const std::string& cam,
                                            const std::string& stream, int64_t from, int64_t to,
                                            int64_t gap_ms);

  // The derived files (built once, shared by concurrent callers).
  Result<std::string> TranscodedSegmentPath(const ContextPtr& ctx, const storage::Segment& s);
  Result<std::string> TranscodedAudioPath(const ContextPtr& ctx, const storage::Segment& s);
  Result<std::string> TranscodeAudio(const ContextPtr& ctx, const storage::Segment& s);
  // Starts a background preparation of the audio file; false when one for
  // that segment runs already (or there is nothing to prepare).
  bool ScheduleAudioWarm(const storage::Segment& s);
  // Waits until no warm-up runs (tests, shutdown).
  void WaitWarmIdle();

  std::string CacheDir() const;

 private:
  struct Window {
    int64_t fromMS = 0, toMS = 0;
    int64_t expires = 0;  // epoch ms
    bool nearLive = false;
    std::vector<storage::Segment> segs;
  };
  struct IDEntry {
    int64_t expires = 0;
    storage::Segment seg;
  };
  struct DayRuns {
    int64_t expires = 0;
    std::vector<Range> runs;
  };
  struct Build;  // one derived file being made

  void RememberWindow(const std::string& key, Window win, int64_t now_ms);
  void RememberID(const storage::Segment& s, int64_t now_ms);
  // Looks the {id} segment up and authorises it; answers and returns none
  // on any failure.
  std::optional<storage::Segment> SegmentForRequest(http::ResponseWriter& w, http::Request& r);
  // Runs make(tmp) to produce out unless a fresh one exists (not older than
  // the sidecar); concurrent callers for the same out share one run.
  Result<std::string> BuildDerived(
      const ContextPtr& ctx, const std::string& out, const std::string& sidecar,
      bool request_driven, const std::function<Error(const ContextPtr&, const std::string&)>& make);
  Result<std::vector<Range>> DayRunsCached(const ContextPtr& ctx, const std::string& cam,
                                           const std::string& stream, int64_t day_start,
                                           int64_t gap_ms, int64_t span_ms, int64_t now_ms);
  struct RangeQuery {
    std::string cam, stream;
    int64_t from = 0, to = INT64_MAX;
    std::vector<storage::Segment> segs;
  };
  // The {cam}/{stream} and from/to of a request and its indexed segments
  // (authorised first when asked); answers and returns none on any failure.
  std::optional<RangeQuery> RangeForRequest(http::ResponseWriter& w, http::Request& r,
                                            bool authorize);
  // Serves a segment's own file under its lease (404 when gone).
  void ServeSegmentFile(http::ResponseWriter& w, http::Request& r, const storage::Segment& seg);
  // The audio-only file; request-driven runs count against max_transcodes.
  Result<std::string> AudioFile(const ContextPtr& ctx, const storage::Segment& s,
                                bool request_driven);
  void WarmWorker();
  // How long after its start a segment may still be unindexed (ms).
  int64_t SettleMS() const;
  bool Authorized(http::ResponseWriter& w, const http::Request& r, const std::string& cam);

  std::shared_ptr<storage::Store> store_;
  log::Logger log_;
  CameraAuthorizer authz_;
  Options opts_;

  std::mutex win_mu_;
  std::map<std::string, std::vector<Window>> windows_;
  size_t window_rows_ = 0;  // rows held by all windows
  std::mutex id_mu_;
  std::map<int64_t, IDEntry> ids_;
  std::mutex cov_mu_;
  std::map<std::string, DayRuns> days_;
  size_t day_ranges_ = 0;  // ranges held by all days

  // Cancelled when the handler goes: the ffmpeg runs end with it.
  ContextPtr life_ = Context::WithCancel(Context::Background());
  std::mutex build_mu_;
  std::condition_variable build_cv_;
  std::map<std::string, std::shared_ptr<Build>> builds_;
  int transcodes_running_ = 0;

  static constexpr size_t kMaxWarmQueued = 256;
  std::mutex warm_mu_;
  std::condition_variable warm_cv_;
  std::set<int64_t> warm_in_flight_;  // queued or being prepared
  std::deque<storage::Segment> warm_queue_;
  int warm_active_ = 0;  // preparations running (at most two: the workers)
  bool warm_stop_ = false;
  std::vector<std::jthread> warm_threads_;  // joined by the destructor
};

// Registers the playback routes with their access rules: the camera rule
// for the routes naming {cam}, any signed-in account for the segment routes
// (which check the segment's camera themselves).
void RegisterRoutes(http::Router& router, const httpsec::Guards& guards,
                    std::shared_ptr<PlaybackHandler> handler);

}  // namespace ovix::playback
