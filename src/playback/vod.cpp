// The HLS VOD playlist of a range and the continuous playback stream.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <filesystem>
#include <limits>

#include <fmt/format.h>

#include "base/files.h"
#include "mux/fmp4.h"
#include "playback/handler.h"
#include "playback/internal.h"
#include "storage/store.h"

namespace ovix::playback {

namespace {

double EntrySeconds(int64_t duration_ms) {
  return duration_ms <= 0 ? 1.0 : static_cast<double>(duration_ms) / 1000.0;
}

constexpr int64_t kStreamEnd = int64_t{1} << 62;
// A fragment is at most 10 s of video and 16 MiB of payload (the muxer's
// bounds); anything much larger is not one of ours.
constexpr uint64_t kMaxBox = uint64_t{64} << 20;

// Reads a segment file a fragment at a time: the boxes up to and including
// each mdat, within the first limit bytes (a segment recovered after a crash
// is indexed with its whole fragments only; a torn tail may follow). Owns
// the descriptor.
class FragmentReader {
 public:
  FragmentReader(int fd, int64_t limit) : fd_(fd), left_(limit) {}
  ~FragmentReader() { ::close(fd_); }
  FragmentReader(const FragmentReader&) = delete;
  FragmentReader& operator=(const FragmentReader&) = delete;

  // The next fragment; empty at the end of the file.
  Result<std::string> Next() {
    std::string out;
    for (;;) {
      char head[16];
      auto got = ReadFull(head, 8);
      if (!got) return Fail(got.error());
      if (*got == 0) {
        if (out.empty()) return out;
        return Fail(Error::New("segment ends inside a fragment"));
      }
      if (*got < 8) return Fail(Error::New("segment ends inside a box header"));
      uint64_t size = (uint64_t{static_cast<uint8_t>(head[0])} << 24) |
                      (uint64_t{static_cast<uint8_t>(head[1])} << 16) |
                      (uint64_t{static_cast<uint8_t>(head[2])} << 8) | static_cast<uint8_t>(head[3]);
      size_t header = 8;
      if (size == 1) {
        auto more = ReadFull(head + 8, 8);
        if (!more) return Fail(more.error());
        if (*more < 8) return Fail(Error::New("segment ends inside a box header"));
        size = 0;
        for (int i = 8; i < 16; ++i) size = (size << 8) | static_cast<uint8_t>(head[i]);
        header = 16;
      }
      if (size < header || size > kMaxBox) {
        return Fail(Error::New(fmt::format("box of {} bytes in a segment", size)));
      }
      size_t at = out.size();
      out.append(head, header);
      out.resize(at + size);
      auto body = ReadFull(out.data() + at + header, size - header);
      if (!body) return Fail(body.error());
      if (*body < size - header) return Fail(Error::New("segment ends inside a box"));
      if (std::string_view(head + 4, 4) == "mdat") return out;
      if (out.size() > kMaxBox) return Fail(Error::New("fragment too large"));
    }
  }

 private:
  Result<size_t> ReadFull(char* p, size_t n) {
    n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), left_));
    size_t done = 0;
    while (done < n) {
      ssize_t k = ::read(fd_, p + done, n - done);
      if (k < 0 && errno == EINTR) continue;
      if (k < 0) return Fail(files::ErrnoError("read", "segment", errno));
      if (k == 0) break;
      done += static_cast<size_t>(k);
    }
    left_ -= static_cast<int64_t>(done);
    return done;
  }
  int fd_;
  int64_t left_;
};

// Writes and flushes data; a client that takes longer than limit has its
// connection shut, so a stalled reader cannot hold the stream for ever.
Error WriteWithin(http::ResponseWriter& w, http::Request& r, std::string_view data,
                  std::chrono::milliseconds limit) {
  auto deadline = Context::WithTimeout(Context::Background(), limit);
  Context* dl = deadline.get();
  auto hook = deadline->OnDone([dl, &r] {
    if (Error::Is(dl->Err(), ErrDeadlineExceeded)) r.AbortConnection();
  });
  Error e = w.Write(data);
  if (!e) e = w.Flush();
  hook.Release();  // waits for an abort in progress
  const bool late = Error::Is(deadline->Err(), ErrDeadlineExceeded);
  deadline->Cancel();
  if (e && late) return Error::Wrap("write", ErrDeadlineExceeded);
  return e;
}
// The continuous stream reads the index a few hours at a time, so a stream
// of months never holds all its rows at once.
constexpr int64_t kStreamPageMS = int64_t{6} * 3600 * 1000;

}  // namespace

std::string VODPlaylist(const std::string& cam, const std::string& stream,
                        const std::vector<VODEntry>& entries) {
  int64_t target = 0;
  for (const auto& e : entries) {
    // Whole milliseconds: the ceiling of the seconds without float error.
    int64_t ms = e.DurationMS <= 0 ? 1000 : e.DurationMS;
    target = std::max(target, (ms + 999) / 1000);
  }
  std::string out = fmt::format(
      "#EXTM3U\n#EXT-X-VERSION:9\n#EXT-X-INDEPENDENT-SEGMENTS\n#EXT-X-TARGETDURATION:{}\n"
      "#EXT-X-MEDIA-SEQUENCE:0\n#EXT-X-PLAYLIST-TYPE:VOD\n",
      target);
  std::string hash;
  for (const auto& e : entries) {
    if (e.InitHash != hash) {
      if (!hash.empty()) out += "#EXT-X-DISCONTINUITY\n";
      out += fmt::format("#EXT-X-MAP:URI=\"/rec/{}/{}/init/{}.mp4\"\n", cam, stream, e.InitHash);
      hash = e.InitHash;
    }
    out += fmt::format("#EXTINF:{:.5f},\n/rec/segment/{}\n", EntrySeconds(e.DurationMS), e.ID);
  }
  out += "#EXT-X-ENDLIST\n";
  return out;
}

void PlaybackHandler::ServeVOD(http::ResponseWriter& w, http::Request& r) {
  auto q = RangeForRequest(w, r, true);
  if (!q) return;
  const auto& [cam, stream, from, to, segs] = *q;
  std::vector<VODEntry> entries;
  for (const auto& s : segs) {
    if (s.ID > 0) entries.push_back({s.ID, s.InitHash, s.DurationMS});
  }
  if (entries.empty()) return http::NotFound(w);
  // The init hash lands in the playlist's URIs: only what the init route
  // accepts may go there.
  for (const auto& e : entries) {
    bool ok = !e.InitHash.empty();
    for (char c : e.InitHash) {
      ok = ok && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'));
    }
    if (!ok) {
      log_.Error("marshal vod playlist",
                 {{"err", "bad init hash " + JSONQuote(e.InitHash)}, {"cam", cam}, {"stream", stream}});
      return http::WriteError(w, 500, "playlist failed");
    }
  }
  w.header().Set("Content-Type", "application/vnd.apple.mpegurl");
  w.header().Set("Cache-Control", "no-store");
  w.WriteHeader(200);
  (void)w.Write(VODPlaylist(cam, stream, entries));
}

void PlaybackHandler::ServePlayback(http::ResponseWriter& w, http::Request& r) {
  std::string cam = r.PathValue("cam"), stream = r.PathValue("stream");
  if (!SafeIdent(cam) || !SafeIdent(stream)) {
    return http::WriteError(w, 400, "invalid camera or stream identifier");
  }
  int64_t start = 0;
  {
    std::string v = r.Query("start");
    if (!v.empty()) {
      auto n = ParseInt64(v);
      if (!n) return http::WriteError(w, 400, "invalid start");
      start = *n;
    }
  }
  if (!Authorized(w, r, cam)) return;
  auto& index = store_->index();
  // What exists now is streamed; later segments are not waited for.
  auto newest = index.NewestSegment(r.ctx, cam, stream);
  auto oldest = index.OldestSegments(r.ctx, cam, stream, 1);
  if (!newest || !oldest) {
    if (r.ctx && r.ctx->Done()) return;
    log_.Error("query segments", {{"err", (!newest ? newest.error() : oldest.error()).message()},
                                  {"cam", cam},
                                  {"stream", stream}});
    return http::WriteError(w, 500, "query failed");
  }
  if (!*newest || oldest->empty() || start > kStreamEnd) return http::NotFound(w);
  const int64_t last_start = (*newest)->StartMS;

  // Rows a page at a time from start: a page is [from, from + kStreamPageMS];
  // the next one starts after it and drops the rows that began inside the
  // previous page (that page held them already).
  bool first_page = true;
  int64_t prev_to = 0;
  std::vector<storage::Segment> page;
  size_t next = 0;
  auto next_row = [&]() -> Result<std::optional<storage::Segment>> {
    for (;;) {
      if (next < page.size()) return std::optional<storage::Segment>(std::move(page[next++]));
      if (!first_page && prev_to >= last_start) return std::optional<storage::Segment>();
      if (r.ctx && r.ctx->Done()) return Fail(r.ctx->Err());
      int64_t from = first_page ? std::max(start, oldest->front().StartMS) : prev_to + 1;
      int64_t to = from > kStreamEnd - kStreamPageMS ? kStreamEnd : from + kStreamPageMS;
      auto rows = index.QuerySegments(r.ctx, cam, stream, from, to);
      if (!rows) return Fail(rows.error());
      page = std::move(*rows);
      next = 0;
      if (!first_page) {
        std::erase_if(page, [&](const storage::Segment& s) { return s.StartMS <= prev_to; });
      }
      first_page = false;
      prev_to = to;
      if (page.empty() && to < last_start) {
        // A gap: go straight to the next recording instead of walking it.
        auto after = index.NextSegmentStart(r.ctx, cam, stream, to);
        if (!after) return Fail(after.error());
        if (!*after) return std::optional<storage::Segment>();
        prev_to = **after - 1;
      }
      if (page.empty() && to >= kStreamEnd) return std::optional<storage::Segment>();
    }
  };

  auto first = next_row();
  if (!first) {
    if (r.ctx && r.ctx->Done()) return;
    log_.Error("query segments", {{"err", first.error().message()}, {"cam", cam}, {"stream", stream}});
    return http::WriteError(w, 500, "query failed");
  }
  if (!*first) return http::NotFound(w);
  storage::Segment seg = std::move(**first);
  const std::string hash = seg.InitHash;
  std::string init_path = store_->SegmentInitPath(seg.Path, seg.Camera, seg.Stream, hash);
  std::error_code ec;
  if (!std::filesystem::exists(init_path, ec) && !ec) return http::NotFound(w);
  auto init = files::ReadAll(init_path);
  if (!init) {
    log_.Error("read init", {{"err", init.error().message()}, {"path", init_path}});
    return http::WriteError(w, 500, "read init failed");
  }
  w.header().Set("Content-Type", "video/mp4");
  w.header().Set("Accept-Ranges", "none");
  w.header().Set("Cache-Control", "no-store");
  w.header().Set("X-Accel-Buffering", "no");
  w.WriteHeader(200);
  Error werr = w.Write(*init);
  if (!werr) werr = w.Flush();
  if (werr) {
    log_.Debug("write init", {{"err", werr.message()}, {"cam", cam}, {"stream", stream}});
    return;
  }
  mux::Stitcher stitcher;
  for (;;) {
    if (r.ctx && r.ctx->Done()) return;
    if (seg.InitHash != hash) {
      log_.Debug("playback stop at init-hash boundary", {{"cam", cam},
                                                         {"stream", stream},
                                                         {"at_seg", seg.ID},
                                                         {"want", hash},
                                                         {"got", seg.InitHash}});
      return;
    }
    // The file is opened under the segment's lease; the descriptor keeps
    // its data even if retention deletes it afterwards, so the lease is not
    // held while a slow client reads.
    int fd = -1;
    {
      bool leased = seg.ID == 0 || store_->AcquireSegment(seg.ID);
      if (!leased) return;
      fd = ::open(seg.Path.c_str(), O_RDONLY | O_CLOEXEC);
      int open_err = errno;
      if (seg.ID != 0) store_->ReleaseSegment(seg.ID);
      if (fd < 0) {
        if (open_err == ENOENT) {
          // Retention took it after the page was read: the stream ends there.
          log_.Debug("read segment", {{"err", "no such file"}, {"path", seg.Path}, {"id", seg.ID}});
        } else {
          log_.Error("read segment", {{"err", files::ErrnoError("open", seg.Path, open_err).message()},
                                      {"path", seg.Path},
                                      {"id", seg.ID}});
        }
        return;
      }
    }
    // One fragment (moof + mdat) at a time: a stream holds one fragment in
    // memory, and a client that stops reading is cut off (stream_stall).
    FragmentReader frags(fd, seg.SizeBytes > 0 ? seg.SizeBytes : INT64_MAX);
    for (;;) {
      auto frag = frags.Next();
      if (!frag) {
        log_.Error("read segment", {{"err", frag.error().message()}, {"path", seg.Path}, {"id", seg.ID}});
        return;
      }
      if (frag->empty()) break;
      auto stitched = stitcher.Fragment(*frag);
      if (!stitched) {
        log_.Error("stitch fragment", {{"err", stitched.error().message()},
                                       {"id", seg.ID},
                                       {"cam", cam},
                                       {"stream", stream}});
        return;
      }
      if (Error e = WriteWithin(w, r, *stitched, opts_.stream_stall)) {
        log_.Debug("write fragment", {{"err", e.message()}, {"id", seg.ID}});
        return;
      }
      if (r.ctx && r.ctx->Done()) return;
    }
    auto nxt = next_row();
    if (!nxt || !*nxt) return;
    seg = std::move(**nxt);
  }
}

}  // namespace ovix::playback
