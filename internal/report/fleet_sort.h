#pragma once

// The fleet list's sort keys as URLs write them ("last_seen", ...), for the
// API's and the pages' query strings alike.

#include <optional>
#include <string_view>

#include "internal/report/store.h"

namespace norvale::report {

std::string_view fleetSortName(FleetSort s);
// nullopt for any other word, the empty one included.
std::optional<FleetSort> parseFleetSort(std::string_view word);

}  // namespace norvale::report
