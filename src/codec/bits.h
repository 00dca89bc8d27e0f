// Bit-level reading of codec parameter sets (MSB first), with the
// exp-Golomb codes H.264 and H.265 use.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace ovix::codec {

class BitReader {
 public:
  explicit BitReader(std::string_view data) : data_(data) {}
  // Each read sets failed() when the data runs out; values are 0 then.
  uint32_t U(int n);
  bool Flag() { return U(1) != 0; }
  uint32_t UE();
  int32_t SE();
  void Skip(int64_t n);
  bool failed() const { return failed_; }
  size_t bits_left() const { return data_.size() * 8 - pos_; }

 private:
  std::string_view data_;
  size_t pos_ = 0;
  bool failed_ = false;
};

// Removes emulation-prevention bytes (00 00 03 -> 00 00) from a NAL unit.
std::string Unescape(std::string_view nal);

}  // namespace ovix::codec
