// Group commit by leader election: the first caller to find its lane idle
// commits everything queued on it, the others wait for their result.

#include "internal/report/group_commit.h"

#include <algorithm>
#include <chrono>
#include <tuple>
#include <utility>

namespace norvale::report {

struct GroupCommit::Pending {
  std::string_view key;
  Job* job = nullptr;
  Status result;
  bool done = false;
};

struct GroupCommit::Lane {
  std::unique_ptr<Db> db;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Pending*> queue;
  bool busy = false;
};

namespace {

// Enough for a burst of uploads, small enough that one transaction's locks
// and memory stay modest.
constexpr size_t kMaxJobsPerCommit = 256;
constexpr int kAttempts = 3;

}  // namespace

GroupCommit::GroupCommit(std::vector<std::unique_ptr<Db>> connections) {
  for (auto& c : connections) {
    auto lane = std::make_unique<Lane>();
    lane->db = std::move(c);
    lanes_.push_back(std::move(lane));
  }
}

GroupCommit::~GroupCommit() = default;

Status GroupCommit::run(std::string_view key, Job job) {
  Lane& lane = *lanes_[std::hash<std::string_view>{}(key) % lanes_.size()];
  Pending me{key, &job, {}, false};
  auto arrived = std::chrono::steady_clock::now();
  queued_.fetch_add(1, std::memory_order_relaxed);
  std::unique_lock lock(lane.mu);
  lane.queue.push_back(&me);
  while (!me.done) {
    if (lane.busy) {
      lane.cv.wait(lock);
      continue;
    }
    lane.busy = true;
    size_t n = std::min(lane.queue.size(), kMaxJobsPerCommit);
    std::vector<Pending*> batch(lane.queue.begin(), lane.queue.begin() + static_cast<long>(n));
    lane.queue.erase(lane.queue.begin(), lane.queue.begin() + static_cast<long>(n));
    queued_.fetch_sub(static_cast<int64_t>(n), std::memory_order_relaxed);
    lock.unlock();
    commitBatch(lane, batch);
    lock.lock();
    for (Pending* p : batch) p->done = true;
    lane.busy = false;
    lane.cv.notify_all();
  }
  lock.unlock();
  jobs_.fetch_add(1, std::memory_order_relaxed);
  waitMicros_.fetch_add(static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                                  std::chrono::steady_clock::now() - arrived)
                                                  .count()),
                        std::memory_order_relaxed);
  return me.result;
}

GroupCommit::Figures GroupCommit::figures() const {
  return {queued_.load(), jobs_.load(), waitMicros_.load()};
}

void GroupCommit::commitBatch(Lane& lane, std::vector<Pending*>& batch) {
  // One device's jobs keep their arrival order: ties go by position. (Not
  // std::stable_sort: libstdc++ 12 builds it on a helper clang flags as
  // deprecated.)
  std::vector<std::pair<Pending*, size_t>> order;
  order.reserve(batch.size());
  for (size_t i = 0; i < batch.size(); ++i) order.emplace_back(batch[i], i);
  std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
    return std::tie(a.first->key, a.second) < std::tie(b.first->key, b.second);
  });
  for (size_t i = 0; i < order.size(); ++i) batch[i] = order[i].first;
  Db& db = *lane.db;
  // Jobs rarely fail, so the batch first runs without a savepoint around
  // each job (two statements fewer per job, two round trips on PostgreSQL).
  // A job that fails undoes the whole transaction then, and the batch runs
  // again with savepoints, where a failed job is undone alone.
  bool savepoints = false;
  int attempts = kAttempts;
  Status outcome;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    bool jobFailed = false;
    // A job's failure stays in its own result; only the commit fails all.
    outcome = inTransaction(db, [&]() -> Status {
      for (Pending* p : batch) {
        if (!savepoints) {
          p->result = (*p->job)(db);
          if (!p->result) {
            jobFailed = true;
            return p->result;
          }
          continue;
        }
        if (auto ok = db.script("SAVEPOINT job"); !ok) {
          p->result = ok;
          continue;
        }
        p->result = (*p->job)(db);
        // A write the job held or left to send with later ones fails it too.
        if (p->result) p->result = db.sendHeld();
        if (p->result) p->result = db.flush();
        if (!p->result) {
          db.dropHeld();
          (void)db.script("ROLLBACK TO SAVEPOINT job");
        }
        (void)db.script("RELEASE SAVEPOINT job");
      }
      // Without savepoints, a held-back statement that fails must not
      // surface only at the commit, where it would fail every job.
      if (!savepoints) {
        auto ok = db.sendHeld();
        if (ok) ok = db.flush();
        if (!ok) {
          jobFailed = true;
          return ok;
        }
      }
      return {};
    });
    if (outcome) return;
    if (jobFailed) {
      savepoints = true;
      ++attempts;  // the pass that found the failing job is not a retry
    }
  }
  for (Pending* p : batch)
    if (p->result) p->result = outcome;
}

}  // namespace norvale::report
