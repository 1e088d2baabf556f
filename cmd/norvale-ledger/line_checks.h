#pragma once

// The verifier's reading pipeline: the ledger is read and cut into lines on
// one thread, the checks of single events (signature first of all) run on a
// pool of threads, and the results come back in file order.

#include <functional>
#include <string_view>

#include "internal/base/error.h"
#include "internal/compliance/signer.h"
#include "internal/compliance/verify.h"

namespace norvale::ledger {

// Called once per line, in file order, on the calling thread. `line` has no
// line feed; `noLineFeed` marks a last line that ended without one. Empty
// lines come with an empty check.
using LineSink = std::function<void(std::string_view line, bool noLineFeed,
                                    const compliance::EventCheck& check)>;

// Reads fd to its end and hands every line to `sink`, checking events on
// `jobs` threads. Fails only when reading fails ("read: <cause>"), after
// handing over the lines read before the failure.
Status checkLines(int fd, const compliance::PublicKey& pub, unsigned jobs, const LineSink& sink);

}  // namespace norvale::ledger
