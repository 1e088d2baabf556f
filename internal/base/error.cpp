#include "internal/base/error.h"

#include <cerrno>
#include <cstring>

namespace norvale {

Error Error::Sys(std::string_view what, int errnum) {
  std::string text(what);
  text += ": ";
  text += std::strerror(errnum);
  return Error(std::move(text), errnum);
}

Error Error::Wrap(std::string_view context) const {
  Error outer{std::string(context)};
  outer.cause_ = std::make_shared<const Error>(*this);
  return outer;
}

Error Error::Wrap(ErrorKind kind, std::string_view context) const {
  Error outer = Wrap(context);
  outer.kind_ = kind;
  return outer;
}

std::string Error::Text() const {
  std::string text = message_;
  for (const Error* c = cause_.get(); c != nullptr; c = c->cause_.get()) {
    if (!text.empty()) text += ": ";
    text += c->message_;
  }
  return text;
}

bool Error::Is(int errnum) const {
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    if (e->errno_ == errnum) return true;
  }
  return false;
}

bool Error::Is(ErrorKind kind) const {
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    if (e->kind_ == kind) return true;
  }
  return false;
}

ErrorKind Error::Kind() const {
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    if (e->kind_ != ErrorKind::None) return e->kind_;
  }
  return ErrorKind::None;
}

bool Error::IsNotExist() const { return Is(ENOENT); }

}  // namespace norvale
