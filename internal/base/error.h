#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace norvale {

// What kind of failure an error is, for callers that answer each kind
// differently (an HTTP status, a counter) without reading its text.
enum class ErrorKind : uint8_t {
  None,         // no particular kind: report it
  NotFound,     // the thing asked for does not exist
  Conflict,     // it exists, in a form that contradicts the request
  Refused,      // the request is not allowed
  Overloaded,   // turned away for want of capacity; try again later
  Unavailable,  // a resource under it (a database, a peer) cannot be reached
  Damaged,      // stored data no longer reads back as it was written (a storage fault)
};

// An error value: a message, the errno it came from (0 when none), its kind
// and the error it wraps. Text() joins the chain as "context: cause: ...".
class Error {
 public:
  Error() = default;
  explicit Error(std::string message, int errnum = 0)
      : message_(std::move(message)), errno_(errnum) {}
  Error(ErrorKind kind, std::string message) : message_(std::move(message)), kind_(kind) {}

  // "what: <strerror(errnum)>", keeping errnum for IsNotExist().
  static Error Sys(std::string_view what, int errnum);

  // A new error "context: <this error>" with this error as its cause.
  Error Wrap(std::string_view context) const;
  // The same, the new link being of the given kind.
  Error Wrap(ErrorKind kind, std::string_view context) const;

  // The full text, causes included.
  std::string Text() const;
  // Only this link's own message.
  const std::string& Message() const { return message_; }
  int Errno() const { return errno_; }
  const Error* Cause() const { return cause_.get(); }

  // True when this error or any error it wraps is "does not exist" (ENOENT).
  bool IsNotExist() const;
  // True when any error in the chain carries the given errno.
  bool Is(int errnum) const;
  // True when any error in the chain is of the given kind.
  bool Is(ErrorKind kind) const;
  // The kind of the outermost link that has one; None when no link has.
  ErrorKind Kind() const;

 private:
  std::string message_;
  int errno_ = 0;
  ErrorKind kind_ = ErrorKind::None;
  std::shared_ptr<const Error> cause_;
};

template <class T>
using Result = std::expected<T, Error>;
// The outcome of an operation without a value.
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
inline std::unexpected<Error> Fail(ErrorKind kind, std::string message) {
  return std::unexpected<Error>(Error(kind, std::move(message)));
}

}  // namespace norvale

template <>
struct fmt::formatter<norvale::Error> : fmt::formatter<std::string> {
  auto format(const norvale::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string>::format(e.Text(), ctx);
  }
};
