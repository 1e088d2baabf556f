// The schema, written once for both engines: "{ID}" stands for each
// engine's own auto-numbered key, "{BLOB}" for its type of plain bytes, and
// "{PG ...}" and "{LITE ...}" for text only PostgreSQL or SQLite reads.

#include "internal/report/schema.h"

#include <array>
#include <string>
#include <string_view>

#include "internal/report/chain_migrate.h"

namespace norvale::report {
namespace {

// A version's script, and for a version that moves data, the code that moves
// it. Such a script runs again when a killed conversion is resumed, so it
// only creates what is not there yet; the version is counted once the
// conversion is done.
struct Migration {
  using Convert = Result<bool> (*)(Db&, const Logf&, size_t transactions);
  constexpr Migration(const char* script, Convert move = nullptr) : sql(script), convert(move) {}
  std::string_view sql;
  Convert convert;
};

constexpr std::array<Migration, 4> kMigrations = {
    // 1: devices, their chains and what is derived from them; administrators.
    R"sql(
CREATE TABLE devices (
  id TEXT PRIMARY KEY,
  public_key TEXT NOT NULL,
  epoch BIGINT NOT NULL,
  epoch_open INTEGER NOT NULL DEFAULT 0,
  pending_key TEXT NOT NULL DEFAULT '',
  head_seq BIGINT NOT NULL DEFAULT 0,
  head_hash TEXT NOT NULL DEFAULT '',
  last_event_type TEXT NOT NULL DEFAULT '',
  last_event_at BIGINT NOT NULL DEFAULT 0,
  registered_at BIGINT NOT NULL,
  last_seen BIGINT NOT NULL,
  open_violations BIGINT NOT NULL DEFAULT 0,
  standby_until BIGINT NOT NULL DEFAULT 0,
  profile_missing INTEGER NOT NULL DEFAULT 0,
  relay_on INTEGER NOT NULL DEFAULT 0,
  posture TEXT,
  posture_at BIGINT NOT NULL DEFAULT 0,
  state TEXT NOT NULL,
  state_since BIGINT NOT NULL,
  state_reason TEXT NOT NULL DEFAULT ''
);
CREATE INDEX devices_state ON devices (state, id);
CREATE INDEX devices_last_seen ON devices (last_seen);
CREATE TABLE device_keys (
  device_id TEXT NOT NULL,
  epoch BIGINT NOT NULL,
  public_key TEXT NOT NULL,
  since BIGINT NOT NULL,
  approved_by TEXT NOT NULL DEFAULT '',
  PRIMARY KEY (device_id, epoch)
);
CREATE TABLE events (
  device_id TEXT NOT NULL,
  epoch BIGINT NOT NULL,
  seq BIGINT NOT NULL,
  type TEXT NOT NULL,
  created_at BIGINT NOT NULL,
  received_at BIGINT NOT NULL,
  hash TEXT NOT NULL,
  line TEXT NOT NULL,
  PRIMARY KEY (device_id, epoch, seq)
);
CREATE INDEX events_created ON events (device_id, epoch, created_at);
CREATE TABLE repair_counts (
  device_id TEXT NOT NULL,
  hour BIGINT NOT NULL,
  kind INTEGER NOT NULL,
  n BIGINT NOT NULL,
  PRIMARY KEY (device_id, hour, kind)
);
CREATE TABLE standby_episodes (
  id {ID},
  device_id TEXT NOT NULL,
  epoch BIGINT NOT NULL,
  start_at BIGINT NOT NULL,
  planned_end BIGINT NOT NULL,
  end_at BIGINT
);
CREATE INDEX standby_device ON standby_episodes (device_id, start_at);
CREATE INDEX standby_open ON standby_episodes (end_at, planned_end);
CREATE TABLE violations (
  id {ID},
  device_id TEXT NOT NULL,
  epoch BIGINT NOT NULL,
  kind TEXT NOT NULL,
  seq BIGINT NOT NULL,
  detail TEXT NOT NULL,
  evidence TEXT NOT NULL,
  at BIGINT NOT NULL,
  ack_at BIGINT,
  ack_by TEXT NOT NULL DEFAULT ''
);
CREATE INDEX violations_device ON violations (device_id, id);
CREATE TABLE alerts (
  id {ID},
  device_id TEXT NOT NULL,
  from_state TEXT NOT NULL,
  to_state TEXT NOT NULL,
  reason TEXT NOT NULL,
  at BIGINT NOT NULL,
  ack_at BIGINT,
  ack_by TEXT NOT NULL DEFAULT ''
);
CREATE INDEX alerts_device ON alerts (device_id, id);
CREATE TABLE api_tokens (
  name TEXT PRIMARY KEY,
  token_hash TEXT NOT NULL UNIQUE,
  created_at BIGINT NOT NULL
);
CREATE TABLE admins (
  name TEXT PRIMARY KEY,
  password_hash TEXT NOT NULL,
  created_at BIGINT NOT NULL
);
CREATE TABLE web_sessions (
  token_hash TEXT PRIMARY KEY,
  admin TEXT NOT NULL,
  csrf_token TEXT NOT NULL,
  expires_at BIGINT NOT NULL
);
)sql",
    // 2: new keys an administrator rejected: refused when offered again.
    R"sql(
CREATE TABLE rejected_keys (
  device_id TEXT NOT NULL,
  public_key TEXT NOT NULL,
  rejected_at BIGINT NOT NULL,
  rejected_by TEXT NOT NULL,
  PRIMARY KEY (device_id, public_key)
);
)sql",
    // 3: enrollment secrets, the devices' signed requests, the audit log.
    // A database that already holds devices keeps admitting new ones
    // without a secret until the administrator turns enrollment on; one
    // without devices starts with it on.
    R"sql(
ALTER TABLE devices ADD COLUMN enrolled_by TEXT NOT NULL DEFAULT '';
ALTER TABLE devices ADD COLUMN signs_since BIGINT NOT NULL DEFAULT 0;
ALTER TABLE devices ADD COLUMN refused_requests BIGINT NOT NULL DEFAULT 0;
ALTER TABLE devices ADD COLUMN refused_at BIGINT NOT NULL DEFAULT 0;
CREATE TABLE settings (
  name TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
INSERT INTO settings (name, value) SELECT 'require_enrollment',
  CASE WHEN EXISTS (SELECT 1 FROM devices) THEN 'off' ELSE 'on' END;
CREATE TABLE enrollment_secrets (
  name TEXT PRIMARY KEY,
  secret_hash TEXT NOT NULL UNIQUE,
  max_uses BIGINT NOT NULL DEFAULT 0,
  uses BIGINT NOT NULL DEFAULT 0,
  expires_at BIGINT NOT NULL DEFAULT 0,
  created_at BIGINT NOT NULL,
  revoked_at BIGINT NOT NULL DEFAULT 0
);
CREATE TABLE audit_log (
  id {ID},
  at BIGINT NOT NULL,
  actor TEXT NOT NULL,
  address TEXT NOT NULL,
  action TEXT NOT NULL,
  target TEXT NOT NULL,
  outcome TEXT NOT NULL
);
)sql",
    // 4: events in per-device blocks: sealed blocks of packed lines, and each
    // device's open tail of the events since its last block (on SQLite in
    // its key's order, one tree instead of a table and an index). Every tail row
    // is deleted when its block is sealed: PostgreSQL vacuums the tail by
    // the number of dead rows, not by its (small) size, so that the churn
    // does not pile up.
    Migration{R"sql(
CREATE TABLE IF NOT EXISTS chain_blocks (
  device_id TEXT NOT NULL,
  epoch BIGINT NOT NULL,
  first_seq BIGINT NOT NULL,
  last_seq BIGINT NOT NULL,
  min_created BIGINT NOT NULL,
  max_created BIGINT NOT NULL,
  received {BLOB} NOT NULL,
  form INTEGER NOT NULL,
  digest BIGINT NOT NULL,
  body {BLOB} NOT NULL,
  PRIMARY KEY (device_id, epoch, first_seq)
);
{PG ALTER TABLE chain_blocks ALTER COLUMN body SET STORAGE EXTERNAL;}
CREATE TABLE IF NOT EXISTS chain_tail (
  device_id TEXT NOT NULL,
  epoch BIGINT NOT NULL,
  seq BIGINT NOT NULL,
  created_at BIGINT NOT NULL,
  received_at BIGINT NOT NULL,
  line TEXT NOT NULL,
  PRIMARY KEY (device_id, epoch, seq)
){LITE  WITHOUT ROWID};
{PG ALTER TABLE chain_tail SET (autovacuum_vacuum_scale_factor = 0, autovacuum_vacuum_threshold = 20000);}
)sql",
              &convertEventsToBlocks},
};

void replaceAll(std::string& s, std::string_view what, std::string_view with) {
  for (size_t at; (at = s.find(what)) != std::string::npos;) s.replace(at, what.size(), with);
}

std::string forDialect(std::string_view sql, Dialect d) {
  std::string out(sql);
  bool lite = d == Dialect::Sqlite;
  replaceAll(out, "{ID}",
             lite ? "INTEGER PRIMARY KEY AUTOINCREMENT"
                  : "BIGINT GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY");
  replaceAll(out, "{BLOB}", lite ? "BLOB" : "BYTEA");
  for (std::string_view engine : {"{PG ", "{LITE "}) {
    bool mine = lite == (engine == "{LITE ");
    for (size_t at; (at = out.find(engine)) != std::string::npos;) {
      size_t end = out.find('}', at), from = at + engine.size();
      out.replace(at, end - at + 1, mine ? out.substr(from, end - from) : "");
    }
  }
  return out;
}

// Takes the database's migration lock for the transaction, so that two
// servers starting on one PostgreSQL database take turns (SQLite's write
// transaction is exclusive already).
Status migrationLock(Db& db) {
  if (db.dialect() == Dialect::Postgres) return db.exec("SELECT pg_advisory_xact_lock(7271901)");
  return {};
}

Status setVersion(Db& db, bool first, int64_t version) {
  return first ? db.exec("INSERT INTO schema_version (version) VALUES ($1)", {version})
               : db.exec("UPDATE schema_version SET version = $1", {version});
}

}  // namespace

int64_t schemaVersion() { return static_cast<int64_t>(kMigrations.size()); }

Status migrate(Db& db, const Logf& log) { return migrateTo(db, schemaVersion(), log); }

Status migrateTo(Db& db, int64_t target, const Logf& log, size_t conversionSteps) {
  // One migration per transaction, until the database is at `target`; a
  // migration that converts data does so in transactions of its own first.
  for (;;) {
    bool newer = false;
    Migration::Convert convert = nullptr;
    int64_t have = 0;
    auto current = inTransaction(db, [&]() -> Result<bool> {
      if (auto ok = migrationLock(db); !ok) return Fail(ok.error());
      if (auto ok =
              db.script("CREATE TABLE IF NOT EXISTS schema_version (version BIGINT NOT NULL)");
          !ok)
        return Fail(ok.error());
      auto rows = db.query("SELECT version FROM schema_version");
      if (!rows) return Fail(rows.error());
      have = rows->empty() ? 0 : (*rows)[0].integer(0);
      if (have > schemaVersion()) {
        newer = true;
        return Fail(fmt::format("database schema version {} is newer than this program's {}", have,
                                schemaVersion()));
      }
      if (have >= target) return true;
      const Migration& m = kMigrations[static_cast<size_t>(have)];
      if (auto ok = db.script(forDialect(m.sql, db.dialect())); !ok) return Fail(ok.error());
      convert = m.convert;
      if (convert) return false;
      if (auto ok = setVersion(db, rows->empty(), have + 1); !ok) return Fail(ok.error());
      return false;
    });
    if (!current) return Fail(newer ? current.error() : current.error().Wrap("migrate"));
    if (*current) return {};
    if (!convert) continue;
    auto done = convert(db, log, conversionSteps);
    if (!done) return Fail(done.error().Wrap("migrate"));
    if (!*done) return {};
    auto counted = inTransaction(db, [&]() -> Status {
      if (auto ok = migrationLock(db); !ok) return ok;
      auto rows = db.query("SELECT version FROM schema_version");
      if (!rows) return Fail(rows.error());
      // Another server may have finished the same conversion first.
      if (!rows->empty() && (*rows)[0].integer(0) != have) return {};
      return setVersion(db, rows->empty(), have + 1);
    });
    if (!counted) return Fail(counted.error().Wrap("migrate"));
  }
}

int64_t blocksSchemaVersion() {
  for (size_t i = 0; i < kMigrations.size(); ++i)
    if (kMigrations[i].convert == &convertEventsToBlocks) return static_cast<int64_t>(i) + 1;
  return 0;
}

}  // namespace norvale::report
