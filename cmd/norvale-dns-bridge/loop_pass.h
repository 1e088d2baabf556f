#pragma once

// Work that belongs at the end of the event loop's current pass.
//
// The query path batches its output: DoH requests made while the loop
// handles what is ready leave together in one write, and answers made
// together are sent together. Each batch is closed by work that must run
// "once the current pass is done". Posted to the loop, such work waits for
// a trip through the reactor first (one more poll for events, a system call
// on every query when queries arrive one at a time). Instead, the I/O
// handlers that begin a pass (a UDP read, a read from the DoH connection)
// open a PassScope, and work deferred while it is open runs as the
// outermost scope closes, in the order it was deferred; work deferred by
// that work runs in the same round. With no scope open, the work is posted
// to the loop.
//
// The state is per thread: every loop runs on a thread of its own.

#include <asio/io_context.hpp>
#include <functional>

namespace norvale::bridge {

class PassScope {
 public:
  PassScope();
  ~PassScope();
  PassScope(const PassScope&) = delete;
  PassScope& operator=(const PassScope&) = delete;
};

// Runs `work` at the end of the pass open on this thread, or posts it to
// `io` when none is open. Never runs it at once.
void AtPassEnd(asio::io_context& io, std::function<void()> work);

}  // namespace norvale::bridge
