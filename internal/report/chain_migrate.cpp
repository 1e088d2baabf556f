// Converting one-row-per-event chains into blocks. Each step takes the
// next run of one device's epoch from the old table, seals it into blocks
// by the same rule uploads follow, and deletes what it moved, all in one
// transaction: whatever a kill interrupts is rolled back and done again.

#include "internal/report/chain_migrate.h"

#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "internal/report/chain_block.h"
#include "internal/report/chain_store.h"

namespace norvale::report {

namespace {

constexpr int64_t kRowsPerStep = 16 * static_cast<int64_t>(blocks::kBlockEvents);

struct Cursor {
  std::string device;
  int64_t epoch = INT64_MIN;
  int64_t seq = INT64_MIN;
};

Result<bool> oldTableExists(Db& db) {
  auto rows = db.dialect() == Dialect::Sqlite
                  ? db.query(
                        "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = "
                        "'events'")
                  : db.query(
                        "SELECT COUNT(*) FROM pg_tables WHERE schemaname = current_schema() "
                        "AND tablename = 'events'");
  if (!rows) return Fail(rows.error());
  return (*rows)[0].integer(0) > 0;
}

// One step: how many events it moved; 0 when none were left (the old
// table is gone then).
Result<int64_t> step(Db& db, Cursor& at) {
  return inTransaction(db, [&]() -> Result<int64_t> {
    if (db.dialect() == Dialect::Postgres) {
      if (auto ok = db.exec("SELECT pg_advisory_xact_lock(7271901)"); !ok) return Fail(ok.error());
    }
    auto exists = oldTableExists(db);
    if (!exists) return Fail(exists.error());
    if (!*exists) return int64_t{0};
    // From where the last step stopped, so that no step walks over what the
    // ones before it deleted.
    auto next = db.query(
        "SELECT device_id, epoch, seq FROM events WHERE (device_id, epoch, seq) >= ($1, $2, $3) "
        "ORDER BY device_id, epoch, seq LIMIT 1",
        {at.device, at.epoch, at.seq});
    if (!next) return Fail(next.error());
    if (next->empty()) {
      // Another server's step may have moved rows behind the cursor.
      auto any = db.query("SELECT device_id, epoch, seq FROM events LIMIT 1");
      if (!any) return Fail(any.error());
      if (any->empty()) {
        if (auto ok = db.script("DROP TABLE events"); !ok) return Fail(ok.error());
        return int64_t{0};
      }
      next = std::move(any);
    }
    at = {(*next)[0].text(0), (*next)[0].integer(1), (*next)[0].integer(2)};
    auto rows = db.query(
        "SELECT seq, created_at, received_at, line FROM events WHERE device_id = $1 AND epoch = "
        "$2 AND seq >= $3 ORDER BY seq LIMIT $4",
        {at.device, at.epoch, at.seq, kRowsPerStep});
    if (!rows) return Fail(rows.error());
    const Rows& r = *rows;
    const bool runEnds = r.size() < static_cast<size_t>(kRowsPerStep);

    size_t from = 0;
    blocks::OpenBlock open;
    auto seal = [&](size_t to) -> Status {
      std::vector<BlockEvent> events;
      events.reserve(to - from);
      for (size_t i = from; i < to; ++i)
        events.push_back({r[i].text(3), r[i].integer(1), r[i].integer(2)});
      auto ok = insertBlock(db, at.device, at.epoch, r[from].integer(0), events);
      from = to;
      open = {};
      return ok;
    };
    for (size_t i = 0; i < r.size(); ++i) {
      bool gap = i > from && r[i].integer(0) != r[i - 1].integer(0) + 1;
      if (gap || blocks::startsNewBlock(open, r[i].integer(1))) {
        if (auto ok = seal(i); !ok) return Fail(ok.error());
      }
      if (open.count++ == 0) open.firstCreated = r[i].integer(1);
      if (open.count == blocks::kBlockEvents) {
        if (auto ok = seal(i + 1); !ok) return Fail(ok.error());
      }
    }
    // The epoch's last events stay open, as an upload would have left them;
    // a step cut short by its size leaves them for the next step.
    if (runEnds) {
      for (size_t i = from; i < r.size(); ++i) {
        if (auto ok = db.exec(
                "INSERT INTO chain_tail (device_id, epoch, seq, created_at, received_at, line) "
                "VALUES ($1, $2, $3, $4, $5, $6)",
                {at.device, at.epoch, r[i].integer(0), r[i].integer(1), r[i].integer(2),
                 r[i].text(3)});
            !ok)
          return Fail(ok.error());
      }
      from = r.size();
    }
    int64_t last = r[from - 1].integer(0);
    if (auto ok = db.exec(
            "DELETE FROM events WHERE device_id = $1 AND epoch = $2 AND seq >= $3 AND seq <= $4",
            {at.device, at.epoch, at.seq, last});
        !ok)
      return Fail(ok.error());
    at.seq = last + 1;
    return static_cast<int64_t>(from);
  });
}

}  // namespace

Result<bool> convertEventsToBlocks(Db& db, const Logf& log, size_t transactions) {
  using Clock = std::chrono::steady_clock;
  auto exists = oldTableExists(db);
  if (!exists) return Fail(exists.error());
  if (!*exists) return true;
  auto count = db.query("SELECT COUNT(*) FROM events");
  if (!count) return Fail(count.error());
  const int64_t total = (*count)[0].integer(0);
  if (total > 0) log(fmt::format("migrate: storing {} events in per-device blocks", total));
  const auto start = Clock::now();
  auto lastSaid = start;
  auto rate = [&](int64_t n) {
    double s = std::chrono::duration<double>(Clock::now() - start).count();
    return s > 0 ? static_cast<int64_t>(static_cast<double>(n) / s) : n;
  };
  Cursor at;
  int64_t moved = 0;
  for (size_t t = 0; t < transactions; ++t) {
    auto n = step(db, at);
    if (!n) return Fail(n.error().Wrap("store events in blocks"));
    if (*n == 0) {
      if (total > 0)
        log(fmt::format("migrate: {} events in blocks, {} events/s", moved, rate(moved)));
      return true;
    }
    moved += *n;
    if (Clock::now() - lastSaid >= std::chrono::seconds(2) || moved == *n) {
      lastSaid = Clock::now();
      log(fmt::format("migrate: {} of {} events in blocks ({}%), {} events/s", moved, total,
                      total ? moved * 100 / total : 100, rate(moved)));
    }
  }
  return false;
}

}  // namespace norvale::report
