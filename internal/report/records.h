#pragma once

// The server's records, one vocabulary for the store, the admin API and the
// pages: what a device is, what it sent, what went wrong, and the queries
// that list them.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/report/model.h"

namespace norvale::report {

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
  // The oldest open violation, what tampered a device and since when.
  std::optional<ViolationKind> oldestOpenViolation;
  UnixTime oldestOpenViolationAt = 0;
};

// Severity: the states that need a person first (kSeverityOrder in
// fleet_sort.h), then the most recently seen.
enum class FleetSort : uint8_t { Id, State, LastSeen, LastEvent, Repairs, Violations, Severity };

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

// Answers to the device requests. Rejected: a key an administrator rejected
// for this device, offered again. Refused: a key the server will not take
// from this request (no enrollment secret, or no authority for a new key).
enum class KeyOutcome : uint8_t { Created, Same, Conflict, Rejected, Refused };

struct UploadOutcome {
  int64_t acceptedThrough = 0;  // the stored head after the batch
  DeviceState state = DeviceState::Enforcing;
  size_t stored = 0;  // events newly stored by this batch
};

// One chain epoch of a device: the key its events are signed with.
struct KeyEpoch {
  int64_t epoch = 0;
  std::string publicKey;
  UnixTime since = 0;      // registration of the first key, or its approval
  std::string approvedBy;  // empty for the key trusted on first use
};

// A new key an administrator refused for a device.
struct RejectedKey {
  std::string publicKey;
  UnixTime at = 0;
  std::string by;
};

}  // namespace norvale::report
