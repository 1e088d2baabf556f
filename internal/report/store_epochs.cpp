// A device's keys: the key of each chain epoch, the new keys an
// administrator rejected, and the rejection itself.

#include "internal/compliance/verify.h"
#include "internal/report/store_impl.h"

namespace norvale::report {

namespace nc = norvale::compliance;

// An exact match on the key text for this device; a key rejected for another device does not
// count.
Result<bool> isRejectedKey(Db& db, std::string_view device, std::string_view publicKey) {
  auto rows = db.query("SELECT 1 FROM rejected_keys WHERE device_id = $1 AND public_key = $2",
                       {device, publicKey});
  if (!rows) return Fail(rows.error());
  return !rows->empty();
}

// Only the batch's last event is examined. It is skipped when it verified, when it has no parsed
// event, or when the pending key signed it.
Status noteRejectedSignature(Db& db, std::string_view device, std::span<CheckedEvent> batch) {
  if (batch.empty()) return {};
  CheckedEvent& last = batch.back();
  // Nothing to explain, so the rejected keys are not read at all.
  if (last.verified || !last.event || last.signedByPendingKey) return {};
  auto rows = db.query("SELECT public_key FROM rejected_keys WHERE device_id = $1", {device});
  if (!rows) return Fail(rows.error());
  // A stored key that fails to parse is passed over. The first key that verifies the event ends
  // the search.
  for (const Row& r : *rows) {
    // Every other check is the same under any key: if this one verifies the
    // event, only the signature under the device's key failed.
    auto key = nc::parsePublicKeyFile(r.text(0));
    if (key && nc::checkEvent(*key, last.line, device).ok()) {
      last.signedByRejectedKey = true;
      break;
    }
  }
  return {};
}

// Newest epoch first.
Result<std::vector<KeyEpoch>> Store::keyEpochs(std::string_view device) {
  auto lease = impl_->pool->acquire();
  auto rows = lease->query(
      "SELECT epoch, public_key, since, approved_by FROM device_keys WHERE device_id = $1 ORDER "
      "BY epoch DESC",
      {device});
  if (!rows) return Fail(rows.error());
  std::vector<KeyEpoch> out;
  out.reserve(rows->size());
  for (const Row& r : *rows) out.push_back({r.integer(0), r.text(1), r.integer(2), r.text(3)});
  return out;
}

// Newest rejection first. Rejections made in the same second are ordered by key text so the order
// stays stable.
Result<std::vector<RejectedKey>> Store::rejectedKeys(std::string_view device) {
  auto lease = impl_->pool->acquire();
  auto rows = lease->query(
      "SELECT public_key, rejected_at, rejected_by FROM rejected_keys WHERE device_id = $1 ORDER "
      "BY rejected_at DESC, public_key",
      {device});
  if (!rows) return Fail(rows.error());
  std::vector<RejectedKey> out;
  out.reserve(rows->size());
  for (const Row& r : *rows) out.push_back({r.text(0), r.integer(1), r.text(2)});
  return out;
}

// Locks the device row, lets `decide` change it and write its own rows, then settles and saves,
// all in one transaction. An error or a false from `decide` is returned unchanged and skips the
// settle and the save. Alerts are only appended to `raised`; the caller delivers them.
Result<bool> decideKey(DbPool& pool, std::string_view device, std::string_view by, UnixTime now,
                       std::vector<Alert>& raised,
                       const std::function<Result<bool>(Db&, DeviceRecord&)>& decide) {
  auto lease = pool.acquire();
  return inTransaction(*lease, [&]() -> Result<bool> {
    Db& db = *lease;
    auto row = loadDevice(db, device, true);
    if (!row) return Fail(row.error());
    // Unknown device: false, as the header states.
    if (!*row) return false;
    DeviceRecord& d = **row;
    auto decided = decide(db, d);
    if (!decided || !*decided) return decided;
    if (auto ok = settleState(db, d, now, raised, by); !ok) return Fail(ok.error());
    if (auto ok = saveDevice(db, d); !ok) return Fail(ok.error());
    return true;
  });
}

// Alerts are delivered only after decideKey has returned successfully.
Result<bool> Store::rejectKey(std::string_view device, std::string_view by, UnixTime now) {
  std::vector<Alert> raised;
  auto r = decideKey(
      *impl_->pool, device, by, now, raised, [&](Db& db, DeviceRecord& d) -> Result<bool> {
        // Copied before rejectPendingKey runs on the record, so the inserted row names the key as
        // it was offered.
        const std::string refused = d.pendingKey;
        if (!rejectPendingKey(d)) return false;
        // ON CONFLICT keeps the first rejection of a key. Rejecting the same key again leaves its
        // original time and administrator.
        if (auto ok = db.exec("INSERT INTO rejected_keys (device_id, public_key, rejected_at, "
                              "rejected_by) VALUES ($1, $2, $3, $4) ON CONFLICT (device_id, "
                              "public_key) DO NOTHING",
                              {device, refused, now, by});
            !ok)
          return Fail(ok.error());
        return true;
      });
  if (r) impl_->deliver(raised);
  return r;
}

}  // namespace norvale::report
