#pragma once

// What the store's units share: the pool, the alert sink and the device row
// as it is read and written inside a transaction.

#include <mutex>
#include <string>
#include <vector>

#include "internal/report/db.h"
#include "internal/report/group_commit.h"
#include "internal/report/states.h"
#include "internal/report/store.h"

namespace norvale::report {

struct Store::Impl {
  std::unique_ptr<DbPool> pool;
  // The device protocol's writes, on connections of their own.
  std::unique_ptr<GroupCommit> writes;
  std::mutex sinkMu;
  AlertSink sink;

  void deliver(const std::vector<Alert>& raised);
};

// One row of the devices table.
struct DeviceRow {
  std::string id;
  std::string publicKey;
  int64_t epoch = 1;
  bool epochOpen = false;  // a new epoch whose first event anchors the chain
  std::string pendingKey;
  int64_t headSeq = 0;
  std::string headHash;
  std::string lastEventType;
  UnixTime lastEventAt = 0;
  UnixTime registeredAt = 0;
  UnixTime lastSeen = 0;
  int64_t openViolations = 0;
  UnixTime standbyUntil = 0;
  bool profileMissing = false;
  bool relayOn = false;
  std::string posture;  // raw payload of the last heartbeat; empty when none
  UnixTime postureAt = 0;
  DeviceState state = DeviceState::Enforcing;
  UnixTime stateSince = 0;
  std::string stateReason;

  DeviceFacts facts() const;
};

// The columns loadDevice reads, in DeviceRow's order.
inline constexpr const char* kDeviceColumns =
    "id, public_key, epoch, epoch_open, pending_key, head_seq, head_hash, last_event_type, "
    "last_event_at, registered_at, last_seen, open_violations, standby_until, profile_missing, "
    "relay_on, posture, posture_at, state, state_since, state_reason";

DeviceRow deviceFromRow(const Row& r);
// Reads one device; `lock` holds its row until the transaction ends (the
// whole database on SQLite, whose write transaction is already exclusive).
Result<std::optional<DeviceRow>> loadDevice(Db& db, std::string_view id, bool lock);
Status saveDevice(Db& db, const DeviceRow& d);
// Re-evaluates the state; on a change stores an alert row and appends it to `raised`.
Status settleState(Db& db, DeviceRow& d, UnixTime now, std::vector<Alert>& raised);

}  // namespace norvale::report
