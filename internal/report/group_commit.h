#pragma once

// Group commit: the writes of many concurrent requests share one
// transaction, so that one sync of the database's log makes all of them
// durable instead of one sync each.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/report/db.h"

namespace norvale::report {

class GroupCommit {
 public:
  // A job runs inside its own savepoint; a failed job is undone alone. It
  // may run more than once when the whole transaction has to be retried,
  // so it must start from what it reads in the database. The writes a job
  // holds (Db::hold: blocks being packed) are sent before its transaction
  // commits, and dropped with the job, or with the pass, that is undone.
  using Job = std::function<Status(Db&)>;

  // One lane per connection. Jobs with the same key always go to the same
  // lane, and inside a transaction jobs run ordered by key, so that two
  // transactions (also of two processes sharing a database) take their row
  // locks in the same order and never wait on each other in a circle.
  explicit GroupCommit(std::vector<std::unique_ptr<Db>> connections);
  ~GroupCommit();

  // Blocks until the transaction holding the job has committed (or failed);
  // returns the job's own status, or the commit's error.
  Status run(std::string_view key, Job job);

  // For the metrics page: jobs waiting in the lanes now, and every job's
  // time from its arrival to its transaction's end, summed.
  struct Figures {
    int64_t queued = 0;
    uint64_t jobs = 0;
    uint64_t waitMicros = 0;
  };
  Figures figures() const;

 private:
  struct Pending;
  struct Lane;
  void commitBatch(Lane& lane, std::vector<Pending*>& batch);

  std::vector<std::unique_ptr<Lane>> lanes_;
  std::atomic<int64_t> queued_{0};
  std::atomic<uint64_t> jobs_{0};
  std::atomic<uint64_t> waitMicros_{0};
};

}  // namespace norvale::report
