#pragma once

// The database schema and its versioned migrations.

#include "internal/base/error.h"
#include "internal/report/db.h"

namespace norvale::report {

// Brings the database to the newest schema version, one migration per
// transaction; safe when several servers start at once on one database.
Status migrate(Db& db);

// The newest version migrate() knows.
int64_t schemaVersion();

}  // namespace norvale::report
