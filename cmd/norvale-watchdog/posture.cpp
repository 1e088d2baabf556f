#include "cmd/norvale-watchdog/posture.h"

namespace norvale::watchdog {

std::optional<std::string> PostureMemory::ObserveProfile(bool installed) {
  if (!prevProfileInitialized) {
    prevProfileInstalled = installed;
    prevProfileInitialized = true;
    return std::nullopt;
  }
  if (installed == prevProfileInstalled) return std::nullopt;
  prevProfileInstalled = installed;
  return installed ? "profile_installed" : "profile_removed";
}

bool PostureMemory::ObservePrivateRelay(bool active) {
  bool rose = prevPrivateRelayInitialized && active && !prevPrivateRelayActive;
  prevPrivateRelayActive = active;
  prevPrivateRelayInitialized = true;
  return rose;
}

}  // namespace norvale::watchdog
