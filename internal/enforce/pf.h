#pragma once

// The packet filter through pfctl: the suite's anchor, its table of DoH
// servers and whether the filter is on at all.

#include <cstddef>
#include <string_view>

#include "internal/base/error.h"
#include "internal/enforce/system.h"

namespace norvale::enforce {

// Whether the anchor's rules are loaded and block the table.
bool AnchorRulesInPlace(const System& sys);
// Whether the anchor's table of DoH servers holds at least one address. A
// table pfctl cannot show counts as empty.
bool AnchorTableFilled(const System& sys);
// Whether the packet filter is on; an error when pfctl cannot tell.
Result<bool> PFEnabled(const System& sys);

// Loads the anchor file into the anchor, then switches the filter on.
Status LoadAnchor(const System& sys);
// Only the loading step.
Status LoadAnchorRules(const System& sys);
// Switches the filter on (`pfctl -e`); fails harmlessly when it is on.
Status StartPF(const System& sys);
// Switches the filter on through pfctl's reference count, the way a
// program that needs it on says so.
Status EnablePF(const System& sys);
Status FlushAnchor(const System& sys);

// Readers of pfctl's answers. The answer is on standard output; standard
// error carries notices (on macOS the ALTQ pair comes with nearly every
// call) and complaints.
bool pfRulesInPlace(std::string_view rules);
bool pfStatusEnabled(std::string_view info);
bool tableListingFilled(std::string_view listing);
// The number of rules in a `-s rules` listing: its non-blank lines.
size_t pfRuleCount(std::string_view rules);
// The first line of pfctl's standard error that is not one of its routine
// notices, trimmed; "" when there is none.
std::string_view pfComplaint(std::string_view stderrText);

}  // namespace norvale::enforce
