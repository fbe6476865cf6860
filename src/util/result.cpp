/*
 * Walks an Error's cause chain outward from the error itself. kind() returns the first non-generic
 * kind, find() and is() look for one kind, and message() joins the messages with ": ". wrap builds
 * a generic error, so the cause's kind still shows through. errnoError maps ENOENT to kNotFound
 * and any other errno to kIo, keeping the number in code.
 */
#include "util/result.h"

#include <cstring>

namespace qt {

ErrorKind Error::kind() const {
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    if (e->kind_ != ErrorKind::kGeneric) return e->kind_;
  }
  return ErrorKind::kGeneric;
}

bool Error::is(ErrorKind kind) const { return find(kind) != nullptr; }

const Error* Error::find(ErrorKind kind) const {
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    if (e->kind_ == kind) return e;
  }
  return nullptr;
}

std::string Error::message() const {
  if (!cause_) return message_;
  std::string out = message_;
  out += ": ";
  out += cause_->message();
  return out;
}

// The wrapper's own code stays 0, because code() does not look at the cause.
Error wrap(std::string_view context, Error cause) {
  Error e;
  e.message_ = std::string(context);
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

Error errnoError(std::string_view what, int err) {
  Error e(err == ENOENT ? ErrorKind::kNotFound : ErrorKind::kIo,
          std::string(what) + ": " + std::strerror(err));
  e.setCode(err);
  return e;
}

}  // namespace qt
