#pragma once

// The conversion of a database whose events are one row each (schema 1)
// into per-device blocks, in place: device by device, one bounded
// transaction at a time, so that a killed run goes on where it stopped.

#include <cstddef>
#include <cstdint>

#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/report/db.h"

namespace norvale::report {

// Moves the rows of the old events table into blocks (the last events of
// each device's epoch into its open tail), at most `transactions` bounded
// transactions of it; true when nothing is left, the old table dropped.
// Progress goes to `log`.
Result<bool> convertEventsToBlocks(Db& db, const Logf& log, size_t transactions);

}  // namespace norvale::report
