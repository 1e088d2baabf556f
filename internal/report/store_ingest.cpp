// The device protocol's storage side: key registration and event uploads,
// verified against the stored head under the device's row lock.

#include <algorithm>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/compliance/verify.h"
#include "internal/report/store_impl.h"

namespace norvale::report {

namespace nc = norvale::compliance;

namespace {

constexpr const char* kNoKey = "no key is registered for this device";

// Commits, or rolls back and hands on the error.
template <class T>
Result<T> finish(Db& db, Result<T> r) {
  if (!r) {
    db.rollback();
    return r;
  }
  if (auto ok = db.commit(); !ok) {
    db.rollback();
    return Fail(ok.error());
  }
  return r;
}

// What an appended event changes in the device row beyond the head.
void noteEvent(DeviceRow& d, const nc::Event& e, UnixTime createdAt) {
  d.lastEventType = e.Type;
  d.lastEventAt = createdAt;
  if (e.Type == "heartbeat") {
    d.posture = e.Payload;
    d.postureAt = createdAt;
    auto p = nlohmann::json::parse(e.Payload, nullptr, false);
    if (p.is_object()) {
      d.profileMissing = !p.value("profile_installed", true);
      d.relayOn = p.value("private_relay_active", false);
    }
  } else if (e.Type == "profile_removed") {
    d.profileMissing = true;
  } else if (e.Type == "profile_installed") {
    d.profileMissing = false;
  } else if (e.Type == "private_relay_active") {
    d.relayOn = true;
  }
}

std::optional<UnixTime> standbyUntilOf(const nc::Event& e) {
  auto p = nlohmann::json::parse(e.Payload, nullptr, false);
  if (!p.is_object() || !p.contains("until") || !p["until"].is_string()) return std::nullopt;
  return parseRFC3339(p["until"].get<std::string>());
}

// The chain rows of one batch, written with one statement per hundred
// rows instead of one per event.
class EventRows {
 public:
  void add(const DeviceRow& d, const nc::Event& e, std::string_view line, UnixTime created,
           UnixTime now) {
    params_.insert(params_.end(), {Param(std::string_view(d.id)), Param(d.epoch), Param(e.Sequence),
                                   Param(std::string_view(e.Type)), Param(created), Param(now),
                                   Param(std::string_view(e.EventHash)), Param(line)});
  }

  Status flush(Db& db) {
    constexpr size_t kCols = 8, kMaxRows = 100;
    size_t rows = params_.size() / kCols;
    for (size_t first = 0; first < rows; first += kMaxRows) {
      size_t n = std::min(kMaxRows, rows - first);
      std::string sql =
          "INSERT INTO events (device_id, epoch, seq, type, created_at, received_at, hash, line) "
          "VALUES ";
      for (size_t r = 0; r < n; ++r) {
        sql += r ? ", (" : "(";
        for (size_t c = 0; c < kCols; ++c)
          sql += fmt::format("{}${}", c ? ", " : "", r * kCols + c + 1);
        sql += ")";
      }
      auto done = db.run(sql, std::span<const Param>(params_).subspan(first * kCols, n * kCols));
      if (!done) return Fail(done.error());
    }
    params_.clear();
    return {};
  }

 private:
  std::vector<Param> params_;
};

Status appendEvent(Db& db, EventRows& rows, DeviceRow& d, const nc::Event& e, std::string_view line,
                   UnixTime now) {
  UnixTime created = parseRFC3339(e.CreatedAt).value_or(now);
  rows.add(d, e, line, created, now);
  if (auto kind = repairKindOf(e.Type)) {
    if (auto ok =
            db.exec("INSERT INTO repair_counts (device_id, hour, kind, n) VALUES ($1, $2, $3, 1) "
                    "ON CONFLICT (device_id, hour, kind) DO UPDATE SET n = repair_counts.n + 1",
                    {d.id, created / 3600, static_cast<int64_t>(*kind)});
        !ok)
      return ok;
  }
  if (e.Type == "standby_entered") {
    UnixTime until = standbyUntilOf(e).value_or(created);
    // A new standby ends an open one.
    if (auto ok = db.exec("UPDATE standby_episodes SET end_at = $2 WHERE device_id = $1 AND "
                          "end_at IS NULL",
                          {d.id, created});
        !ok)
      return ok;
    if (auto ok = db.exec("INSERT INTO standby_episodes (device_id, epoch, start_at, planned_end) "
                          "VALUES ($1, $2, $3, $4)",
                          {d.id, d.epoch, created, until});
        !ok)
      return ok;
    d.standbyUntil = until;
  } else if (e.Type == "standby_exited") {
    if (auto ok = db.exec("UPDATE standby_episodes SET end_at = $2 WHERE device_id = $1 AND "
                          "end_at IS NULL",
                          {d.id, created});
        !ok)
      return ok;
    d.standbyUntil = 0;
  }
  noteEvent(d, e, created);
  d.headSeq = e.Sequence;
  d.headHash = e.EventHash;
  return {};
}

Status recordViolation(Db& db, DeviceRow& d, ViolationKind kind, int64_t seq,
                       const std::string& detail, std::string_view evidence, UnixTime now) {
  // A device resends the same refused event every pass; one open record of
  // it is enough.
  auto same = db.query(
      "SELECT 1 FROM violations WHERE device_id = $1 AND epoch = $2 AND seq = $3 AND kind = $4 "
      "AND ack_at IS NULL AND evidence = $5",
      {d.id, d.epoch, seq, violationName(kind), evidence});
  if (!same) return Fail(same.error());
  if (!same->empty()) return {};
  if (auto ok =
          db.exec("INSERT INTO violations (device_id, epoch, kind, seq, detail, evidence, at) "
                  "VALUES ($1, $2, $3, $4, $5, $6, $7)",
                  {d.id, d.epoch, violationName(kind), seq, detail, evidence, now});
      !ok)
    return ok;
  ++d.openViolations;
  return {};
}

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

std::vector<nc::EventCheck> checkAll(const std::string& key, std::string_view device,
                                     std::span<const IncomingEvent> events) {
  std::vector<nc::EventCheck> out;
  out.reserve(events.size());
  auto pub = nc::parsePublicKeyFile(key);
  for (auto line : events) {
    if (!pub) {
      nc::EventCheck c;
      c.findings.push_back({nc::EventFault::BadSignature, "the stored key is unusable"});
      out.push_back(std::move(c));
    } else {
      out.push_back(nc::checkEvent(*pub, line, device));
    }
  }
  return out;
}

// Walks the batch against the locked row; stops at the first event that is
// not stored, recording why when the device is at fault.
Result<size_t> ingestRun(Db& db, EventRows& rows, DeviceRow& d,
                         std::span<const IncomingEvent> events,
                         const std::vector<nc::EventCheck>& checks, UnixTime now) {
  size_t stored = 0;
  for (size_t i = 0; i < events.size(); ++i) {
    const nc::EventCheck& c = checks[i];
    std::string_view line = events[i];
    if (!c.event) {
      if (auto ok = recordViolation(db, d, ViolationKind::Forgery, 0, joinFindings(c), line, now);
          !ok)
        return Fail(ok.error());
      break;
    }
    const nc::Event& e = *c.event;
    // A bad event is a forgery wherever it claims to stand.
    if (!c.ok()) {
      // Signed by a key that waits for approval: refused, not a forgery.
      if (!d.pendingKey.empty() && onlyBadSignature(c)) {
        auto pending = nc::parsePublicKeyFile(d.pendingKey);
        if (pending && nc::checkEvent(*pending, line, d.id).ok()) break;
      }
      if (auto ok = recordViolation(db, d, ViolationKind::Forgery, e.Sequence, joinFindings(c),
                                    line, now);
          !ok)
        return Fail(ok.error());
      break;
    }
    bool anchor = d.epochOpen && d.headSeq == 0;
    if (!anchor && e.Sequence <= d.headSeq) {
      if (auto ok = rows.flush(db); !ok) return Fail(ok.error());
      auto have =
          db.query("SELECT hash FROM events WHERE device_id = $1 AND epoch = $2 AND seq = $3",
                   {d.id, d.epoch, e.Sequence});
      if (!have) return Fail(have.error());
      if (have->empty()) continue;                      // before the start of an anchored epoch
      if ((*have)[0].text(0) == e.EventHash) continue;  // a resend
      std::string detail = fmt::format("another event at stored sequence {}", e.Sequence);
      if (auto ok = recordViolation(db, d, ViolationKind::Fork, e.Sequence, detail, line, now); !ok)
        return Fail(ok.error());
      break;
    }
    if (!anchor) {
      nc::LinkCheck link = nc::checkLink({d.headSeq, d.headHash}, e);
      if (!link.sequenceOk) {
        std::string detail = fmt::format("sequence {} after stored head {}", e.Sequence, d.headSeq);
        if (auto ok = recordViolation(db, d, ViolationKind::Gap, e.Sequence, detail, line, now);
            !ok)
          return Fail(ok.error());
        break;
      }
      if (!link.previousHashOk) {
        std::string detail =
            fmt::format("previous_hash does not match the stored event {}", d.headSeq);
        if (auto ok = recordViolation(db, d, ViolationKind::Fork, e.Sequence, detail, line, now);
            !ok)
          return Fail(ok.error());
        break;
      }
    }
    if (auto ok = appendEvent(db, rows, d, e, line, now); !ok) return Fail(ok.error());
    d.epochOpen = false;
    ++stored;
  }
  return stored;
}

Result<size_t> ingest(Db& db, DeviceRow& d, std::span<const IncomingEvent> events,
                      const std::vector<nc::EventCheck>& checks, UnixTime now) {
  EventRows rows;
  auto stored = ingestRun(db, rows, d, events, checks, now);
  if (!stored) return stored;
  if (auto ok = rows.flush(db); !ok) return Fail(ok.error());
  return stored;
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
      // RETURNING yields a row only when this insert made the device, also
      // when another server registers the same id at the same moment.
      auto made = db.query(
          "INSERT INTO devices (id, public_key, epoch, registered_at, last_seen, state, "
          "state_since, state_reason) VALUES ($1, $2, 1, $3, $3, 'enforcing', $3, $4) "
          "ON CONFLICT (id) DO NOTHING RETURNING id",
          {device, publicKey, now, "registered, no events yet"});
      if (!made) return Fail(made.error());
      if (!made->empty()) {
        out = KeyOutcome::Created;
        return db.exec(
            "INSERT INTO device_keys (device_id, epoch, public_key, since) "
            "VALUES ($1, 1, $2, $3)",
            {device, publicKey, now});
      }
      row = loadDevice(db, device, true);
      if (!row) return Fail(row.error());
      if (!*row) return Fail("device vanished while registering");
    }
    DeviceRow& d = **row;
    d.lastSeen = now;
    out = KeyOutcome::Same;
    if (d.publicKey != publicKey) {
      d.pendingKey = std::string(publicKey);
      out = KeyOutcome::Conflict;
    }
    if (auto ok = settleState(db, d, now, raised); !ok) return ok;
    return saveDevice(db, d);
  });
  if (!st) return Fail(st.error());
  impl_->deliver(raised);
  return out;
}

Result<UploadOutcome> Store::upload(std::string_view device, std::span<const IncomingEvent> events,
                                    UnixTime now) {
  std::string key;
  {
    auto lease = impl_->pool->acquire();
    auto first = loadDevice(*lease, device, false);
    if (!first) return Fail(first.error());
    if (!*first) return Fail(ErrorKind::NotFound, kNoKey);
    key = (*first)->publicKey;
  }
  // The signatures are checked on the caller's thread before the batch
  // joins a commit, so that the checks of many uploads run in parallel and
  // the shared transaction only does the writes.
  std::vector<nc::EventCheck> checks = checkAll(key, device, events);

  std::vector<Alert> raised;
  UploadOutcome out;
  auto st = impl_->writes->run(device, [&](Db& db) -> Status {
    raised.clear();
    auto row = loadDevice(db, device, true);
    if (!row) return Fail(row.error());
    if (!*row) return Fail(ErrorKind::NotFound, kNoKey);
    DeviceRow& d = **row;
    if (d.publicKey != key) {
      key = d.publicKey;
      checks = checkAll(key, device, events);
    }
    auto stored = ingest(db, d, events, checks, now);
    if (!stored) return Fail(stored.error());
    d.lastSeen = now;
    if (auto ok = settleState(db, d, now, raised); !ok) return ok;
    if (auto ok = saveDevice(db, d); !ok) return ok;
    out = UploadOutcome{d.headSeq, d.state, *stored};
    return {};
  });
  if (!st) return Fail(st.error());
  impl_->deliver(raised);
  return out;
}

Result<bool> Store::approveKey(std::string_view device, std::string_view by, UnixTime now) {
  auto lease = impl_->pool->acquire();
  Db& db = *lease;
  std::vector<Alert> raised;
  if (auto ok = db.begin(true); !ok) return Fail(ok.error());
  auto r = [&]() -> Result<bool> {
    auto row = loadDevice(db, device, true);
    if (!row) return Fail(row.error());
    if (!*row || (*row)->pendingKey.empty()) return false;
    DeviceRow& d = **row;
    // The old chain stays stored under its epoch; the new key starts an
    // empty one, anchored by its first verified event.
    d.epoch += 1;
    d.publicKey = d.pendingKey;
    d.pendingKey.clear();
    d.headSeq = 0;
    d.headHash.clear();
    d.epochOpen = true;
    if (auto ok = db.exec("INSERT INTO device_keys (device_id, epoch, public_key, since, "
                          "approved_by) VALUES ($1, $2, $3, $4, $5)",
                          {d.id, d.epoch, d.publicKey, now, by});
        !ok)
      return Fail(ok.error());
    if (auto ok = settleState(db, d, now, raised); !ok) return Fail(ok.error());
    if (auto ok = saveDevice(db, d); !ok) return Fail(ok.error());
    return true;
  }();
  r = finish(db, std::move(r));
  if (r) impl_->deliver(raised);
  return r;
}

Result<bool> Store::acknowledgeViolation(int64_t id, std::string_view by, UnixTime now,
                                         std::optional<std::string_view> device) {
  auto lease = impl_->pool->acquire();
  Db& db = *lease;
  std::vector<Alert> raised;
  if (auto ok = db.begin(true); !ok) return Fail(ok.error());
  auto r = [&]() -> Result<bool> {
    auto owner =
        db.query("SELECT device_id FROM violations WHERE id = $1 AND ack_at IS NULL", {id});
    if (!owner) return Fail(owner.error());
    if (owner->empty()) return false;
    if (device && (*owner)[0].text(0) != *device) return false;
    auto row = loadDevice(db, (*owner)[0].text(0), true);
    if (!row) return Fail(row.error());
    if (auto ok = db.exec("UPDATE violations SET ack_at = $2, ack_by = $3 WHERE id = $1 AND "
                          "ack_at IS NULL",
                          {id, now, by});
        !ok)
      return Fail(ok.error());
    if (!*row) return true;
    DeviceRow& d = **row;
    if (d.openViolations > 0) --d.openViolations;
    if (auto ok = settleState(db, d, now, raised); !ok) return Fail(ok.error());
    if (auto ok = saveDevice(db, d); !ok) return Fail(ok.error());
    return true;
  }();
  r = finish(db, std::move(r));
  if (r) impl_->deliver(raised);
  return r;
}

Result<bool> Store::acknowledgeAlert(int64_t id, std::string_view by, UnixTime now) {
  auto lease = impl_->pool->acquire();
  auto rows = lease->query(
      "UPDATE alerts SET ack_at = $2, ack_by = $3 WHERE id = $1 AND ack_at IS NULL RETURNING id",
      {id, now, by});
  if (!rows) return Fail(rows.error());
  return !rows->empty();
}

Status Store::sweep(UnixTime now) {
  auto lease = impl_->pool->acquire();
  Db& db = *lease;
  if (auto ok = db.exec("UPDATE standby_episodes SET end_at = planned_end WHERE end_at IS NULL "
                        "AND planned_end <= $1",
                        {now});
      !ok)
    return ok;
  // Only devices whose state the clock can have changed.
  auto ids = db.query(
      "SELECT id FROM devices WHERE (state NOT IN ('silent', 'missing', 'tampered', "
      "'key_changed') AND last_seen < $1) OR (state = 'silent' AND last_seen < $2) OR "
      "(state = 'standby' AND standby_until <= $3)",
      {now - kSilentAfterSeconds, now - kMissingAfterSeconds, now});
  if (!ids) return Fail(ids.error());
  for (const auto& idRow : *ids) {
    std::vector<Alert> raised;
    if (auto ok = db.begin(true); !ok) return ok;
    auto r = [&]() -> Result<bool> {
      auto row = loadDevice(db, idRow.text(0), true);
      if (!row) return Fail(row.error());
      if (!*row) return false;
      if (auto ok = settleState(db, **row, now, raised); !ok) return Fail(ok.error());
      if (auto ok = saveDevice(db, **row); !ok) return Fail(ok.error());
      return true;
    }();
    r = finish(db, std::move(r));
    if (!r) return Fail(r.error());
    impl_->deliver(raised);
  }
  return {};
}

}  // namespace norvale::report
