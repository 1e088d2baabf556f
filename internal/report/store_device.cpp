// The device row: reading, writing and settling its state.

#include "internal/report/store_impl.h"

namespace norvale::report {

void Store::Impl::deliver(const std::vector<Alert>& raised) {
  if (raised.empty()) return;
  std::lock_guard lock(sinkMu);
  if (!sink) return;
  for (const auto& a : raised) sink(a);
}

DeviceFacts DeviceRow::facts() const {
  DeviceFacts f;
  f.openViolations = openViolations;
  f.keyPending = !pendingKey.empty();
  f.lastSeen = lastSeen;
  f.profileMissing = profileMissing;
  f.relayOn = relayOn;
  f.standbyUntil = standbyUntil;
  f.standbyReported = posture.find("\"standby_active\":true") != std::string::npos;
  return f;
}

DeviceRow deviceFromRow(const Row& r) {
  DeviceRow d;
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

Result<std::optional<DeviceRow>> loadDevice(Db& db, std::string_view id, bool lock) {
  std::string sql = fmt::format("SELECT {} FROM devices WHERE id = $1", kDeviceColumns);
  if (lock && db.dialect() == Dialect::Postgres) sql += " FOR UPDATE";
  auto rows = db.query(sql, {id});
  if (!rows) return Fail(rows.error());
  if (rows->empty()) return std::optional<DeviceRow>();
  return std::optional<DeviceRow>(deviceFromRow((*rows)[0]));
}

Status saveDevice(Db& db, const DeviceRow& d) {
  std::string_view posture = d.posture;
  return db.exec(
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

Status settleState(Db& db, DeviceRow& d, UnixTime now, std::vector<Alert>& raised) {
  Verdict v = evaluate(d.facts(), now);
  d.stateReason = v.reason;
  if (v.state == d.state) return {};
  Alert a;
  a.device = d.id;
  a.from = d.state;
  a.to = v.state;
  a.reason = v.reason;
  a.at = now;
  auto rows = db.query(
      "INSERT INTO alerts (device_id, from_state, to_state, reason, at) VALUES ($1, $2, $3, $4, "
      "$5) "
      "RETURNING id",
      {d.id, stateName(a.from), stateName(a.to), a.reason, now});
  if (!rows) return Fail(rows.error());
  if (!rows->empty()) a.id = (*rows)[0].integer(0);
  d.state = v.state;
  d.stateSince = now;
  raised.push_back(std::move(a));
  return {};
}

}  // namespace norvale::report
