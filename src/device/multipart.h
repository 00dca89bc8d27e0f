// A push parser for multipart bodies (RFC 2046) that never end: bytes are
// fed as they arrive and each complete part is handed over at once.
//
// A delimiter is CRLF (or a bare LF) + "--" + boundary, followed by optional
// spaces or tabs and then a line end ("--" after it closes the body). The
// same text followed by anything else belongs to the part. Text before the
// first delimiter is preamble and skipped. A part with a Content-Length is
// complete once that many bytes arrived (cameras send the delimiter that ends
// a part only with the next one); what follows it up to the next delimiter
// line is passed over; one longer than the limit is counted off and dropped.
// Parts without a length and header blocks are
// bounded, so an endless part is an error, not an endless buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace ovix::device {

struct MultipartPart {
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

class MultipartReader {
 public:
  static constexpr size_t kMaxPart = 1 << 20;
  static constexpr size_t kMaxHeader = 16 << 10;
  static constexpr size_t kMaxPreamble = 64 << 10;

  explicit MultipartReader(std::string boundary, size_t max_part = kMaxPart);

  // Parses what data completes; on_part is called for each part. Framing
  // errors (and on_part's errors) are returned and the reader stays failed.
  Error Feed(std::string_view data, const std::function<Error(MultipartPart&&)>& on_part);
  // The closing delimiter was seen; what follows it is ignored.
  bool Finished() const { return state_ == State::kDone; }
  // Input ended: nil after the closing delimiter, else "unexpected EOF".
  Error End() const;

 private:
  enum class State { kPreamble, kHeaders, kBody, kDone, kFailed };
  Error Fail(std::string msg);
  // After "--boundary" at pos in buf_: 1 = delimiter line (pos of the line's
  // end in *next), 2 = closing delimiter, 0 = not a delimiter, -1 = need more.
  int MatchAfterBoundary(size_t pos, size_t* next) const;
  // The part's valid Content-Length, else -1.
  int64_t ContentLength(const MultipartPart& part) const;

  std::string dash_boundary_;  // "--" + boundary
  size_t max_part_;
  State state_ = State::kPreamble;
  std::string buf_;
  int64_t body_len_ = -1;  // the current part's stated length, -1 when none
  int64_t skip_left_ = 0;  // bytes still to drop of a part stated too long
  size_t scan_ = 0;        // where the delimiter search resumes in buf_ (body state)
  MultipartPart part_;
};

}  // namespace ovix::device
