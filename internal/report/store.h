#pragma once

// The reporting server's storage: devices and their chains, the states,
// violations and alerts derived from them, and the administrators' tokens,
// accounts and web sessions. One implementation over either SQLite or
// PostgreSQL (see open()); every method is safe to call from any thread.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/report/model.h"

namespace norvale::report {

class Db;
class DbPool;

// The last heartbeat's report of the device's filtering posture.
struct Posture {
  UnixTime at = 0;  // created_at of that heartbeat
  bool bridgeListening = false;
  bool pfLoaded = false;
  bool standbyActive = false;
  bool profileInstalled = false;
  bool privateRelayActive = false;
  std::string timezone;         // empty when the device sent none
  std::string dnsPerInterface;  // raw JSON: an object of text values, or null
};

// One row of the fleet list.
struct DeviceSummary {
  std::string id;
  DeviceState state = DeviceState::Enforcing;
  UnixTime stateSince = 0;
  UnixTime standbyUntil = 0;  // end of the open standby; 0 when none
  UnixTime lastSeen = 0;      // last upload or key registration
  std::string lastEventType;  // of the chain head; empty for an empty chain
  UnixTime lastEventAt = 0;   // its created_at
  int64_t repairs24h = 0;
  int64_t openViolations = 0;
};

enum class FleetSort : uint8_t { Id, State, LastSeen, LastEvent, Repairs, Violations };

struct FleetQuery {
  std::optional<DeviceState> state;  // only devices in this state
  std::string idContains;            // substring of the id, case-sensitive
  FleetSort sort = FleetSort::Id;
  bool descending = false;
  int64_t limit = 100;
  int64_t offset = 0;
  UnixTime now = 0;  // the end of the "last 24 hours"; 0 for the clock's now
};

struct FleetPage {
  std::vector<DeviceSummary> devices;
  int64_t total = 0;  // devices matching the filters, before limit/offset
};

// Devices per state, indexed by DeviceState.
using StateCounts = std::array<int64_t, kStateCount>;

struct DeviceDetail {
  DeviceSummary summary;
  std::string stateReason;     // one sentence for people
  std::string publicKey;       // base64 of the key of the current epoch
  std::string keyFingerprint;  // SHA-256 of the key bytes, base64, first 16 characters
  int64_t epoch = 1;           // the chain in use; a key approval starts the next
  std::string pendingKey;      // a refused new key waiting for approval; empty when none
  int64_t headSequence = 0;
  std::string headHash;
  std::optional<Posture> posture;
  UnixTime registeredAt = 0;
};

struct StoredEvent {
  int64_t epoch = 0;
  int64_t sequence = 0;
  std::string type;
  UnixTime createdAt = 0;
  UnixTime receivedAt = 0;
  std::string line;  // the event's canonical JSON object as the device sent it
};

struct EventQuery {
  std::string device;
  std::optional<int64_t> epoch;           // default: the current one
  std::optional<UnixTime> from, to;       // created_at in [from, to]
  std::optional<int64_t> beforeSequence;  // paging: only sequences below this
  int64_t limit = 50;
};

struct EventPage {
  std::vector<StoredEvent> events;    // newest (highest sequence) first
  std::optional<int64_t> nextBefore;  // beforeSequence of the next page, if any
};

struct RepairDay {
  std::string day;                             // "YYYY-MM-DD", UTC
  std::array<int64_t, kRepairKinds> counts{};  // indexed by RepairKind
};

struct StandbyEpisode {
  int64_t epoch = 0;
  UnixTime start = 0;
  UnixTime plannedEnd = 0;      // the "until" the device announced
  std::optional<UnixTime> end;  // when it ended; nullopt while open
  int64_t lengthSeconds() const { return (end ? *end : plannedEnd) - start; }
};

struct Violation {
  int64_t id = 0;
  std::string device;
  int64_t epoch = 0;
  ViolationKind kind = ViolationKind::Forgery;
  int64_t sequence = 0;  // the offending event's sequence (0 when it had none)
  std::string detail;    // what was wrong, one line
  std::string evidence;  // the offending event as received
  UnixTime at = 0;
  std::optional<UnixTime> acknowledgedAt;
  std::string acknowledgedBy;
};

struct ViolationQuery {
  std::optional<std::string> device;
  bool openOnly = false;
  int64_t limit = 100;
  int64_t offset = 0;
};

struct Alert {
  int64_t id = 0;
  std::string device;
  DeviceState from = DeviceState::Enforcing;
  DeviceState to = DeviceState::Enforcing;
  std::string reason;
  UnixTime at = 0;
  std::optional<UnixTime> acknowledgedAt;
  std::string acknowledgedBy;
};

struct AlertQuery {
  std::optional<std::string> device;
  bool openOnly = false;
  int64_t limit = 100;
  int64_t offset = 0;
};

struct Session {
  std::string tokenHash;  // SHA-256 of the cookie value; the value itself is never stored
  std::string admin;
  std::string csrfToken;
  UnixTime expiresAt = 0;
};

// Answers to the device requests.
enum class KeyOutcome : uint8_t { Created, Same, Conflict };

struct UploadOutcome {
  int64_t acceptedThrough = 0;  // the stored head after the batch
  DeviceState state = DeviceState::Enforcing;
  size_t stored = 0;  // events newly stored by this batch
};

// An event of an upload batch: its raw JSON object, in batch order.
using IncomingEvent = std::string_view;

// Called after a transaction that changed a device's state commits.
using AlertSink = std::function<void(const Alert&)>;

class Store {
 public:
  // "sqlite:PATH" or "postgresql://..." / "postgres://..." (libpq's URI or
  // key=value form after "postgresql:"). Creates or migrates the schema.
  static Result<std::unique_ptr<Store>> open(std::string_view url, size_t connections = 8);
  ~Store();

  // Receives every alert row right after it is stored (the webhook queue).
  void setAlertSink(AlertSink sink);

  // --- device protocol ---
  Result<KeyOutcome> registerKey(std::string_view device, std::string_view publicKey, UnixTime now);
  // Verifies the events in order against the stored head and stores the
  // longest verified run in one transaction. Fails only on a storage error,
  // or with ErrorKind::NotFound for a device without a registered key.
  Result<UploadOutcome> upload(std::string_view device, std::span<const IncomingEvent> events,
                               UnixTime now);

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
  // Every event of one epoch in sequence order, handed to `line` one by one
  // (false from it stops). Also returns that epoch's public key.
  Result<std::string> exportChain(std::string_view device, std::optional<int64_t> epoch,
                                  const std::function<bool(std::string_view)>& line);
  // The same in pieces, for a download sent while it is read: the epoch
  // (the current one when not given) and its key, nullopt when there is no
  // such device or epoch; then the lines after a sequence, at most `limit`.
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

  // --- administrator actions; each returns false when nothing matched ---
  // With `device`, only a violation of that device is acknowledged.
  Result<bool> acknowledgeViolation(int64_t id, std::string_view by, UnixTime now,
                                    std::optional<std::string_view> device = std::nullopt);
  Result<bool> acknowledgeAlert(int64_t id, std::string_view by, UnixTime now);
  // Makes the pending key the device's key and starts a new, empty epoch.
  Result<bool> approveKey(std::string_view device, std::string_view by, UnixTime now);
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

 private:
  struct Impl;
  explicit Store(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace norvale::report
