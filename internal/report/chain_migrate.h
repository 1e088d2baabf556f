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

// Moves every row of the old events table into blocks (the last events of
// each device's epoch into its open tail), then drops the table. Progress
// goes to `log`.
Status convertEventsToBlocks(Db& db, const Logf& log);

// At most `transactions` steps of it (each one bounded, as a kill between
// two would leave it); true when nothing is left to convert.
Result<bool> convertEventsStep(Db& db, const Logf& log, size_t transactions);

}  // namespace norvale::report
