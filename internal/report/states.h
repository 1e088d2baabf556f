#pragma once

// How a device's state follows from what is stored about it and the clock.

#include <cstdint>
#include <string>

#include "internal/report/model.h"

namespace norvale::report {

// Heartbeats come every 30 s; ten missed in a row make a device silent.
inline constexpr int64_t kSilentAfterSeconds = 5 * 60;
inline constexpr int64_t kMissingAfterSeconds = 7 * 24 * 3600;

struct DeviceFacts {
  int64_t openViolations = 0;
  bool keyPending = false;
  // An approved key under which no upload has verified yet.
  bool newKeyUnproven = false;
  UnixTime lastSeen = 0;
  bool profileMissing = false;   // last report: configuration profile removed
  bool relayOn = false;          // last report: private relay active
  UnixTime standbyUntil = 0;     // announced end of the open standby, 0 when none
  bool standbyReported = false;  // the last heartbeat said standby was active
};

struct Verdict {
  DeviceState state = DeviceState::Enforcing;
  std::string reason;
};

// The most urgent state wins: an unacknowledged violation over a refused
// key, over silence, over a weakened posture, over standby.
Verdict evaluate(const DeviceFacts& f, UnixTime now);

}  // namespace norvale::report
