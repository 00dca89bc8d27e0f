/*
 * Turns an init segment into the video track's id, timescale and fragment defaults, then uses them
 * to walk a recorded segment as a run of moof+mdat pairs. The two public scan functions differ in
 * the read callback they hand to Scan, which checks both box headers of a pair with ReadHead
 * before it loads the moof and passes it to ParseMoof. A pair counts only once it has passed every
 * check, so the length, duration and seek points describe whole fragments. Failed reads come back
 * as errors, while bad bytes end the walk with a Stop reason and keep what came before.
 */
#include "storage/segscan.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <limits>
#include <memory>
#include <optional>

#include "base/files.h"
#include "domain/media.h"
#include "mux/box.h"

namespace ovix::storage {
namespace {

// The non-sync bit of a sample's flags word. Clear means sync, so flags of 0 describe a keyframe.
constexpr uint32_t kNonSync = 0x00010000;

// tfhd flags.
constexpr uint32_t kTfhdBaseDataOffset = 0x000001, kTfhdDescriptionIndex = 0x000002,
                   kTfhdDefaultDuration = 0x000008, kTfhdDefaultSize = 0x000010,
                   kTfhdDefaultFlags = 0x000020;
// trun flags.
constexpr uint32_t kTrunDataOffset = 0x000001, kTrunFirstFlags = 0x000004, kTrunDuration = 0x000100,
                   kTrunSize = 0x000200, kTrunFlags = 0x000400, kTrunCTO = 0x000800;

// A tfdt beyond this cannot be timed in int64 arithmetic with its durations.
constexpr uint64_t kMaxDecodeTime = uint64_t{1} << 62;

// The children of a container payload, each handed to fn; false (with *err
// set) on a malformed child.
bool EachBox(std::string_view payload, const std::function<bool(const mux::Box&)>& fn, Error* err) {
  mux::BoxIterator it(payload);
  mux::Box b;
  while (it.Next(&b, err)) {
    // A false from fn ends the walk with *err unset, so the result alone does not tell a caller's
    // own stop from a malformed child.
    if (!fn(b)) return false;
  }
  // Next also returns false at the end of the payload; only *err tells that from a malformed box.
  return !*err;
}

// The first child of this type, or nullopt. The walk ends at the match, so a malformed box behind
// it goes unnoticed while one before it sets *err. Callers look at err first, because a missing
// box and a broken one both give nullopt.
std::optional<mux::Box> Child(std::string_view payload, std::string_view type, Error* err) {
  std::optional<mux::Box> found;
  if (!EachBox(
          payload,
          [&](const mux::Box& b) {
            if (b.type != type) return true;
            found = b;
            return false;
          },
          err)) {
    if (*err) return std::nullopt;
  }
  return found;
}

// What ParseTrak gathers from one trak. handler and entry may stay empty, and ParseInit decides
// what that means.
struct TrakInfo {
  uint32_t id = 0;
  uint32_t timescale = 0;
  std::string handler;
  std::string entry;  // first sample entry of stsd
};

// tkhd, mdia and mdhd are required. A trak without hdlr, minf, stbl or stsd is returned with what
// was found so far, so an unusual track beside the video does not refuse the init, but a malformed
// box met during the search does.
Result<TrakInfo> ParseTrak(std::string_view trak) {
  TrakInfo t;
  Error err;
  auto tkhd = Child(trak, "tkhd", &err);
  if (err) return Fail(Error::Wrap("trak", err));
  if (!tkhd) return Fail("trak: no tkhd");
  {
    mux::FieldReader r(tkhd->payload);
    uint8_t version = static_cast<uint8_t>(r.U32() >> 24);
    // Version 1 stores two 64-bit times and version 0 two 32-bit ones, so the id sits 20 or 12
    // bytes into the payload.
    r.Skip(version == 1 ? 16 : 8);  // creation and modification times
    t.id = r.U32();
    // One check after the last read covers the reads before it; t.id means nothing until it
    // passes.
    if (r.failed()) return Fail("trak: short tkhd");
  }
  auto mdia = Child(trak, "mdia", &err);
  if (err) return Fail(Error::Wrap("trak", err));
  if (!mdia) return Fail("trak: no mdia");
  auto mdhd = Child(mdia->payload, "mdhd", &err);
  if (err) return Fail(Error::Wrap("mdia", err));
  if (!mdhd) return Fail("mdia: no mdhd");
  {
    mux::FieldReader r(mdhd->payload);
    uint8_t version = static_cast<uint8_t>(r.U32() >> 24);
    // The same two times as in tkhd, followed here directly by the timescale.
    r.Skip(version == 1 ? 16 : 8);
    t.timescale = r.U32();
    if (r.failed()) return Fail("mdia: short mdhd");
  }
  if (auto hdlr = Child(mdia->payload, "hdlr", &err); hdlr) {
    mux::FieldReader r(hdlr->payload);
    r.Skip(8);  // version+flags, pre_defined
    if (r.left() >= 4) t.handler = std::string(hdlr->payload.substr(r.pos(), 4));
  }
  // Checked after the block above, which sees an empty optional both for a missing hdlr and for a
  // malformed box.
  if (err) return Fail(Error::Wrap("mdia", err));
  auto minf = Child(mdia->payload, "minf", &err);
  if (err) return Fail(Error::Wrap("mdia", err));
  if (!minf) return t;
  auto stbl = Child(minf->payload, "stbl", &err);
  if (err) return Fail(Error::Wrap("minf", err));
  if (!stbl) return t;
  auto stsd = Child(stbl->payload, "stsd", &err);
  if (err) return Fail(Error::Wrap("stbl", err));
  if (!stsd) return t;
  // Guards the substr below, which throws when its start lies past the end. Exactly 8 bytes is an
  // stsd without entries and leaves entry empty.
  if (stsd->payload.size() < 8) return Fail("stbl: short stsd");
  mux::BoxIterator entries(stsd->payload.substr(8));  // version+flags, entry count
  mux::Box entry;
  if (entries.Next(&entry, &err)) t.entry = std::string(entry.type);
  if (err) return Fail(Error::Wrap("stsd", err));
  return t;
}

// Empty means a codec that is not handled, which ParseInit uses as its test for a usable video
// track.
std::string VideoCodec(std::string_view entry) {
  if (entry == "avc1" || entry == "avc3") return "h264";
  if (entry == "hvc1" || entry == "hev1") return "h265";
  return "";
}

}  // namespace

// Takes the first trak with a known sample entry. Later traks are still parsed, so a broken one
// refuses the init even after the video track was found.
Result<InitTrack> ParseInit(std::string_view init) {
  Error err;
  auto moov = Child(init, "moov", &err);
  if (err) return Fail(Error::Wrap("init", err));
  if (!moov) return Fail("init: no moov box");
  std::optional<TrakInfo> video;
  std::string other;  // a video track of a codec we do not record
  // Carries ParseTrak's error out of the callback, whose false leaves err unset.
  Error trak_err;
  if (!EachBox(
          moov->payload,
          [&](const mux::Box& b) {
            if (b.type != "trak") return true;
            auto t = ParseTrak(b.payload);
            if (!t) {
              trak_err = t.error();
              return false;
            }
            // The sample entry decides, not the handler: an avc1 track without hdlr still counts.
            // The handler only serves to name an unsupported video track in the error.
            if (!VideoCodec(t->entry).empty()) {
              if (!video) video = *t;
            } else if (t->handler == "vide" && other.empty()) {
              other = t->entry.empty() ? "none" : t->entry;
            }
            return true;
          },
          &err)) {
    if (trak_err) return Fail(Error::Wrap("init", trak_err));
    return Fail(Error::Wrap("init", err));
  }
  if (!video) {
    if (!other.empty()) return Fail(fmt::format("init: unsupported video sample entry {}", other));
    return Fail("init: no video track");
  }
  // With zero ticks per second no tick count could be turned into milliseconds.
  if (video->timescale == 0) return Fail("init: video track has timescale 0");
  InitTrack out{
      .Codec = VideoCodec(video->entry), .TrackID = video->id, .Timescale = video->timescale};
  // The track's fragment defaults, when the init declares them.
  if (auto mvex = Child(moov->payload, "mvex", &err); mvex) {
    (void)EachBox(
        mvex->payload,
        [&](const mux::Box& b) {
          if (b.type != "trex") return true;
          mux::FieldReader r(b.payload);
          r.Skip(4);
          uint32_t id = r.U32();
          r.Skip(4);  // sample description index
          uint32_t duration = r.U32();
          r.Skip(4);  // size
          uint32_t flags = r.U32();
          // A short trex or one for another track is passed over. The defaults then stay 0 unless
          // a later trex matches, and a fragment's tfhd or trun can still supply the values.
          if (r.failed() || id != out.TrackID) return true;
          out.DefaultDuration = duration;
          out.DefaultFlags = flags;
          return false;
        },
        &err);
  }
  // Covers both the search for mvex and the walk through it; an init without mvex leaves err unset
  // and passes.
  if (err) return Fail(Error::Wrap("init: mvex", err));
  return out;
}

namespace {

// A file opened for reading at offsets; closed with the object.
class ReadOnlyFile {
 public:
  static Result<std::unique_ptr<ReadOnlyFile>> Open(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Fail(files::ErrnoError("open", path, errno));
    // From here the object owns fd, so the failure return below closes it too.
    std::unique_ptr<ReadOnlyFile> f(new ReadOnlyFile(fd, path));
    struct stat st {};
    if (::fstat(fd, &st) != 0) return Fail(files::ErrnoError("stat", path, errno));
    f->size_ = static_cast<int64_t>(st.st_size);
    return f;
  }
  ~ReadOnlyFile() { ::close(fd_); }
  int64_t size() const { return size_; }
  // Exactly n bytes at offset; a file that shrank under us is an I/O error.
  Error ReadAt(int64_t offset, size_t n, std::string* out) const {
    // On an error *out still has n bytes, of which only the first got were read, so callers must
    // drop it.
    out->resize(n);
    size_t got = 0;
    // pread may return less than asked, so the loop goes on from what has arrived. With n of 0
    // nothing is read and the call succeeds.
    while (got < n) {
      ssize_t r = ::pread(fd_, out->data() + got, n - got,
                          static_cast<off_t>(offset) + static_cast<off_t>(got));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return files::ErrnoError("read", path_, errno);
      // End of file sets no errno, hence the explicit EIO.
      if (r == 0) return files::ErrnoError("read", path_, EIO);
      got += static_cast<size_t>(r);
    }
    return {};
  }

 private:
  // Private so that objects are made in Open and handed out by unique_ptr. A copy would close the
  // same descriptor twice.
  ReadOnlyFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_;
  std::string path_;
  int64_t size_ = 0;
};

}  // namespace

Result<InitTrack> ReadInit(const std::string& path) {
  auto f = ReadOnlyFile::Open(path);
  if (!f) return Fail(f.error());
  // Checked before the buffer is allocated. A file of exactly kMaxInitBytes is still read.
  if ((*f)->size() > kMaxInitBytes) {
    return Fail(fmt::format("init {}: {} bytes is more than an init segment holds", path,
                            (*f)->size()));
  }
  std::string data;
  if (Error e = (*f)->ReadAt(0, static_cast<size_t>((*f)->size()), &data)) return Fail(e);
  auto t = ParseInit(data);
  // ParseInit knows nothing of the file, so the path is added here.
  if (!t) return Fail(Error::Wrap(path, t.error()));
  return t;
}

namespace {

// Reads n bytes at offset into *out (n already checked against the size).
using ReadAt = std::function<Error(int64_t offset, size_t n, std::string* out)>;

// size includes the header, which is 8 bytes, or 16 with a 64-bit size. The payload therefore
// starts at pos + header and ends at pos + size.
struct BoxHead {
  std::string type;
  int64_t size = 0;
  int64_t header = 0;
};

// The box header at pos; a reason on failure.
std::optional<BoxHead> ReadHead(const ReadAt& read, int64_t pos, int64_t file_size,
                                std::string* why, Error* io) {
  int64_t left = file_size - pos;
  // Also taken when nothing is left, as when a moof ends the file and Scan looks for its mdat.
  if (left < 8) {
    *why = fmt::format("truncated box header at offset {}", pos);
    return std::nullopt;
  }
  std::string buf;
  // Up to 16 bytes at once, so a 64-bit size needs no second read.
  if ((*io = read(pos, static_cast<size_t>(std::min<int64_t>(left, 16)), &buf)))
    return std::nullopt;
  mux::FieldReader r(buf);
  BoxHead h;
  uint64_t size = r.U32();
  h.type = buf.substr(4, 4);
  r.Skip(4);
  h.header = 8;
  // Size 1 announces a 64-bit size behind the type. With only 8 to 15 bytes left, U64 fails and
  // the header counts as truncated.
  if (size == 1) {
    size = r.U64();
    h.header = 16;
    if (r.failed()) {
      *why = fmt::format("truncated box header at offset {}", pos);
      return std::nullopt;
    }
  } else if (size == 0) {
    // Size 0 means the box runs to the end of the file. A tail of zeros reads this way too: it
    // passes here, and Scan then refuses it by its type.
    size = static_cast<uint64_t>(left);
  }
  // The lower bound refuses a size such as 3 that cannot hold its own header, and keeps the walk
  // moving forward. Comparing unsigned refuses 64-bit sizes beyond int64 before the cast below.
  if (size < static_cast<uint64_t>(h.header) || size > static_cast<uint64_t>(left)) {
    *why = fmt::format("box {} at offset {} has size {} with {} bytes left", log::Quote(h.type),
                       pos, size, left);
    return std::nullopt;
  }
  h.size = static_cast<int64_t>(size);
  return h;
}

// What Scan needs of one moof. first_sync and first_cto describe the fragment's first video
// sample; tfdt is empty when the traf has none.
struct FragInfo {
  std::optional<uint64_t> tfdt;
  uint64_t duration = 0;  // sum of the video samples' durations
  bool first_sync = false;
  int64_t first_cto = 0;
  bool has_video = false;
};

// Parses a moof (bytes from its first byte; moof_pos its file offset) and
// checks that the video samples' data lies in [data_begin, data_end).
std::optional<FragInfo> ParseMoof(const InitTrack& init, std::string_view moof, int64_t moof_pos,
                                  int64_t data_begin, int64_t data_end, int64_t header,
                                  const ScanLimits& limits, std::string* why, bool* capped) {
  FragInfo f;
  Error err;
  // The callbacks' own reason. It wins over err at the end, since a callback that returns false
  // leaves err unset.
  std::string fail;
  bool ok = EachBox(
      moof.substr(static_cast<size_t>(header)),
      [&](const mux::Box& traf) {
        if (traf.type != "traf") return true;
        // tfhd first; the track decides whether the rest matters.
        uint32_t tfhd_flags = 0, track = 0;
        uint64_t base = static_cast<uint64_t>(moof_pos);
        // Values are layered: the init's defaults, then tfhd's, then each sample's own fields in
        // trun.
        uint32_t def_duration = init.DefaultDuration, def_flags = init.DefaultFlags, def_size = 0;
        bool seen_tfhd = false;
        std::optional<uint64_t> tfdt;
        std::vector<mux::Box> truns;
        Error inner;
        if (!EachBox(
                traf.payload,
                [&](const mux::Box& b) {
                  mux::FieldReader r(b.payload);
                  if (b.type == "tfhd") {
                    seen_tfhd = true;
                    tfhd_flags = r.U32() & 0xFFFFFF;
                    track = r.U32();
                    // The optional fields are stored in the order of these flags, so each present
                    // one must be consumed, needed or not, or the later ones would be read from
                    // the wrong place.
                    if (tfhd_flags & kTfhdBaseDataOffset) base = r.U64();
                    if (tfhd_flags & kTfhdDescriptionIndex) r.Skip(4);
                    if (tfhd_flags & kTfhdDefaultDuration) def_duration = r.U32();
                    if (tfhd_flags & kTfhdDefaultSize) def_size = r.U32();
                    if (tfhd_flags & kTfhdDefaultFlags) def_flags = r.U32();
                    if (r.failed()) fail = "short tfhd";
                  } else if (b.type == "tfdt") {
                    uint8_t version = static_cast<uint8_t>(r.U32() >> 24);
                    // Version 1 carries a 64-bit decode time, version 0 a 32-bit one.
                    tfdt = version == 1 ? r.U64() : r.U32();
                    if (r.failed()) fail = "short tfdt";
                  } else if (b.type == "trun") {
                    // Kept for later, because the track and the defaults must be known before a
                    // trun can be read, wherever tfhd stands in the traf.
                    truns.push_back(b);
                  }
                  return fail.empty();
                },
                &inner)) {
          // An empty fail means that the walk itself met a malformed child, and the reason is in
          // inner.
          if (fail.empty()) fail = inner.message();
          return false;
        }
        if (!seen_tfhd) {
          fail = "traf without tfhd";
          return false;
        }
        // The truns of a skipped traf are not looked at, so audio sample ranges have no say in
        // whether the fragment is kept.
        if (track != init.TrackID || f.has_video) return true;  // audio, or a second video traf
        f.has_video = true;
        // 2^62 itself passes. At the default limit the durations add at most 2^20 * 2^32 = 2^52,
        // which keeps the end time below 2^63.
        if (tfdt && *tfdt > kMaxDecodeTime) {
          fail = fmt::format("tfdt {} out of range", *tfdt);
          return false;
        }
        f.tfdt = tfdt;
        // Without an explicit base the data offsets count from the moof
        // (default-base-is-moof, as every writer of fragments sets it).
        uint64_t data_at = base;
        int64_t samples = 0;
        for (size_t i = 0; i < truns.size(); ++i) {
          mux::FieldReader r(truns[i].payload);
          uint32_t vf = r.U32();
          uint8_t version = static_cast<uint8_t>(vf >> 24);
          uint32_t flags = vf & 0xFFFFFF;
          uint32_t count = r.U32();
          if (flags & kTrunDataOffset) {
            int32_t off = static_cast<int32_t>(r.U32());
            // The offset is signed and widened before the cast, so -20 added to the unsigned base
            // lands 20 bytes before it. A trun without an offset goes on where the previous one
            // ended.
            data_at = base + static_cast<uint64_t>(static_cast<int64_t>(off));
          }
          uint32_t first_flags = def_flags;
          bool has_first_flags = (flags & kTrunFirstFlags) != 0;
          if (has_first_flags) first_flags = r.U32();
          // Bytes per sample entry: with durations and sizes present, 2 fields make 8.
          size_t per = 4 * (((flags & kTrunDuration) ? 1 : 0) + ((flags & kTrunSize) ? 1 : 0) +
                            ((flags & kTrunFlags) ? 1 : 0) + ((flags & kTrunCTO) ? 1 : 0));
          // Dividing avoids an overflow of count * per. With 4 bytes per sample and 20 left, 5
          // samples fit and 6 are refused. When per is 0 the samples take no bytes here, and only
          // the limit below bounds the loop.
          if (r.failed() || (per > 0 && count > r.left() / per)) {
            fail = fmt::format("trun of {} samples does not fit its box", count);
            return false;
          }
          // Summed over the truns of the traf and checked before the loop runs; exactly the limit
          // is allowed.
          if (samples + count > limits.MaxSamplesPerFragment) {
            fail = fmt::format("more than {} samples in a fragment", limits.MaxSamplesPerFragment);
            *capped = true;
            return false;
          }
          uint64_t bytes = 0;
          for (uint32_t s = 0; s < count; ++s) {
            // Fields are read in their stored order: duration, size, flags, composition offset.
            uint32_t d = (flags & kTrunDuration) ? r.U32() : def_duration;
            uint32_t size = (flags & kTrunSize) ? r.U32() : def_size;
            uint32_t sflags = (flags & kTrunFlags) ? r.U32() : def_flags;
            int64_t cto = 0;
            if (flags & kTrunCTO) {
              uint32_t raw = r.U32();
              // Version 0 offsets are unsigned and later ones signed: 0xFFFFFFFF is 4294967295 in
              // the first case and -1 in the second.
              cto = version == 0 ? static_cast<int64_t>(raw)
                                 : static_cast<int64_t>(static_cast<int32_t>(raw));
            }
            // The fragment's very first sample, even when empty truns precede it. First-sample
            // flags beat both the per-sample flags and the default.
            if (samples == 0 && s == 0) {
              if (has_first_flags) sflags = first_flags;
              f.first_sync = (sflags & kNonSync) == 0;
              f.first_cto = cto;
            }
            f.duration += d;
            bytes += size;
          }
          samples += count;
          // The samples' bytes lie inside this fragment's mdat.
          if (count > 0 && (data_at < static_cast<uint64_t>(data_begin) ||
                            data_at > static_cast<uint64_t>(data_end) ||
                            bytes > static_cast<uint64_t>(data_end) - data_at)) {
            // The check above subtracts from data_end only once data_at is known not to exceed it,
            // so nothing wraps. Samples that end exactly at data_end pass.
            fail = "sample data outside the fragment's mdat";
            return false;
          }
          data_at += bytes;
        }
        // Without a sample, first_sync and first_cto would be nothing but initial values.
        if (samples == 0) {
          fail = "video traf without samples";
          return false;
        }
        return true;
      },
      &err);
  if (!ok || err) {
    *why = fail.empty() ? err.message() : fail;
    return std::nullopt;
  }
  if (!f.has_video) {
    *why = "fragment without the video track";
    return std::nullopt;
  }
  return f;
}

// At the top of the loop pos is both the start of the next fragment and ValidLength, and every
// break leaves it so. Stop stays empty only when pos reaches file_size, which an empty file does
// at once.
Result<SegmentScan> Scan(const InitTrack& init, int64_t file_size, const ReadAt& read,
                         const ScanLimits& limits) {
  SegmentScan out;
  out.FileSize = file_size;
  int64_t pos = 0;
  std::optional<int64_t> first_dts, first_pts;
  int64_t end_dts = 0, next_dts = 0;
  std::string moof;
  while (pos < file_size) {
    // Tested only while bytes remain, so a file of exactly MaxFragments fragments does not count
    // as capped.
    if (out.Fragments >= limits.MaxFragments) {
      out.Stop = fmt::format("more than {} fragments", limits.MaxFragments);
      out.Capped = true;
      break;
    }
    Error io;
    std::string why;
    auto head = ReadHead(read, pos, file_size, &why, &io);
    // A failed read drops the whole scan, since it says nothing about the bytes themselves.
    if (io) return Fail(io);
    if (!head) {
      out.Stop = why;
      break;
    }
    if (head->type != "moof") {
      out.Stop =
          fmt::format("box {} at offset {} where a moof belongs", log::Quote(head->type), pos);
      break;
    }
    // Refused before it is loaded. The box may well be sound, so this is a cap and not damage.
    if (head->size > limits.MaxMoofBytes) {
      out.Stop = fmt::format("moof of {} bytes at offset {}", head->size, pos);
      out.Capped = true;
      break;
    }
    // Within the file, since ReadHead has bounded the moof's size. The mdat must follow directly.
    int64_t mdat_pos = pos + head->size;
    auto mdat = ReadHead(read, mdat_pos, file_size, &why, &io);
    if (io) return Fail(io);
    if (!mdat) {
      out.Stop = why;
      break;
    }
    if (mdat->type != "mdat") {
      out.Stop = fmt::format("box {} at offset {} where the mdat belongs", log::Quote(mdat->type),
                             mdat_pos);
      break;
    }
    // Loaded only after the mdat proved to fit the file, so a torn fragment costs no more than two
    // header reads.
    if ((io = read(pos, static_cast<size_t>(head->size), &moof))) return Fail(io);
    bool capped = false;
    auto frag = ParseMoof(init, moof, pos, mdat_pos + mdat->header, mdat_pos + mdat->size,
                          head->header, limits, &why, &capped);
    if (!frag) {
      out.Stop = fmt::format("fragment at offset {}: {}", pos, why);
      out.Capped = capped;
      break;
    }
    // A fragment without tfdt starts where the previous one ended, or at 0 when it is the first.
    int64_t dts = frag->tfdt ? static_cast<int64_t>(*frag->tfdt) : next_dts;
    // Bounded: at most 2^20 samples of at most 2^32 ticks each.
    int64_t end = dts + static_cast<int64_t>(frag->duration);
    int64_t pts = dts + frag->first_cto;
    if (!first_dts) {
      first_dts = dts;
      first_pts = pts;
    }
    if (frag->first_sync) {
      // As the recorder keeps them: from the segment's first picture, and
      // only moving forward.
      int64_t rel = pts > *first_pts ? domain::TicksToMillis(pts - *first_pts, init.Timescale) : 0;
      // A keyframe whose time falls behind the last point is left out; an equal time is kept. With
      // the first picture at 1000 and this one at 31000 in a 90000 timescale, the point lies at
      // 30000 ticks, or 333 ms.
      if (out.SeekPoints.empty() ||
          (out.SeekPoints.back().Offset < pos && out.SeekPoints.back().RelativeMS <= rel)) {
        out.SeekPoints.push_back({rel, pos});
      }
    }
    end_dts = end;
    next_dts = end;
    ++out.Fragments;
    pos = mdat_pos + mdat->size;
    out.ValidLength = pos;
  }
  // The span from the first start to the last end, so gaps between fragments count. From 1000 to
  // 46000 at 90000 it is 500 ms. An end not after the start leaves the duration 0.
  if (first_dts && end_dts > *first_dts) {
    out.DurationMS = domain::TicksToMillis(end_dts - *first_dts, init.Timescale);
  }
  return out;
}

}  // namespace

Result<SegmentScan> ScanSegmentFile(const InitTrack& init, const std::string& path,
                                    const ScanLimits& limits) {
  auto f = ReadOnlyFile::Open(path);
  if (!f) return Fail(f.error());
  // Captures f by reference, so f must outlive the scan, as it does here.
  ReadAt read = [&](int64_t offset, size_t n, std::string* out) -> Error {
    return (*f)->ReadAt(offset, n, out);
  };
  return Scan(init, (*f)->size(), read, limits);
}

SegmentScan ScanSegmentBytes(const InitTrack& init, std::string_view data,
                             const ScanLimits& limits) {
  ReadAt read = [&](int64_t offset, size_t n, std::string* out) -> Error {
    // Scan asks only for ranges it has checked against the size, so substr neither throws nor
    // returns less than n.
    out->assign(data.substr(static_cast<size_t>(offset), n));
    return {};
  };
  // Reading memory cannot fail.
  return *Scan(init, static_cast<int64_t>(data.size()), read, limits);
}

}  // namespace ovix::storage
