// ISO base media file format boxes: a writer that appends big-endian fields
// to a byte string and patches box sizes when a box is closed, and a bounds-
// checked reader for walking boxes and their fields.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "base/error.h"

namespace ovix::mux {

class BoxWriter {
 public:
  explicit BoxWriter(std::string& out) : out_(out) {}

  // Opens a box; returns the handle End() needs.
  size_t Begin(std::string_view type) {
    size_t at = out_.size();
    U32(0);
    FourCC(type);
    return at;
  }
  // A full box: version and 24-bit flags after the header.
  size_t BeginFull(std::string_view type, uint8_t version, uint32_t flags) {
    size_t at = Begin(type);
    U32(static_cast<uint32_t>(version) << 24 | (flags & 0xFFFFFF));
    return at;
  }
  void End(size_t at) { Put32(at, static_cast<uint32_t>(out_.size() - at)); }

  void U8(uint8_t v) { out_.push_back(static_cast<char>(v)); }
  void U16(uint16_t v) {
    char b[2] = {static_cast<char>(v >> 8), static_cast<char>(v)};
    out_.append(b, 2);
  }
  void U24(uint32_t v) {
    char b[3] = {static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
    out_.append(b, 3);
  }
  void U32(uint32_t v) {
    char b[4];
    Store32(b, v);
    out_.append(b, 4);
  }
  void U64(uint64_t v) {
    U32(static_cast<uint32_t>(v >> 32));
    U32(static_cast<uint32_t>(v));
  }
  void I16(int16_t v) { U16(static_cast<uint16_t>(v)); }
  void I32(int32_t v) { U32(static_cast<uint32_t>(v)); }
  void FourCC(std::string_view t) { out_.append(t.data(), 4); }
  void Bytes(std::string_view b) { out_.append(b); }
  void Zeros(size_t n) { out_.append(n, '\0'); }
  // Overwrites a 32-bit field written earlier.
  void Put32(size_t at, uint32_t v) { Store32(out_.data() + at, v); }
  size_t size() const { return out_.size(); }

  static void Store32(char* p, uint32_t v) {
    p[0] = static_cast<char>(v >> 24);
    p[1] = static_cast<char>(v >> 16);
    p[2] = static_cast<char>(v >> 8);
    p[3] = static_cast<char>(v);
  }

 private:
  std::string& out_;
};

// Reads big-endian fields from a byte range; a read past the end sets
// failed() and yields 0.
class FieldReader {
 public:
  explicit FieldReader(std::string_view data) : data_(data) {}
  uint8_t U8() { return static_cast<uint8_t>(Take(1)); }
  uint16_t U16() { return static_cast<uint16_t>(Take(2)); }
  uint32_t U32() { return static_cast<uint32_t>(Take(4)); }
  uint64_t U64() { return Take(8); }
  void Skip(size_t n) {
    if (n > data_.size() - pos_) {
      failed_ = true;
      pos_ = data_.size();
      return;
    }
    pos_ += n;
  }
  size_t pos() const { return pos_; }
  size_t left() const { return data_.size() - pos_; }
  bool failed() const { return failed_; }

 private:
  uint64_t Take(size_t n) {
    if (n > data_.size() - pos_) {
      failed_ = true;
      pos_ = data_.size();
      return 0;
    }
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v = v << 8 | static_cast<uint8_t>(data_[pos_ + i]);
    pos_ += n;
    return v;
  }
  std::string_view data_;
  size_t pos_ = 0;
  bool failed_ = false;
};

struct Box {
  std::string_view type;
  size_t offset = 0;         // of the box's first byte within the walked range
  size_t header = 0;         // 8, or 16 with a 64-bit size
  std::string_view bytes;    // the whole box
  std::string_view payload;  // after the header
};

// Walks the boxes laid end to end in a byte range. A size of 0 means "to the
// end of the range"; a box that claims more bytes than remain is an error.
class BoxIterator {
 public:
  explicit BoxIterator(std::string_view data) : data_(data) {}
  // False at the end of the range; fills *err on malformed input.
  bool Next(Box* box, Error* err);

 private:
  std::string_view data_;
  size_t pos_ = 0;
};

}  // namespace ovix::mux
