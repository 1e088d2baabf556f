// The device protocol and the administrator's actions: each reads the
// device, lets the device rules decide, and writes their decisions in one
// transaction.

#include <algorithm>
#include <string>
#include <vector>

#include "internal/report/store_impl.h"
#include "internal/report/upload_checks.h"

namespace norvale::report {

namespace {

// Used both when the first, unlocked read finds no device and when the locked re-read finds none.
constexpr const char* kNoKey = "no key is registered for this device";

// Writes what the walk of an upload decided.
Status writePlan(Db& db, DeviceRecord& d, std::span<const CheckedEvent> batch,
                 const UploadPlan& plan, UnixTime now) {
  // Events first, then repair counts, standby episodes and at most one violation. The first
  // failing write aborts the rest.
  if (auto ok = appendEvents(db, d, batch, plan.events, now); !ok) return ok;
  if (auto ok = addRepairs(db, d.id, plan.repairs); !ok) return ok;
  if (auto ok = applyStandby(db, d, plan.standby); !ok) return ok;
  if (plan.violation) {
    auto added = insertViolation(db, d, *plan.violation, now);
    if (!added) return Fail(added.error());
    // The record's violation count moves only for a newly inserted row. A resent finding that
    // matches an open record leaves the count unchanged.
    if (*added) noteViolationRecorded(d);
  }
  return {};
}

}  // namespace

// Verifying path: checkBatch checks signatures against the registered and pending keys.
Result<UploadOutcome> Store::upload(std::string_view device, std::span<const IncomingEvent> events,
                                    UnixTime now, std::optional<std::string_view> signedBy) {
  return storeUpload(device, events, now, true, signedBy);
}

// Events pass through trustBatch without signature checks. With no signedBy, the upload counts as
// evidence.
Result<UploadOutcome> Store::uploadUnverified(std::string_view device,
                                              std::span<const IncomingEvent> events, UnixTime now) {
  return storeUpload(device, events, now, false, std::nullopt);
}

// The checks run against keys taken from an unlocked read, outside the write lane. Inside the lane
// the device is re-read under lock. The batch is judged again only if either key changed in
// between. Counters and alert delivery happen only after the lane's work has succeeded.
Result<UploadOutcome> Store::storeUpload(std::string_view device,
                                         std::span<const IncomingEvent> events, UnixTime now,
                                         bool verify, std::optional<std::string_view> signedBy) {
  std::string key, pendingKey;
  {
    auto lease = impl_->pool->acquire();
    auto first = loadDevice(*lease, device, false);
    if (!first) return Fail(first.error());
    if (!*first) return Fail(ErrorKind::NotFound, kNoKey);
    key = (*first)->publicKey;
    pendingKey = (*first)->pendingKey;
  }
  auto judge = [&] {
    return verify ? checkBatch(key, pendingKey, device, events) : trustBatch(events);
  };
  std::vector<CheckedEvent> checks = judge();
  // Rejected keys are looked up only when the last event failed verification.
  if (!checks.empty() && !checks.back().verified) {
    auto lease = impl_->pool->acquire();
    if (auto ok = noteRejectedSignature(*lease, device, checks); !ok) return Fail(ok.error());
  }

  std::vector<Alert> raised;
  UploadOutcome out;
  auto st = impl_->writes->run(device, [&](Db& db) -> Status {
    // Drops alerts left by an earlier execution of this closure if writes->run runs it more than
    // once.
    raised.clear();
    auto row = loadDevice(db, device, true);
    if (!row) return Fail(row.error());
    if (!*row) return Fail(ErrorKind::NotFound, kNoKey);
    DeviceRecord& d = **row;
    // Another request approved or offered a key since the checks ran.
    if (d.publicKey != key || d.pendingKey != pendingKey) {
      key = d.publicKey;
      pendingKey = d.pendingKey;
      checks = judge();
      // The re-judged checks get the rejected-key note again on the lane's own connection.
      if (auto ok = noteRejectedSignature(db, device, checks); !ok) return ok;
    }
    auto stored = storedHashes(db, d, sequencesToCompare(d, checks));
    if (!stored) return Fail(stored.error());
    // Without signedBy the upload is evidence. With signedBy it is evidence only when it names the
    // device's current key exactly. An empty signedBy never qualifies.
    bool evidence = !signedBy || (!signedBy->empty() && *signedBy == d.publicKey);
    UploadPlan plan = planUpload(d, checks, *stored, now, evidence);
    if (auto ok = writePlan(db, d, checks, plan, now); !ok) return ok;
    if (auto ok = settleState(db, d, now, raised); !ok) return ok;
    if (auto ok = saveDevice(db, d); !ok) return ok;
    // Reports the head and state after the save and the number of events the plan stored.
    out = UploadOutcome{d.headSeq, d.state, plan.events.size()};
    return {};
  });
  if (!st) {
    // Counts every event of an upload lost to an unavailable database.
    if (st.error().Is(ErrorKind::Unavailable)) impl_->eventsUnavailable += events.size();
    return Fail(st.error());
  }
  impl_->eventsStored += out.stored;
  // Counted from the final checks, which may be the ones re-judged inside the lane.
  impl_->eventsUnverified += std::count_if(checks.begin(), checks.end(),
                                           [](const CheckedEvent& c) { return !c.verified; });
  impl_->deliver(raised);
  return out;
}

// approvePendingKey changes the record first, so insertKey stores the new epoch with the approved
// key. False when there is no pending key to approve.
Result<bool> Store::approveKey(std::string_view device, std::string_view by, UnixTime now) {
  std::vector<Alert> raised;
  auto r = decideKey(*impl_->pool, device, by, now, raised,
                     [&](Db& db, DeviceRecord& d) -> Result<bool> {
                       if (!approvePendingKey(d)) return false;
                       if (auto ok = insertKey(db, d, now, by); !ok) return Fail(ok.error());
                       return true;
                     });
  if (r) impl_->deliver(raised);
  return r;
}

// Returns false for an unknown or already acknowledged violation, and also when `device` is given
// and names another owner. The owner's row is locked before the acknowledgement is written.
Result<bool> Store::acknowledgeViolation(int64_t id, std::string_view by, UnixTime now,
                                         std::optional<std::string_view> device) {
  auto lease = impl_->pool->acquire();
  std::vector<Alert> raised;
  auto r = inTransaction(*lease, [&]() -> Result<bool> {
    Db& db = *lease;
    auto owner = openViolationOwner(db, id);
    if (!owner) return Fail(owner.error());
    if (!*owner || (device && **owner != *device)) return false;
    auto row = loadDevice(db, **owner, true);
    if (!row) return Fail(row.error());
    if (auto ok = acknowledgeViolationRow(db, id, by, now); !ok) return Fail(ok.error());
    // The violation is acknowledged even when its device row is gone; with no record there is
    // nothing to settle.
    if (!*row) return true;
    DeviceRecord& d = **row;
    noteViolationAcknowledged(d);
    if (auto ok = settleState(db, d, now, raised, by); !ok) return Fail(ok.error());
    if (auto ok = saveDevice(db, d); !ok) return Fail(ok.error());
    return true;
  });
  if (r) impl_->deliver(raised);
  return r;
}

// A single guarded UPDATE with no device lock. The device's state is not settled again.
Result<bool> Store::acknowledgeAlert(int64_t id, std::string_view by, UnixTime now) {
  auto lease = impl_->pool->acquire();
  return acknowledgeAlertRow(*lease, id, by, now);
}

// Order: refused tallies are flushed, then overdue standby episodes are closed, then each
// candidate device is settled in a transaction of its own. Alerts go out after each device's
// transaction. The first failure ends the sweep, and the remaining candidates stay unsettled until
// another sweep.
Status Store::sweep(UnixTime now) {
  impl_->flushRefused(now);
  auto lease = impl_->pool->acquire();
  Db& db = *lease;
  if (auto ok = expireStandby(db, now); !ok) return ok;
  auto ids = devicesTheClockMoves(db, now);
  if (!ids) return Fail(ids.error());
  for (const auto& id : *ids) {
    std::vector<Alert> raised;
    auto ok = inTransaction(db, [&]() -> Status {
      auto row = loadDevice(db, id, true);
      if (!row) return Fail(row.error());
      if (!*row) return {};
      if (auto ok = settleState(db, **row, now, raised); !ok) return ok;
      return saveDevice(db, **row);
    });
    if (!ok) return ok;
    impl_->deliver(raised);
  }
  return {};
}

}  // namespace norvale::report
