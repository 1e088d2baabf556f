#pragma once

// The database schema and its versioned migrations.

#include <cstddef>
#include <cstdint>

#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/report/db.h"

namespace norvale::report {

// Brings the database to the newest schema version, one migration per
// transaction; safe when several servers start at once on one database.
// A migration that converts stored data reports its progress to `log` and
// works in bounded transactions: a killed run goes on where it stopped.
Status migrate(Db& db, const Logf& log = ProcessLog());
// The same, stopping at `version`, and after `conversionSteps` transactions
// of a data conversion as a run killed then would (for tests that build an
// older or half-converted database).
Status migrateTo(Db& db, int64_t version, const Logf& log = ProcessLog(),
                 size_t conversionSteps = SIZE_MAX);

// The version that moved the events into per-device blocks.
int64_t blocksSchemaVersion();

// The newest version migrate() knows.
int64_t schemaVersion();

}  // namespace norvale::report
