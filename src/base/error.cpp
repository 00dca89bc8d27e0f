/*
 * Builds immutable, shared error records and searches their cause chains. New makes a fresh record
 * whose address is its identity; Wrap and Wrapped put a new record in front of the cause's, and Is
 * follows those links.
 */
#include "base/error.h"

namespace ovix {

const Error ErrNotFound = Error::New("not found");
const Error ErrCanceled = Error::New("context canceled");
const Error ErrDeadlineExceeded = Error::New("context deadline exceeded");

Error Error::New(std::string message) {
  return Error(std::make_shared<const Rep>(Rep{std::move(message), nullptr}));
}

Error Error::Wrap(std::string_view prefix, const Error& cause) {
  std::string text(prefix);
  text += ": ";
  text += cause.message();
  return Wrapped(std::move(text), cause);
}

Error Error::Wrapped(std::string text, const Error& cause) {
  return Error(std::make_shared<const Rep>(Rep{std::move(text), cause.rep_}));
}

const std::string& Error::message() const {
  // Gives nil errors a string to return by reference.
  static const std::string empty;
  return rep_ ? rep_->message : empty;
}

Error Error::cause() const { return rep_ ? Error(rep_->cause) : Error(); }

bool Error::Is(const Error& err, const Error& target) {
  // A nil target matches only a nil err.
  if (!target.rep_) return !err.rep_;
  for (const Rep* r = err.rep_.get(); r != nullptr; r = r->cause.get()) {
    if (r == target.rep_.get()) return true;
  }
  return false;
}

}  // namespace ovix
