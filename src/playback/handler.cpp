// The playback handler's caches, the recording listing and the coverage
// query.
#include "playback/handler.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <limits>

#include "http/json.h"
#include "playback/internal.h"
#include "storage/store.h"

namespace ovix::playback {

namespace {

constexpr int64_t kDayMS = 86400000;
constexpr int64_t kHourMS = 3600000;
constexpr int64_t kNearLiveMS = 120000;
constexpr int64_t kHistoricTTL = 600000;
constexpr int64_t kNearLiveTTL = 2000;
constexpr size_t kWindowsPerKey = 8;
// Bounds on what clients can make the caches hold: stream keys (a client
// may name any camera), rows by id, coverage days.
constexpr size_t kMaxKeys = 256;
constexpr int64_t kMaxListRows = 50000;
constexpr size_t kMaxIDs = 200000;
constexpr size_t kMaxDays = 8192;
// Rows held by all windows, ranges held by all coverage days.
constexpr size_t kMaxWindowRows = 100000;
constexpr size_t kMaxDayRanges = 1000000;
// Coverage walks days; beyond this many it refuses the request.
constexpr int64_t kMaxCoverageDays = 3700;
const Error kTooManyDays =
    Error::New(fmt::format("range spans more than {} days of recordings", kMaxCoverageDays));

int64_t WallNowMS() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

int64_t FloorTo(int64_t ms, int64_t unit) {
  int64_t q = ms / unit;
  if (ms % unit != 0 && ms < 0) --q;
  return q * unit;
}

int64_t CeilTo(int64_t ms, int64_t unit) {
  int64_t f = FloorTo(ms, unit);
  if (f == ms) return ms;
  return f > std::numeric_limits<int64_t>::max() - unit ? std::numeric_limits<int64_t>::max()
                                                        : f + unit;
}

int64_t FloorDay(int64_t ms) { return FloorTo(ms, kDayMS); }

bool Overlaps(const storage::Segment& s, int64_t from, int64_t to) {
  return s.EndMS >= from && s.StartMS <= to;
}

void AppendJSONString(std::string& out, std::string_view s) { out += JSONQuote(s); }

}  // namespace

std::string JSONQuote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        if (c < 0x20) {
          out += fmt::format("\\u{:04x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

const Error ErrTooManyRows = Error::New(fmt::format(
    "range holds more than {} segments; narrow it or ask for its coverage", kMaxListRows));

std::optional<int64_t> ParseInt64(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+') return std::nullopt;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

bool ParseTimeParam(http::ResponseWriter& w, const http::Request& r, std::string_view key,
                    int64_t& out) {
  std::string v = r.Query(key);
  if (v.empty()) return true;
  auto n = ParseInt64(v);
  if (!n) {
    http::WriteError(w, 400, fmt::format("invalid {}", key));
    return false;
  }
  out = *n;
  return true;
}

std::vector<Range> MergeRanges(const std::vector<Range>& sorted, int64_t gap_ms) {
  std::vector<Range> out;
  for (const Range& r : sorted) {
    // Touching or overlapping ranges always join; a gap joins when it is
    // shorter than gap_ms.
    if (!out.empty() && (r.StartMS <= out.back().EndMS || r.StartMS - out.back().EndMS < gap_ms)) {
      out.back().EndMS = std::max(out.back().EndMS, r.EndMS);
    } else {
      out.push_back(r);
    }
  }
  return out;
}

PlaybackHandler::PlaybackHandler(std::shared_ptr<storage::Store> store, log::Logger logger,
                                 CameraAuthorizer authz, Options opts)
    : now(WallNowMS),
      store_(std::move(store)),
      log_(std::move(logger)),
      authz_(std::move(authz)),
      opts_(std::move(opts)) {
  RemoveStaleTemporaries(CacheDir());
}

PlaybackHandler::~PlaybackHandler() {
  {
    std::lock_guard lock(warm_mu_);
    warm_stop_ = true;
  }
  life_->Cancel();  // ends the ffmpeg runs under way
  warm_cv_.notify_all();
  for (auto& t : warm_threads_) t.join();
}

int64_t PlaybackHandler::SettleMS() const {
  // A segment is indexed when it closes: at most its length after it
  // started (the configured length, a keyframe interval more, and slack).
  return int64_t{store_->cfg().segment_seconds} * 1000 + 30000;
}

std::string PlaybackHandler::CacheDir() const { return storage::AVCacheDir(store_->Root()); }

bool PlaybackHandler::Authorized(http::ResponseWriter& w, const http::Request& r,
                                 const std::string& cam) {
  if (!authz_) return true;
  if (Error e = authz_(r, cam)) {
    http::WriteError(w, 403, "forbidden");
    return false;
  }
  return true;
}

void PlaybackHandler::RememberID(const storage::Segment& s, int64_t now_ms) {
  // Under id_mu_.
  if (ids_.size() >= kMaxIDs && !ids_.contains(s.ID)) {
    // Full: the tenth with the smallest ids (the oldest recordings) goes,
    // a bounded amount of work whatever the entries' ages.
    auto end = ids_.begin();
    std::advance(end, kMaxIDs / 10);
    ids_.erase(ids_.begin(), end);
  }
  ids_[s.ID] = IDEntry{now_ms + kHistoricTTL, s};
}

void PlaybackHandler::RememberWindow(const std::string& key, Window win, int64_t now_ms) {
  // Under win_mu_.
  auto drop = [&](std::vector<Window>& list, std::vector<Window>::iterator it) {
    window_rows_ -= it->segs.size();
    return list.erase(it);
  };
  auto prune = [&](std::vector<Window>& list) {
    for (auto it = list.begin(); it != list.end();) {
      it = now_ms >= it->expires ? drop(list, it) : std::next(it);
    }
  };
  if (!windows_.contains(key) && windows_.size() >= kMaxKeys) {
    for (auto it = windows_.begin(); it != windows_.end();) {
      prune(it->second);
      it = it->second.empty() ? windows_.erase(it) : std::next(it);
    }
    if (windows_.size() >= kMaxKeys) {
      // The key whose windows run out first goes (not merely the first in
      // order: made-up names must not push a real camera out).
      auto victim = windows_.begin();
      int64_t victim_last = INT64_MAX;
      for (auto it = windows_.begin(); it != windows_.end(); ++it) {
        int64_t last = 0;
        for (const Window& x : it->second) last = std::max(last, x.expires);
        if (last < victim_last) victim_last = last, victim = it;
      }
      for (const Window& x : victim->second) window_rows_ -= x.segs.size();
      windows_.erase(victim);
    }
  }
  auto& list = windows_[key];
  prune(list);
  for (auto it = list.begin(); it != list.end();) {
    bool inside = it->nearLive == win.nearLive && it->fromMS >= win.fromMS && it->toMS <= win.toMS;
    it = inside ? drop(list, it) : std::next(it);
  }
  window_rows_ += win.segs.size();
  list.push_back(std::move(win));
  // Beyond 8 the one that expires first goes, never the new one (a 2 s
  // window would otherwise lose to hour windows as soon as it came).
  while (list.size() > kWindowsPerKey) {
    auto oldest =
        std::min_element(list.begin(), std::prev(list.end()),
                         [](const Window& a, const Window& b) { return a.expires < b.expires; });
    drop(list, oldest);
  }
  // Over the row budget: the windows that expire first go, whatever their
  // key (the new one last).
  while (window_rows_ > kMaxWindowRows) {
    std::vector<Window>* vl = nullptr;
    std::vector<Window>::iterator vi;
    for (auto& [k, l] : windows_) {
      for (auto it = l.begin(); it != l.end(); ++it) {
        if (&l == &list && std::next(it) == l.end()) continue;  // the new window
        if (!vl || it->expires < vi->expires) vl = &l, vi = it;
      }
    }
    if (!vl) break;
    drop(*vl, vi);
  }
}

Result<std::vector<storage::Segment>> PlaybackHandler::QuerySegmentsCached(
    const ContextPtr& ctx, const std::string& cam, const std::string& stream, int64_t from,
    int64_t to) {
  const int64_t now_ms = now();
  const bool cacheable =
      from >= 0 && from < to && to <= now_ms + kDayMS && to - from <= int64_t{129600000};
  if (!cacheable) {
    // A range of months holds hundreds of thousands of rows: refused rather
    // than held in memory (coverage answers such ranges).
    if (from > to) return std::vector<storage::Segment>();
    auto n = store_->index().CountSegmentsUpTo(ctx, cam, stream, from, to, kMaxListRows + 1);
    if (!n) return Fail(n.error());
    if (*n > kMaxListRows) return Fail(ErrTooManyRows);
    return store_->index().QuerySegments(ctx, cam, stream, from, to);
  }
  const bool near_live = to >= now_ms - kNearLiveMS;
  const std::string key = cam + std::string(1, '\0') + stream;
  auto overlapping = [&](const std::vector<storage::Segment>& segs) {
    std::vector<storage::Segment> out;
    for (const auto& s : segs) {
      if (Overlaps(s, from, to)) out.push_back(s);
    }
    return out;
  };
  {
    std::lock_guard lock(win_mu_);
    auto it = windows_.find(key);
    if (it != windows_.end()) {
      auto& list = it->second;
      for (auto w = list.begin(); w != list.end();) {
        if (now_ms >= w->expires) {
          window_rows_ -= w->segs.size();
          w = list.erase(w);
        } else {
          ++w;
        }
      }
      const Window* best = nullptr;
      for (const Window& x : list) {
        if (x.fromMS > from || x.toMS < to) continue;
        if (near_live && !x.nearLive) continue;
        if (!best || x.toMS - x.fromMS < best->toMS - best->fromMS) best = &x;
      }
      if (best) return overlapping(best->segs);
    }
  }
  int64_t qfrom, qto;
  if (near_live) {
    qfrom = std::max<int64_t>(from - 3600000, 0);
    qto = now_ms + 60000;
  } else {
    // Widened to whole hours: an hour of one stream's rows is read in about
    // a millisecond, a whole day (scattered among the other cameras' rows)
    // in tens, and scrubbing stays within a few hours.
    qfrom = FloorTo(from, kHourMS);
    qto = CeilTo(to, kHourMS);
    // Not past what has settled: a segment that starts later may not be
    // indexed yet, and a window kept 10 minutes would hide it that long.
    const int64_t settled = now_ms - kNearLiveMS - SettleMS();
    if (qto > settled) qto = std::max(to, settled);
  }
  auto rows = store_->index().QuerySegments(ctx, cam, stream, qfrom, qto);
  if (!rows) return rows;
  std::lock_guard lock(win_mu_);
  {
    std::lock_guard id_lock(id_mu_);
    for (const auto& s : *rows) {
      if (s.ID > 0) RememberID(s, now_ms);
    }
  }
  auto out = overlapping(*rows);
  // A historic request reaching into the unsettled time is kept as briefly
  // as a near-live one.
  const bool brief = near_live || qto > now_ms - kNearLiveMS - SettleMS();
  RememberWindow(key,
                 Window{qfrom, qto, now_ms + (brief ? kNearLiveTTL : kHistoricTTL), near_live,
                        std::move(*rows)},
                 now_ms);
  return out;
}

Result<std::optional<storage::Segment>> PlaybackHandler::SegmentByIDCached(const ContextPtr& ctx,
                                                                           int64_t id) {
  const int64_t now_ms = now();
  {
    std::lock_guard lock(id_mu_);
    auto it = ids_.find(id);
    if (it != ids_.end()) {
      if (now_ms < it->second.expires) return std::optional<storage::Segment>(it->second.seg);
      ids_.erase(it);
    }
  }
  auto row = store_->index().SegmentByID(ctx, id);
  if (!row || !*row) return row;
  std::lock_guard lock(id_mu_);
  RememberID(**row, now_ms);
  return row;
}

void PlaybackHandler::ForgetSegmentID(int64_t id) {
  std::lock_guard lock(id_mu_);
  ids_.erase(id);
}

std::optional<PlaybackHandler::RangeQuery> PlaybackHandler::RangeForRequest(http::ResponseWriter& w,
                                                                            http::Request& r,
                                                                            bool authorize) {
  RangeQuery q{r.PathValue("cam"), r.PathValue("stream")};
  if (!SafeIdent(q.cam) || !SafeIdent(q.stream)) {
    http::WriteError(w, 400, "invalid camera or stream identifier");
    return std::nullopt;
  }
  if (!ParseTimeParam(w, r, "from", q.from) || !ParseTimeParam(w, r, "to", q.to)) {
    return std::nullopt;
  }
  if (authorize && !Authorized(w, r, q.cam)) return std::nullopt;
  auto segs = QuerySegmentsCached(r.ctx, q.cam, q.stream, q.from, q.to);
  if (!segs) {
    if (Error::Is(segs.error(), ErrTooManyRows)) {
      http::WriteError(w, 400, segs.error().message());
    } else if (!(r.ctx && r.ctx->Done())) {
      log_.Error("query segments",
                 {{"err", segs.error().message()}, {"cam", q.cam}, {"stream", q.stream}});
      http::WriteError(w, 500, "query failed");
    }
    return std::nullopt;
  }
  q.segs = std::move(*segs);
  return q;
}

std::string SegmentJSON(const storage::Segment& s) {
  std::string body = fmt::format("{{\"id\":{},\"cam\":", s.ID);
  AppendJSONString(body, s.Camera);
  body += ",\"stream\":";
  AppendJSONString(body, s.Stream);
  body += fmt::format(
      ",\"start_ms\":{},\"end_ms\":{},\"duration_ms\":{},\"size_bytes\":{},\"codec\":", s.StartMS,
      s.EndMS, s.DurationMS, s.SizeBytes);
  AppendJSONString(body, s.Codec);
  body += ",\"init_hash\":";
  AppendJSONString(body, s.InitHash);
  if (!s.SeekPoints.empty()) body += ",\"seekable\":true";
  body += '}';
  return body;
}

void PlaybackHandler::ListRecordings(http::ResponseWriter& w, http::Request& r) {
  auto q = RangeForRequest(w, r, false);
  if (!q) return;
  const auto& [cam, stream, from, to, segs] = *q;
  auto live = store_->LiveSnapshot(cam, stream, from, to, now());
  std::string body = "[";
  auto emit = [&](const storage::Segment& s) {
    if (body.size() > 1) body += ',';
    body += SegmentJSON(s);
  };
  for (const auto& s : segs) emit(s);
  for (const auto& s : live) emit(s);
  body += ']';
  http::WriteJSON(w, body);
}

Result<std::vector<Range>> PlaybackHandler::DayRunsCached(const ContextPtr& ctx,
                                                          const std::string& cam,
                                                          const std::string& stream,
                                                          int64_t day_start, int64_t gap_ms,
                                                          int64_t span_ms, int64_t now_ms) {
  const std::string key = fmt::format("{}\x1f{}\x1f{}\x1f{}", cam, stream, gap_ms, day_start);
  {
    std::lock_guard lock(cov_mu_);
    auto it = days_.find(key);
    if (it != days_.end()) {
      if (now_ms < it->second.expires) return it->second.runs;
      day_ranges_ -= it->second.runs.size();
      days_.erase(it);
    }
  }
  // The segments starting this day (the index's start order), merged.
  auto rows = store_->index().SegmentSpans(ctx, cam, stream, day_start, day_start + kDayMS);
  if (!rows) return Fail(rows.error());
  std::vector<Range> ranges;
  ranges.reserve(rows->size());
  for (const auto& [s, e] : *rows) ranges.push_back({s, e});
  auto runs = MergeRanges(ranges, gap_ms);
  // A day that may still change (it reaches the last two minutes) is kept
  // as briefly as a near-live window; a past day as long as a historic one.
  // (A segment that started that day may be indexed up to its length
  // after the day ended.)
  const bool recent = day_start + kDayMS + span_ms >= now_ms - kNearLiveMS;
  std::lock_guard lock(cov_mu_);
  if (days_.size() >= kMaxDays || day_ranges_ + runs.size() > kMaxDayRanges) {
    for (auto it = days_.begin(); it != days_.end();) {
      if (now_ms < it->second.expires) {
        ++it;
        continue;
      }
      day_ranges_ -= it->second.runs.size();
      it = days_.erase(it);
    }
    if (days_.size() >= kMaxDays || day_ranges_ + runs.size() > kMaxDayRanges) {
      days_.clear();
      day_ranges_ = 0;
    }
  }
  if (auto old = days_.find(key); old != days_.end()) day_ranges_ -= old->second.runs.size();
  day_ranges_ += runs.size();
  days_[key] = DayRuns{now_ms + (recent ? kNearLiveTTL : kHistoricTTL), runs};
  return runs;
}

Result<std::vector<Range>> PlaybackHandler::CoverageRanges(const ContextPtr& ctx,
                                                           const std::string& cam,
                                                           const std::string& stream, int64_t from,
                                                           int64_t to, int64_t gap_ms) {
  const int64_t now_ms = now();
  std::vector<Range> pieces;
  auto live = store_->LiveSnapshot(cam, stream, from, to, now_ms);
  // Only the days that can hold recordings are read: from the oldest
  // segment's day (less the longest segment, which may start the day
  // before) to the newest segment's.
  auto oldest = store_->index().OldestSegments(ctx, cam, stream, 1);
  if (!oldest) return Fail(oldest.error());
  if (!oldest->empty()) {
    auto newest = store_->index().NewestSegment(ctx, cam, stream);
    if (!newest) return Fail(newest.error());
    auto span = store_->index().MaxSegmentSpan(ctx, cam, stream);
    if (!span) return Fail(span.error());
    const int64_t lo = std::max(from, oldest->front().StartMS) - std::max<int64_t>(*span, 0);
    const int64_t hi = std::min(to, *newest ? (*newest)->StartMS : to);
    if (lo <= hi) {
      const int64_t first_day = FloorDay(lo), last_day = FloorDay(hi);
      if ((last_day - first_day) / kDayMS > kMaxCoverageDays) {
        return Fail(kTooManyDays);
      }
      for (int64_t day = first_day; day <= last_day; day += kDayMS) {
        if (ctx && ctx->Done()) return Fail(ctx->Err());
        auto runs =
            DayRunsCached(ctx, cam, stream, day, gap_ms, std::max<int64_t>(*span, 0), now_ms);
        if (!runs) return Fail(runs.error());
        pieces.insert(pieces.end(), runs->begin(), runs->end());
      }
    }
  }
  for (const auto& s : live) pieces.push_back({s.StartMS, s.EndMS});
  std::stable_sort(pieces.begin(), pieces.end(),
                   [](const Range& a, const Range& b) { return a.StartMS < b.StartMS; });
  std::vector<Range> out;
  for (Range r : MergeRanges(pieces, gap_ms)) {
    if (r.EndMS < from || r.StartMS > to) continue;
    out.push_back({std::max(r.StartMS, from), std::min(r.EndMS, to)});
  }
  return out;
}

void PlaybackHandler::Coverage(http::ResponseWriter& w, http::Request& r) {
  std::string cam = r.PathValue("cam"), stream = r.PathValue("stream");
  if (!SafeIdent(cam) || !SafeIdent(stream)) {
    return http::WriteError(w, 400, "invalid camera or stream identifier");
  }
  int64_t from = 0, to = std::numeric_limits<int64_t>::max(), gap = 0;
  if (!ParseTimeParam(w, r, "from", from) || !ParseTimeParam(w, r, "to", to) ||
      !ParseTimeParam(w, r, "gap_ms", gap)) {
    return;
  }
  if (from > to) return http::WriteError(w, 400, "from after to");
  if (gap < 0 || gap > kDayMS) return http::WriteError(w, 400, "invalid gap_ms");
  auto ranges = CoverageRanges(r.ctx, cam, stream, from, to, gap);
  if (!ranges) {
    if (r.ctx && r.ctx->Done()) return;
    if (Error::Is(ranges.error(), kTooManyDays)) {
      return http::WriteError(w, 400, ranges.error().message());
    }
    log_.Error("query coverage",
               {{"err", ranges.error().message()}, {"cam", cam}, {"stream", stream}});
    return http::WriteError(w, 500, "query failed");
  }
  std::string body =
      fmt::format("{{\"from\":{},\"to\":{},\"gap_ms\":{},\"ranges\":[", from, to, gap);
  int64_t total = 0;
  for (size_t i = 0; i < ranges->size(); ++i) {
    const Range& x = (*ranges)[i];
    body += fmt::format("{}[{},{}]", i ? "," : "", x.StartMS, x.EndMS);
    total += x.EndMS - x.StartMS;
  }
  body += fmt::format("],\"recorded_ms\":{}}}", total);
  http::WriteJSON(w, body);
}

}  // namespace ovix::playback
