// The store's rows for the device protocol and the administrator's actions:
// every statement that writes what the device rules decided.

#include <algorithm>

#include <fmt/format.h>

#include "internal/report/sql_text.h"
#include "internal/report/store_impl.h"

namespace norvale::report {

// Does nothing for an empty list. The lock serialises delivery with any change to `sink`. When no
// sink is set, the alerts are dropped. Otherwise each alert goes to the sink in the order it was
// raised.
void Store::Impl::deliver(const std::vector<Alert>& raised) {
  if (raised.empty()) return;
  std::lock_guard lock(sinkMu);
  if (!sink) return;
  for (const auto& a : raised) sink(a);
}

// Indexes follow the order of kDeviceColumns, 0 through 19. Flags are stored as integers, and any
// nonzero value reads as true. A state word that parseState does not know reads as Enforcing.
DeviceRecord deviceFromRow(const Row& r) {
  DeviceRecord d;
  d.id = r.text(0);
  d.publicKey = r.text(1);
  d.epoch = r.integer(2);
  d.epochOpen = r.integer(3) != 0;
  d.pendingKey = r.text(4);
  d.headSeq = r.integer(5);
  d.headHash = r.text(6);
  d.lastEventType = r.text(7);
  d.lastEventAt = r.integer(8);
  d.registeredAt = r.integer(9);
  d.lastSeen = r.integer(10);
  d.openViolations = r.integer(11);
  d.standbyUntil = r.integer(12);
  d.profileMissing = r.integer(13) != 0;
  d.relayOn = r.integer(14) != 0;
  d.posture = r.text(15);
  d.postureAt = r.integer(16);
  d.state = parseState(r.text(17)).value_or(DeviceState::Enforcing);
  d.stateSince = r.integer(18);
  d.stateReason = r.text(19);
  return d;
}

// Returns an empty optional when no row has the id. On SQLite the plain SELECT is used even when
// `lock` is set.
Result<std::optional<DeviceRecord>> loadDevice(Db& db, std::string_view id, bool lock) {
  // Built once: this runs in the writer lanes for every upload.
  static const std::string plain =
      fmt::format("SELECT {} FROM devices WHERE id = $1", kDeviceColumns);
  // Postgres row lock: other writers of this device wait until the caller's transaction ends.
  static const std::string locked = plain + " FOR UPDATE";
  bool forUpdate = lock && db.dialect() == Dialect::Postgres;
  auto rows = db.query(forUpdate ? locked : plain, {id});
  if (!rows) return Fail(rows.error());
  if (rows->empty()) return std::optional<DeviceRecord>();
  return std::optional<DeviceRecord>(deviceFromRow((*rows)[0]));
}

// Writes every column the device rules can change, with id as $1. registered_at is not in the
// statement, so it never changes after insertDevice. Flags go out as 0 or 1. An empty posture is
// stored as NULL, not as an empty string.
Status saveDevice(Db& db, const DeviceRecord& d) {
  std::string_view posture = d.posture;
  return db.later(
      "UPDATE devices SET public_key = $2, epoch = $3, epoch_open = $4, pending_key = $5, "
      "head_seq = $6, head_hash = $7, last_event_type = $8, last_event_at = $9, last_seen = $10, "
      "open_violations = $11, standby_until = $12, profile_missing = $13, relay_on = $14, "
      "posture = $15, posture_at = $16, state = $17, state_since = $18, state_reason = $19 "
      "WHERE id = $1",
      {d.id, d.publicKey, d.epoch, int64_t{d.epochOpen}, d.pendingKey, d.headSeq, d.headHash,
       d.lastEventType, d.lastEventAt, d.lastSeen, d.openViolations, d.standbyUntil,
       int64_t{d.profileMissing}, int64_t{d.relayOn},
       posture.empty() ? Param(nullptr) : Param(posture), d.postureAt, stateName(d.state),
       d.stateSince, d.stateReason});
}

// Only the registration columns are written here; the rest of the record is left to later
// saveDevice calls.
Result<bool> insertDevice(Db& db, const DeviceRecord& d) {
  // RETURNING yields a row only when this insert made the device, also when
  // another server registers the same id at the same moment.
  auto made = db.query(
      "INSERT INTO devices (id, public_key, epoch, registered_at, last_seen, state, state_since, "
      "state_reason) VALUES ($1, $2, $3, $4, $5, $6, $7, $8) ON CONFLICT (id) DO NOTHING "
      "RETURNING id",
      {d.id, d.publicKey, d.epoch, d.registeredAt, d.lastSeen, stateName(d.state), d.stateSince,
       d.stateReason});
  // True only when RETURNING produced the row. A conflicting id gives an empty result and so
  // false.
  if (!made) return Fail(made.error());
  return !made->empty();
}

// Stores d.epoch and d.publicKey as they stand. approveKey calls this only after approvePendingKey
// has changed the record, so the row carries the new epoch and its key.
Status insertKey(Db& db, const DeviceRecord& d, UnixTime since, std::string_view approvedBy) {
  return db.exec(
      "INSERT INTO device_keys (device_id, epoch, public_key, since, approved_by) "
      "VALUES ($1, $2, $3, $4, $5)",
      {d.id, d.epoch, d.publicKey, since, approvedBy});
}

// A missing acknowledgedAt is written as NULL.
Status insertAlert(Db& db, Alert& a) {
  auto rows = db.query(
      "INSERT INTO alerts (device_id, from_state, to_state, reason, at, ack_at, ack_by) VALUES "
      "($1, $2, $3, $4, $5, $6, $7) RETURNING id",
      {a.device, stateName(a.from), stateName(a.to), a.reason, a.at,
       a.acknowledgedAt ? Param(*a.acknowledgedAt) : Param(nullptr),
       std::string_view(a.acknowledgedBy)});
  if (!rows) return Fail(rows.error());
  // a.id is set only when the database returned the new id. Otherwise it keeps whatever it held.
  if (!rows->empty()) a.id = (*rows)[0].integer(0);
  return {};
}

// settle() may change `d` in place, so the caller must still save the device. The alert is stored
// before it is appended, so every alert in `raised` carries its database id.
Status settleState(Db& db, DeviceRecord& d, UnixTime now, std::vector<Alert>& raised,
                   std::string_view byAdmin) {
  auto alert = settle(d, now, byAdmin);
  // No state change: no row and nothing appended.
  if (!alert) return {};
  if (auto ok = insertAlert(db, *alert); !ok) return ok;
  raised.push_back(std::move(*alert));
  return {};
}

// Upserts one counter per tally. On a repeat of (device, hour, kind) the count is added: an
// existing n of 3 plus a tally of 2 gives 5. The first failure stops the loop, and the later
// tallies are not written.
Status addRepairs(Db& db, std::string_view device, std::span<const RepairTally> repairs) {
  for (const auto& t : repairs) {
    if (auto ok = db.later(
            "INSERT INTO repair_counts (device_id, hour, kind, n) VALUES ($1, $2, $3, $4) "
            "ON CONFLICT (device_id, hour, kind) DO UPDATE SET n = repair_counts.n + excluded.n",
            {device, t.hour, static_cast<int64_t>(t.kind), t.count});
        !ok)
      return ok;
  }
  return {};
}

// Changes are applied in their given order. An opening inserts an episode tagged with the device's
// current epoch. A closing sets end_at on every still-open episode of the device, whatever its
// epoch.
Status applyStandby(Db& db, const DeviceRecord& d, std::span<const StandbyChange> changes) {
  for (const auto& c : changes) {
    Status ok = c.opens ? db.later(
                              "INSERT INTO standby_episodes (device_id, epoch, start_at, "
                              "planned_end) VALUES ($1, $2, $3, $4)",
                              {d.id, d.epoch, c.at, c.plannedEnd})
                        : db.later(
                              "UPDATE standby_episodes SET end_at = $2 WHERE device_id = $1 AND "
                              "end_at IS NULL",
                              {d.id, c.at});
    if (!ok) return ok;
  }
  return {};
}

// A duplicate is matched on device, epoch, sequence, kind and evidence among unacknowledged rows
// only; detail is not compared. Once the earlier record is acknowledged, the same finding is
// inserted again as a new row.
Result<bool> insertViolation(Db& db, const DeviceRecord& d, const ViolationFinding& v,
                             UnixTime at) {
  auto same = db.query(
      "SELECT 1 FROM violations WHERE device_id = $1 AND epoch = $2 AND seq = $3 AND kind = $4 "
      "AND ack_at IS NULL AND evidence = $5",
      {d.id, d.epoch, v.sequence, violationName(v.kind), v.evidence});
  if (!same) return Fail(same.error());
  if (!same->empty()) return false;
  if (auto ok =
          db.exec("INSERT INTO violations (device_id, epoch, kind, seq, detail, evidence, at) "
                  "VALUES ($1, $2, $3, $4, $5, $6, $7)",
                  {d.id, d.epoch, violationName(v.kind), v.sequence, v.detail, v.evidence, at});
      !ok)
    return Fail(ok.error());
  return true;
}

// An acknowledged violation counts as absent here, just like an unknown id.
Result<std::optional<std::string>> openViolationOwner(Db& db, int64_t id) {
  auto rows = db.query("SELECT device_id FROM violations WHERE id = $1 AND ack_at IS NULL", {id});
  if (!rows) return Fail(rows.error());
  if (rows->empty()) return std::optional<std::string>();
  return std::optional<std::string>((*rows)[0].text(0));
}

// The ack_at IS NULL guard makes a repeat a no-op that still succeeds, and it keeps the first
// acknowledger.
Status acknowledgeViolationRow(Db& db, int64_t id, std::string_view by, UnixTime at) {
  return db.exec("UPDATE violations SET ack_at = $2, ack_by = $3 WHERE id = $1 AND ack_at IS NULL",
                 {id, at, by});
}

// False for an unknown id and also for an alert that is already acknowledged.
Result<bool> acknowledgeAlertRow(Db& db, int64_t id, std::string_view by, UnixTime at) {
  auto rows = db.query(
      "UPDATE alerts SET ack_at = $2, ack_by = $3 WHERE id = $1 AND ack_at IS NULL RETURNING id",
      {id, at, by});
  if (!rows) return Fail(rows.error());
  return !rows->empty();
}

// Closed episodes get end_at = planned_end, not `now`, so the recorded end is the planned one even
// when the sweep runs late.
Status expireStandby(Db& db, UnixTime now) {
  return db.exec(
      "UPDATE standby_episodes SET end_at = planned_end WHERE end_at IS NULL AND planned_end <= $1",
      {now});
}

// Selects candidates in three cases. First, a state outside kQuietCannotMove that has been quiet
// longer than kSilentAfterSeconds. Second, Silent and quiet longer than kMissingAfterSeconds.
// Third, Standby whose standby_until has arrived. Whether the state actually changes is left to
// settle().
Result<std::vector<std::string>> devicesTheClockMoves(Db& db, UnixTime now) {
  // The SQL has exactly four placeholders for these states. Resizing the array requires editing
  // the statement.
  static_assert(kQuietCannotMove.size() == 4, "the statement lists four states");
  auto rows = db.query(
      "SELECT id FROM devices WHERE (state NOT IN ($1, $2, $3, $4) AND last_seen < $5) OR "
      "(state = $6 AND last_seen < $7) OR (state = $8 AND standby_until <= $9)",
      {stateName(kQuietCannotMove[0]), stateName(kQuietCannotMove[1]),
       stateName(kQuietCannotMove[2]), stateName(kQuietCannotMove[3]), now - kSilentAfterSeconds,
       stateName(DeviceState::Silent), now - kMissingAfterSeconds, stateName(DeviceState::Standby),
       now});
  if (!rows) return Fail(rows.error());
  std::vector<std::string> ids;
  ids.reserve(rows->size());
  // Moves each id text out of its row instead of copying it.
  for (auto& r : *rows) ids.push_back(std::move(*r.cols.at(0)));
  return ids;
}

}  // namespace norvale::report
