// The store's side of trusting devices: key registration with enrollment
// secrets and request signatures, the refused-request counts, enrollment
// secrets and the setting that requires them, and the audit log.

#include <cstdint>
#include <utility>

#include <fmt/format.h>

#include "internal/report/store_impl.h"

namespace norvale::report {

namespace {

constexpr const char* kRequireEnrollment = "require_enrollment";
// secretFromRow reads these columns by position, so their order here must match its indices 0 to
// 5. The secret's hash is not among them.
constexpr const char* kSecretColumns = "name, max_uses, uses, expires_at, created_at, revoked_at";

// Builds the secret positionally, so this relies on EnrollmentSecret's members being declared in
// the same order as kSecretColumns.
EnrollmentSecret secretFromRow(const Row& r) {
  return EnrollmentSecret{r.text(0),    r.integer(1), r.integer(2),
                          r.integer(3), r.integer(4), r.integer(5)};
}

// Only the exact text "off" turns the requirement off; any other stored value, such as "on" or
// "OFF", reads as on.
Result<bool> readRequireEnrollment(Db& db) {
  auto rows = db.query("SELECT value FROM settings WHERE name = $1", {kRequireEnrollment});
  if (!rows) return Fail(rows.error());
  // A database without the setting has lost it: the safe reading is on.
  return rows->empty() || (*rows)[0].text(0) != "off";
}

// A made-up or mistyped secret gives an empty optional rather than an error. Whether a secret that
// is found may still be used is judged by the caller with secretStatus.
Result<std::optional<EnrollmentSecret>> secretByHash(Db& db, std::string_view hash) {
  auto rows = db.query(
      fmt::format("SELECT {} FROM enrollment_secrets WHERE secret_hash = $1", kSecretColumns),
      {hash});
  if (!rows) return Fail(rows.error());
  if (rows->empty()) return std::optional<EnrollmentSecret>();
  return std::optional<EnrollmentSecret>(secretFromRow((*rows)[0]));
}

// One use of a secret, unless concurrent registrations used it up meanwhile.
Result<bool> useSecret(Db& db, std::string_view name) {
  // The use-count check and the increment happen in one statement, so two registrations racing for
  // the last use cannot both succeed. For example, with max_uses 2 and uses 1, the first update
  // returns the row and sets uses to 2; the second matches nothing and yields false. A max_uses of
  // 0 means unlimited, and expiry is not checked here.
  auto rows = db.query(
      "UPDATE enrollment_secrets SET uses = uses + 1 WHERE name = $1 AND revoked_at = 0 AND "
      "(max_uses = 0 OR uses < max_uses) RETURNING name",
      {name});
  if (!rows) return Fail(rows.error());
  return !rows->empty();
}

// The registration's transaction; without credentials it is the callers'
// own path (tests, tools), which admits a key as a request signed by the
// device's current key would.
Result<KeyOutcome> registerIn(Db& db, std::string_view device, std::string_view publicKey,
                              UnixTime now, const Store::KeyCredentials* c,
                              std::vector<Alert>& raised) {
  // Emptied so that, once this returns, the caller delivers only alerts that settleState raised
  // during this call.
  raised.clear();
  KeyOffer offer{.publicKey = publicKey};
  std::optional<EnrollmentSecret> secret;
  // Without credentials, the setting is not read and no secret is looked up, so the offer's
  // enrollment fields keep KeyOffer's defaults.
  if (c) {
    auto required = readRequireEnrollment(db);
    if (!required) return Fail(required.error());
    offer.requireEnrollment = *required;
    if (!c->secretHash.empty()) {
      auto s = secretByHash(db, c->secretHash);
      if (!s) return Fail(s.error());
      secret = std::move(*s);
      // A secret that is found but expired, used up or revoked is still kept in `secret`, but it
      // leaves secretValid false.
      offer.secretValid = secret && secretStatus(*secret, now) == SecretStatus::Active;
    }
  }
  // spendSecret reads secret->name only when decision.usesSecret is set. This holds only while
  // judgeKeyOffer sets usesSecret just for offers with secretValid, and secretValid requires a
  // found secret.
  auto spendSecret = [&](const KeyDecision& decision) -> Result<bool> {
    if (!decision.usesSecret) return true;
    return useSecret(db, secret->name);
  };
  // Twice at most: a device another server creates at the same moment is
  // judged again as a known one.
  for (int pass = 0; pass < 2; ++pass) {
    // A null row means the device is unknown, which sends judgeKeyOffer to its new-device rules.
    auto row = loadDevice(db, device, true);
    if (!row) return Fail(row.error());
    // A key an administrator rejected for this device stays refused, whatever
    // the request carries; nothing changes and no secret is spent.
    if (*row && (*row)->publicKey != publicKey && (*row)->pendingKey != publicKey) {
      auto rejected = isRejectedKey(db, device, publicKey);
      if (!rejected) return Fail(rejected.error());
      if (*rejected) return KeyOutcome::Rejected;
    }
    // Without credentials this is always true. With credentials it needs a known device and a
    // non-empty signedBy equal to the stored key, so a brand-new device's offer never counts as
    // signed.
    offer.signedByCurrentKey =
        !c || (*row && !c->signedBy.empty() && c->signedBy == (*row)->publicKey);
    KeyDecision decision = judgeKeyOffer(*row ? &**row : nullptr, offer);
    // Nothing has been written yet when an offer is refused here.
    if (decision.outcome == KeyOutcome::Refused) return KeyOutcome::Refused;
    if (decision.outcome == KeyOutcome::Created) {
      DeviceRecord fresh = enrollDevice(device, publicKey, now);
      auto made = insertDevice(db, fresh);
      if (!made) return Fail(made.error());
      // False means another server inserted the device first. The next pass re-reads it and judges
      // the offer as one for a known device.
      if (!*made) continue;
      // The secret is spent only after the device insert has won, so losing the race costs no use.
      // The Refused-kind error below reaches registerKeyAs as a failure of the whole write, not as
      // an outcome.
      auto spent = spendSecret(decision);
      if (!spent) return Fail(spent.error());
      // Used up by concurrent registrations: this one is refused whole.
      if (!*spent) return Fail(ErrorKind::Refused, "enrollment secret used up");
      if (auto ok = insertKey(db, fresh, now, ""); !ok) return Fail(ok.error());
      // enrolled_by is set only when a secret vouched for the device; a device created without one
      // keeps it empty.
      if (decision.usesSecret) {
        if (auto ok = db.exec("UPDATE devices SET enrolled_by = $2 WHERE id = $1",
                              {device, std::string_view(secret->name)});
            !ok)
          return Fail(ok.error());
      }
      return KeyOutcome::Created;
    }
    // On the known-device path the secret is spent before the record changes, so a used-up secret
    // returns Refused with nothing else written.
    auto spent = spendSecret(decision);
    if (!spent) return Fail(spent.error());
    if (!*spent) return KeyOutcome::Refused;
    // The row is present here because, for an unknown device, judgeKeyOffer's outcomes are Created
    // or Refused, and both returned above.
    DeviceRecord& d = **row;
    // The record is saved only after offerKey and settleState have both run on it.
    KeyOutcome out = offerKey(d, publicKey, now);
    if (auto ok = settleState(db, d, now, raised); !ok) return Fail(ok.error());
    if (auto ok = saveDevice(db, d); !ok) return Fail(ok.error());
    return out;
  }
  // Reached only when the device insert lost on both passes.
  return Fail("device vanished while registering");
}

}  // namespace

// Without credentials this is the callers' own path, on which the enrollment setting and request
// signatures play no part.
Result<KeyOutcome> Store::registerKey(std::string_view device, std::string_view publicKey,
                                      UnixTime now) {
  return registerKeyAs(device, publicKey, now, nullptr);
}

Result<KeyOutcome> Store::registerKey(std::string_view device, std::string_view publicKey,
                                      UnixTime now, const KeyCredentials& credentials) {
  return registerKeyAs(device, publicKey, now, &credentials);
}

// Runs registerIn through writes->run, keyed by the device. An error of kind Refused comes back as
// the outcome Refused; other errors pass through unchanged.
Result<KeyOutcome> Store::registerKeyAs(std::string_view device, std::string_view publicKey,
                                        UnixTime now, const KeyCredentials* credentials) {
  std::vector<Alert> raised;
  KeyOutcome out = KeyOutcome::Refused;
  auto st = impl_->writes->run(device, [&](Db& db) -> Status {
    auto r = registerIn(db, device, publicKey, now, credentials, raised);
    if (!r) return Fail(r.error());
    out = *r;
    return {};
  });
  if (!st) {
    if (st.error().Is(ErrorKind::Refused)) return KeyOutcome::Refused;
    return Fail(st.error());
  }
  // Delivered only after the write succeeded, outside the callback, so a failed registration
  // delivers no alerts.
  impl_->deliver(raised);
  return out;
}

// Returns an empty optional for an unknown device. The flag becomes true once noteSigning has
// stored a non-zero signs_since.
Result<std::optional<Store::RequestKeys>> Store::requestKeys(std::string_view device) {
  auto lease = impl_->pool->acquire();
  auto rows = lease->query("SELECT public_key, pending_key, signs_since FROM devices WHERE id = $1",
                           {device});
  if (!rows) return Fail(rows.error());
  if (rows->empty()) return std::optional<RequestKeys>();
  const Row& r = (*rows)[0];
  return std::optional<RequestKeys>(RequestKeys{r.text(0), r.text(1), r.integer(2) != 0});
}

// The signs_since = 0 condition keeps the first signing time. Later calls, and calls for unknown
// devices, change nothing.
Status Store::noteSigning(std::string_view device, UnixTime now) {
  auto lease = impl_->pool->acquire();
  return lease->exec("UPDATE devices SET signs_since = $2 WHERE id = $1 AND signs_since = 0",
                     {device, now});
}

namespace {

Status addRefused(Db& db, std::string_view device, int64_t n, UnixTime now) {
  return db.exec(
      "UPDATE devices SET refused_requests = refused_requests + $2, refused_at = $3 WHERE id = $1",
      {device, n, now});
}

}  // namespace

// Writes at most once per device per second, and leaves the rest to flushRefused. For example,
// three refusals at t=100 write 1 at once and leave 2 pending; a flush at t=101 writes the 2.
void Store::noteRefused(std::string_view device, UnixTime now) {
  int64_t n = 0;
  {
    std::lock_guard lock(impl_->refusedMu);
    auto& t = impl_->refused[std::string(device)];
    ++t.pending;
    if (t.written >= now) return;  // written this second already: the sweep takes it
    n = std::exchange(t.pending, 0);
    t.written = now;
  }
  // The write happens after the lock is released, so refusedMu is not held during database work.
  auto lease = impl_->pool->acquire();
  if (auto ok = addRefused(*lease, device, n, now); !ok) {
    // Kept for the next write rather than lost.
    std::lock_guard lock(impl_->refusedMu);
    impl_->refused[std::string(device)].pending += n;
  }
}

// Takes every pending count under the lock, then writes them outside it on one lease; each count
// whose write failed is added back. Setting written to now makes noteRefused calls in the same
// second leave their counts for a later flush.
void Store::Impl::flushRefused(UnixTime now) {
  std::vector<std::pair<std::string, int64_t>> due;
  {
    std::lock_guard lock(refusedMu);
    for (auto& [device, t] : refused) {
      if (t.pending == 0) continue;
      due.emplace_back(device, std::exchange(t.pending, 0));
      t.written = now;
    }
  }
  if (due.empty()) return;
  auto lease = pool->acquire();
  for (const auto& [device, n] : due) {
    if (auto ok = addRefused(*lease, device, n, now); !ok) {
      std::lock_guard lock(refusedMu);
      refused[device].pending += n;
    }
  }
}

Result<std::optional<Store::DeviceTrust>> Store::deviceTrust(std::string_view device) {
  auto lease = impl_->pool->acquire();
  auto rows = lease->query(
      "SELECT enrolled_by, signs_since, refused_requests, refused_at FROM devices WHERE id = $1",
      {device});
  if (!rows) return Fail(rows.error());
  if (rows->empty()) return std::optional<DeviceTrust>();
  const Row& r = (*rows)[0];
  // refused_at comes only from the database, so it can lag the count.
  DeviceTrust t{r.text(0), r.integer(1), r.integer(2), r.integer(3)};
  // What is counted and not yet written counts too.
  std::lock_guard lock(impl_->refusedMu);
  if (auto it = impl_->refused.find(std::string(device)); it != impl_->refused.end())
    t.refusedRequests += it->second.pending;
  return std::optional<DeviceTrust>(std::move(t));
}

Result<bool> Store::requireEnrollment() {
  auto lease = impl_->pool->acquire();
  return readRequireEnrollment(*lease);
}

// Upserts "on" or "off", the values readRequireEnrollment compares against.
Status Store::setRequireEnrollment(bool on) {
  auto lease = impl_->pool->acquire();
  return lease->exec(
      "INSERT INTO settings (name, value) VALUES ($1, $2) ON CONFLICT (name) DO UPDATE SET "
      "value = excluded.value",
      {kRequireEnrollment, on ? "on" : "off"});
}

// Returns false for a name that already exists, leaving that secret unchanged. Only the secret's
// hash is stored.
Result<bool> Store::createEnrollment(const EnrollmentSecret& s, std::string_view secretHash) {
  auto lease = impl_->pool->acquire();
  auto rows = lease->query(
      "INSERT INTO enrollment_secrets (name, secret_hash, max_uses, expires_at, created_at) "
      "VALUES ($1, $2, $3, $4, $5) ON CONFLICT (name) DO NOTHING RETURNING name",
      {s.name, secretHash, s.maxUses, s.expiresAt, s.createdAt});
  if (!rows) return Fail(rows.error());
  return !rows->empty();
}

// The name breaks ties between secrets created at the same time, so the listing order is stable.
Result<std::vector<EnrollmentSecret>> Store::enrollments() {
  auto lease = impl_->pool->acquire();
  auto rows = lease->query(
      fmt::format("SELECT {} FROM enrollment_secrets ORDER BY created_at, name", kSecretColumns));
  if (!rows) return Fail(rows.error());
  std::vector<EnrollmentSecret> out;
  out.reserve(rows->size());
  for (const auto& r : *rows) out.push_back(secretFromRow(r));
  return out;
}

// The revoked_at = 0 condition keeps the first revocation time. It returns false for a secret that
// is already revoked or unknown.
Result<bool> Store::revokeEnrollment(std::string_view name, UnixTime now) {
  auto lease = impl_->pool->acquire();
  auto rows = lease->query(
      "UPDATE enrollment_secrets SET revoked_at = $2 WHERE name = $1 AND revoked_at = 0 "
      "RETURNING name",
      {name, now});
  if (!rows) return Fail(rows.error());
  return !rows->empty();
}

Status Store::audit(const AuditEntry& e) {
  auto lease = impl_->pool->acquire();
  return lease->exec(
      "INSERT INTO audit_log (at, actor, address, action, target, outcome) VALUES ($1, $2, $3, "
      "$4, $5, $6)",
      {e.at, e.actor, e.address, e.action, e.target, e.outcome});
}

// Pages newest first by id. With no beforeId it starts from the largest id, and the next page
// passes the smallest id returned as beforeId. For example, with ids 1 to 3 and a limit of 2, it
// returns 3 and 2, then 1 with before=2.
Result<std::vector<AuditEntry>> Store::auditLog(const AuditQuery& q) {
  auto lease = impl_->pool->acquire();
  auto rows = lease->query(
      "SELECT id, at, actor, address, action, target, outcome FROM audit_log WHERE id < $1 "
      "ORDER BY id DESC LIMIT $2",
      {q.beforeId.value_or(INT64_MAX), q.limit});
  if (!rows) return Fail(rows.error());
  std::vector<AuditEntry> out;
  out.reserve(rows->size());
  for (const auto& r : *rows)
    out.push_back(AuditEntry{r.integer(0), r.integer(1), r.text(2), r.text(3), r.text(4), r.text(5),
                             r.text(6)});
  return out;
}

}  // namespace norvale::report
