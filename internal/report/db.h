#pragma once

// A thin layer over the two SQL engines the server stores into: one
// connection, its statements with $1..$N parameters and text results, and a
// pool of connections. Everything above it writes SQL both engines accept.

#include <condition_variable>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "internal/base/error.h"

namespace norvale::report {

using Param = std::variant<std::nullptr_t, int64_t, std::string_view>;

struct Row {
  std::vector<std::optional<std::string>> cols;
  bool null(size_t i) const { return !cols.at(i).has_value(); }
  const std::string& text(size_t i) const;  // empty for NULL
  int64_t integer(size_t i) const;          // 0 for NULL
};
using Rows = std::vector<Row>;

enum class Dialect : uint8_t { Sqlite, Postgres };

class Db {
 public:
  virtual ~Db() = default;
  virtual Dialect dialect() const = 0;
  // Runs one statement ($1..$N placeholders) and returns its rows.
  virtual Result<Rows> run(std::string_view sql, std::span<const Param> params) = 0;
  // Runs several statements without parameters (schema scripts).
  virtual Status script(std::string_view sql) = 0;
  // A write transaction takes the database's write lock at once on SQLite
  // (BEGIN IMMEDIATE) so that two writers never deadlock on an upgrade.
  virtual Status begin(bool write) = 0;
  virtual Status commit() = 0;
  virtual void rollback() = 0;

  Result<Rows> query(std::string_view sql, std::initializer_list<Param> params = {}) {
    return run(sql, std::span<const Param>(params.begin(), params.size()));
  }
  Status exec(std::string_view sql, std::initializer_list<Param> params = {}) {
    auto r = query(sql, params);
    if (!r) return Fail(r.error());
    return {};
  }
};

// Runs `body` (returning Status or Result<T>) in one write transaction:
// commits when it succeeds; rolls back when it or the commit fails, and
// hands on that error.
template <class F>
std::invoke_result_t<F&> inTransaction(Db& db, F&& body) {
  using R = std::invoke_result_t<F&>;
  if (auto ok = db.begin(true); !ok) return R(std::unexpect, ok.error());
  R r = body();
  if (!r) {
    db.rollback();
    return r;
  }
  if (auto ok = db.commit(); !ok) {
    db.rollback();
    return R(std::unexpect, ok.error());
  }
  return r;
}

Result<std::unique_ptr<Db>> openSqlite(const std::string& path);
Result<std::unique_ptr<Db>> openPostgres(const std::string& conninfo);
// url: "sqlite:PATH" or "postgresql://..." / "postgres://...".
Result<std::unique_ptr<Db>> openDatabase(std::string_view url);

// A fixed set of connections handed out one at a time.
class DbPool {
 public:
  class Lease {
   public:
    Lease(DbPool* pool, std::unique_ptr<Db> db) : pool_(pool), db_(std::move(db)) {}
    Lease(Lease&&) = default;
    Lease& operator=(Lease&&) = delete;
    ~Lease();
    Db& operator*() { return *db_; }
    Db* operator->() { return db_.get(); }

   private:
    DbPool* pool_;
    std::unique_ptr<Db> db_;
  };

  // url: "sqlite:PATH" or "postgresql://..." / "postgres://...".
  static Result<std::unique_ptr<DbPool>> open(std::string_view url, size_t size);
  Lease acquire();
  Dialect dialect() const { return dialect_; }

 private:
  DbPool() = default;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<Db>> idle_;
  Dialect dialect_ = Dialect::Sqlite;
};

}  // namespace norvale::report
