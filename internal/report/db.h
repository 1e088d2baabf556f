#pragma once

// A thin layer over the two SQL engines the server stores into: one
// connection, its statements with $1..$N parameters and text results (raw
// bytes for byte columns on request), and a pool of connections. Everything
// above it writes SQL both engines accept.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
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
#include "internal/base/log.h"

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

// What the connections of one store share about their database: whether it
// can be reached (one log line when it goes away, one when it is back, however
// many connections notice) and the figures the metrics page shows.
class DbHealth {
 public:
  explicit DbHealth(Logf log = ProcessLog()) : log_(std::move(log)) {}
  // A connection made in `generation` found the database unreachable; the
  // first one of an outage logs it. Connections older than the last
  // recovery only find out that the previous outage cut them off.
  void lost(const Error& why, uint64_t generation);
  // A connection reached it again; the first one after an outage logs it and
  // starts a new generation.
  void restored();
  bool down() const { return down_.load(); }
  // Moves on at every recovery: a connection made before it may be broken
  // without knowing, and is better replaced before its next use.
  uint64_t generation() const { return generation_.load(); }
  // One statement's time against the database, successful or not.
  void timed(std::chrono::steady_clock::duration d) {
    statements.fetch_add(1, std::memory_order_relaxed);
    statementMicros.fetch_add(
        static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(d).count()),
        std::memory_order_relaxed);
  }

  std::atomic<int64_t> openConnections{0};
  std::atomic<uint64_t> statements{0};
  std::atomic<uint64_t> statementMicros{0};
  std::atomic<uint64_t> outages{0};

 private:
  Logf log_;
  std::mutex mu_;
  std::atomic<bool> down_{false};
  std::atomic<uint64_t> generation_{0};
  std::chrono::steady_clock::time_point since_;
};

class Db {
 public:
  virtual ~Db() = default;
  virtual Dialect dialect() const = 0;
  // Runs one statement ($1..$N placeholders) and returns its rows.
  virtual Result<Rows> run(std::string_view sql, std::span<const Param> params) = 0;
  // The same, with byte columns (BLOB, BYTEA) as their raw bytes: PostgreSQL
  // otherwise sends BYTEA as hex text, twice the bytes to move and then
  // decode. Integers and texts read as with run(); a column of another type
  // fails the statement. For the readers of large stored bodies; SQLite
  // gives blobs back raw either way.
  virtual Result<Rows> runBytes(std::string_view sql, std::span<const Param> params) {
    return run(sql, params);
  }
  // Runs several statements without parameters (schema scripts).
  virtual Status script(std::string_view sql) = 0;
  // A write whose answer the caller does not need now: it may travel to the
  // database together with the statements after it (PostgreSQL sends them
  // in one round trip). Its failure comes back from the next run(),
  // script(), commit() or flush() on this connection, and fails the
  // transaction like any failed statement. SQLite runs it at once.
  virtual Status defer(std::string_view sql, std::span<const Param> params) {
    auto r = run(sql, params);
    if (!r) return Fail(r.error());
    return {};
  }
  // Sends what defer() held back and reports the first failure among it.
  virtual Status flush() { return {}; }
  // A write transaction takes the database's write lock at once on SQLite
  // (BEGIN IMMEDIATE) so that two writers never deadlock on an upgrade.
  virtual Status begin(bool write) = 0;
  virtual Status commit() = 0;
  virtual void rollback() = 0;

  Result<Rows> query(std::string_view sql, std::initializer_list<Param> params = {}) {
    return run(sql, std::span<const Param>(params.begin(), params.size()));
  }
  Result<Rows> queryBytes(std::string_view sql, std::initializer_list<Param> params = {}) {
    return runBytes(sql, std::span<const Param>(params.begin(), params.size()));
  }
  Status exec(std::string_view sql, std::initializer_list<Param> params = {}) {
    auto r = query(sql, params);
    if (!r) return Fail(r.error());
    return {};
  }
  Status later(std::string_view sql, std::initializer_list<Param> params = {}) {
    return defer(sql, std::span<const Param>(params.begin(), params.size()));
  }

  // A write of the open transaction that waits on work done on another
  // thread (a block being packed): `send` waits for that work and then
  // writes on this connection. Held writes are sent, in the order held, by
  // sendHeld(), which must come before anything that reads what they write
  // and before the commit (inTransaction and GroupCommit call it there);
  // dropHeld() forgets them, for a rollback. A failure of `send` fails the
  // transaction like any failed statement.
  using HeldWrite = std::function<Status(Db&)>;
  void hold(HeldWrite send) { held_.push_back(std::move(send)); }
  Status sendHeld();
  void dropHeld() { held_.clear(); }

 private:
  std::vector<HeldWrite> held_;
};

// Runs `body` (returning Status or Result<T>) in one write transaction:
// sends its held writes and commits when it succeeds; rolls back (held
// writes included) when it, a held write or the commit fails, and hands on
// that error.
template <class F>
std::invoke_result_t<F&> inTransaction(Db& db, F&& body) {
  using R = std::invoke_result_t<F&>;
  if (auto ok = db.begin(true); !ok) return R(std::unexpect, ok.error());
  R r = body();
  if (r) {
    if (auto ok = db.sendHeld(); !ok) r = R(std::unexpect, ok.error());
  }
  if (!r) {
    db.dropHeld();
    db.rollback();
    return r;
  }
  if (auto ok = db.commit(); !ok) {
    db.rollback();
    return R(std::unexpect, ok.error());
  }
  return r;
}

// Errors that mean the database cannot be reached now (connection lost,
// server down, file locked past the busy wait, I/O failure) carry
// ErrorKind::Unavailable. A PostgreSQL connection that lost its server
// connects again by itself, with backoff, at the next statement outside a
// transaction; inside one, every statement fails until rollback().
Result<std::unique_ptr<Db>> openSqlite(const std::string& path,
                                       std::shared_ptr<DbHealth> health = nullptr);
Result<std::unique_ptr<Db>> openPostgres(const std::string& conninfo,
                                         std::shared_ptr<DbHealth> health = nullptr);
// url: "sqlite:PATH" or "postgresql://..." / "postgres://...".
Result<std::unique_ptr<Db>> openDatabase(std::string_view url,
                                         std::shared_ptr<DbHealth> health = nullptr);

// Copies a SQLite database, while servers may be writing to it, into the
// file `to` (replaced when the copy is complete, never left half written).
// PostgreSQL is refused: its own tools (pg_dump) do this.
Status backupDatabase(std::string_view url, const std::string& to);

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
  static Result<std::unique_ptr<DbPool>> open(std::string_view url, size_t size,
                                              std::shared_ptr<DbHealth> health = nullptr);
  Lease acquire();
  Dialect dialect() const { return dialect_; }
  // Shared by the pool's connections; never null.
  const std::shared_ptr<DbHealth>& health() const { return health_; }

 private:
  DbPool() = default;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<Db>> idle_;
  Dialect dialect_ = Dialect::Sqlite;
  std::shared_ptr<DbHealth> health_;
};

}  // namespace norvale::report
