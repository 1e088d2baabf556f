#pragma once

// The posture check's memory of its last observation. Only changes against
// that observation are worth an event; the first observation of each probe
// is the baseline and records nothing.

#include <optional>
#include <string>

namespace norvale::watchdog {

class PostureMemory {
 public:
  // The event kind to record for this profile observation, if any:
  // "profile_installed" or "profile_removed".
  std::optional<std::string> ObserveProfile(bool installed);
  // True when private relay has just been seen turning on. Turning off
  // records nothing.
  bool ObservePrivateRelay(bool active);

 private:
  bool prevProfileInstalled = false;
  bool prevProfileInitialized = false;
  bool prevPrivateRelayActive = false;
  bool prevPrivateRelayInitialized = false;
};

}  // namespace norvale::watchdog
