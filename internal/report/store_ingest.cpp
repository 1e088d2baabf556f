// The device protocol and the administrator's actions: each reads the
// device, lets the device rules decide, and writes their decisions in one
// transaction.

#include <algorithm>
#include <string>
#include <vector>

#include "internal/compliance/verify.h"
#include "internal/report/store_impl.h"

namespace norvale::report {

namespace nc = norvale::compliance;

namespace {

constexpr const char* kNoKey = "no key is registered for this device";

std::string joinFindings(const nc::EventCheck& c) {
  std::string out;
  for (const auto& f : c.findings) {
    if (!out.empty()) out += "; ";
    out += f.text;
  }
  return out;
}

bool onlyBadSignature(const nc::EventCheck& c) {
  return c.event && c.findings.size() == 1 && c.findings[0].fault == nc::EventFault::BadSignature;
}

// The batch's own checks, and what their payloads say, up to the first
// event that fails them: the walk never looks past it. Runs on the
// caller's thread, so that the checks of many uploads run in parallel and
// the shared transaction only does the writes.
std::vector<CheckedEvent> checkBatch(const std::string& key, const std::string& pendingKey,
                                     std::string_view device,
                                     std::span<const IncomingEvent> events) {
  std::vector<CheckedEvent> out;
  out.reserve(events.size());
  auto pub = nc::parsePublicKeyFile(key);
  for (auto line : events) {
    CheckedEvent& c = out.emplace_back();
    c.line = line;
    if (!pub) {
      c.findings = "the stored key is unusable";
      break;
    }
    nc::EventCheck check = nc::checkEvent(*pub, line, device);
    c.verified = check.ok();
    if (!c.verified) {
      c.findings = joinFindings(check);
      if (!pendingKey.empty() && onlyBadSignature(check)) {
        auto pending = nc::parsePublicKeyFile(pendingKey);
        c.signedByPendingKey = pending && nc::checkEvent(*pending, line, device).ok();
      }
    } else {
      c.payload = readPayload(check.event->Type, check.event->Payload);
    }
    c.event = std::move(check.event);
    if (!c.verified) break;
  }
  return out;
}

// Writes what the walk of an upload decided.
Status writePlan(Db& db, DeviceRecord& d, std::span<const CheckedEvent> batch,
                 const UploadPlan& plan, UnixTime now) {
  if (auto ok = appendEvents(db, d, batch, plan.events, now); !ok) return ok;
  if (auto ok = addRepairs(db, d.id, plan.repairs); !ok) return ok;
  if (auto ok = applyStandby(db, d, plan.standby); !ok) return ok;
  if (plan.violation) {
    auto added = insertViolation(db, d, *plan.violation, now);
    if (!added) return Fail(added.error());
    if (*added) noteViolationRecorded(d);
  }
  return {};
}

}  // namespace

Result<KeyOutcome> Store::registerKey(std::string_view device, std::string_view publicKey,
                                      UnixTime now) {
  std::vector<Alert> raised;
  KeyOutcome out = KeyOutcome::Same;
  auto st = impl_->writes->run(device, [&](Db& db) -> Status {
    raised.clear();
    auto row = loadDevice(db, device, true);
    if (!row) return Fail(row.error());
    if (!*row) {
      DeviceRecord fresh = enrollDevice(device, publicKey, now);
      auto made = insertDevice(db, fresh);
      if (!made) return Fail(made.error());
      if (*made) {
        out = KeyOutcome::Created;
        return insertKey(db, fresh, now, "");
      }
      row = loadDevice(db, device, true);
      if (!row) return Fail(row.error());
      if (!*row) return Fail("device vanished while registering");
    }
    DeviceRecord& d = **row;
    out = offerKey(d, publicKey, now);
    if (auto ok = settleState(db, d, now, raised); !ok) return ok;
    return saveDevice(db, d);
  });
  if (!st) return Fail(st.error());
  impl_->deliver(raised);
  return out;
}

Result<UploadOutcome> Store::upload(std::string_view device, std::span<const IncomingEvent> events,
                                    UnixTime now) {
  std::string key, pendingKey;
  {
    auto lease = impl_->pool->acquire();
    auto first = loadDevice(*lease, device, false);
    if (!first) return Fail(first.error());
    if (!*first) return Fail(ErrorKind::NotFound, kNoKey);
    key = (*first)->publicKey;
    pendingKey = (*first)->pendingKey;
  }
  std::vector<CheckedEvent> checks = checkBatch(key, pendingKey, device, events);

  std::vector<Alert> raised;
  UploadOutcome out;
  auto st = impl_->writes->run(device, [&](Db& db) -> Status {
    raised.clear();
    auto row = loadDevice(db, device, true);
    if (!row) return Fail(row.error());
    if (!*row) return Fail(ErrorKind::NotFound, kNoKey);
    DeviceRecord& d = **row;
    // Another request approved or offered a key since the checks ran.
    if (d.publicKey != key || d.pendingKey != pendingKey) {
      key = d.publicKey;
      pendingKey = d.pendingKey;
      checks = checkBatch(key, pendingKey, device, events);
    }
    auto stored = storedHashes(db, d, sequencesToCompare(d, checks));
    if (!stored) return Fail(stored.error());
    UploadPlan plan = planUpload(d, checks, *stored, now);
    if (auto ok = writePlan(db, d, checks, plan, now); !ok) return ok;
    if (auto ok = settleState(db, d, now, raised); !ok) return ok;
    if (auto ok = saveDevice(db, d); !ok) return ok;
    out = UploadOutcome{d.headSeq, d.state, plan.events.size()};
    return {};
  });
  if (!st) {
    if (st.error().Is(ErrorKind::Unavailable)) impl_->eventsUnavailable += events.size();
    return Fail(st.error());
  }
  impl_->eventsStored += out.stored;
  impl_->eventsUnverified += std::count_if(checks.begin(), checks.end(),
                                           [](const CheckedEvent& c) { return !c.verified; });
  impl_->deliver(raised);
  return out;
}

Result<bool> Store::approveKey(std::string_view device, std::string_view by, UnixTime now) {
  auto lease = impl_->pool->acquire();
  std::vector<Alert> raised;
  auto r = inTransaction(*lease, [&]() -> Result<bool> {
    Db& db = *lease;
    auto row = loadDevice(db, device, true);
    if (!row) return Fail(row.error());
    if (!*row || !approvePendingKey(**row)) return false;
    DeviceRecord& d = **row;
    if (auto ok = insertKey(db, d, now, by); !ok) return Fail(ok.error());
    if (auto ok = settleState(db, d, now, raised, by); !ok) return Fail(ok.error());
    if (auto ok = saveDevice(db, d); !ok) return Fail(ok.error());
    return true;
  });
  if (r) impl_->deliver(raised);
  return r;
}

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

Result<bool> Store::acknowledgeAlert(int64_t id, std::string_view by, UnixTime now) {
  auto lease = impl_->pool->acquire();
  return acknowledgeAlertRow(*lease, id, by, now);
}

Status Store::sweep(UnixTime now) {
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
