#pragma once

// The fleet list's sort keys as URLs write them ("last_seen", ...), for the
// API's and the pages' query strings alike.

#include <array>
#include <optional>
#include <string_view>

#include "internal/report/store.h"

namespace norvale::report {

// Most urgent first: what a person must clear, then what weakened, then
// what went quiet, then the states that are as they should be.
inline constexpr std::array<DeviceState, kStateCount> kSeverityOrder = {
    DeviceState::Tampered, DeviceState::KeyChanged, DeviceState::Posture,  DeviceState::Silent,
    DeviceState::Missing,  DeviceState::Standby,    DeviceState::Enforcing};

std::string_view fleetSortName(FleetSort s);
// nullopt for any other word, the empty one included.
std::optional<FleetSort> parseFleetSort(std::string_view word);

}  // namespace norvale::report
