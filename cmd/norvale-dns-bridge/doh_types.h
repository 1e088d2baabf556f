#pragma once

// Words both halves of the upstream code share: the outcome of one DoH
// request, who waits for it, and the limits every path keeps. Kept apart so
// the HTTP/2 path and the general client include this instead of each other.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string_view>

#include "internal/base/error.h"

namespace norvale::bridge {

using Clock = std::chrono::steady_clock;

// Most bytes of a DoH body that are kept (counted after gzip is undone).
inline constexpr size_t kMaxDoHBody = 65535;
// Limit of one DoH request, from start to the end of the body.
inline constexpr long kDoHTimeoutMs = 8000;
inline constexpr std::chrono::milliseconds kDoHTimeout{kDoHTimeoutMs};
// Requests in flight to the upstream at once.
inline constexpr size_t kDefaultMaxInFlight = 1024;
// Requests that wait for one of those places when all are taken: a burst
// of a few thousand queries is answered, not failed. Each waiting query
// holds its request, its URL and its completion (about 1 KiB with the
// query path's share), so a full queue costs about 2-3 MiB; see the
// benchmark notes for the measured peak under a stalled upstream.
inline constexpr size_t kDefaultMaxPending = 2048;
// An upstream with every place taken that has answered nothing for this
// long (errors and time-outs do not count as answers) is taken to have
// stopped: queries are turned away at once instead of queueing behind it,
// until it answers again. Not shorter: a real server handed a burst of a
// thousand requests at once can take over a second before its first
// answer, and the burst must be answered, not failed.
inline constexpr std::chrono::seconds kStuckAfter{2};
// Connections per host to a server that speaks only HTTP/1.1.
inline constexpr long kHttp1Connections = 32;
// How long the parsed trust store is kept for new connections; a changed
// system store is seen by connections made after that.
inline constexpr long kCACacheSeconds = 600;

// The outcome of one request, valid only during the completion call.
struct DoHReply {
  std::optional<Error> error;  // connection, TLS, time limit, redirects...
  long status = 0;
  std::string_view contentType;
  std::string_view body;  // at most kMaxDoHBody bytes
  // Turned away unsent: the queue for places in flight was full, or the
  // upstream had stopped answering (`error` says which).
  bool overloaded = false;
};

class DoHWaiter {
 public:
  virtual void DoHDone(const DoHReply& reply) = 0;

 protected:
  ~DoHWaiter() = default;
};

}  // namespace norvale::bridge
