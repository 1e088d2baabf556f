// Per-event and per-link checks of the ledger, shared by every verifier.

#include "internal/compliance/verify.h"

#include <cstdint>

#include "internal/base/text.h"

namespace norvale::compliance {

EventCheck checkEvent(const PublicKey& pub, std::string_view line,
                      std::optional<std::string_view> device) {
  EventCheck out;
  auto add = [&](EventFault f, std::string text) { out.findings.push_back({f, std::move(text)}); };
  auto decoded = decodeEvent(line);
  if (!decoded) {
    add(EventFault::Undecodable, "not a valid event: " + decoded.error().Text());
    return out;
  }
  out.event = std::move(*decoded);
  const Event& e = *out.event;

  // One encoding serves the canonical-form check, the hash, the signature
  // and the heartbeat's state hash: this runs for every line of a ledger.
  auto forms = encodeForms(e);
  if (!forms) {
    add(EventFault::Unencodable, "cannot be encoded: " + forms.error().Text());
  } else {
    if (forms->line != line) add(EventFault::NotCanonical, "not in canonical form");
    if (sha256Base64(forms->signable) != e.EventHash)
      add(EventFault::HashMismatch, "event_hash does not match the event");
    if (!verifySignature(pub, forms->signable, e.Signature))
      add(EventFault::BadSignature, "signature does not verify");
  }

  if (e.Type == "heartbeat") {
    // A missing or invalid payload has no state to match.
    if (e.StateHash.empty()) {
      add(EventFault::HeartbeatNoState, "heartbeat without state_hash");
    } else if (e.Payload.empty() || !forms || sha256Base64(forms->payload()) != e.StateHash) {
      add(EventFault::StateHashMismatch, "state_hash does not match the payload");
    }
  } else if (!e.StateHash.empty()) {
    // The type comes from the device: quoted, so that no line feed or
    // terminal control in it reaches a report as it stands.
    add(EventFault::StateHashOnOther, "state_hash on a " + Quote(e.Type) + " event");
  }

  if (device && e.DeviceUUID != *device)
    add(EventFault::WrongDevice, "device_uuid " + Quote(e.DeviceUUID) + " is not the device's");
  return out;
}

LinkCheck checkLink(const ChainHead& head, const Event& e) {
  LinkCheck c;
  // A tampered event may hold the largest sequence number; nothing can
  // follow it, and adding one to it must not overflow.
  c.sequenceOk = head.sequence != INT64_MAX && e.Sequence == head.sequence + 1;
  c.previousHashOk = e.PreviousHash == head.hash;
  return c;
}

}  // namespace norvale::compliance
