#pragma once

// Fixed values of the watchdog, kept together so that a change of a path,
// a tool or a host name is made in one place. What it shares with the other
// programs lives in internal/enforce/settings.h.

#include <array>
#include <chrono>
#include <string_view>

#include "internal/base/version.h"
#include "internal/enforce/settings.h"

namespace norvale::watchdog {

inline constexpr std::string_view kProgramName = "norvale-watchdog";
inline constexpr std::string_view kVersion = kSuiteVersion;
inline constexpr const char* kPIDFile = "/usr/local/norvale/watchdog.pid";

inline constexpr std::chrono::seconds kRepairInterval{3};
inline constexpr std::chrono::seconds kHeartbeatInterval{30};
using enforce::kStandbyLength;

inline constexpr std::string_view kProfileIdentifier = "com.norvale.firewall";
inline constexpr std::string_view kPrivateRelayDetectedVia = "scutil --proxy";

// Proxy hosts of the platform's private relay service (the main one and the
// one of its second protocol variant). Matched in lower case against the
// proxy configuration.
inline constexpr std::array<std::string_view, 2> kPrivateRelayHosts = {
    "mask.icloud.com",
    "mask-h2.icloud.com",
};

inline constexpr const char* kLocaltimeLink = "/etc/localtime";
inline constexpr std::array<std::string_view, 2> kZoneDatabasePrefixes = {
    "/var/db/timezone/zoneinfo/",
    "/usr/share/zoneinfo/",
};
inline constexpr std::array<std::string_view, 2> kExcludedZoneSubtrees = {"posix/", "right/"};
inline constexpr std::string_view kFallbackZone = "UTC";

}  // namespace norvale::watchdog
