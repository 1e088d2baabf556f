// Row accessors and the connection pool.

#include "internal/report/db.h"

#include <charconv>

namespace norvale::report {

// NULL reads as a reference to one static empty string, so the returned reference stays valid
// after the row is gone; an index past the columns throws std::out_of_range from at().
const std::string& Row::text(size_t i) const {
  static const std::string empty;
  const auto& c = cols.at(i);
  return c ? *c : empty;
}

// Parses leading decimal digits with from_chars; NULL, or text that does not begin with a number,
// leaves v at 0, so "-1" gives -1 and "abc" gives 0.
int64_t Row::integer(size_t i) const {
  const auto& c = cols.at(i);
  if (!c) return 0;
  int64_t v = 0;
  std::from_chars(c->data(), c->data() + c->size(), v);
  return v;
}

Status Db::sendHeld() {
  // Taken out first: a send that fails leaves nothing held behind it.
  std::vector<HeldWrite> held = std::move(held_);
  // A moved-from vector is valid but its contents are unspecified, so it is cleared to be sure it
  // is empty.
  held_.clear();
  // Sent in the order held; the first failure returns at once, and the writes after it are
  // dropped, not sent.
  for (auto& send : held)
    if (auto ok = send(*this); !ok) return ok;
  return {};
}

DbPool::Lease::~Lease() {
  // A moved-from lease has no connection and hands nothing back.
  if (!db_ || !pool_) return;
  {
    std::lock_guard lock(pool_->mu_);
    pool_->idle_.push_back(std::move(db_));
  }
  pool_->cv_.notify_one();
}

void DbHealth::lost(const Error& why, uint64_t generation) {
  std::lock_guard lock(mu_);
  // A connection from before the last recovery only reports the old outage, so nothing is logged
  // or counted.
  if (generation < generation_.load()) return;
  if (down_.exchange(true)) return;
  since_ = std::chrono::steady_clock::now();
  outages.fetch_add(1);
  if (log_) log_(fmt::format("database unreachable, reconnecting: {}", why.Text()));
}

void DbHealth::restored() {
  // Unlocked fast path; the exchange under the lock lets just one caller start the new generation
  // and log.
  if (!down_.load()) return;
  std::lock_guard lock(mu_);
  if (!down_.exchange(false)) return;
  generation_.fetch_add(1);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                  since_)
                .count();
  if (log_) log_(fmt::format("database reachable again after {:.1f} s", ms / 1000.0));
}

Result<std::unique_ptr<Db>> openDatabase(std::string_view url, std::shared_ptr<DbHealth> health) {
  // substr(7) drops "sqlite:" and leaves the path; a PostgreSQL URL is passed whole as conninfo.
  if (url.starts_with("sqlite:")) return openSqlite(std::string(url.substr(7)), std::move(health));
  if (url.starts_with("postgresql:") || url.starts_with("postgres:"))
    return openPostgres(std::string(url), std::move(health));
  return Fail("database URL must begin with sqlite: or postgresql://");
}

Status backupSqlite(const std::string& path, const std::string& to);

Status backupDatabase(std::string_view url, const std::string& to) {
  if (url.starts_with("sqlite:")) return backupSqlite(std::string(url.substr(7)), to);
  if (url.starts_with("postgresql:") || url.starts_with("postgres:"))
    return Fail(
        "backup copies SQLite databases; back up PostgreSQL with pg_dump -Fc (see the README)");
  return Fail("database URL must begin with sqlite: or postgresql://");
}

Result<std::unique_ptr<DbPool>> DbPool::open(std::string_view url, size_t size,
                                             std::shared_ptr<DbHealth> health) {
  std::unique_ptr<DbPool> pool(new DbPool);
  pool->health_ = health ? std::move(health) : std::make_shared<DbHealth>();
  if (size == 0) size = 1;
  bool sqlite = url.starts_with("sqlite:");
  bool pg = url.starts_with("postgresql:") || url.starts_with("postgres:");
  if (!sqlite && !pg) return Fail("database URL must begin with sqlite: or postgresql://");
  pool->dialect_ = sqlite ? Dialect::Sqlite : Dialect::Postgres;
  // Every connection opens up front; on the first failure the pool is freed with the ones already
  // opened.
  for (size_t i = 0; i < size; ++i) {
    auto db = openDatabase(url, pool->health_);
    if (!db) return Fail(db.error());
    pool->idle_.push_back(std::move(*db));
  }
  return pool;
}

DbPool::Lease DbPool::acquire() {
  std::unique_lock lock(mu_);
  // Waits until a lease's destructor returns a connection; the most recently returned one is
  // handed out first.
  cv_.wait(lock, [&] { return !idle_.empty(); });
  auto db = std::move(idle_.back());
  idle_.pop_back();
  return Lease(this, std::move(db));
}

}  // namespace norvale::report
