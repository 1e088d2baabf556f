#pragma once

// The direct fill's writes: rows the store's block writer produced on a
// worker thread, kept as statements, queued, and sent on one connection.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "internal/report/db.h"

namespace norvale::reportload {

// Keeps the writes handed to it instead of sending them, so that the store's
// block writer (packing included) runs on any thread and one connection
// sends what it wrote later. Its transactions are empty shells: a writer
// that holds its row until the transaction ends hands it over at the end.
class Recorder final : public report::Db {
 public:
  using Value = std::variant<std::nullptr_t, int64_t, std::string>;
  struct Statement {
    std::string sql;
    std::vector<Value> params;
  };
  explicit Recorder(report::Dialect d) : dialect_(d) {}
  report::Dialect dialect() const override { return dialect_; }
  Result<report::Rows> run(std::string_view sql, std::span<const report::Param> params) override;
  Status script(std::string_view sql) override;
  Status defer(std::string_view sql, std::span<const report::Param> params) override;
  Status begin(bool) override { return {}; }
  Status commit() override { return {}; }
  void rollback() override {}

  std::vector<Statement> kept;

 private:
  report::Dialect dialect_;
};

// Blocks packed by the workers, waiting for the one connection that writes.
struct Pending {
  std::vector<Recorder::Statement> statements;
  int64_t events = 0;
};

// Bounded, so that workers far ahead of the database wait instead of
// filling memory.
class WriteQueue {
 public:
  void push(Pending p);
  // False once closed and drained.
  bool pop(Pending& out);
  void close();

 private:
  static constexpr size_t kMaxWaiting = 64;
  std::mutex mu_;
  std::condition_variable ready_, room_;
  std::deque<Pending> items_;
  bool closed_ = false;
};

// "what: N of M events (P%), R events/s" on standard error.
void progress(const char* what, int64_t done, int64_t total,
              std::chrono::steady_clock::time_point t0);

// Sends the queued blocks on `db`, one worker's batch a transaction, until
// the queue is closed; progress every 5 seconds. After a failure the rest
// is drained unsent, so that the workers finish, and the failure returned.
Status writeBlocks(report::Db& db, WriteQueue& queue, std::atomic<int64_t>& written, int64_t total,
                   std::chrono::steady_clock::time_point t0);

}  // namespace norvale::reportload
