/*
 * Answers HTTP requests for camera pictures, either from the live snapshotter's files or from
 * frames cut out of recorded segments. ServeLatest and ServeAt pick a segment and an offset, and
 * Ensure turns these into a cached file, running the extractor only on a miss and pruning the
 * cache afterwards. ServeLiveStream repeats capture cycles on worker threads while the request's
 * own thread does the writing. RegisterRoutes puts the access guards in front and supplies the
 * camera filter, so the optional members live and recent belong in place before requests arrive,
 * and recent before registration.
 */
#include "snapshot/handler.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <deque>
#include <nlohmann/json.hpp>
#include <set>

#include "base/strings.h"
#include "http/fileserve.h"
#include "http/json.h"
#include "http/url.h"

namespace ovix::snapshot {
namespace {

// Accepts a whole decimal number or nothing: "12x", an empty text, a leading "+" or space, and a
// value beyond 64 bits all give nullopt. "-5" parses, so callers check the sign or clamp.
std::optional<int64_t> ParseInt(std::string_view s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// An empty file counts as absent, so it is made again instead of being served as a picture.
bool NonEmptyFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

int64_t UnixMS(timefmt::SysTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

}  // namespace

SnapshotHandler::SnapshotHandler(std::shared_ptr<storage::Store> store, Extractor extract,
                                 log::Logger logger)
    : store_(std::move(store)), extract_(std::move(extract)), log_(std::move(logger)) {}

std::string SnapshotHandler::CacheDir() const { return store_->Root() + "/snapshots"; }

// Splits at commas and keeps the order of first appearance: "b,a,b" gives b, a. Names that fail
// SafeIdent are dropped silently, so the result may be empty and the caller has to handle that.
std::vector<std::string> SnapshotHandler::ParseCams(std::string_view list) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  size_t start = 0;
  // The bound counts names kept, not pieces read, so duplicates and refused names use up none of
  // the 64 places.
  while (start <= list.size() && out.size() < 64) {
    auto comma = list.find(',', start);
    size_t end = comma == std::string_view::npos ? list.size() : comma;
    std::string cam = strings::Trim(list.substr(start, end - start));
    if (strings::SafeIdent(cam) && seen.insert(cam).second) out.push_back(cam);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

// "1000" becomes 5000, "60000" becomes 30000, and "abc" becomes 5000.
std::chrono::milliseconds SnapshotHandler::ParseInterval(std::string_view text) {
  int64_t ms = ParseInt(text).value_or(5000);
  return std::chrono::milliseconds(std::clamp<int64_t>(ms, 5000, 30000));
}

// Returns the path of a cached picture, extracting it first when needed. The lookup is done twice,
// before and after waiting for the semaphore, so requests for the same picture cost one
// extraction. ErrNotFound means the segment is gone, which callers answer with 404; other errors
// are failures of the wait, the run or the rename. The offset goes into the file name as given, so
// callers round it beforehand to share pictures.
Result<std::string> SnapshotHandler::Ensure(const ContextPtr& ctx, const storage::Segment& seg,
                                            int64_t offset_ms) {
  const std::string dir = CacheDir();
  // Camera, stream and start are in the name as well as the id: a rebuilt
  // index gives old ids to other segments, whose pictures must never be
  // served from here.
  const std::string name = seg.Camera + "." + seg.Stream + "." + std::to_string(seg.StartMS) + "." +
                           std::to_string(seg.ID) + "-" + std::to_string(offset_ms) + "ms.jpg";
  // A name looks like "cam1.main.60000.42-7000ms.jpg". PruneCache recognises finished pictures by
  // the "ms.jpg" ending, so the two must change together.
  const std::string path = dir + "/" + name;
  if (NonEmptyFile(path)) return path;
  // Waiting ends with the request's context, so a client that leaves does not keep its place in
  // the queue.
  if (Error e = extract_sem_.Acquire(ctx)) return Fail(e);
  struct Release {
    Semaphore& s;
    ~Release() { s.Release(); }
  } release{extract_sem_};
  if (NonEmptyFile(path)) return path;  // made while this request waited
  // The segment stays on disk while ffmpeg reads it.
  if (!store_->AcquireSegment(seg.ID)) return Fail(ErrNotFound);
  // Declared after the semaphore's guard and so destroyed before it: on every return below, the
  // segment is let go first and the extraction slot second.
  struct Lease {
    storage::Store& s;
    int64_t id;
    ~Lease() { s.ReleaseSegment(id); }
  } lease{*store_, seg.ID};
  // Retention may have deleted it since the query (the lease only stops a
  // delete that has not begun): gone is "not found", not a failed run.
  if (::access(seg.Path.c_str(), R_OK) != 0) return Fail(ErrNotFound);
  // The time allowed grows with the segment: 4 s of video still gets 15 s, 60 s of video gets 60
  // s.
  const Duration limit =
      std::max<Duration>(std::chrono::milliseconds(seg.DurationMS), std::chrono::seconds(15));
  ContextPtr run = Context::WithTimeout(ctx, limit);
  // Made under a temporary name and renamed: a reader never finds half a
  // picture, and a failed run leaves nothing to be served.
  const std::string tmp = dir + "/." + name + "." + std::to_string(++seq_) + ".tmp.jpg";
  extractions_++;
  Error e =
      extract_.Extract(run, store_->SegmentInitPath(seg.Path, seg.Camera, seg.Stream, seg.InitHash),
                       seg.Path, offset_ms, tmp);
  // After a successful rename the temporary name no longer exists, so the unlink that follows
  // matters only for a failed run or rename.
  if (!e && ::rename(tmp.c_str(), path.c_str()) != 0) {
    e = Error::New("rename " + tmp + ": " + strings::ErrnoText(errno));
  }
  ::unlink(tmp.c_str());
  if (e) return Fail(e);
  // Runs while the extraction semaphore is still held, so two prunes of one handler never overlap.
  PruneCache();
  return path;
}

// Keeps the point-in-time pictures to MaxCachedPictures, the oldest going.
void SnapshotHandler::PruneCache() {
  // Reads the directory afresh on each call rather than keeping totals in memory, so pictures from
  // an earlier run of the program count too.
  const std::string dir = CacheDir();
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  struct File {
    int64_t mtime;
    int64_t size;
    std::string path;
  };
  std::vector<File> files;
  int64_t bytes = 0;
  // Ten minutes back. A younger temporary may belong to an extraction still under way and is left
  // alone.
  const int64_t stale_tmp = std::chrono::duration_cast<std::chrono::seconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count() -
                            600;
  while (dirent* ent = ::readdir(d)) {
    std::string_view n = ent->d_name;
    std::string p = dir + "/" + std::string(n);
    struct stat st;
    // lstat does not follow symbolic links, so a link is skipped here and neither counted nor
    // removed.
    if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (n.starts_with(".") && n.ends_with(".tmp.jpg")) {
      if (st.st_mtim.tv_sec < stale_tmp) ::unlink(p.c_str());  // left by a crash
      continue;
    }
    // Files with other names in this directory are not counted and not deleted.
    if (n.starts_with(".") || !n.ends_with("ms.jpg")) continue;
    files.push_back({st.st_mtim.tv_sec, st.st_size, std::move(p)});
    bytes += st.st_size;
  }
  ::closedir(d);
  if (files.size() <= MaxCachedPictures && bytes <= MaxCachedBytes) return;
  // Order is by modification time, which is when the picture was made; being served does not make
  // a picture younger.
  std::sort(files.begin(), files.end(),
            [](const File& a, const File& b) { return a.mtime < b.mtime; });
  size_t left = files.size();
  for (const File& f : files) {
    // Both bounds have to hold before deletion stops: 2003 small files lose three, while 100 files
    // above MaxCachedBytes go on losing the oldest until the sum fits.
    if (left <= MaxCachedPictures && bytes <= MaxCachedBytes) break;
    ::unlink(f.path.c_str());
    left--;
    bytes -= f.size;
  }
}

// Prefers the live picture, even an old one, over a recorded frame, because it is there at once.
// Without one it falls back to the first frame of the newest segment of DefaultStream.
void SnapshotHandler::ServeLatest(http::ResponseWriter& w, http::Request& r) {
  const std::string cam = r.PathValue("cam");
  if (!strings::SafeIdent(cam)) return http::WriteError(w, 400, "bad cam");
  if (live) {
    if (auto img = live->Newest(cam)) {
      const Duration max_age = LiveMaxAge.count() > 0 ? LiveMaxAge : std::chrono::seconds(5);
      // The old picture is still served now; the refresh runs in the background and benefits a
      // later request.
      if (std::chrono::system_clock::now() - img->ModTime >= max_age) live->Request(cam);
      w.header().Set("Content-Type", "image/jpeg");
      w.header().Set("Cache-Control", "no-store");
      return http::ServeFile(w, r, img->Path);
    }
    // No live picture exists yet. One is asked for, and this request goes on to the recordings
    // instead of waiting.
    live->Request(cam);
  }
  auto seg = store_->index().NewestSegment(r.ctx, cam, DefaultStream);
  if (!seg) {
    log_.Error("newest segment", {{"err", seg.error()}, {"cam", cam}});
    return http::WriteError(w, 500, "lookup failed");
  }
  // Two levels: the outer result reports a failed lookup, the inner value is empty when the camera
  // has no segment.
  if (!*seg) return http::WriteError(w, 404, "no recordings yet");
  auto path = Ensure(r.ctx, **seg, 0);
  if (!path) {
    if (Error::Is(path.error(), ErrNotFound)) return http::WriteError(w, 404, "no recordings yet");
    // The client has left, so there is nobody to answer and nothing worth an error line.
    if (r.ctx->Done()) return;
    log_.Error("extract latest", {{"err", path.error()}, {"cam", cam}, {"seg", (*seg)->ID}});
    return http::WriteError(w, 500, "extract failed");
  }
  w.header().Set("Content-Type", "image/jpeg");
  // Two seconds lets a burst of viewers share one answer while a newer segment still shows up
  // soon.
  w.header().Set("Cache-Control", "public, max-age=2");
  http::ServeFile(w, r, *path);
}

// Maps an instant in milliseconds to a segment and a rounded offset within it, then leaves the
// rest to Ensure. The rounding lets nearby instants share one cached file.
void SnapshotHandler::ServeAt(http::ResponseWriter& w, http::Request& r) {
  const std::string cam = r.PathValue("cam");
  if (!strings::SafeIdent(cam)) return http::WriteError(w, 400, "bad cam");
  auto at = ParseInt(r.Query("at"));
  if (!at || *at < 0) return http::WriteError(w, 400, "bad at");
  std::string stream = r.Query("stream");
  if (stream.empty()) stream = DefaultStream;
  if (!strings::SafeIdent(stream)) return http::WriteError(w, 400, "bad stream");
  // The range is the single instant, with both ends equal.
  auto rows = store_->index().QuerySegments(r.ctx, cam, stream, *at, *at);
  if (!rows) {
    log_.Error("query containing segment", {{"err", rows.error()}, {"cam", cam}, {"at", *at}});
    return http::WriteError(w, 500, "lookup failed");
  }
  if (rows->empty()) return http::WriteError(w, 404, "no recording at that time");
  // The segment that holds the instant; at a boundary shared by two, the
  // later one (the earlier one has no frame at its very end).
  const storage::Segment* seg = &rows->front();
  // The half-open test settles a shared boundary. With segments 0-4000 and 4000-8000 and at=4000,
  // the first fails on 4000 < 4000 and the second matches. If none matches, the first row stays
  // chosen, which covers an instant at the very end of the last segment.
  for (const auto& s : *rows) {
    if (s.StartMS <= *at && *at < s.EndMS) {
      seg = &s;
      break;
    }
  }
  int64_t offset = std::max<int64_t>(*at - seg->StartMS, 0);
  // The very end of the last segment has no frame: the last bucket before it.
  if (seg->DurationMS > 0 && offset >= seg->DurationMS) offset = seg->DurationMS - 1;
  // With 500 ms buckets 7340 becomes 7000. At the end of a 4000 ms segment the offset is first cut
  // to 3999 and then becomes 3500. A BucketMS of zero turns rounding off.
  if (offset > 0 && BucketMS > 0) offset -= offset % BucketMS;
  auto path = Ensure(r.ctx, *seg, offset);
  if (!path) {
    if (Error::Is(path.error(), ErrNotFound))
      return http::WriteError(w, 404, "no recording at that time");
    if (r.ctx->Done()) return;
    log_.Error("extract at",
               {{"err", path.error()}, {"cam", cam}, {"seg", seg->ID}, {"offset", offset}});
    return http::WriteError(w, 500, "extract failed");
  }
  w.header().Set("Content-Type", "image/jpeg");
  // A recorded instant is taken not to change, so the browser may keep its picture for a week
  // without asking again.
  w.header().Set("Cache-Control", "public, max-age=604800, immutable");
  http::ServeFile(w, r, *path);
}

// Each cycle sends one event per camera, then waits for the interval; the wait starts after the
// last event, so a cycle takes the capture time plus the interval. Events carry a URL rather than
// the picture itself.
void SnapshotHandler::ServeLiveStream(http::ResponseWriter& w, http::Request& r) {
  std::vector<std::string> cams = ParseCams(r.Query("cams"));
  // The camera names come from the query, not the path, so the filter is applied here. A list with
  // no visible camera gets the same answer as an empty one.
  if (camera_visible) {
    std::erase_if(cams, [&](const std::string& c) { return !camera_visible(r, c); });
  }
  if (cams.empty()) return http::WriteError(w, 400, "missing cams");
  const auto interval = ParseInterval(r.Query("interval_ms"));
  w.header().Set("Content-Type", "text/event-stream");
  w.header().Set("Cache-Control", "no-store");
  w.header().Set("Connection", "keep-alive");
  // Asks a buffering proxy such as nginx to pass events on as they are written.
  w.header().Set("X-Accel-Buffering", "no");
  if (r.method == "HEAD") {
    w.WriteHeader(200);
    return;
  }
  // A client that stays connected but stops reading (no FIN for the
  // server's watch to see) would hold a write for good: each write has 10 s.
  auto send = [&](std::string_view text) {
    ContextPtr deadline = Context::WithTimeout(r.ctx, std::chrono::seconds(10));
    // Only an expired deadline aborts the connection; a request that ended for another reason is
    // left to its own handling.
    Context::Hook abort = deadline->OnDone([&r, deadline] {
      if (Error::Is(deadline->Err(), ErrDeadlineExceeded)) r.AbortConnection();
    });
    const bool ok = !w.Write(text) && !w.Flush();
    // The hook is dropped once the write is over, or the same deadline would later cut a
    // connection that is working well.
    abort.Release();
    return ok;
  };
  if (!send(": connected\n\n")) return;
  // The stream ends with the request (the client left: the server notices
  // within a second) or with the daemon's run.
  ContextPtr ctx = Context::WithCancel(r.ctx);
  Context::Hook life_hook;
  if (life) life_hook = life->OnDone([ctx] { ctx->Cancel(); });

  // One cycle: every camera's picture, captured by a few workers; events go
  // out in the order the captures finish.
  struct Cycle {
    // Guards the queue and the index of the next camera. The workers share both with the request's
    // thread.
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::string> events;
    size_t next = 0, finished = 0;
  };
  const size_t workers = std::min<size_t>(cams.size(), 4);
  // Turns a failed refresh into the last picture known, so a client may see the same generated_ms
  // again. An error event goes out only when there is no picture at all.
  auto capture = [&](const std::string& cam) -> std::optional<Image> {
    Result<Image> img = live ? live->Capture(ctx, cam) : Fail("live snapshots disabled");
    if (img) return *img;
    log_.Debug("snapshot stream refresh failed", {{"cam", cam}, {"err", img.error()}});
    if (live) return live->Newest(cam);
    return std::nullopt;
  };
  while (!ctx->Done()) {
    auto cycle = std::make_shared<Cycle>();
    std::vector<std::jthread> pool;
    for (size_t i = 0; i < workers; i++) {
      // Workers take cameras from a shared index, so one slow camera holds up a single worker.
      // They use cams, ctx and capture by reference, which is why the pool has to be joined before
      // those go away.
      pool.emplace_back([&, cycle] {
        while (true) {
          std::string cam;
          {
            std::lock_guard lock(cycle->mu);
            if (cycle->next >= cams.size()) return;
            cam = cams[cycle->next++];
          }
          auto img = capture(cam);
          nlohmann::ordered_json j;
          std::string event;
          if (img) {
            const int64_t ms = UnixMS(img->ModTime);
            j = {{"cam", cam},
                 {"generated_ms", ms},
                 {"url", "/api/snapshot/" + http::PathEscape(cam) +
                             "/latest.jpg?t=" + std::to_string(ms)}};
            event = "event: snapshot\ndata: " + j.dump() + "\n\n";
          } else {
            j = {{"cam", cam}, {"error", "snapshot unavailable"}};
            event = "event: snapshot_error\ndata: " + j.dump() + "\n\n";
          }
          {
            std::lock_guard lock(cycle->mu);
            cycle->events.push_back(std::move(event));
            cycle->finished++;
          }
          cycle->cv.notify_all();
        }
      });
    }
    bool failed = false;
    // A worker queues exactly one event per camera, picture or error, so counting to cams.size()
    // ends the cycle with no wait left hanging.
    for (size_t written = 0; written < cams.size() && !failed;) {
      std::string event;
      {
        std::unique_lock lock(cycle->mu);
        cycle->cv.wait(lock, [&] { return !cycle->events.empty(); });
        event = std::move(cycle->events.front());
        cycle->events.pop_front();
      }
      // Sending happens without the lock, so a slow client does not stop workers from queueing
      // their results.
      written++;
      failed = !send(event);
    }
    // The cancel comes before the join; otherwise the join would wait for captures whose results
    // nobody will read.
    if (failed) ctx->Cancel();  // the captures under way stop
    pool.clear();               // joins
    if (failed || ctx->WaitFor(interval)) break;
  }
}

// Needs recent to be set. RegisterRoutes adds this route only in that case.
void SnapshotHandler::ServeRecentStats(http::ResponseWriter& w, http::Request& r) {
  // Cameras the caller may not see are left out of every list.
  std::function<bool(const std::string&)> visible;
  if (camera_visible) visible = [&](const std::string& cam) { return camera_visible(r, cam); };
  w.header().Set("Cache-Control", "no-store");
  http::WriteJSON(w, recent->Stats(visible).dump());
}

// Each route's closure holds a share of the handler, which keeps it alive as long as the router
// has the routes.
void RegisterRoutes(http::Router& router, const httpsec::Guards& guards,
                    std::shared_ptr<SnapshotHandler> handler) {
  using httpsec::Access;
  // Replaces any filter set on the handler earlier, so list requests follow the same rule as the
  // guards.
  handler->camera_visible = guards.camera_visible;
  auto op = [handler](void (SnapshotHandler::*fn)(http::ResponseWriter&, http::Request&)) {
    return [handler, fn](http::ResponseWriter& w, http::Request& r) { ((*handler).*fn)(w, r); };
  };
  // Guarded by user rather than by camera because the path names no camera; ServeLiveStream
  // filters the list itself.
  router.Handle("GET /api/snapshot/stream",
                guards(Access::kUser, op(&SnapshotHandler::ServeLiveStream)));
  router.Handle("GET /api/snapshot/{cam}/latest.jpg",
                guards(Access::kCamera, op(&SnapshotHandler::ServeLatest)));
  router.Handle("GET /api/snapshot/{cam}", guards(Access::kCamera, op(&SnapshotHandler::ServeAt)));
  if (handler->recent) {
    router.Handle("GET /api/stats/recent-thumbnails",
                  guards(Access::kUser, op(&SnapshotHandler::ServeRecentStats)));
  }
}

}  // namespace ovix::snapshot
