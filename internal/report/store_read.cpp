// The store's read side: fleet, one device, its events, counters, episodes,
// violations, alerts and the chain export.

#include "internal/compliance/signer.h"
#include "internal/report/chain_block.h"
#include "internal/report/fleet_sort.h"
#include "internal/report/store_impl.h"

namespace norvale::report {

namespace {

// Upper bound for every page size, and the slice size of exportChain.
constexpr int64_t kMaxPage = 1000;

// Example: 0 becomes 1, 5000 becomes 1000, and 50 stays 50.
int64_t clampLimit(int64_t limit) { return limit < 1 ? 1 : (limit > kMaxPage ? kMaxPage : limit); }

// The first hour bucket of the last 24 hours.
int64_t dayAgoHour(UnixTime now) { return now / 3600 - 23; }

// Id and Severity both end with "id". fleet() builds the Severity ordering itself.
const char* sortColumn(FleetSort s) {
  switch (s) {
    case FleetSort::State:
      return "state";
    case FleetSort::LastSeen:
      return "last_seen";
    case FleetSort::LastEvent:
      return "last_event_at";
    case FleetSort::Repairs:
      return "repairs";
    case FleetSort::Violations:
      return "open_violations";
    case FleetSort::Id:
    case FleetSort::Severity:  // ordered by its own expression in fleet()
      break;
  }
  return "id";
}

// standbyUntil is reported only while the device is in Standby; in any other state it is 0.
DeviceSummary summaryOf(const DeviceRecord& d, int64_t repairs) {
  DeviceSummary s;
  s.id = d.id;
  s.state = d.state;
  s.stateSince = d.stateSince;
  // A stale standby_until from an earlier episode is therefore never shown.
  s.standbyUntil = d.state == DeviceState::Standby ? d.standbyUntil : 0;
  s.lastSeen = d.lastSeen;
  s.lastEventType = d.lastEventType;
  s.lastEventAt = d.lastEventAt;
  s.repairs24h = repairs;
  s.openViolations = d.openViolations;
  return s;
}

// COALESCE turns a device with no buckets into 0 instead of NULL.
Result<int64_t> repairsSince(Db& db, std::string_view device, int64_t hour) {
  auto rows =
      db.query("SELECT COALESCE(SUM(n), 0) FROM repair_counts WHERE device_id = $1 AND hour >= $2",
               {device, hour});
  if (!rows) return Fail(rows.error());
  return rows->empty() ? 0 : (*rows)[0].integer(0);
}

// A kind word parseViolation does not know reads as Forgery. A NULL ack_at leaves acknowledgedAt
// unset.
Violation violationFromRow(const Row& r) {
  Violation v;
  v.id = r.integer(0);
  v.device = r.text(1);
  v.epoch = r.integer(2);
  v.kind = parseViolation(r.text(3)).value_or(ViolationKind::Forgery);
  v.sequence = r.integer(4);
  v.detail = r.text(5);
  v.evidence = r.text(6);
  v.at = r.integer(7);
  if (!r.null(8)) v.acknowledgedAt = r.integer(8);
  v.acknowledgedBy = r.text(9);
  return v;
}

// State words parseState does not know read as Enforcing. A NULL ack_at leaves acknowledgedAt
// unset.
Alert alertFromRow(const Row& r) {
  Alert a;
  a.id = r.integer(0);
  a.device = r.text(1);
  a.from = parseState(r.text(2)).value_or(DeviceState::Enforcing);
  a.to = parseState(r.text(3)).value_or(DeviceState::Enforcing);
  a.reason = r.text(4);
  a.at = r.integer(5);
  if (!r.null(6)) a.acknowledgedAt = r.integer(6);
  a.acknowledgedBy = r.text(7);
  return a;
}

}  // namespace

// Counts the filtered devices, then reads one page in the requested order. The repairs of the last
// 24 hours are summed per row. For devices with open violations, the oldest open one is added.
Result<FleetPage> Store::fleet(const FleetQuery& q) {
  auto lease = impl_->pool->acquire();
  Db& db = *lease;
  // A zero q.now means the current clock.
  UnixTime now = q.now ? q.now : std::time(nullptr);
  std::vector<Param> params;
  // Kept alive in this scope because `params` holds only a view of it.
  std::string stateWord;
  std::string where = " WHERE 1 = 1";
  if (q.state) {
    stateWord = std::string(stateName(*q.state));
    // Placeholders are numbered from params.size(), so each filter takes the next free $n.
    params.emplace_back(std::string_view(stateWord));
    where += fmt::format(" AND state = ${}", params.size());
  }
  if (!q.idContains.empty()) {
    // Both instr (SQLite) and strpos (Postgres) return 0 when the text does not occur, so "> 0"
    // means "contains".
    params.emplace_back(std::string_view(q.idContains));
    where += fmt::format(" AND {}(id, ${}) > 0",
                         db.dialect() == Dialect::Sqlite ? "instr" : "strpos", params.size());
  }
  // Runs with the filter parameters only. The ordering and page parameters are appended
  // afterwards.
  auto total = db.run("SELECT COUNT(*) FROM devices" + where, params);
  if (!total) return Fail(total.error());
  FleetPage page;
  page.total = total->empty() ? 0 : (*total)[0].integer(0);

  // Severity ranks the states by kSeverityOrder; their words go in as
  // parameters, so that no SQL text names a state.
  std::array<std::string, kStateCount> severityWords;
  std::string order;
  // Each state in kSeverityOrder maps to its index, and an unlisted state ranks last at
  // kSeverityOrder.size(). last_seen then sorts opposite to the severity direction, so a
  // descending list puts the longest-quiet device first within each rank.
  if (q.sort == FleetSort::Severity) {
    order = "CASE state";
    for (size_t i = 0; i < kSeverityOrder.size(); ++i) {
      severityWords[i] = std::string(stateName(kSeverityOrder[i]));
      params.emplace_back(std::string_view(severityWords[i]));
      order += fmt::format(" WHEN ${} THEN {}", params.size(), i);
    }
    order += fmt::format(" ELSE {} END {}, last_seen {}", kSeverityOrder.size(),
                         q.descending ? "DESC" : "ASC", q.descending ? "ASC" : "DESC");
  } else {
    order = fmt::format("{} {}", sortColumn(q.sort), q.descending ? "DESC" : "ASC");
  }
  // hourAt is the $n of the hour, so the limit is hourAt+1 and the offset hourAt+2. Example: with
  // a state filter and no severity, $1 is the state, $2 the hour, $3 the limit and $4 the offset.
  params.emplace_back(dayAgoHour(now));
  size_t hourAt = params.size();
  params.emplace_back(clampLimit(q.limit));
  params.emplace_back(std::max<int64_t>(0, q.offset));
  const std::string repairs = fmt::format(
      "(SELECT COALESCE(SUM(n), 0) FROM repair_counts r WHERE r.device_id = devices.id AND "
      "r.hour >= ${}) AS repairs",
      hourAt);
  std::string sql;
  // Sorting by repairs needs the sum for every filtered device, so the page is cut after it is
  // computed.
  if (q.sort == FleetSort::Repairs) {
    sql = fmt::format("SELECT {}, {} FROM devices{} ORDER BY {}, id LIMIT ${} OFFSET ${}",
                      kDeviceColumns, repairs, where, order, hourAt + 1, hourAt + 2);
  } else {
    // The page's ids first, so that the repairs are summed for its rows
    // alone and not for every device the sort passes over.
    sql = fmt::format(
        "SELECT {}, {} FROM devices WHERE id IN (SELECT id FROM devices{} ORDER BY {}, id LIMIT "
        "${} OFFSET ${}) ORDER BY {}, id",
        kDeviceColumns, repairs, where, order, hourAt + 1, hourAt + 2, order);
  }
  auto rows = db.run(sql, params);
  if (!rows) return Fail(rows.error());
  // Column 20 is the repairs sum, right after the 20 columns of kDeviceColumns.
  for (const auto& r : *rows) page.devices.push_back(summaryOf(deviceFromRow(r), r.integer(20)));
  // Only for the page's rows, and only those with something open: SQLite
  // would otherwise work a subquery out for every device before sorting.
  for (DeviceSummary& d : page.devices) {
    if (d.openViolations == 0) continue;
    // The lowest id among open rows is taken as the oldest.
    auto oldest = db.query(
        "SELECT kind, at FROM violations WHERE device_id = $1 AND ack_at IS NULL ORDER BY id "
        "LIMIT 1",
        {d.id});
    if (!oldest) return Fail(oldest.error());
    if (oldest->empty()) continue;
    d.oldestOpenViolation = parseViolation((*oldest)[0].text(0));
    d.oldestOpenViolationAt = (*oldest)[0].integer(1);
  }
  return page;
}

// Counts are indexed by the state's enum value; a state word parseState does not know is left out.
Result<StateCounts> Store::stateCounts() {
  auto lease = impl_->pool->acquire();
  auto rows = lease->query("SELECT state, COUNT(*) FROM devices GROUP BY state");
  if (!rows) return Fail(rows.error());
  StateCounts counts{};
  for (const auto& r : *rows)
    if (auto s = parseState(r.text(0))) counts[static_cast<size_t>(*s)] = r.integer(1);
  return counts;
}

// Returns an empty optional for an unknown id. The repairs cover the same 24 hour buckets as the
// fleet list.
Result<std::optional<DeviceDetail>> Store::device(std::string_view id, UnixTime now) {
  auto lease = impl_->pool->acquire();
  Db& db = *lease;
  auto row = loadDevice(db, id, false);
  if (!row) return Fail(row.error());
  if (!*row) return std::optional<DeviceDetail>();
  const DeviceRecord& d = **row;
  auto repairs = repairsSince(db, id, dayAgoHour(now));
  if (!repairs) return Fail(repairs.error());
  DeviceDetail out;
  out.summary = summaryOf(d, *repairs);
  out.stateReason = d.stateReason;
  out.publicKey = d.publicKey;
  // The fingerprint is the first 16 characters of the base64 SHA-256 of the decoded key. It is
  // left unset when the key does not decode.
  if (auto raw = compliance::base64urlDecode(d.publicKey))
    out.keyFingerprint = compliance::sha256Base64(*raw).substr(0, 16);
  out.epoch = d.epoch;
  out.pendingKey = d.pendingKey;
  out.headSequence = d.headSeq;
  out.headHash = d.headHash;
  out.posture = postureOf(d.posture, d.postureAt);
  out.registeredAt = d.registeredAt;
  return std::optional<DeviceDetail>(std::move(out));
}

Result<EventPage> Store::events(const EventQuery& q) {
  auto lease = impl_->pool->acquire();
  Db& db = *lease;
  int64_t epoch = 0;
  // Without an epoch, the device's current epoch is used. An unknown device gives an empty page.
  if (q.epoch) {
    epoch = *q.epoch;
  } else {
    auto row = db.query("SELECT epoch FROM devices WHERE id = $1", {q.device});
    if (!row) return Fail(row.error());
    if (row->empty()) return EventPage{};
    epoch = (*row)[0].integer(0);
  }
  return readEvents(db, q, epoch);
}

Result<std::vector<RepairDay>> Store::repairsByDay(std::string_view device, UnixTime from,
                                                   UnixTime to) {
  // Floor division for times before 1970: from = -1 gives 0 - 1 = day -1, not day 0.
  int64_t firstDay = from / 86400 - (from < 0 && from % 86400 ? 1 : 0);
  int64_t lastDay = to / 86400 - (to < 0 && to % 86400 ? 1 : 0);
  // Rejects a reversed range or one over 3660 days, which allows at most 3661 entries.
  if (lastDay < firstDay || lastDay - firstDay > 3660) return Fail("bad day range");
  std::vector<RepairDay> days(static_cast<size_t>(lastDay - firstDay + 1));
  for (size_t i = 0; i < days.size(); ++i)
    days[i].day = dayOf((firstDay + static_cast<int64_t>(i)) * 86400);
  auto lease = impl_->pool->acquire();
  auto rows = lease->query(
      "SELECT hour, kind, n FROM repair_counts WHERE device_id = $1 AND hour >= $2 AND hour < $3",
      {device, firstDay * 24, (lastDay + 1) * 24});
  if (!rows) return Fail(rows.error());
  for (const auto& r : *rows) {
    int64_t day = r.integer(0) / 24 - firstDay;
    int64_t kind = r.integer(1);
    // Rows outside the day range or with an unknown repair kind are skipped rather than failing
    // the read.
    if (day < 0 || day >= static_cast<int64_t>(days.size()) || kind < 0 ||
        kind >= static_cast<int64_t>(kRepairKinds))
      continue;
    days[static_cast<size_t>(day)].counts[static_cast<size_t>(kind)] += r.integer(2);
  }
  return days;
}

// Newest start first. id breaks ties between episodes that started in the same second.
Result<std::vector<StandbyEpisode>> Store::standbyEpisodes(std::string_view device, int64_t limit) {
  auto lease = impl_->pool->acquire();
  auto rows = lease->query(
      "SELECT epoch, start_at, planned_end, end_at FROM standby_episodes WHERE device_id = $1 "
      "ORDER BY start_at DESC, id DESC LIMIT $2",
      {device, clampLimit(limit)});
  if (!rows) return Fail(rows.error());
  std::vector<StandbyEpisode> out;
  for (const auto& r : *rows) {
    StandbyEpisode e;
    e.epoch = r.integer(0);
    e.start = r.integer(1);
    e.plannedEnd = r.integer(2);
    if (!r.null(3)) e.end = r.integer(3);
    out.push_back(e);
  }
  return out;
}

namespace {

// Violations and alerts are listed alike: newest first, of one device or
// all, all or only the open ones, a page at a time.
Result<Rows> listNewestFirst(DbPool& pool, std::string_view select,
                             const std::optional<std::string>& device, bool openOnly, int64_t limit,
                             int64_t offset) {
  auto lease = pool.acquire();
  std::vector<Param> params;
  // "WHERE 1 = 1" lets every filter be appended as " AND ...".
  std::string sql = fmt::format("{} WHERE 1 = 1", select);
  if (device) {
    params.emplace_back(std::string_view(*device));
    sql += fmt::format(" AND device_id = ${}", params.size());
  }
  if (openOnly) sql += " AND ack_at IS NULL";
  params.emplace_back(clampLimit(limit));
  params.emplace_back(std::max<int64_t>(0, offset));
  // The limit and offset are always the last two parameters. Example: with a device, $1 is the
  // device, $2 the limit and $3 the offset; without one, $1 and $2.
  sql += fmt::format(" ORDER BY id DESC LIMIT ${} OFFSET ${}", params.size() - 1, params.size());
  return lease->run(sql, params);
}

}  // namespace

Result<std::vector<Violation>> Store::violations(const ViolationQuery& q) {
  auto rows = listNewestFirst(*impl_->pool,
                              "SELECT id, device_id, epoch, kind, seq, detail, evidence, at, "
                              "ack_at, ack_by FROM violations",
                              q.device, q.openOnly, q.limit, q.offset);
  if (!rows) return Fail(rows.error());
  std::vector<Violation> out;
  for (const auto& r : *rows) out.push_back(violationFromRow(r));
  return out;
}

Result<std::vector<Alert>> Store::alerts(const AlertQuery& q) {
  auto rows = listNewestFirst(
      *impl_->pool,
      "SELECT id, device_id, from_state, to_state, reason, at, ack_at, ack_by FROM alerts",
      q.device, q.openOnly, q.limit, q.offset);
  if (!rows) return Fail(rows.error());
  std::vector<Alert> out;
  for (const auto& r : *rows) out.push_back(alertFromRow(r));
  return out;
}

// The device, when given, is always the only parameter, so it is $1. Counts every matching alert;
// there is no page.
Result<int64_t> Store::alertCount(const AlertQuery& q) {
  auto lease = impl_->pool->acquire();
  std::vector<Param> params;
  std::string sql = "SELECT COUNT(*) FROM alerts WHERE 1 = 1";
  if (q.device) {
    params.emplace_back(std::string_view(*q.device));
    sql += " AND device_id = $1";
  }
  if (q.openOnly) sql += " AND ack_at IS NULL";
  auto rows = lease->run(sql, params);
  if (!rows) return Fail(rows.error());
  return rows->empty() ? 0 : (*rows)[0].integer(0);
}

// Without an epoch, the device's current epoch is used. The result is empty for an unknown device
// or when no key row exists for that epoch.
Result<std::optional<Store::ChainKey>> Store::chainKey(std::string_view device,
                                                       std::optional<int64_t> epoch) {
  auto lease = impl_->pool->acquire();
  Db& db = *lease;
  ChainKey out;
  if (epoch) {
    out.epoch = *epoch;
  } else {
    auto row = db.query("SELECT epoch FROM devices WHERE id = $1", {device});
    if (!row) return Fail(row.error());
    if (row->empty()) return std::optional<ChainKey>();
    out.epoch = (*row)[0].integer(0);
  }
  auto key = db.query("SELECT public_key FROM device_keys WHERE device_id = $1 AND epoch = $2",
                      {device, out.epoch});
  if (!key) return Fail(key.error());
  if (key->empty()) return std::optional<ChainKey>();
  out.publicKey = (*key)[0].text(0);
  return std::optional<ChainKey>(std::move(out));
}

Result<std::vector<Store::ChainLine>> Store::chainSlice(std::string_view device, int64_t epoch,
                                                        int64_t afterSequence, int64_t limit) {
  auto lease = impl_->pool->acquire();
  std::vector<ChainLine> out;
  auto ok = walkChain(*lease, device, epoch, afterSequence, limit,
                      [&](int64_t seq, std::string_view line) {
                        out.push_back({seq, std::string(line)});
                      });
  if (!ok) return Fail(ok.error());
  return out;
}

Result<Store::ChainPiece> Store::chainPiece(std::string_view device, int64_t epoch,
                                            ChainCursor& cursor) {
  auto lease = impl_->pool->acquire();
  ChainPiece out;
  // A block of heartbeats without growing the buffer on the way.
  out.text.reserve(2 * blocks::kBlockEvents * 768);
  auto lines = readChainPiece(*lease, device, epoch, cursor, out.text);
  if (!lines) return Fail(lines.error());
  out.lines = *lines;
  return out;
}

// Returns the epoch's public key, also when `line` stops the export early by returning false.
Result<std::string> Store::exportChain(std::string_view device, std::optional<int64_t> epoch,
                                       const std::function<bool(std::string_view)>& line) {
  auto key = chainKey(device, epoch);
  if (!key) return Fail(key.error());
  if (!*key) return Fail("no such device or epoch");
  // In slices, so that a chain of a million events never sits in memory whole.
  int64_t after = INT64_MIN;
  for (;;) {
    // Each slice resumes after the last sequence read. A short slice ends the loop; a full one
    // asks again, which may return nothing.
    auto rows = chainSlice(device, (*key)->epoch, after, kMaxPage);
    if (!rows) return Fail(rows.error());
    for (const auto& r : *rows)
      if (!line(r.line)) return (*key)->publicKey;
    if (rows->size() < static_cast<size_t>(kMaxPage)) break;
    after = rows->back().sequence;
  }
  return (*key)->publicKey;
}

}  // namespace norvale::report
