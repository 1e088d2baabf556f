#pragma once

// The chain download's body: one epoch of a device's events as JSON Lines,
// read from the store a slice at a time while it is sent.

#include <cstdint>
#include <string>

#include "internal/report/http_message.h"
#include "internal/report/store.h"

namespace norvale::report {

// The store must outlive the body.
BodySource chainBody(Store& store, std::string device, int64_t epoch);

}  // namespace norvale::report
