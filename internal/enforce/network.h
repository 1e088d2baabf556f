#pragma once

// Network settings through networksetup: the enabled services, their DNS
// servers and their proxies.

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/enforce/settings.h"
#include "internal/enforce/system.h"

namespace norvale::enforce {

// The enabled network services, in the tool's order.
Result<std::vector<std::string>> NetworkServices(const System& sys);

// A service's DNS servers as the tool lists them.
struct DNSServers {
  // The first line of the listing, trimmed; "" when the tool printed nothing.
  std::string first;
  // The tool said that no server is set (the service uses DHCP's).
  bool none = false;
  // Every server listed, in order.
  std::vector<std::string> all;

  // Whether `addr` is the one and only server. macOS asks every listed
  // server, so one more after ours is a way around the filter.
  bool IsOnly(std::string_view addr) const { return all.size() == 1 && all.front() == addr; }
};
Result<DNSServers> ReadDNS(const System& sys, const std::string& service);
Status SetDNS(const System& sys, const std::string& service, std::string_view addr);

// Whether a proxy of this kind is switched on, read from the tool.
Result<bool> ProxyEnabled(const System& sys, const std::string& service, const ProxyKind& kind);
Status DisableProxy(const System& sys, const std::string& service, const ProxyKind& kind);

// Readers of the tool's answers.
DNSServers parseDNSServers(std::string_view output);
bool proxyOnInListing(std::string_view output);

}  // namespace norvale::enforce
