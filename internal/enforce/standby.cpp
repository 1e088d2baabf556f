// The order of the standby steps, shared by the programs that take them.

#include "internal/enforce/standby.h"

#include "internal/enforce/pf.h"

namespace norvale::enforce {

void EnterStandby(const System& sys, SystemTime until, const StandbySteps& steps) {
  steps.flagged(steps.writeFlag(until));
  steps.pointDNS();
  steps.filtered(FlushAnchor(sys));
  steps.flushCache();
}

void ExitStandby(const System& sys, const StandbySteps& steps) {
  steps.flagged(steps.clearFlag());
  steps.pointDNS();
  if (steps.filtered) {
    steps.filtered(LoadAnchorRules(sys));
    // Already on is the usual answer; either way the rules are what counts.
    (void)StartPF(sys);
  }
  steps.flushCache();
}

}  // namespace norvale::enforce
