#pragma once

// The reporting server's storage: devices and their chains, the states,
// violations and alerts derived from them, and the administrators' tokens,
// accounts and web sessions. One implementation over either SQLite or
// PostgreSQL (see open()); every method is safe to call from any thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/report/audit.h"
#include "internal/report/enrollment.h"
#include "internal/report/records.h"

namespace norvale::report {

class Db;
class DbPool;
class DbHealth;
struct ChainCursor;

// An event of an upload batch: its raw JSON object, in batch order.
using IncomingEvent = std::string_view;

// What the store has done since it opened, for the metrics page.
struct StoreFigures {
  uint64_t eventsStored = 0;       // newly stored by uploads
  uint64_t eventsUnverified = 0;   // refused: a check of the event's own failed
  uint64_t eventsUnavailable = 0;  // in uploads that failed for want of the database
  int64_t laneQueued = 0;          // uploads waiting for a shared commit now
  uint64_t laneJobs = 0;           // uploads through a shared commit
  uint64_t laneWaitMicros = 0;     // their time from arrival to commit, summed
  int64_t dbConnections = 0;       // open now
  uint64_t dbStatements = 0;
  uint64_t dbMicros = 0;  // the statements' time, summed
  uint64_t dbOutages = 0;
  bool dbDown = false;
};

// Called after a transaction that changed a device's state commits.
using AlertSink = std::function<void(const Alert&)>;

class Store {
 public:
  // "sqlite:PATH" or "postgresql://..." / "postgres://..." (libpq's URI or
  // key=value form after "postgresql:"). Creates or migrates the schema.
  // `writeLanes` connections of their own write the devices' uploads (0:
  // kDefaultWriteLanes of the backend); SQLite, one writer at a time, always
  // has one.
  static Result<std::unique_ptr<Store>> open(std::string_view url, size_t connections = 8,
                                             size_t writeLanes = 0);
  static constexpr size_t kDefaultWriteLanes = 4;
  ~Store();

  // Receives every alert row right after it is stored (the webhook queue).
  void setAlertSink(AlertSink sink);

  // --- device protocol ---
  Result<KeyOutcome> registerKey(std::string_view device, std::string_view publicKey, UnixTime now);
  // Verifies the events in order against the stored head and stores the
  // longest verified run in one transaction. Fails only on a storage error,
  // or with ErrorKind::NotFound for a device without a registered key.
  // `signedBy` is the key text whose signature the request carried, empty
  // for an unsigned request; without it the caller vouches that the device
  // signed. Faults in the batch are evidence (violations) only from a
  // request the device's current key signed.
  Result<UploadOutcome> upload(std::string_view device, std::span<const IncomingEvent> events,
                               UnixTime now,
                               std::optional<std::string_view> signedBy = std::nullopt);
  // The same writes with the events' own checks left out: every event that
  // decodes counts as verified. Only for measuring what storage alone
  // sustains (the load generator's limits); no request reaches it.
  Result<UploadOutcome> uploadUnverified(std::string_view device,
                                         std::span<const IncomingEvent> events, UnixTime now);

  // --- trust of device requests (store_trust.cpp) ---
  // The keys a device request is checked against.
  struct RequestKeys {
    std::string publicKey;
    std::string pendingKey;
    bool signsRequests = false;  // the device has signed a request with its current key
  };
  Result<std::optional<RequestKeys>> requestKeys(std::string_view device);
  // From now on, the device's unsigned requests are refused.
  Status noteSigning(std::string_view device, UnixTime now);
  // A key registration with what vouches for it: the hash of the enrollment
  // secret sent (empty when none) and the key that signed the request
  // (empty when unsigned). Refused when judgeKeyOffer says so; creates
  // nothing then.
  struct KeyCredentials {
    std::string_view secretHash;
    std::string_view signedBy;
  };
  Result<KeyOutcome> registerKey(std::string_view device, std::string_view publicKey, UnixTime now,
                                 const KeyCredentials& credentials);
  // Counts a refused request of a known device. Counts are written at most
  // once a second per device (and at each sweep), so a flood of refused
  // requests is not a flood of writes.
  void noteRefused(std::string_view device, UnixTime now);
  struct DeviceTrust {
    std::string enrolledBy;  // the secret's name; empty when it came without one
    UnixTime signsSince = 0;
    int64_t refusedRequests = 0;
    UnixTime lastRefusedAt = 0;
  };
  Result<std::optional<DeviceTrust>> deviceTrust(std::string_view device);

  // --- enrollment secrets (stored as SHA-256 of the secret) ---
  Result<bool> requireEnrollment();
  Status setRequireEnrollment(bool on);
  // False when the name exists (also revoked: names stay on the devices they enrolled).
  Result<bool> createEnrollment(const EnrollmentSecret& s, std::string_view secretHash);
  Result<std::vector<EnrollmentSecret>> enrollments();
  // False when there is no such secret or it is revoked already.
  Result<bool> revokeEnrollment(std::string_view name, UnixTime now);

  // --- the audit log ---
  Status audit(const AuditEntry& e);
  // Newest first.
  Result<std::vector<AuditEntry>> auditLog(const AuditQuery& q);

  // --- reading, for the admin API and the pages ---
  Result<FleetPage> fleet(const FleetQuery& q);
  Result<StateCounts> stateCounts();
  Result<std::optional<DeviceDetail>> device(std::string_view id, UnixTime now);
  Result<EventPage> events(const EventQuery& q);
  // Repairs per UTC day for the days from..to (inclusive), every day present.
  Result<std::vector<RepairDay>> repairsByDay(std::string_view device, UnixTime from, UnixTime to);
  Result<std::vector<StandbyEpisode>> standbyEpisodes(std::string_view device, int64_t limit);
  Result<std::vector<Violation>> violations(const ViolationQuery& q);
  Result<std::vector<Alert>> alerts(const AlertQuery& q);
  // How many alerts match the query's device and open filters (limit and
  // offset aside).
  Result<int64_t> alertCount(const AlertQuery& q);
  // Every event of one epoch in sequence order, handed to `line` one by one
  // (false from it stops). Also returns that epoch's public key.
  Result<std::string> exportChain(std::string_view device, std::optional<int64_t> epoch,
                                  const std::function<bool(std::string_view)>& line);
  // The same in pieces, for a download sent while it is read: the epoch
  // (the current one when not given) and its key, nullopt when there is no
  // such device or epoch; then the lines after a sequence in whole stored
  // blocks: `limit` or a little more (to the end of the block it falls in),
  // fewer only at the chain's end. A stored block that no longer reads back
  // is an error of kind ErrorKind::Damaged, as it is for events().
  struct ChainKey {
    int64_t epoch = 0;
    std::string publicKey;
  };
  struct ChainLine {
    int64_t sequence = 0;
    std::string line;
  };
  Result<std::optional<ChainKey>> chainKey(std::string_view device, std::optional<int64_t> epoch);
  Result<std::vector<ChainLine>> chainSlice(std::string_view device, int64_t epoch,
                                            int64_t afterSequence, int64_t limit);
  // A download's next piece from `cursor` (chain_store.h), each line ended
  // by a line feed, decoded straight into it: whole stored blocks, or the
  // open tail; empty at the chain's end.
  struct ChainPiece {
    int64_t lines = 0;
    std::string text;
  };
  Result<ChainPiece> chainPiece(std::string_view device, int64_t epoch, ChainCursor& cursor);

  // The keys of a device's epochs, newest first, and the new keys an
  // administrator rejected for it, newest first.
  Result<std::vector<KeyEpoch>> keyEpochs(std::string_view device);
  Result<std::vector<RejectedKey>> rejectedKeys(std::string_view device);

  // --- administrator actions; each returns false when nothing matched ---
  // With `device`, only a violation of that device is acknowledged.
  Result<bool> acknowledgeViolation(int64_t id, std::string_view by, UnixTime now,
                                    std::optional<std::string_view> device = std::nullopt);
  Result<bool> acknowledgeAlert(int64_t id, std::string_view by, UnixTime now);
  // Every open alert of one device; returns how many.
  Result<int64_t> acknowledgeDeviceAlerts(std::string_view device, std::string_view by,
                                          UnixTime now);
  // Makes the pending key the device's key and starts a new, empty epoch.
  Result<bool> approveKey(std::string_view device, std::string_view by, UnixTime now);
  // Refuses the pending key for good: the device keeps its key and epoch;
  // that key offered again answers KeyOutcome::Rejected and changes nothing,
  // and events signed by it are neither stored nor violations.
  Result<bool> rejectKey(std::string_view device, std::string_view by, UnixTime now);
  // Re-evaluates the clock-driven states (silent, missing, end of standby).
  Status sweep(UnixTime now);

  // --- API tokens (stored as SHA-256 of the token) ---
  Status createToken(std::string_view name, std::string_view tokenHash, UnixTime now);
  Result<bool> revokeToken(std::string_view name);
  Result<std::optional<std::string>> tokenOwner(std::string_view tokenHash);

  // --- administrator accounts and web sessions ---
  // passwordHash is a crypto_pwhash_str string; false when the name exists.
  Result<bool> addAdmin(std::string_view name, std::string_view passwordHash, UnixTime now);
  Result<std::optional<std::string>> adminPasswordHash(std::string_view name);
  Status createSession(const Session& s);
  Result<std::optional<Session>> session(std::string_view tokenHash, UnixTime now);
  Status deleteSession(std::string_view tokenHash);

  // The backend's name, "sqlite" or "postgresql".
  std::string_view backend() const;
  // Whether the database answers now and carries this program's schema:
  // an error of kind Unavailable when it does not answer.
  Status ready();
  // The database's reachability and figures, shared by all connections.
  const DbHealth& databaseHealth() const;
  StoreFigures figures() const;

 private:
  struct Impl;
  explicit Store(std::unique_ptr<Impl> impl);
  // Without credentials: the callers' own, vouched registration.
  Result<KeyOutcome> registerKeyAs(std::string_view device, std::string_view publicKey,
                                   UnixTime now, const KeyCredentials* credentials);
  // upload() and uploadUnverified(): the checks on the caller's thread, the
  // writes in a lane.
  Result<UploadOutcome> storeUpload(std::string_view device, std::span<const IncomingEvent> events,
                                    UnixTime now, bool verify,
                                    std::optional<std::string_view> signedBy);
  std::unique_ptr<Impl> impl_;
};

}  // namespace norvale::report
