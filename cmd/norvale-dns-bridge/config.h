#pragma once

// The bridge's settings, read once at start-up from the shared
// configuration file (or the file named with -config).

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"

namespace norvale::bridge {

inline constexpr const char* kDefaultListenAddr = "127.0.0.1:53";
inline constexpr const char* kDefaultCaptiveResolvers = "8.8.8.8,1.1.1.1";
// The OS vendor's captive-network probe host, then the sign-in domain that a
// large share of hotel, campus and airport hotspots use for their portal.
inline constexpr const char* kDefaultCaptiveDomains =
    "captive.apple.com,securelogin.arubanetworks.com";

struct config {
  std::string ListenAddr;
  std::string DoHURL;
  std::string DoHBootstrapIP;
  std::string DeviceUUID;
  std::vector<std::string> CaptiveResolvers;
  std::vector<std::string> CaptiveDomains;

  bool operator==(const config&) const = default;
};

Result<config> loadConfig(const std::string& path);

std::string valueOr(std::string_view value, std::string_view fallback);
std::vector<std::string> parseResolvers(std::string_view text);
std::vector<std::string> parseDomainList(std::string_view text);
Status validateLoopback(std::string_view addr);

// A bare IPv4 dotted-quad or IPv6 text address: no brackets, port or zone.
bool isIPLiteral(std::string_view text);

}  // namespace norvale::bridge
