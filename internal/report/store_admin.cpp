// Opening the store, the administrators' tokens, accounts and sessions, and
// their acknowledgement of a device's alerts at once.

#include "internal/report/schema.h"
#include "internal/report/store_impl.h"

namespace norvale::report {

// Private: open is the only way to build a Store, which is why it uses new rather than
// make_unique.
Store::Store(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Store::~Store() = default;

// Opens the pool, migrates the schema, then opens the writer connections; any failure returns its
// error, and whatever was opened so far is destroyed with the locals.
Result<std::unique_ptr<Store>> Store::open(std::string_view url, size_t connections,
                                           size_t writeLanes) {
  auto pool = DbPool::open(url, connections);
  if (!pool) return Fail(pool.error());
  {
    auto lease = (*pool)->acquire();
    if (auto ok = migrate(*lease); !ok) return Fail(ok.error());
  }
  // SQLite has one writer at a time, so one lane; PostgreSQL writes a few
  // lanes in parallel and flushes their commits together.
  size_t lanes = (*pool)->dialect() == Dialect::Sqlite ? 1
                 : writeLanes                          ? writeLanes
                                                       : kDefaultWriteLanes;
  // For PostgreSQL a writeLanes of 0 gives kDefaultWriteLanes, so 4 lanes; SQLite gets 1 whatever
  // writeLanes says.
  std::vector<std::unique_ptr<Db>> writers;
  for (size_t i = 0; i < lanes; ++i) {
    // Each writer is a connection of its own outside the pool, but shares the pool's health
    // object, which figures() reads for the connection and statement counts.
    auto db = openDatabase(url, (*pool)->health());
    if (!db) return Fail(db.error());
    // SQLite's writer keeps a whole shared commit (up to 256 uploads of 100
    // events, some 20 MB) in its cache, so that its pages are written once,
    // at the commit, not spilled into the log and written again.
    if ((*db)->dialect() == Dialect::Sqlite) {
      // A negative cache_size is in KiB, so -65536 asks for 64 MiB of cache on each writer
      // connection.
      if (auto ok = (*db)->script("PRAGMA cache_size = -65536"); !ok) return Fail(ok.error());
    }
    writers.push_back(std::move(*db));
  }
  auto impl = std::make_unique<Impl>();
  impl->pool = std::move(*pool);
  impl->writes = std::make_unique<GroupCommit>(std::move(writers));
  return std::unique_ptr<Store>(new Store(std::move(impl)));
}

void Store::setAlertSink(AlertSink sink) {
  std::lock_guard lock(impl_->sinkMu);
  impl_->sink = std::move(sink);
}

// Ready only when the query succeeds and the first schema_version row equals schemaVersion(); an
// empty table or another version is Unavailable, while a failed query keeps its own error.
Status Store::ready() {
  auto lease = impl_->pool->acquire();
  auto rows = lease->query("SELECT version FROM schema_version");
  if (!rows) return Fail(rows.error());
  if (rows->empty() || (*rows)[0].integer(0) != schemaVersion())
    return Fail(ErrorKind::Unavailable, "database schema is not this program's version");
  return {};
}

const DbHealth& Store::databaseHealth() const { return *impl_->pool->health(); }

// Each counter is loaded on its own, so the figures are read one after another rather than as a
// single atomic snapshot.
StoreFigures Store::figures() const {
  const DbHealth& h = *impl_->pool->health();
  auto lanes = impl_->writes->figures();
  return StoreFigures{.eventsStored = impl_->eventsStored.load(),
                      .eventsUnverified = impl_->eventsUnverified.load(),
                      .eventsUnavailable = impl_->eventsUnavailable.load(),
                      .laneQueued = lanes.queued,
                      .laneJobs = lanes.jobs,
                      .laneWaitMicros = lanes.waitMicros,
                      .dbConnections = h.openConnections.load(),
                      .dbStatements = h.statements.load(),
                      .dbMicros = h.statementMicros.load(),
                      .dbOutages = h.outages.load(),
                      .dbDown = h.down()};
}

std::string_view Store::backend() const {
  return impl_->pool->dialect() == Dialect::Sqlite ? "sqlite" : "postgresql";
}

// Only open alerts (ack_at null) change, so a repeated call returns 0; RETURNING id makes the
// number of rows the answer. Parameters are $1 device, $2 now, $3 by.
Result<int64_t> Store::acknowledgeDeviceAlerts(std::string_view device, std::string_view by,
                                               UnixTime now) {
  auto lease = impl_->pool->acquire();
  auto rows = lease->query(
      "UPDATE alerts SET ack_at = $2, ack_by = $3 WHERE device_id = $1 AND ack_at IS NULL "
      "RETURNING id",
      {device, now, by});
  if (!rows) return Fail(rows.error());
  return static_cast<int64_t>(rows->size());
}

Status Store::createToken(std::string_view name, std::string_view tokenHash, UnixTime now) {
  auto lease = impl_->pool->acquire();
  // A new token for a name replaces its old one.
  return lease->exec(
      "INSERT INTO api_tokens (name, token_hash, created_at) VALUES ($1, $2, $3) ON CONFLICT "
      "(name) DO UPDATE SET token_hash = excluded.token_hash, created_at = excluded.created_at",
      {name, tokenHash, now});
}

// RETURNING tells whether a row was deleted: false when no token had that name.
Result<bool> Store::revokeToken(std::string_view name) {
  auto lease = impl_->pool->acquire();
  auto rows = lease->query("DELETE FROM api_tokens WHERE name = $1 RETURNING name", {name});
  if (!rows) return Fail(rows.error());
  return !rows->empty();
}

// The token is found by its hash alone; an unknown hash gives an empty optional rather than an
// error.
Result<std::optional<std::string>> Store::tokenOwner(std::string_view tokenHash) {
  auto lease = impl_->pool->acquire();
  auto rows = lease->query("SELECT name FROM api_tokens WHERE token_hash = $1", {tokenHash});
  if (!rows) return Fail(rows.error());
  if (rows->empty()) return std::optional<std::string>();
  return std::optional<std::string>((*rows)[0].text(0));
}

// With DO NOTHING a taken name returns no row, which becomes false, and that admin's existing
// password hash is left as it was.
Result<bool> Store::addAdmin(std::string_view name, std::string_view passwordHash, UnixTime now) {
  auto lease = impl_->pool->acquire();
  auto rows = lease->query(
      "INSERT INTO admins (name, password_hash, created_at) VALUES ($1, $2, $3) ON CONFLICT "
      "(name) DO NOTHING RETURNING name",
      {name, passwordHash, now});
  if (!rows) return Fail(rows.error());
  return !rows->empty();
}

Result<std::optional<std::string>> Store::adminPasswordHash(std::string_view name) {
  auto lease = impl_->pool->acquire();
  auto rows = lease->query("SELECT password_hash FROM admins WHERE name = $1", {name});
  if (!rows) return Fail(rows.error());
  if (rows->empty()) return std::optional<std::string>();
  return std::optional<std::string>((*rows)[0].text(0));
}

Status Store::createSession(const Session& s) {
  auto lease = impl_->pool->acquire();
  return lease->exec(
      "INSERT INTO web_sessions (token_hash, admin, csrf_token, expires_at) VALUES ($1, $2, $3, "
      "$4)",
      {s.tokenHash, s.admin, s.csrfToken, s.expiresAt});
}

// An expired session and a missing one both come back empty; the test is strict, so a session
// whose expires_at equals now is already gone.
Result<std::optional<Session>> Store::session(std::string_view tokenHash, UnixTime now) {
  auto lease = impl_->pool->acquire();
  auto rows = lease->query(
      "SELECT token_hash, admin, csrf_token, expires_at FROM web_sessions WHERE token_hash = $1 "
      "AND expires_at > $2",
      {tokenHash, now});
  if (!rows) return Fail(rows.error());
  if (rows->empty()) return std::optional<Session>();
  const Row& r = (*rows)[0];
  // Fields in the SELECT's column order: token hash, admin, CSRF token, expiry.
  return std::optional<Session>(Session{r.text(0), r.text(1), r.text(2), r.integer(3)});
}

Status Store::deleteSession(std::string_view tokenHash) {
  auto lease = impl_->pool->acquire();
  return lease->exec("DELETE FROM web_sessions WHERE token_hash = $1", {tokenHash});
}

}  // namespace norvale::report
