// Row accessors and the connection pool.

#include "internal/report/db.h"

#include <charconv>

namespace norvale::report {

const std::string& Row::text(size_t i) const {
  static const std::string empty;
  const auto& c = cols.at(i);
  return c ? *c : empty;
}

int64_t Row::integer(size_t i) const {
  const auto& c = cols.at(i);
  if (!c) return 0;
  int64_t v = 0;
  std::from_chars(c->data(), c->data() + c->size(), v);
  return v;
}

DbPool::Lease::~Lease() {
  if (!db_ || !pool_) return;
  {
    std::lock_guard lock(pool_->mu_);
    pool_->idle_.push_back(std::move(db_));
  }
  pool_->cv_.notify_one();
}

Result<std::unique_ptr<Db>> openDatabase(std::string_view url) {
  if (url.starts_with("sqlite:")) return openSqlite(std::string(url.substr(7)));
  if (url.starts_with("postgresql:") || url.starts_with("postgres:"))
    return openPostgres(std::string(url));
  return Fail("database URL must begin with sqlite: or postgresql://");
}

Result<std::unique_ptr<DbPool>> DbPool::open(std::string_view url, size_t size) {
  std::unique_ptr<DbPool> pool(new DbPool);
  if (size == 0) size = 1;
  bool sqlite = url.starts_with("sqlite:");
  bool pg = url.starts_with("postgresql:") || url.starts_with("postgres:");
  if (!sqlite && !pg) return Fail("database URL must begin with sqlite: or postgresql://");
  pool->dialect_ = sqlite ? Dialect::Sqlite : Dialect::Postgres;
  for (size_t i = 0; i < size; ++i) {
    auto db = openDatabase(url);
    if (!db) return Fail(db.error());
    pool->idle_.push_back(std::move(*db));
  }
  return pool;
}

DbPool::Lease DbPool::acquire() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !idle_.empty(); });
  auto db = std::move(idle_.back());
  idle_.pop_back();
  return Lease(this, std::move(db));
}

}  // namespace norvale::report
