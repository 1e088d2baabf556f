#include "cmd/norvale-watchdog/watchdog.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>

#include "cmd/norvale-watchdog/probe.h"
#include "cmd/norvale-watchdog/settings.h"
#include "cmd/norvale-watchdog/tool_output.h"
#include "internal/base/text.h"

namespace norvale::watchdog {

namespace sv = norvale::supervisor;

supervisor::CommandResult Watchdog::run(const char* path, std::vector<std::string> args) {
  return sv::RunCommand(sv::kCommandLimit, path, args);
}

void Watchdog::record(const std::string& kind, const compliance::Payload& payload) {
  if (clog_ == nullptr) return;
  // A failed append is the ledger's business; enforcement goes on.
  (void)clog_->Emit(kind, payload);
}

void Watchdog::runRepairForCurrentMode() {
  if (sv::IsStandby(log_)) {
    runStandbyRepair();
  } else {
    runActiveRepair();
  }
}

// ---- active pass ----

void Watchdog::runActiveRepair() {
  sv::EnsureProtectedFiles(log_);
  sv::EnsureDaemons(log_, {sv::BridgeDaemon, sv::RepairDaemon});
  if (bridgeListening()) {
    enforceAllDNS(kBridgeDNS);
    disableAllSystemProxies();
    reloadPFAnchorIfNeeded();
    return;
  }
  ensureBridgeListening();
  // Whatever the second probe found, this pass leaves DNS alone: pointing it
  // at a resolver that was just down would cut the machine off.
  LogLine(
      "bridge is not ready; skipping DNS enforcement to avoid routing DNS into a dead "
      "resolver");
}

void Watchdog::enforceAllDNS(std::string_view dnsAddr) {
  for (const std::string& service : networkServices()) {
    std::string current = currentDNS(service);
    if (current == dnsAddr) continue;
    auto res = run(kNetworkSetup, {"-setdnsservers", service, std::string(dnsAddr)});
    if (res.error) {
      Logfmt("set DNS on {}: {}", Quote(service), *res.error);
      continue;
    }
    Logfmt("set DNS={} on {} (was {})", dnsAddr, Quote(service), Quote(current));
    if (dnsAddr == kBridgeDNS) {
      record("dns_repaired",
             {{"service", service}, {"old", current}, {"new", std::string(dnsAddr)}});
    }
  }
}

std::vector<std::string> Watchdog::networkServices() {
  auto res = run(kNetworkSetup, {"-listallnetworkservices"});
  if (res.error) {
    Logfmt("list network services: {}", *res.error);
    return {};
  }
  return supervisor::ParseNetworkServices(res.output);
}

std::string Watchdog::currentDNS(const std::string& service) {
  auto res = run(kNetworkSetup, {"-getdnsservers", service});
  if (res.error) return "";
  return parseFirstDNS(res.output);
}

void Watchdog::disableAllSystemProxies() {
  static const char* const kProxyOptions[] = {
      "-setwebproxystate",  "-setsecurewebproxystate", "-setsocksfirewallproxystate",
      "-setautoproxystate", "-setproxyautodiscovery",
  };
  for (const std::string& service : networkServices()) {
    for (const char* option : kProxyOptions) disableProxy(service, option);
  }
}

void Watchdog::disableProxy(const std::string& service, const std::string& option) {
  // Not read first and not checked: switching off what is off is harmless.
  (void)run(kNetworkSetup, {option, service, "off"});
}

bool Watchdog::pfLoaded() {
  auto res = run(kPfctl, {"-a", kPFAnchor, "-s", "rules"});
  return !res.error && pfRulesInPlace(res.output);
}

void Watchdog::reloadPFAnchorIfNeeded() {
  struct stat st {};
  if (::stat(kPFAnchorFile, &st) != 0) {
    // Putting the file back is the protected-file check's job.
    Logfmt("pf anchor missing at {}", kPFAnchorFile);
    return;
  }
  if (pfLoaded()) return;
  if (!reloadPFAnchor()) return;
  record("pf_reloaded", {{"reason", std::string(kPFReloadReason)}});
}

Status Watchdog::reloadPFAnchor() {
  auto res = run(kPfctl, {"-a", kPFAnchor, "-f", kPFAnchorFile});
  if (res.error) {
    Logfmt("reload pf anchor: {}", *res.error);
    return Fail(*res.error);
  }
  // Enabling a filter that is already on fails harmlessly.
  (void)run(kPfctl, {"-e"});
  LogLine("pf anchor loaded");
  return {};
}

bool Watchdog::bridgeListening() {
  return tcpAccepts(kBridgeProbeHost, kBridgeProbePort, kBridgeProbeLimit);
}

void Watchdog::ensureBridgeListening() {
  if (bridgeListening()) return;
  auto pid = sv::ReadPID(sv::BridgeDaemon.PIDFile);
  if (pid && sv::IsRunning(*pid)) {
    Logfmt("bridge PID {} running but not listening on {}; restarting", *pid, kBridgeProbeAddr);
  } else {
    Logfmt("bridge not listening on {}; restarting", kBridgeProbeAddr);
  }
  restartBridge();
}

void Watchdog::restartBridge() {
  sv::RestartDaemon(log_, sv::BridgeDaemon);
  // Recorded whether or not launchd took the request: the attempt is the fact.
  record("daemon_restarted", {{"daemon", sv::BridgeDaemon.Label}});
}

// ---- standby ----

void Watchdog::runStandbyRepair() {
  enforceAllDNS(kStandbyDNS);
  flushPFAnchor();
}

void Watchdog::flushPFAnchor() { (void)run(kPfctl, {"-a", kPFAnchor, "-F", "all"}); }

void Watchdog::enterStandby() {
  LogLine("entering standby");
  auto until = std::chrono::system_clock::now() + kStandbyLength;
  if (auto st = sv::WriteStandbyUntil(until); !st) {
    Logfmt("write standby flag: {}", st.error());
  }
  runStandbyRepair();
  sv::FlushDNSCache();
  auto unix_seconds = std::chrono::floor<std::chrono::seconds>(until.time_since_epoch()).count();
  Logfmt("standby active until {}", formatLocalTime(unix_seconds));
}

void Watchdog::exitStandby() {
  LogLine("resuming enforcement");
  if (auto st = sv::ClearStandby(); !st) {
    Logfmt("remove standby flag: {}", st.error());
  }
  runActiveRepair();
  sv::FlushDNSCache();
  LogLine("enforcement restored");
}

// ---- posture ----

void Watchdog::checkProfileAndPrivateRelay() {
  if (clog_ == nullptr) return;
  if (auto kind = posture_.ObserveProfile(norvaleProfileInstalled())) {
    record(*kind, {{"identifier", std::string(kProfileIdentifier)}});
  }
  if (posture_.ObservePrivateRelay(privateRelayActive())) {
    record("private_relay_active", {{"detected_via", std::string(kPrivateRelayDetectedVia)}});
  }
}

void Watchdog::emitHeartbeat() {
  if (clog_ == nullptr) return;
  compliance::HeartbeatPayload state;
  state.DNSPerInterface = collectDNS();
  state.BridgeListening = bridgeListening();
  state.PFLoaded = pfLoaded();
  state.StandbyActive = sv::IsStandby(log_);
  state.ProfileInstalled = norvaleProfileInstalled();
  state.PrivateRelayActive = privateRelayActive();
  state.Timezone = currentTimezoneIdentifier();
  if (auto st = clog_->EmitHeartbeat(state); !st) {
    Logfmt("heartbeat emit: {}", st.error());
  }
}

std::map<std::string, std::string> Watchdog::collectDNS() {
  std::map<std::string, std::string> dns;
  for (const std::string& service : networkServices()) dns[service] = currentDNS(service);
  return dns;
}

bool Watchdog::norvaleProfileInstalled() {
  auto listed = run(kProfilesTool, {"list"});
  if (!listed.error) return profileListed(listed.output, kProfileIdentifier);
  auto fallback = run(kProfilesTool, {"-P"});
  return !fallback.error && profileListed(fallback.output, kProfileIdentifier);
}

bool Watchdog::privateRelayActive() {
  auto res = run(kScutil, {"--proxy"});
  if (res.error) return false;
  return privateRelayInProxyConfig(res.output, kPrivateRelayHosts);
}

std::string Watchdog::currentTimezoneIdentifier() {
  ZoneSources sources;
  sources.link_target = []() -> std::optional<std::string> {
    char buf[PATH_MAX];
    ssize_t n = ::readlink(kLocaltimeLink, buf, sizeof buf);
    if (n < 0 || static_cast<size_t>(n) >= sizeof buf) return std::nullopt;
    return std::string(buf, static_cast<size_t>(n));
  };
  sources.tool_output = [this]() -> std::optional<std::string> {
    auto res = run(kSystemSetup, {"-gettimezone"});
    if (res.error) return std::nullopt;
    return res.output;
  };
  sources.process_zone = processZoneName;
  return resolveTimezone(sources);
}

}  // namespace norvale::watchdog
