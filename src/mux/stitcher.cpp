// Box walking and the stitcher, which re-times recorded fragments in place.
#include <fmt/format.h>

#include <limits>

#include "mux/box.h"
#include "mux/fmp4.h"

namespace ovix::mux {

// Joins recorded fMP4 segments into one continuous stream by rewriting decode times.
// BoxIterator::Next walks sibling boxes, refuses sizes outside the data, and returns false both at
// the end and on an error, so callers check err after the loop. Fragment walks a segment with it,
// lets ReadTraf find each track's time field and duration, then copies moof and mdat to the output
// and overwrites the time there. Each track's running time lives in next_, so segments must go to
// the same Stitcher in playing order.
bool BoxIterator::Next(Box* box, Error* err) {
  if (pos_ >= data_.size()) return false;
  FieldReader r(data_.substr(pos_));
  uint64_t size = r.U32();
  if (r.left() < 4) {
    *err = Error::New(fmt::format("box header truncated at offset {}", pos_));
    return false;
  }
  box->type = data_.substr(pos_ + 4, 4);
  r.Skip(4);
  size_t header = 8;
  // Size 1 means a 64-bit size follows the type; size 0 means the box runs to the end of the data.
  if (size == 1) {
    size = r.U64();
    header = 16;
    if (r.failed()) {
      *err = Error::New(fmt::format("box header truncated at offset {}", pos_));
      return false;
    }
  } else if (size == 0) {
    size = data_.size() - pos_;
  }
  // A size of at least the header guarantees progress and a valid payload; comparing with the
  // bytes left, not adding to pos_, avoids overflow.
  if (size < header || size > data_.size() - pos_) {
    *err = Error::New(fmt::format("box {:?} at offset {} has size {} with {} bytes left",
                                  std::string(box->type), pos_, size, data_.size() - pos_));
    return false;
  }
  box->offset = pos_;
  box->header = header;
  box->bytes = data_.substr(pos_, size);
  box->payload = box->bytes.substr(header);
  pos_ += size;
  return true;
}

namespace {

struct TrafEdit {
  uint32_t track = 0;
  size_t tfdt_at = 0;  // offset of the decode-time field within the moof
  int tfdt_version = 0;
  uint64_t duration = 0;  // sum of the fragment's sample durations
};

// Reads one traf: its track, where its decode time sits, and how long it
// lasts. base: the traf's payload offset within the moof.
Result<TrafEdit> ReadTraf(std::string_view payload, size_t base) {
  TrafEdit t;
  bool have_tfhd = false, have_tfdt = false;
  // Stays 0 when tfhd gives none; the trex defaults are not consulted, and BuildInit writes them
  // as 0.
  uint32_t default_duration = 0;
  BoxIterator it(payload);
  Box b;
  Error err;
  while (it.Next(&b, &err)) {
    FieldReader r(b.payload);
    uint32_t vf = r.U32();
    uint8_t version = static_cast<uint8_t>(vf >> 24);
    uint32_t flags = vf & 0xFFFFFF;
    if (b.type == "tfhd") {
      t.track = r.U32();
      if (flags & 0x01) r.Skip(8);  // base data offset
      if (flags & 0x02) r.Skip(4);  // sample description index
      if (flags & 0x08) default_duration = r.U32();
      if (r.failed()) return Fail("tfhd truncated");
      have_tfhd = true;
    } else if (b.type == "tfdt") {
      t.tfdt_version = version;
      // The extra 4 skips version and flags. With an mfhd and a tfhd of 16 bytes each, base is 32
      // and the tfdt offset 16, so the field is at 32 + 16 + 8 + 4 = 60.
      t.tfdt_at = base + b.offset + b.header + 4;
      r.Skip(version == 1 ? 8 : 4);
      if (r.failed()) return Fail("tfdt truncated");
      have_tfdt = true;
    } else if (b.type == "trun") {
      uint32_t count = r.U32();
      if (flags & 0x01) r.Skip(4);  // data offset
      if (flags & 0x04) r.Skip(4);  // first sample flags
      size_t per = ((flags & 0x100) ? 4 : 0) + ((flags & 0x200) ? 4 : 0) +
                   ((flags & 0x400) ? 4 : 0) + ((flags & 0x800) ? 4 : 0);
      // Checked before the loop by division, so a huge count neither overflows nor runs through
      // absent samples; per is 0 when samples carry no fields of their own.
      if (r.failed() || (per && count > r.left() / per)) return Fail("trun truncated");
      if (!(flags & 0x100)) {  // every sample lasts the default
        t.duration += static_cast<uint64_t>(count) * default_duration;
        continue;
      }
      for (uint32_t i = 0; i < count; ++i) {
        uint64_t d = r.U32();
        if (flags & 0x200) r.Skip(4);
        if (flags & 0x400) r.Skip(4);
        if (flags & 0x800) r.Skip(4);
        t.duration += d;
      }
    }
  }
  if (err) return Fail(err);
  if (!have_tfhd) return Fail("traf without tfhd");
  if (!have_tfdt) return Fail("traf without tfdt");
  return t;
}

}  // namespace

Result<std::string> Stitcher::Fragment(std::string_view segment) {
  std::string out;
  out.reserve(segment.size());
  BoxIterator top(segment);
  Box b;
  Error err;
  std::string_view moof;
  std::vector<TrafEdit> edits;
  while (top.Next(&b, &err)) {
    if (b.type == "moof") {
      if (!moof.empty()) return Fail("unmarshal fragment: moof without mdat");
      moof = b.bytes;
      edits.clear();
      BoxIterator inner(b.payload);
      Box c;
      while (inner.Next(&c, &err)) {
        if (c.type != "traf") continue;
        auto t = ReadTraf(c.payload, b.header + c.offset + c.header);
        if (!t) return Fail(Error::Wrap("unmarshal fragment", t.error()));
        edits.push_back(*t);
      }
      if (err) break;
      continue;
    }
    if (b.type != "mdat") continue;  // styp, sidx, free: not part of the stream
    if (moof.empty()) return Fail("unmarshal fragment: mdat without moof");
    size_t at = out.size();
    // The time is changed in this copy, at the same width, so the box sizes stay valid.
    out.append(moof);
    for (const auto& e : edits) {
      uint64_t& next = next_[e.track];
      if (e.tfdt_version == 1) {
        BoxWriter::Store32(out.data() + at + e.tfdt_at, static_cast<uint32_t>(next >> 32));
        BoxWriter::Store32(out.data() + at + e.tfdt_at + 4, static_cast<uint32_t>(next));
      } else {
        // A version 0 field has 32 bits, at 90000 ticks a second about 13 hours; beyond that the
        // call fails rather than wrap.
        if (next > std::numeric_limits<uint32_t>::max()) {
          return Fail(
              fmt::format("marshal part: decode time {} of track {} does not fit a version 0 tfdt",
                          next, e.track));
        }
        BoxWriter::Store32(out.data() + at + e.tfdt_at, static_cast<uint32_t>(next));
      }
      // Added after storing, so a fragment starts where the earlier ones ended: after a first 2 s
      // at 90000 the next begins at 180000.
      next += e.duration;
    }
    out.append(b.bytes);
    // Cleared so that the next mdat needs a moof of its own.
    moof = {};
  }
  if (err) return Fail(Error::Wrap("unmarshal fragment", err));
  if (!moof.empty()) return Fail("unmarshal fragment: moof without mdat");
  return out;
}

}  // namespace ovix::mux
