#pragma once

// What an event does to a device: its chain head, state, standby episodes,
// repair counters and posture, and which events of an upload are kept.
// Plain records in, plain decisions out: no storage and no clock here. The
// store reads the rows, asks these rules, and writes what they decided.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/compliance/event.h"
#include "internal/report/records.h"
#include "internal/report/states.h"

namespace norvale::report {

// A device as the server keeps it, one row of the devices table.
struct DeviceRecord {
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
};

// --- state ---

DeviceFacts factsOf(const DeviceRecord& d);
// Judges the state again at `now`. On a change the device takes the new
// state and the alert to raise comes back (its id is the store's to give).
// A change that an administrator's own action caused (`byAdmin` not empty)
// comes back acknowledged by them already: nobody needs to be told of it.
std::optional<Alert> settle(DeviceRecord& d, UnixTime now, std::string_view byAdmin = {});
// States the clock alone cannot move by silence: already quiet, or held by
// something a person has to clear. The sweep skips them.
inline constexpr std::array<DeviceState, 4> kQuietCannotMove = {
    DeviceState::Silent, DeviceState::Missing, DeviceState::Tampered, DeviceState::KeyChanged};

// --- keys ---

// A device's first key: trusted on first use, an empty chain.
DeviceRecord enrollDevice(std::string_view id, std::string_view publicKey, UnixTime now);
// A known device offers a key again: the same one, or a new one that waits
// for an administrator's approval. A key an administrator rejected for this
// device (`rejected`) is refused again and changes nothing, not even when
// the device was last seen.
KeyOutcome offerKey(DeviceRecord& d, std::string_view publicKey, UnixTime now,
                    bool rejected = false);
// Makes the pending key the device's key and opens a new, empty epoch that
// its first verified event anchors; false when no key is pending.
bool approvePendingKey(DeviceRecord& d);
// Drops the pending key: the device stays on its key and its chain, and its
// state follows from its other facts again. False when no key is pending.
bool rejectPendingKey(DeviceRecord& d);

// --- violations ---

// A violation the walk of an upload found; `evidence` is the offending line.
struct ViolationFinding {
  ViolationKind kind = ViolationKind::Forgery;
  int64_t sequence = 0;  // 0 when the line did not decode
  std::string detail;
  std::string_view evidence;
};
void noteViolationRecorded(DeviceRecord& d);
void noteViolationAcknowledged(DeviceRecord& d);

// --- events and payloads ---

// What a payload tells the server beyond the event's type, read once before
// the event reaches a writer so that no JSON is parsed inside a commit.
struct PayloadFacts {
  struct Heartbeat {
    bool profileMissing = false;
    bool relayOn = false;
  };
  std::optional<Heartbeat> heartbeat;    // a heartbeat whose payload is an object
  std::optional<UnixTime> standbyUntil;  // a standby_entered's well-formed "until"
};
PayloadFacts readPayload(std::string_view type, std::string_view payload);

// The posture a heartbeat reported; nullopt when `payload` is no object.
std::optional<Posture> postureOf(std::string_view payload, UnixTime at);

// --- uploads ---

// One event of a batch after its own checks, which run before the batch
// joins a commit.
struct CheckedEvent {
  std::string_view line;                   // as received: a violation's evidence
  std::optional<compliance::Event> event;  // set when the line decodes
  bool verified = false;                   // every check of the event's own holds
  bool signedByPendingKey = false;         // only the signature fails, and the pending key signs it
  bool signedByRejectedKey = false;        // the same, with a key an administrator rejected
  std::string findings;                    // what failed, "; " between findings
  PayloadFacts payload;
};

// Hashes of stored events of the device's epoch, by sequence.
using StoredHashes = std::unordered_map<int64_t, std::string>;
// The stored sequences an upload walk may compare against: those of the
// batch's decoded events at or below the head.
std::vector<int64_t> sequencesToCompare(const DeviceRecord& d, std::span<const CheckedEvent> batch);

struct StandbyChange {
  bool opens = false;  // false: closes the open episode, if any, at `at`
  UnixTime at = 0;
  UnixTime plannedEnd = 0;  // of an opened episode
};

struct RepairTally {
  int64_t hour = 0;  // created_at / 3600
  RepairKind kind = RepairKind::Dns;
  int64_t count = 0;
};

struct EventToStore {
  size_t index = 0;  // into the batch
  UnixTime createdAt = 0;
};

struct UploadPlan {
  std::vector<EventToStore> events;  // in sequence order
  std::vector<RepairTally> repairs;
  std::vector<StandbyChange> standby;  // in order
  std::optional<ViolationFinding> violation;
};

// Walks the batch in order against the device's head: stores every event
// that follows it, passes over resends, and stops at the first event that
// does not follow, naming the violation when the device is at fault (a
// key waiting for approval is not). The device's head, last event, posture
// and standby move with each stored event; it is seen at `now`, which is
// also the creation time of an event whose own time does not parse.
// `evidence` says whether the request was the device's own (signed by its
// current key): from anyone else, a fault stops the walk without being
// recorded against the device.
UploadPlan planUpload(DeviceRecord& d, std::span<const CheckedEvent> batch,
                      const StoredHashes& stored, UnixTime now, bool evidence = true);

}  // namespace norvale::report
