/*
 * Reads bits from a moving position, with the exp-Golomb readers built on U. Failure is sticky:
 * after one short read every later U returns 0, so a caller can parse a whole structure and test
 * failed() once at the end. Unescape must run before the reader is given a NAL unit's payload.
 */
#include "codec/bits.h"

namespace ovix::codec {

uint32_t BitReader::U(int n) {
  if (n <= 0) return 0;
  if (failed_ || bits_left() < static_cast<size_t>(n)) {
    failed_ = true;
    pos_ = data_.size() * 8;
    return 0;
  }
  uint32_t v = 0;
  for (int i = 0; i < n; ++i) {
    uint8_t byte = static_cast<uint8_t>(data_[pos_ >> 3]);
    v = (v << 1) | ((byte >> (7 - (pos_ & 7))) & 1);
    ++pos_;
  }
  return v;
}

uint32_t BitReader::UE() {
  int zeros = 0;
  while (!failed_ && U(1) == 0) {
    if (++zeros > 31) {
      failed_ = true;
      return 0;
    }
  }
  if (failed_) return 0;
  // Bits 00101 give two zeros and the suffix 01, so the value is 3 + 1 = 4.
  return ((1u << zeros) - 1) + U(zeros);
}

int32_t BitReader::SE() {
  uint32_t k = UE();
  return (k & 1) ? static_cast<int32_t>((k + 1) / 2) : -static_cast<int32_t>(k / 2);
}

void BitReader::Skip(int64_t n) {
  if (n < 0 || bits_left() < static_cast<size_t>(n)) {
    failed_ = true;
    pos_ = data_.size() * 8;
    return;
  }
  pos_ += static_cast<size_t>(n);
}

std::string Unescape(std::string_view nal) {
  std::string out;
  out.reserve(nal.size());
  int zeros = 0;
  for (char c : nal) {
    if (zeros >= 2 && c == 3) {
      zeros = 0;
      continue;
    }
    zeros = c == 0 ? zeros + 1 : 0;
    out.push_back(c);
  }
  return out;
}

}  // namespace ovix::codec
