// The state of a device from its stored facts and the clock.

#include "internal/report/states.h"

#include <fmt/format.h>

namespace norvale::report {

Verdict evaluate(const DeviceFacts& f, UnixTime now) {
  if (f.openViolations > 0)
    return {DeviceState::Tampered, fmt::format("{} unacknowledged chain violation{}",
                                               f.openViolations, f.openViolations == 1 ? "" : "s")};
  if (f.keyPending)
    return {DeviceState::KeyChanged, "the device sent a new key that waits for approval"};
  // An approval is a person's word, not the device's proof: the key change
  // is over once an upload verifies under the new key.
  if (f.newKeyUnproven)
    return {DeviceState::KeyChanged,
            "the new key is approved; no upload has verified under it yet"};
  int64_t quiet = now - f.lastSeen;
  if (quiet > kMissingAfterSeconds)
    return {DeviceState::Missing, fmt::format("no upload for {} days", quiet / 86400)};
  if (quiet > kSilentAfterSeconds)
    return {DeviceState::Silent, fmt::format("no upload for {} minutes", quiet / 60)};
  if (f.profileMissing && f.relayOn)
    return {DeviceState::Posture, "configuration profile removed and private relay on"};
  if (f.profileMissing) return {DeviceState::Posture, "configuration profile removed"};
  if (f.relayOn) return {DeviceState::Posture, "private relay on"};
  if (f.standbyUntil > now)
    return {DeviceState::Standby, "standby until " + formatRFC3339(f.standbyUntil)};
  if (f.standbyReported) return {DeviceState::Standby, "the last heartbeat reports standby"};
  return {DeviceState::Enforcing, "uploads verify and the posture holds"};
}

}  // namespace norvale::report
