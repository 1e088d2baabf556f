// The words of the fleet list's sort keys.

#include "internal/report/fleet_sort.h"

#include <array>

namespace norvale::report {

namespace {

// In FleetSort's order.
constexpr std::array<std::string_view, 7> kSortNames = {
    "id", "state", "last_seen", "last_event", "repairs", "violations", "severity"};

}  // namespace

std::string_view fleetSortName(FleetSort s) { return kSortNames[static_cast<size_t>(s)]; }

std::optional<FleetSort> parseFleetSort(std::string_view word) {
  for (size_t i = 0; i < kSortNames.size(); ++i)
    if (kSortNames[i] == word) return static_cast<FleetSort>(i);
  return std::nullopt;
}

}  // namespace norvale::report
