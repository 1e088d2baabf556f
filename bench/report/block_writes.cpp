// The direct fill's writes, recorded on the workers and sent on one
// connection.

#include "bench/report/block_writes.h"

#include <algorithm>
#include <cstdio>

namespace norvale::reportload {

namespace nr = report;
using Clock = std::chrono::steady_clock;

Result<nr::Rows> Recorder::run(std::string_view, std::span<const nr::Param>) {
  return Fail("the recorder keeps writes only");
}

Status Recorder::script(std::string_view) { return Fail("the recorder keeps writes only"); }

Status Recorder::defer(std::string_view sql, std::span<const nr::Param> params) {
  Statement s{std::string(sql), {}};
  for (const auto& p : params) {
    if (const auto* text = std::get_if<std::string_view>(&p))
      s.params.emplace_back(std::string(*text));
    else if (const auto* n = std::get_if<int64_t>(&p))
      s.params.emplace_back(*n);
    else
      s.params.emplace_back(nullptr);
  }
  kept.push_back(std::move(s));
  return {};
}

void WriteQueue::push(Pending p) {
  std::unique_lock lock(mu_);
  room_.wait(lock, [&] { return items_.size() < kMaxWaiting; });
  items_.push_back(std::move(p));
  ready_.notify_one();
}

bool WriteQueue::pop(Pending& out) {
  std::unique_lock lock(mu_);
  ready_.wait(lock, [&] { return !items_.empty() || closed_; });
  if (items_.empty()) return false;
  out = std::move(items_.front());
  items_.pop_front();
  room_.notify_one();
  return true;
}

void WriteQueue::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  ready_.notify_all();
}

void progress(const char* what, int64_t done, int64_t total, Clock::time_point t0) {
  double s = std::chrono::duration<double>(Clock::now() - t0).count();
  std::fprintf(stderr, "%s: %lld of %lld events (%.0f%%), %.0f events/s\n", what,
               static_cast<long long>(done), static_cast<long long>(total),
               100.0 * static_cast<double>(done) / static_cast<double>(std::max<int64_t>(total, 1)),
               static_cast<double>(done) / std::max(s, 1e-9));
}

namespace {

Status replay(nr::Db& db, const Recorder::Statement& s) {
  std::vector<nr::Param> params;
  params.reserve(s.params.size());
  for (const auto& v : s.params)
    std::visit([&](const auto& x) { params.emplace_back(nr::Param(x)); }, v);
  return db.defer(s.sql, params);
}

}  // namespace

Status writeBlocks(nr::Db& db, WriteQueue& queue, std::atomic<int64_t>& written, int64_t total,
                   Clock::time_point t0) {
  auto told = Clock::now();
  Pending p;
  Status failed;
  while (queue.pop(p)) {
    if (!failed) continue;
    failed = nr::inTransaction(db, [&]() -> Status {
      for (const auto& s : p.statements)
        if (auto ok = replay(db, s); !ok) return ok;
      return db.flush();
    });
    written += p.events;
    if (Clock::now() - told > std::chrono::seconds(5)) {
      progress("blocks", written, total, t0);
      told = Clock::now();
    }
  }
  return failed;
}

}  // namespace norvale::reportload
