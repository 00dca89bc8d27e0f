// Errors are values. An Error is either nil (no error; the default) or carries
// a message, an optional wrapped cause and an identity. Sentinels such as
// ErrNotFound are ordinary Errors created once; Is() compares identities along
// the wrap chain, never texts.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace ovix {

// [[nodiscard]]: an error is handled, returned, or visibly dropped with (void).
class [[nodiscard]] Error {
 public:
  Error() = default;  // nil

  // A new error with its own identity.
  static Error New(std::string message);
  // "prefix: <cause>" keeping cause's identity reachable through Is().
  static Error Wrap(std::string_view prefix, const Error& cause);
  // A fully formatted text that wraps cause (for texts like "x: %w (y)").
  static Error Wrapped(std::string text, const Error& cause);

  explicit operator bool() const { return rep_ != nullptr; }
  bool nil() const { return rep_ == nullptr; }
  // The full text; "" for nil.
  const std::string& message() const;
  // The wrapped error; nil when none.
  Error cause() const;

  // True when err or anything it wraps has target's identity.
  static bool Is(const Error& err, const Error& target);

 private:
  struct Rep {
    std::string message;
    std::shared_ptr<const Rep> cause;
  };
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  std::shared_ptr<const Rep> rep_;
};

inline bool IsError(const Error& err, const Error& target) { return Error::Is(err, target); }

template <typename T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error::New(std::move(message)));
}

// Shared sentinels.
extern const Error ErrNotFound;
extern const Error ErrCanceled;          // "context canceled"
extern const Error ErrDeadlineExceeded;  // "context deadline exceeded"

}  // namespace ovix
