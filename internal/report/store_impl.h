#pragma once

// What the store's units share: the pool, the alert sink, and the narrow
// set of row reads and writes that the device rules' decisions turn into.
// Every SQL statement of the device protocol and the administrator's
// actions is behind these functions (store_device.cpp).

#include <atomic>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal/report/chain_store.h"
#include "internal/report/db.h"
#include "internal/report/domain.h"
#include "internal/report/group_commit.h"
#include "internal/report/store.h"

namespace norvale::report {

struct Store::Impl {
  std::unique_ptr<DbPool> pool;
  // The device protocol's writes, on connections of their own.
  std::unique_ptr<GroupCommit> writes;
  std::mutex sinkMu;
  AlertSink sink;
  std::atomic<uint64_t> eventsStored{0}, eventsUnverified{0}, eventsUnavailable{0};

  void deliver(const std::vector<Alert>& raised);

  // Refused device requests counted but not yet written (store_trust.cpp).
  struct RefusedTally {
    int64_t pending = 0;
    UnixTime written = 0;  // the second of the last write
  };
  std::mutex refusedMu;
  std::unordered_map<std::string, RefusedTally> refused;
  void flushRefused(UnixTime now);
};

// The columns deviceFromRow reads, in DeviceRecord's order.
inline constexpr const char* kDeviceColumns =
    "id, public_key, epoch, epoch_open, pending_key, head_seq, head_hash, last_event_type, "
    "last_event_at, registered_at, last_seen, open_violations, standby_until, profile_missing, "
    "relay_on, posture, posture_at, state, state_since, state_reason";
DeviceRecord deviceFromRow(const Row& r);

// --- devices and keys ---
// Reads one device; `lock` holds its row until the transaction ends (the
// whole database on SQLite, whose write transaction is already exclusive).
Result<std::optional<DeviceRecord>> loadDevice(Db& db, std::string_view id, bool lock);
Status saveDevice(Db& db, const DeviceRecord& d);
// False when the id exists already (also when another server made it just now).
Result<bool> insertDevice(Db& db, const DeviceRecord& d);
// The key of the device's current epoch, kept for exports of that epoch.
Status insertKey(Db& db, const DeviceRecord& d, UnixTime since, std::string_view approvedBy);
// Whether an administrator rejected this key for the device.
Result<bool> isRejectedKey(Db& db, std::string_view device, std::string_view publicKey);
// Marks the batch's last event when a key rejected for the device signs it:
// the rest of its checks hold and only the signature under the device's key
// fails. Reads the rejected keys only in that case.
Status noteRejectedSignature(Db& db, std::string_view device, std::span<CheckedEvent> batch);
// An administrator's decision on a device's pending key, in one
// transaction: `decide` changes the record and writes its own rows (false:
// nothing to decide), then the state settles as that administrator's doing
// and the device is saved. False as well for an unknown device.
Result<bool> decideKey(DbPool& pool, std::string_view device, std::string_view by, UnixTime now,
                       std::vector<Alert>& raised,
                       const std::function<Result<bool>(Db&, DeviceRecord&)>& decide);
// Stores the alert of a state change, giving it its id.
Status insertAlert(Db& db, Alert& a);
// Settles the state; a change is stored and appended to `raised`.
// `byAdmin` names the administrator whose action this is (see settle()).
Status settleState(Db& db, DeviceRecord& d, UnixTime now, std::vector<Alert>& raised,
                   std::string_view byAdmin = {});

// --- an upload's rows (its events: chain_store.h) ---
Status addRepairs(Db& db, std::string_view device, std::span<const RepairTally> repairs);
Status applyStandby(Db& db, const DeviceRecord& d, std::span<const StandbyChange> changes);
// False when the same violation is already on record and open: a device
// resends a refused event every pass, and one open record of it is enough.
Result<bool> insertViolation(Db& db, const DeviceRecord& d, const ViolationFinding& v, UnixTime at);

// --- administrator's actions and the clock ---
// The device of an open violation; nullopt when there is none of that id.
Result<std::optional<std::string>> openViolationOwner(Db& db, int64_t id);
Status acknowledgeViolationRow(Db& db, int64_t id, std::string_view by, UnixTime at);
Result<bool> acknowledgeAlertRow(Db& db, int64_t id, std::string_view by, UnixTime at);
// Ends the standby episodes whose planned end has passed.
Status expireStandby(Db& db, UnixTime now);
// The devices whose state the clock alone can have changed by `now`.
Result<std::vector<std::string>> devicesTheClockMoves(Db& db, UnixTime now);

}  // namespace norvale::report
