#pragma once

// The one set of checks an event of a ledger must pass: its own bytes
// (canonical form, event hash, signature, heartbeat state hash, device id)
// and its link to the chain head before it (sequence, previous_hash).
// The offline verifier and the reporting server both judge events here.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/compliance/event.h"
#include "internal/compliance/signer.h"

namespace norvale::compliance {

// What can be wrong with one event taken on its own.
enum class EventFault : uint8_t {
  Undecodable,        // not an event object at all
  Unencodable,        // decodes, but its payload cannot be re-encoded
  NotCanonical,       // re-encoding gives other bytes than the line
  HashMismatch,       // event_hash is not the hash of the canonical bytes
  BadSignature,       // the signature does not verify under the key
  HeartbeatNoState,   // a heartbeat without state_hash
  StateHashMismatch,  // a heartbeat whose state_hash is not its payload's hash
  StateHashOnOther,   // state_hash on an event that is not a heartbeat
  WrongDevice,        // device_uuid is not the device it was sent for
};

struct EventFinding {
  EventFault fault;
  std::string text;  // one line, safe to print: device-supplied words quoted
};

struct EventCheck {
  std::optional<Event> event;  // set whenever the line decodes
  std::vector<EventFinding> findings;
  bool ok() const { return event.has_value() && findings.empty(); }
};

// Checks one line (the event's JSON object, no line feed) under the device's
// public key. With `device`, the event must also name that device. Pure: no
// state is read or kept, so batches may be checked on several threads.
EventCheck checkEvent(const PublicKey& pub, std::string_view line,
                      std::optional<std::string_view> device = std::nullopt);

// The last event of a chain as far as it is known; sequence 0 and an empty
// hash stand for an empty chain.
struct ChainHead {
  int64_t sequence = 0;
  std::string hash;
};

// How an event fails to follow a head.
struct LinkCheck {
  bool sequenceOk = true;      // sequence is head + 1 (1 on an empty chain)
  bool previousHashOk = true;  // previous_hash is the head's hash (empty at the start)
  bool ok() const { return sequenceOk && previousHashOk; }
};

LinkCheck checkLink(const ChainHead& head, const Event& e);

}  // namespace norvale::compliance
