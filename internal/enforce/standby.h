#pragma once

// Entering and leaving standby: one order of steps for the watchdog and for
// norvale-ctl. The flag comes first, so that every pass from then on sees
// the new mode; then DNS, the packet filter and the resolver cache. Each
// program brings what it does its own way (where the flag lives for it, how
// DNS is pointed) and reports every step in its own words.

#include <functional>

#include "internal/base/error.h"
#include "internal/enforce/system.h"

namespace norvale::enforce {

struct StandbySteps {
  // Writes the flag with the end of standby (entering) or removes it
  // (leaving); only the one for the direction taken is needed.
  std::function<Status(SystemTime until)> writeFlag;
  std::function<Status()> clearFlag;
  // Told how the flag step went, before anything else is changed.
  std::function<void(const Status&)> flagged;
  // Points DNS where the new mode wants it.
  std::function<void()> pointDNS;
  // Told how the anchor's flush (entering) or reload (leaving) went.
  // Leaving, a program whose DNS step already restores the filter with its
  // own checks and evidence leaves this unset, and the step is skipped.
  std::function<void(const Status&)> filtered;
  // Empties the resolver cache, so that answers from the other mode go.
  std::function<void()> flushCache;
};

// Standby until `until`: flag, DNS, the anchor flushed, the cache.
void EnterStandby(const System& sys, SystemTime until, const StandbySteps& steps);
// Enforcement again: flag removed, DNS, the anchor reloaded and the filter
// switched on, the cache.
void ExitStandby(const System& sys, const StandbySteps& steps);

}  // namespace norvale::enforce
