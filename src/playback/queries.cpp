// The timeline's point queries: the keyframe at or before an instant (with
// the byte offset to fetch its segment from), the thumbnail sheets of a
// range merged with the recent single frames, and the camera events of a
// range. Read-only, straight from the index.
#include <fmt/format.h>

#include <algorithm>

#include "http/json.h"
#include "playback/handler.h"
#include "playback/internal.h"
#include "storage/store.h"

namespace ovix::playback {
namespace {

// Answers timeline lookups over HTTP. Each handler checks the path identifiers and the query
// numbers before it asks the index, then builds its whole JSON body in one string and writes it at
// the end, so a failure on the way can still be answered with a plain status. A failed query gets
// no answer and no log line when the request's context is done; otherwise it is logged and
// answered with 500. The two list handlers share the row cap and the time defaults.
constexpr int64_t kMaxTo = int64_t{1} << 62;
// Rows one answer may hold (a year of one stream's sheets is 1.6 million):
// a wider range is refused rather than held in memory.
constexpr int64_t kMaxRows = 50000;

struct ThumbEntry {
  int64_t ID, StartMS, EndMS, DurationMS, Cells, CellsW, CellsH, CellW, CellH, MSPerCell;
};

// Expects body to hold its opening bracket already: a size of 1 means no entry yet, so the first
// entry gets no comma.
void AppendThumb(std::string& body, const ThumbEntry& t) {
  if (body.size() > 1) body += ',';
  body += fmt::format(
      "{{\"id\":{},\"start_ms\":{},\"end_ms\":{},\"duration_ms\":{},\"cells\":{},\"cells_w\":{},"
      "\"cells_h\":{},\"cell_w\":{},\"cell_h\":{},\"ms_per_cell\":{}}}",
      t.ID, t.StartMS, t.EndMS, t.DurationMS, t.Cells, t.CellsW, t.CellsH, t.CellW, t.CellH,
      t.MSPerCell);
}

}  // namespace

// Narrows in two steps, first to one segment and then to one seek point inside it; an instant for
// which the index returns no rows is a 404.
void PlaybackHandler::ServeSeekPoint(http::ResponseWriter& w, http::Request& r) {
  const std::string cam = r.PathValue("cam"), stream = r.PathValue("stream");
  if (!SafeIdent(cam) || !SafeIdent(stream)) {
    return http::WriteError(w, 400, "invalid camera or stream identifier");
  }
  auto at = ParseInt64(r.Query("at"));
  if (!at || *at < 0) return http::WriteError(w, 400, "invalid at");
  auto rows = store_->index().QuerySegments(r.ctx, cam, stream, *at, *at);
  if (!rows) {
    if (r.ctx && r.ctx->Done()) return;  // the client left
    log_.Error("query seek point",
               {{"err", rows.error().message()}, {"cam", cam}, {"stream", stream}, {"at", *at}});
    return http::WriteError(w, 500, "query failed");
  }
  if (rows->empty()) return http::NotFound(w);
  // The first row is the fallback when no returned row contains the instant.
  const storage::Segment* seg = &rows->front();
  for (const auto& s : *rows) {
    // The end is exclusive: with segments 0-10000 and 10000-20000, an instant of 10000 picks the
    // second.
    if (s.StartMS <= *at && *at < s.EndMS) {
      seg = &s;
      break;
    }
  }
  storage::SeekPoint point;
  if (!seg->SeekPoints.empty()) {
    const int64_t rel = *at - seg->StartMS;
    point = seg->SeekPoints.front();
    // Relies on the points being in ascending time order, as it stops at the first later one.
    // Points at 0, 2000 and 4000 with rel 3500 leave 2000; a rel before the first point keeps the
    // first.
    for (const auto& p : seg->SeekPoints) {
      if (p.RelativeMS > rel) break;
      point = p;
    }
  }
  // Back to absolute time, held within the segment: a start of 10000 and a point at 2000 give
  // 12000, and never more than EndMS.
  const int64_t keyframe_ms =
      std::min(seg->StartMS + std::max<int64_t>(point.RelativeMS, 0), seg->EndMS);
  std::string body = "{\"segment\":" + SegmentJSON(*seg) +
                     fmt::format(",\"keyframe_ms\":{},\"range_start\":{}}}", keyframe_ms,
                                 std::max<int64_t>(point.Offset, 0));
  http::WriteJSON(w, body);
}

void PlaybackHandler::ListThumbnails(http::ResponseWriter& w, http::Request& r) {
  const std::string cam = r.PathValue("cam"), stream = r.PathValue("stream");
  if (!SafeIdent(cam) || !SafeIdent(stream)) return http::WriteError(w, 400, "bad cam or stream");
  int64_t from = 0, to = kMaxTo;
  if (!ParseTimeParam(w, r, "from", from) || !ParseTimeParam(w, r, "to", to)) return;
  // One row more than the cap is asked for, so that 50001 rows reveal a range that is too wide
  // while exactly 50000 still pass.
  auto sheets = store_->index().QueryThumbnails(r.ctx, cam, stream, from, to, kMaxRows + 1);
  if (!sheets) {
    if (r.ctx && r.ctx->Done()) return;
    log_.Error("query thumbs",
               {{"err", sheets.error().message()}, {"cam", cam}, {"stream", stream}});
    return http::WriteError(w, 500, "query failed");
  }
  // Counts the indexed sheets only; the recent frames are added after this check.
  if (static_cast<int64_t>(sheets->size()) > kMaxRows) {
    return http::WriteError(
        w, 400, fmt::format("range holds more than {} thumbnail sheets; narrow it", kMaxRows));
  }
  std::vector<ThumbEntry> all;
  all.reserve(sheets->size());
  for (const auto& t : *sheets) {
    all.push_back({t.ID, t.StartMS, t.EndMS, t.DurationMS, t.Cells, t.CellsW, t.CellsH, t.CellW,
                   t.CellH, t.MSPerCell});
  }
  // The hook is optional. Without it the sheets keep the index's order and need no sort.
  if (recent_list) {
    // A recent frame stands for its capture time ± 2.5 s, as a one-cell sheet.
    for (const auto& f : recent_list(cam, stream, from, to)) {
      // A frame taken at 10000 becomes an entry from 7500 to 12500.
      all.push_back({f.ID, f.TimeMS - 2500, f.TimeMS + 2500, 5000, 1, 1, 1, 640, 360, 5000});
    }
    // The frames were appended after the sheets, so the merged list is put in time order; the ID
    // settles equal starts and keeps the order repeatable.
    std::sort(all.begin(), all.end(), [](const ThumbEntry& a, const ThumbEntry& b) {
      return a.StartMS != b.StartMS ? a.StartMS < b.StartMS : a.ID < b.ID;
    });
  }
  std::string body = "[";
  for (const auto& t : all) AppendThumb(body, t);
  body += ']';
  w.header().Set("Cache-Control", "no-store");
  http::WriteJSON(w, body);
}

void PlaybackHandler::ListEvents(http::ResponseWriter& w, http::Request& r) {
  const std::string cam = r.PathValue("cam");
  if (!SafeIdent(cam)) return http::WriteError(w, 400, "bad cam");
  int64_t from = 0, to = kMaxTo;
  if (!ParseTimeParam(w, r, "from", from) || !ParseTimeParam(w, r, "to", to)) return;
  // Uses the same one-over-the-cap request as the thumbnails.
  auto events = store_->index().QueryEvents(r.ctx, cam, from, to, r.Query("type"), kMaxRows + 1);
  if (!events) {
    if (r.ctx && r.ctx->Done()) return;
    log_.Error("query events", {{"err", events.error().message()}, {"cam", cam}});
    return http::WriteError(w, 500, "query failed");
  }
  if (static_cast<int64_t>(events->size()) > kMaxRows) {
    return http::WriteError(w, 400,
                            fmt::format("range holds more than {} events; narrow it", kMaxRows));
  }
  std::string body = "[";
  for (const auto& e : *events) {
    if (body.size() > 1) body += ',';
    body += fmt::format("{{\"id\":{},\"time_ms\":{},\"channel\":{},\"event_type\":", e.ID, e.TimeMS,
                        e.Channel);
    // The type is text, so it goes through JSON quoting, unlike the numbers around it.
    body += JSONQuote(e.EventType);
    body += e.Active ? ",\"active\":true}" : ",\"active\":false}";
  }
  body += ']';
  w.header().Set("Cache-Control", "no-store");
  http::WriteJSON(w, body);
}

}  // namespace ovix::playback
