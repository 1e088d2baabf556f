#pragma once

// An upload's events judged on their own, before the batch joins a writer
// lane: this runs on the receiving thread, so that the checks of many
// uploads run in parallel and the shared transaction only does the writes.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/report/domain.h"
#include "internal/report/store.h"

namespace norvale::report {

// The batch's own checks under the device's key, and what their payloads
// say, up to the first event that fails them: the walk never looks past it.
// An event that only fails its signature is tried under the pending key.
std::vector<CheckedEvent> checkBatch(const std::string& key, const std::string& pendingKey,
                                     std::string_view device,
                                     std::span<const IncomingEvent> events);

// The batch decoded and taken as verified without any check; up to the
// first line that does not decode. Only for measuring storage alone.
std::vector<CheckedEvent> trustBatch(std::span<const IncomingEvent> events);

}  // namespace norvale::report
