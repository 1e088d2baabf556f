#pragma once

// The event record, its canonical bytes, digests and creation time.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/compliance/canonical.h"
#include "internal/compliance/compliance.h"
#include "internal/compliance/signer.h"

namespace norvale::compliance {

// One ledger line. Members are encoded in this order; StateHash only when
// it is not empty. Payload holds raw JSON text.
struct Event {
  std::string DeviceUUID;
  int64_t Sequence = 0;
  EventType Type;
  std::string CreatedAt;
  std::string BootID;
  std::string Process;
  std::string PreviousHash;
  std::string EventHash;
  std::string StateHash;
  std::string Payload;
  std::string Signature;
};

// The unsigned form whose encoding is hashed and signed.
struct Signable {
  std::string DeviceUUID;
  int64_t Sequence = 0;
  EventType Type;
  std::string CreatedAt;
  std::string BootID;
  std::string Process;
  std::string PreviousHash;
  std::string StateHash;
  std::string Payload;
};

Signable signableOf(const Event& e);

// Canonical bytes of a signable; fails only on a payload that is not JSON.
Result<std::string> encodeSignable(const Signable& s);
// The event's JSON object (without the line feed).
Result<std::string> encodeEvent(const Event& e);
// Both encodings of an event, built in one pass with its payload compacted
// once: what a verifier needs for every line. The same bytes as
// encodeSignable(signableOf(e)) and encodeEvent(e); fails as they do.
struct EventForms {
  std::string signable;
  std::string line;
  // Where the payload's compact form (or null) sits inside `signable`.
  size_t payloadAt = 0;
  size_t payloadSize = 0;
  std::string_view payload() const {
    return std::string_view(signable).substr(payloadAt, payloadSize);
  }
};
Result<EventForms> encodeForms(const Event& e);
// Writes the event into an enclosing writer (the upload body).
Status writeEvent(JsonWriter& w, const Event& e);

// Decodes one ledger line. Unknown members are ignored, missing ones stay
// empty; the payload keeps its raw text.
Result<Event> decodeEvent(std::string_view line);

// The wall-clock time in the created_at form, e.g. 2025-03-07T08:05:09Z.
std::string nowRFC3339();
std::string formatRFC3339(std::chrono::system_clock::time_point t);

Result<std::string> hashOf(const Signable& s);

// Payload records of the library's lifecycle events.
struct StartupPayload {
  int64_t PID = 0;
  std::string Version;
  std::string SystemBootTime;
};

struct ShutdownPayload {
  std::string Signal;
  int64_t Uptime = 0;
};

// The encoder for every value the ledger stores.
std::string encodeJSON(const Payload& p);
std::string encodeJSON(const HeartbeatPayload& p);
std::string encodeJSON(const StartupPayload& p);
std::string encodeJSON(const ShutdownPayload& p);

// Hash of the encoding of any encodable value.
template <class T>
Result<std::string> stateHashOf(const T& value) {
  return sha256Base64(encodeJSON(value));
}

}  // namespace norvale::compliance
