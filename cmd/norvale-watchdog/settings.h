#pragma once

// Fixed values of the watchdog, kept together so that a change of a path,
// a tool or a host name is made in one place.

#include <array>
#include <chrono>
#include <string_view>

namespace norvale::watchdog {

inline constexpr std::string_view kProgramName = "norvale-watchdog";
inline constexpr std::string_view kVersion = "0.3.0";
inline constexpr const char* kPIDFile = "/usr/local/norvale/watchdog.pid";

inline constexpr std::chrono::seconds kRepairInterval{3};
inline constexpr std::chrono::seconds kHeartbeatInterval{30};
inline constexpr std::chrono::minutes kStandbyLength{10};

// DNS targets: the bridge while enforcing, a public resolver during standby.
inline constexpr std::string_view kBridgeDNS = "127.0.0.1";
inline constexpr std::string_view kStandbyDNS = "8.8.8.8";

// Liveness probe of the bridge: TCP only, UDP is not probed.
inline constexpr std::string_view kBridgeProbeAddr = "127.0.0.1:53";
inline constexpr const char* kBridgeProbeHost = "127.0.0.1";
inline constexpr int kBridgeProbePort = 53;
inline constexpr std::chrono::milliseconds kBridgeProbeLimit{300};

inline constexpr const char* kNetworkSetup = "/usr/sbin/networksetup";
inline constexpr const char* kPfctl = "/sbin/pfctl";
inline constexpr const char* kProfilesTool = "/usr/bin/profiles";
inline constexpr const char* kScutil = "/usr/sbin/scutil";
inline constexpr const char* kSystemSetup = "/usr/sbin/systemsetup";

inline constexpr const char* kPFAnchor = "com.norvale";
inline constexpr const char* kPFAnchorFile = "/etc/pf.anchors/com.norvale";
inline constexpr std::string_view kPFReloadReason = "rules missing or empty";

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
