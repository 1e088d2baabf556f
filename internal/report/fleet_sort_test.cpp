// The sort words round-trip, and nothing else is one.

#include "internal/report/fleet_sort.h"

#include <gtest/gtest.h>

namespace norvale::report {
namespace {

TEST(FleetSortWords, RoundTripAndStrangers) {
  const FleetSort all[] = {FleetSort::Id,        FleetSort::State,   FleetSort::LastSeen,
                           FleetSort::LastEvent, FleetSort::Repairs, FleetSort::Violations};
  for (FleetSort s : all) EXPECT_EQ(parseFleetSort(fleetSortName(s)), s) << fleetSortName(s);
  EXPECT_EQ(fleetSortName(FleetSort::LastSeen), "last_seen");
  for (std::string_view w : {"", "ID", "last-seen", "repairs ", "size"})
    EXPECT_EQ(parseFleetSort(w), std::nullopt) << w;
}

}  // namespace
}  // namespace norvale::report
