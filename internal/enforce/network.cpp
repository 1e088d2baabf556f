// Network settings through networksetup.

#include "internal/enforce/network.h"

#include "internal/base/text.h"
#include "internal/supervisor/services.h"

namespace norvale::enforce {

namespace {

Status checked(const supervisor::CommandResult& res) {
  if (res.error) return Fail(*res.error);
  return {};
}

}  // namespace

Result<std::vector<std::string>> NetworkServices(const System& sys) {
  auto res = sys.run(kNetworkSetup, {"-listallnetworkservices"});
  if (res.error) return Fail(*res.error);
  return supervisor::ParseNetworkServices(res.stdoutText);
}

DNSServers parseDNSServers(std::string_view output) {
  std::string_view line = TrimSpace(output.substr(0, output.find('\n')));
  if (line.find("aren't any") != std::string_view::npos) return {"", true, {}};
  DNSServers servers{std::string(line), false, {}};
  for (std::string_view rest = output; !rest.empty();) {
    size_t nl = rest.find('\n');
    std::string_view server = TrimSpace(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (!server.empty()) servers.all.emplace_back(server);
  }
  return servers;
}

Result<DNSServers> ReadDNS(const System& sys, const std::string& service) {
  auto res = sys.run(kNetworkSetup, {"-getdnsservers", service});
  if (res.error) return Fail(*res.error);
  return parseDNSServers(res.stdoutText);
}

Status SetDNS(const System& sys, const std::string& service, std::string_view addr) {
  return checked(sys.run(kNetworkSetup, {"-setdnsservers", service, std::string(addr)}));
}

bool proxyOnInListing(std::string_view output) {
  // "Enabled: Yes" for the host proxies and the automatic configuration,
  // "Auto Proxy Discovery: On" for discovery.
  while (!output.empty()) {
    size_t nl = output.find('\n');
    std::string_view line = TrimSpace(output.substr(0, nl));
    output = nl == std::string_view::npos ? std::string_view{} : output.substr(nl + 1);
    if (line == "Enabled: Yes" || line == "Auto Proxy Discovery: On") return true;
  }
  return false;
}

Result<bool> ProxyEnabled(const System& sys, const std::string& service, const ProxyKind& kind) {
  auto res = sys.run(kNetworkSetup, {kind.getOption, service});
  if (res.error) return Fail(*res.error);
  return proxyOnInListing(res.stdoutText);
}

Status DisableProxy(const System& sys, const std::string& service, const ProxyKind& kind) {
  return checked(sys.run(kNetworkSetup, {kind.setStateOption, service, "off"}));
}

}  // namespace norvale::enforce
