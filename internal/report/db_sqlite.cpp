// The SQLite connection: WAL journal, full sync on commit, cached statements.

#include <sqlite3.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <map>

#include "internal/report/db.h"

namespace norvale::report {
namespace {

struct SqliteCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct StmtFinalizer {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};

using Clock = std::chrono::steady_clock;

// Failures of the file rather than of the statement: the lock still held by
// another writer after the busy wait, the disk. The request may succeed later.
bool unreachableCode(int rc) {
  // Masking the low byte turns an extended result code into its primary one, so for example every
  // SQLITE_IOERR_* variant or SQLITE_BUSY_SNAPSHOT is classified like plain SQLITE_IOERR or
  // SQLITE_BUSY.
  switch (rc & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_IOERR:
    case SQLITE_FULL:
    case SQLITE_CANTOPEN:
    case SQLITE_NOMEM:
    case SQLITE_PROTOCOL:
      return true;
    default:
      return false;
  }
}

class SqliteDb final : public Db {
 public:
  // Each live connection counts once in the shared health's openConnections, and the destructor
  // takes it back off.
  SqliteDb(sqlite3* db, std::shared_ptr<DbHealth> health) : db_(db), health_(std::move(health)) {
    if (health_) health_->openConnections.fetch_add(1);
  }
  ~SqliteDb() override {
    if (health_) health_->openConnections.fetch_sub(1);
  }

  Dialect dialect() const override { return Dialect::Sqlite; }

  // Any successful run ends an outage recorded through classified(), so the first statement that
  // gets through after a lost file marks the database as back.
  Result<Rows> run(std::string_view sql, std::span<const Param> params) override {
    auto started = Clock::now();
    auto rows = runOn(sql, params);
    if (health_) health_->timed(Clock::now() - started);
    if (rows) reachable();
    return rows;
  }

  Status script(std::string_view sql) override {
    auto started = Clock::now();
    char* msg = nullptr;
    std::string text(sql);
    int rc = sqlite3_exec(db_.get(), text.c_str(), nullptr, nullptr, &msg);
    if (health_) health_->timed(Clock::now() - started);
    if (rc != SQLITE_OK) {
      std::string m = msg ? msg : "unknown error";
      sqlite3_free(msg);
      return Fail(classified(rc, "sqlite: " + m));
    }
    reachable();
    return {};
  }

  // BEGIN IMMEDIATE takes the write lock at the start, so a writer waits out the busy timeout
  // before doing any work instead of being refused later, when it tries to upgrade a read lock
  // partway through the transaction.
  Status begin(bool write) override { return script(write ? "BEGIN IMMEDIATE" : "BEGIN"); }
  Status commit() override { return script("COMMIT"); }
  // Errors are dropped here; a rollback with no open transaction only fails harmlessly.
  void rollback() override { (void)script("ROLLBACK"); }

 private:
  // Only failures of the file reach the health record, tagged with its current generation; a
  // statement's own errors, such as a constraint violation, stay ordinary errors.
  Error classified(int rc, std::string text) {
    if (!unreachableCode(rc)) return Error(std::move(text));
    Error e(ErrorKind::Unavailable, std::move(text));
    if (health_) health_->lost(e, health_->generation());
    return e;
  }
  // The down() check keeps restored() to one call per outage, not one per successful statement.
  void reachable() {
    if (health_ && health_->down()) health_->restored();
  }

  // A cached statement may still hold the previous call's bindings and position, hence the reset
  // and clear before binding. Parameter i goes to index i+1, matching the ?N that prepare() made
  // from $N.
  Result<Rows> runOn(std::string_view sql, std::span<const Param> params) {
    auto stmt = prepare(sql);
    if (!stmt) return Fail(stmt.error());
    sqlite3_stmt* s = *stmt;
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
    for (size_t i = 0; i < params.size(); ++i) {
      int idx = static_cast<int>(i + 1);
      int rc = SQLITE_OK;
      if (auto* v = std::get_if<int64_t>(&params[i])) {
        rc = sqlite3_bind_int64(s, idx, *v);
      } else if (auto* t = std::get_if<std::string_view>(&params[i])) {
        // SQLITE_TRANSIENT makes SQLite copy the text, because the view's bytes need not outlive
        // this call.
        rc = sqlite3_bind_text(s, idx, t->data(), static_cast<int>(t->size()), SQLITE_TRANSIENT);
      } else {
        rc = sqlite3_bind_null(s, idx);
      }
      if (rc != SQLITE_OK) return Fail(error("bind"));
    }
    Rows rows;
    for (;;) {
      int rc = sqlite3_step(s);
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) {
        // The error is read before the reset so that its code and message are the step's.
        auto e = error("step");
        sqlite3_reset(s);
        return Fail(e);
      }
      Row row;
      int n = sqlite3_column_count(s);
      row.cols.reserve(n);
      for (int c = 0; c < n; ++c) {
        if (sqlite3_column_type(s, c) == SQLITE_NULL) {
          row.cols.emplace_back();
        } else {
          // Every non-null value is read as text, so integers arrive as decimal strings, as in the
          // PostgreSQL text results.
          const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, c));
          row.cols.emplace_back(std::string(p, sqlite3_column_bytes(s, c)));
        }
      }
      rows.push_back(std::move(row));
    }
    // Resetting a finished statement ends its read of the database, so a cached statement does not
    // keep a read transaction open between calls.
    sqlite3_reset(s);
    return rows;
  }

  Error error(std::string_view what) {
    return classified(sqlite3_extended_errcode(db_.get()),
                      fmt::format("sqlite {}: {}", what, sqlite3_errmsg(db_.get())));
  }

  // The cache is keyed by the SQL as the caller wrote it, so "$1" is converted once and later
  // calls find the statement by the same text.
  Result<sqlite3_stmt*> prepare(std::string_view sql) {
    auto it = stmts_.find(sql);
    if (it != stmts_.end()) return it->second.get();
    // $N placeholders become SQLite's ?N, which bind by number.
    std::string text(sql);
    for (size_t i = 0; i + 1 < text.size(); ++i)
      if (text[i] == '$' && text[i + 1] >= '0' && text[i + 1] <= '9') text[i] = '?';
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v3(db_.get(), text.c_str(), static_cast<int>(text.size()),
                           SQLITE_PREPARE_PERSISTENT, &s, nullptr) != SQLITE_OK)
      return Fail(error("prepare"));
    stmts_.emplace(std::string(sql), std::unique_ptr<sqlite3_stmt, StmtFinalizer>(s));
    return s;
  }

  // Declared after the connection so that they are finalized before it closes.
  std::unique_ptr<sqlite3, SqliteCloser> db_;
  std::shared_ptr<DbHealth> health_;
  std::map<std::string, std::unique_ptr<sqlite3_stmt, StmtFinalizer>, std::less<>> stmts_;
};

}  // namespace

Result<std::unique_ptr<Db>> openSqlite(const std::string& path, std::shared_ptr<DbHealth> health) {
  sqlite3* raw = nullptr;
  // NOMUTEX leaves the connection without SQLite's own locking, so a connection must be used by
  // one thread at a time.
  int rc =
      sqlite3_open_v2(path.c_str(), &raw,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  // sqlite3_open_v2 can hand back a handle even when it fails; the guard closes it, and its
  // message is read before that.
  std::unique_ptr<sqlite3, SqliteCloser> guard(raw);
  if (rc != SQLITE_OK)
    return Fail(ErrorKind::Unavailable,
                fmt::format("open {}: {}", path, raw ? sqlite3_errmsg(raw) : "out of memory"));
  // Lock waits last up to 30 seconds; after that SQLITE_BUSY counts as unavailable.
  sqlite3_busy_timeout(raw, 30000);
  auto db = std::make_unique<SqliteDb>(guard.release(), std::move(health));
  // WAL lets readers run beside the one writer; FULL syncs the log at every
  // commit so that an acknowledged event survives a power cut.
  if (auto ok = db->script("PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; "
                           "PRAGMA foreign_keys=ON;");
      !ok)
    return Fail(ok.error().Wrap("open " + path));
  return std::unique_ptr<Db>(std::move(db));
}

// The copy is built in "<to>.partial" and renamed over `to` only once it is complete. Any leftover
// partial file is removed first.
Status backupSqlite(const std::string& path, const std::string& to) {
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
  std::unique_ptr<sqlite3, SqliteCloser> src(raw);
  if (rc != SQLITE_OK)
    return Fail(fmt::format("open {}: {}", path, raw ? sqlite3_errmsg(raw) : "out of memory"));
  sqlite3_busy_timeout(raw, 30000);
  std::string partial = to + ".partial";
  std::remove(partial.c_str());
  raw = nullptr;
  rc = sqlite3_open_v2(partial.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  std::unique_ptr<sqlite3, SqliteCloser> dst(raw);
  if (rc != SQLITE_OK)
    return Fail(fmt::format("open {}: {}", partial, raw ? sqlite3_errmsg(raw) : "out of memory"));
  sqlite3_backup* b = sqlite3_backup_init(dst.get(), "main", src.get(), "main");
  if (!b) return Fail(fmt::format("backup to {}: {}", to, sqlite3_errmsg(dst.get())));
  // A few pages at a time, so that writers get the lock between steps; a
  // write between steps makes the copy start over, which the loop allows.
  do {
    // 1024 pages per step; when busy or locked, it sleeps 20 ms and tries again.
    rc = sqlite3_backup_step(b, 1024);
    if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED) sqlite3_sleep(20);
  } while (rc == SQLITE_OK || rc == SQLITE_BUSY || rc == SQLITE_LOCKED);
  sqlite3_backup_finish(b);
  if (rc != SQLITE_DONE) {
    std::remove(partial.c_str());
    return Fail(fmt::format("backup to {}: {}", to, sqlite3_errstr(rc)));
  }
  // The destination is closed before the rename so that the finished copy is written out under its
  // final name.
  dst.reset();
  if (std::rename(partial.c_str(), to.c_str()) != 0)
    return Fail(Error::Sys("rename " + partial, errno));
  return {};
}

}  // namespace norvale::report
