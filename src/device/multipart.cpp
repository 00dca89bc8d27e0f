#include "device/multipart.h"

#include <algorithm>

#include "base/log.h"
#include "base/strings.h"

namespace ovix::device {

MultipartReader::MultipartReader(std::string boundary, size_t max_part)
    : dash_boundary_("--" + std::move(boundary)), max_part_(max_part) {}

int64_t MultipartReader::ContentLength(const MultipartPart& part) const {
  for (const auto& [k, v] : part.headers) {
    if (strings::ToLower(k) != "content-length") continue;
    if (v.empty() || v.size() > 12 || v.find_first_not_of("0123456789") != std::string::npos)
      return -1;
    return std::stoll(v);
  }
  return -1;
}

Error MultipartReader::Fail(std::string msg) {
  state_ = State::kFailed;
  buf_.clear();
  return Error::New("multipart: " + msg);
}

Error MultipartReader::End() const {
  if (state_ == State::kDone) return {};
  return Error::New("unexpected EOF");
}

int MultipartReader::MatchAfterBoundary(size_t p, size_t* next) const {
  // A delimiter line may end in some white space; a long run of it is no
  // delimiter (so a peer cannot make the reader wait on spaces forever).
  const size_t start = p;
  while (p < buf_.size() && (buf_[p] == ' ' || buf_[p] == '\t')) p++;
  if (p - start > 256) return 0;
  if (p >= buf_.size()) return -1;
  if (buf_[p] == '\n') {
    *next = p + 1;
    return 1;
  }
  if (buf_[p] == '\r' || buf_[p] == '-') {
    if (p + 1 >= buf_.size()) return -1;
    if (buf_[p] == '\r' && buf_[p + 1] == '\n') {
      *next = p + 2;
      return 1;
    }
    if (buf_[p] == '-' && buf_[p + 1] == '-') {
      *next = p + 2;
      return 2;
    }
  }
  return 0;
}

Error MultipartReader::Feed(std::string_view data,
                            const std::function<Error(MultipartPart&&)>& on_part) {
  if (state_ == State::kFailed) return Error::New("multipart: reader failed earlier");
  if (state_ == State::kDone) return {};
  buf_.append(data);
  size_t pos = 0;  // consumed bytes of buf_
  Error err;
  while (!err) {
    if (state_ == State::kPreamble || state_ == State::kHeaders) {
      auto nl = buf_.find('\n', pos);
      if (nl == std::string::npos) {
        const size_t pending = buf_.size() - pos;
        if (state_ == State::kPreamble && pending > kMaxPreamble) return Fail("preamble too long");
        if (state_ == State::kHeaders && pending > kMaxHeader) return Fail("part header too long");
        break;
      }
      std::string_view line(buf_.data() + pos, nl - pos);
      if (line.ends_with('\r')) line.remove_suffix(1);
      if (state_ == State::kPreamble) {
        if (line.starts_with(dash_boundary_)) {
          auto rest = strings::TrimView(line.substr(dash_boundary_.size()), " \t");
          if (rest.empty()) {
            state_ = State::kHeaders;
            part_ = MultipartPart{};
          } else if (rest.starts_with("--")) {
            state_ = State::kDone;
            break;
          }
        }
        pos = nl + 1;
        continue;
      }
      // Headers of the current part, up to the blank line.
      pos = nl + 1;
      if (line.empty()) {
        state_ = State::kBody;
        scan_ = pos;
        body_len_ = ContentLength(part_);
        if (body_len_ > static_cast<int64_t>(max_part_)) {
          skip_left_ = body_len_;
          body_len_ = -1;
        }
        continue;
      }
      size_t header_bytes = line.size();
      for (const auto& [k, v] : part_.headers) header_bytes += k.size() + v.size() + 4;
      if (header_bytes > kMaxHeader) return Fail("part header too long");
      auto colon = line.find(':');
      if (colon == std::string_view::npos || colon == 0) {
        return Fail("malformed MIME header line: " + log::Quote(line.substr(0, 64)));
      }
      part_.headers.emplace_back(std::string(strings::TrimView(line.substr(0, colon))),
                                 std::string(strings::TrimView(line.substr(colon + 1))));
      continue;
    }
    const size_t body_start = pos;
    if (skip_left_ > 0) {
      // A part that says it is too long is counted off and dropped; the
      // stream goes on after it.
      const auto take = std::min<size_t>(buf_.size() - body_start, static_cast<size_t>(skip_left_));
      skip_left_ -= static_cast<int64_t>(take);
      pos = body_start + take;
      if (skip_left_ > 0) break;
      state_ = State::kPreamble;
      part_ = MultipartPart{};
      continue;
    }
    if (body_len_ >= 0) {
      // A part that states its length is complete as soon as that much has
      // arrived: a camera sends the next delimiter only with its next part.
      // Whatever follows up to the next delimiter line is passed over.
      const auto n = static_cast<size_t>(body_len_);
      if (buf_.size() - body_start < n) break;
      part_.body.assign(buf_, body_start, n);
      pos = body_start + n;
      state_ = State::kPreamble;
      MultipartPart done = std::move(part_);
      part_ = MultipartPart{};
      err = on_part(std::move(done));
      continue;
    }
    // Body: up to the next delimiter.
    size_t found = std::string::npos, next = 0;
    int kind = 0;
    if (scan_ == body_start &&
        buf_.compare(body_start, dash_boundary_.size(), dash_boundary_) == 0) {
      kind = MatchAfterBoundary(body_start + dash_boundary_.size(), &next);
      if (kind == -1) break;  // at most the delimiter and 256 spaces are held
      if (kind > 0) found = body_start;
    }
    while (found == std::string::npos) {
      auto idx = buf_.find(dash_boundary_, std::max(scan_, body_start + 1));
      if (idx == std::string::npos) {
        // Keep looking from where a delimiter could still begin.
        const size_t keep = dash_boundary_.size() + 1;
        scan_ = buf_.size() > body_start + keep ? buf_.size() - keep : body_start;
        break;
      }
      if (buf_[idx - 1] != '\n') {
        scan_ = idx + 1;
        continue;
      }
      kind = MatchAfterBoundary(idx + dash_boundary_.size(), &next);
      if (kind == -1) {
        scan_ = idx;
        break;
      }
      if (kind == 0) {
        scan_ = idx + 1;
        continue;
      }
      found = idx - 1;  // the LF
      if (found > body_start && buf_[found - 1] == '\r') found--;
    }
    if (found == std::string::npos) {
      if (buf_.size() - body_start > max_part_ + dash_boundary_.size() + 8) {
        return Fail("part exceeds " + std::to_string(max_part_) + " bytes");
      }
      break;
    }
    if (found - body_start > max_part_)
      return Fail("part exceeds " + std::to_string(max_part_) + " bytes");
    part_.body.assign(buf_, body_start, found - body_start);
    pos = next;
    state_ = kind == 2 ? State::kDone : State::kHeaders;
    MultipartPart done = std::move(part_);
    part_ = MultipartPart{};
    err = on_part(std::move(done));
    if (state_ == State::kDone) break;
  }
  if (err) {
    state_ = State::kFailed;
    buf_.clear();
    return err;
  }
  if (state_ == State::kDone) {
    buf_.clear();
    return {};
  }
  // Drop what was consumed; the body scan position moves with it.
  buf_.erase(0, pos);
  scan_ = scan_ >= pos ? scan_ - pos : 0;
  return {};
}

}  // namespace ovix::device
