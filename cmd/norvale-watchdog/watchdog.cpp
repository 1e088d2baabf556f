// The watchdog's passes and handlers, on top of the enforcement module.

#include "cmd/norvale-watchdog/watchdog.h"

#include <unistd.h>

#include <chrono>
#include <climits>

#include "cmd/norvale-watchdog/settings.h"
#include "cmd/norvale-watchdog/tool_output.h"
#include "internal/base/text.h"
#include "internal/enforce/network.h"
#include "internal/enforce/pf.h"
#include "internal/enforce/protect.h"
#include "internal/enforce/settings.h"
#include "internal/enforce/standby.h"
#include "internal/supervisor/launchd.h"
#include "internal/supervisor/pidfile.h"
#include "internal/supervisor/standby.h"

namespace norvale::watchdog {

namespace sv = norvale::supervisor;
namespace en = norvale::enforce;

Watchdog::Watchdog(enforce::System sys, compliance::Logger* clog, Logf log)
    : sys_(std::move(sys)), clog_(clog), log_(std::move(log)) {}

void Watchdog::record(const std::string& kind, const compliance::Payload& payload) {
  if (clog_ == nullptr) return;
  // A failed append is the ledger's business; enforcement goes on.
  (void)clog_->Emit(kind, payload);
}

bool Watchdog::isStandby() {
  auto now = std::chrono::floor<std::chrono::seconds>(sys_.now().time_since_epoch()).count();
  return sv::isStandbyAt(sys_.standbyFlag, log_, now);
}

void Watchdog::runRepairForCurrentMode() {
  if (isStandby()) {
    runStandbyRepair();
  } else {
    runActiveRepair();
  }
}

// ---- active pass ----

void Watchdog::runActiveRepair() {
  protectFiles();
  if (stopping()) return;
  const bool bridgeJustStarted = ensureDaemons();
  if (stopping()) return;
  if (!bridgeJustStarted && bridgeListening()) {
    // One listing serves the whole pass.
    if (auto services = networkServices()) {
      enforceAllDNS(*services, en::kBridgeDNS);
      disableAllSystemProxies(*services);
    }
    if (!stopping()) enforcePF();
    return;
  }
  // A bridge this pass has just started is given until the next pass to
  // come up; probing it now would find it starting and restart it again.
  if (!bridgeJustStarted) ensureBridgeListening();
  // Whatever the second probe found, this pass leaves DNS alone: pointing it
  // at a resolver that was just down would cut the machine off.
  log_(
      "bridge is not ready; skipping DNS enforcement to avoid routing DNS into a dead "
      "resolver");
}

void Watchdog::protectFiles() {
  en::ProtectOptions options;
  options.takeOwnership = true;
  options.failed = [this](const sv::ProtectedFile& entry, const en::ProtectFailure& failure) {
    log_(fmt::format("protect {}: {}", entry.Path, failure.error));
  };
  // Recorded like the repair daemon's restorations: whichever daemon comes
  // first leaves the evidence.
  options.restored = [this](const sv::ProtectedFile& entry, std::string_view reason) {
    log_(fmt::format("restored {} (reason: {})", entry.Path, reason));
    en::recordRestoration(
        [this](const std::string& type, const en::Payload& payload) { record(type, payload); },
        entry.Path, reason);
  };
  en::ProtectFiles(sys_.protectedFiles, options);
}

bool Watchdog::ensureDaemons() {
  bool bridgeStarted = false;
  for (const sv::Daemon* daemon : {&sys_.bridge, &sys_.repair}) {
    if (sv::ensureDaemonVia(sys_.run, log_, *daemon) == sv::DaemonFix::kStarted) {
      record("daemon_restarted", {{"daemon", daemon->Label}});
      bridgeStarted |= daemon == &sys_.bridge;
    }
  }
  return bridgeStarted;
}

std::optional<std::vector<std::string>> Watchdog::networkServices() {
  auto services = en::NetworkServices(sys_);
  if (!services) {
    log_(fmt::format("list network services: {}", services.error()));
    return std::nullopt;
  }
  return std::move(*services);
}

void Watchdog::enforceAllDNS(const std::vector<std::string>& services, std::string_view dnsAddr) {
  for (const std::string& service : services) {
    if (stopping()) return;
    auto current = en::ReadDNS(sys_, service);
    if (current && current->IsOnly(dnsAddr)) continue;
    if (!current) {
      // Enforcement comes first: the setting is made all the same, but a
      // change nobody saw is not recorded as a repair.
      log_(fmt::format("read DNS of {}: {}", Quote(service), current.error()));
    }
    if (auto set = en::SetDNS(sys_, service, dnsAddr); !set) {
      log_(fmt::format("set DNS on {}: {}", Quote(service), set.error()));
      continue;
    }
    if (!current) {
      log_(fmt::format("set DNS={} on {} (previous setting unreadable)", dnsAddr, Quote(service)));
      continue;
    }
    log_(fmt::format("set DNS={} on {} (was {})", dnsAddr, Quote(service), Quote(current->first)));
    if (dnsAddr == en::kBridgeDNS) {
      record("dns_repaired",
             {{"service", service}, {"old", current->first}, {"new", std::string(dnsAddr)}});
    }
  }
}

void Watchdog::disableAllSystemProxies(const std::vector<std::string>& services) {
  for (const std::string& service : services) {
    if (stopping()) return;
    for (const en::ProxyKind& kind : en::kProxyKinds) {
      auto on = en::ProxyEnabled(sys_, service, kind);
      if (on && !*on) continue;
      // A state that can't be read is switched off anyway; switching off
      // what is off is harmless, but only a proxy seen on is recorded.
      if (auto off = en::DisableProxy(sys_, service, kind); !off) {
        log_(fmt::format("disable {} proxy on {}: {}", kind.name, Quote(service), off.error()));
        continue;
      }
      if (!on) continue;
      log_(fmt::format("disabled {} proxy on {}", kind.name, Quote(service)));
      record("proxy_disabled", {{"service", service}, {"proxy", std::string(kind.name)}});
    }
  }
}

void Watchdog::enforcePF() {
  if (!sv::FileExists(sys_.anchorFile)) {
    // Putting the file back is the protected-file check's job.
    log_(fmt::format("pf anchor missing at {}", sys_.anchorFile));
    return;
  }
  if (!en::AnchorRulesInPlace(sys_)) {
    reloadAnchor(en::kReasonRulesMissing);
  } else if (!en::AnchorTableFilled(sys_)) {
    // Rules that block an empty table block nothing.
    reloadAnchor(en::kReasonTableEmpty);
  }
  // The rules do nothing while the filter itself is off.
  auto enabled = en::PFEnabled(sys_);
  if (!enabled) {
    log_(fmt::format("read pf status: {}", enabled.error()));
    return;
  }
  if (*enabled) return;
  if (auto st = en::EnablePF(sys_); !st) {
    log_(fmt::format("enable pf: {}", st.error()));
    return;
  }
  log_("pf enabled");
  record("pf_reloaded", {{"reason", std::string(en::kReasonPFDisabled)}});
}

void Watchdog::reloadAnchor(std::string_view reason) {
  if (auto st = en::LoadAnchor(sys_); !st) {
    log_(fmt::format("reload pf anchor: {}", st.error()));
    return;
  }
  log_("pf anchor loaded");
  record("pf_reloaded", {{"reason", std::string(reason)}});
}

bool Watchdog::bridgeListening() { return sys_.bridgeAnswers(); }

void Watchdog::ensureBridgeListening() {
  if (bridgeListening()) return;
  auto pid = sv::ReadPID(sys_.bridge.PIDFile);
  if (pid && sv::IsRunning(*pid)) {
    log_(fmt::format("bridge PID {} running but not listening on {}; restarting", *pid,
                     en::kBridgeProbeAddr));
  } else {
    log_(fmt::format("bridge not listening on {}; restarting", en::kBridgeProbeAddr));
  }
  restartBridge();
}

void Watchdog::restartBridge() {
  sv::restartDaemonVia(sys_.run, log_, sys_.bridge);
  // Recorded whether or not launchd took the request: the attempt is the fact.
  record("daemon_restarted", {{"daemon", sys_.bridge.Label}});
}

void Watchdog::flushDNSCache() {
  (void)sys_.run("/usr/bin/dscacheutil", {"-flushcache"});
  (void)sys_.run("/usr/bin/killall", {"-HUP", "mDNSResponder"});
}

// ---- standby ----

void Watchdog::runStandbyRepair() {
  if (auto services = networkServices()) enforceAllDNS(*services, en::kStandbyDNS);
  (void)en::FlushAnchor(sys_);
}

void Watchdog::enterStandby() {
  log_("entering standby");
  auto until = sys_.now() + kStandbyLength;
  en::EnterStandby(
      sys_, until,
      {.writeFlag =
           [this](en::SystemTime u) { return sv::writeStandbyUntilAt(sys_.standbyFlag, u); },
       .clearFlag = nullptr,
       .flagged =
           [this](const Status& st) {
             if (!st) log_(fmt::format("write standby flag: {}", st.error()));
           },
       .pointDNS =
           [this] {
             if (auto services = networkServices()) enforceAllDNS(*services, en::kStandbyDNS);
           },
       // A flush that failed is made again by the standby passes.
       .filtered = [](const Status&) {},
       .flushCache = [this] { flushDNSCache(); }});
  auto unix_seconds = std::chrono::floor<std::chrono::seconds>(until.time_since_epoch()).count();
  log_(fmt::format("standby active until {}", formatLocalTime(unix_seconds)));
}

void Watchdog::exitStandby() {
  log_("resuming enforcement");
  // The active pass brings DNS and the filter back with its own checks (the
  // bridge first) and records what it repairs.
  en::ExitStandby(sys_, {.writeFlag = nullptr,
                         .clearFlag = [this] { return sv::clearStandbyAt(sys_.standbyFlag); },
                         .flagged =
                             [this](const Status& st) {
                               if (!st) log_(fmt::format("remove standby flag: {}", st.error()));
                             },
                         .pointDNS = [this] { runActiveRepair(); },
                         .filtered = nullptr,
                         .flushCache = [this] { flushDNSCache(); }});
  log_("enforcement restored");
}

// ---- posture ----

void Watchdog::checkProfileAndPrivateRelay() {
  if (clog_ == nullptr) return;
  // A query that fails says nothing about the profile: no change is seen.
  if (auto installed = profileInstalled()) {
    if (auto kind = posture_.ObserveProfile(*installed)) {
      record(*kind, {{"identifier", std::string(kProfileIdentifier)}});
    }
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
  state.PFLoaded = en::AnchorRulesInPlace(sys_);
  state.StandbyActive = isStandby();
  state.ProfileInstalled = profileInstalled().value_or(false);
  state.PrivateRelayActive = privateRelayActive();
  state.Timezone = currentTimezoneIdentifier();
  if (auto st = clog_->EmitHeartbeat(state); !st) {
    log_(fmt::format("heartbeat emit: {}", st.error()));
  }
}

std::map<std::string, std::string> Watchdog::collectDNS() {
  std::map<std::string, std::string> dns;
  auto services = en::NetworkServices(sys_);
  if (!services) {
    log_(fmt::format("list network services: {}", services.error()));
    return dns;
  }
  for (const std::string& service : *services) {
    auto current = en::ReadDNS(sys_, service);
    dns[service] = current ? current->first : "";
  }
  return dns;
}

std::optional<bool> Watchdog::profileInstalled() {
  auto listed = sys_.run(en::kProfilesTool, {"list"});
  if (!listed.error) {
    profileQueryFailing_ = false;
    return profileListed(listed.stdoutText, kProfileIdentifier);
  }
  auto fallback = sys_.run(en::kProfilesTool, {"-P"});
  if (!fallback.error) {
    profileQueryFailing_ = false;
    return profileListed(fallback.stdoutText, kProfileIdentifier);
  }
  // Said once per run of failures, not every pass.
  if (!profileQueryFailing_) {
    log_(fmt::format("profile query failed: {}", *fallback.error));
    profileQueryFailing_ = true;
  }
  return std::nullopt;
}

bool Watchdog::privateRelayActive() {
  auto res = sys_.run(en::kScutil, {"--proxy"});
  if (res.error) return false;
  return privateRelayInProxyConfig(res.stdoutText, kPrivateRelayHosts);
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
    auto res = sys_.run(en::kSystemSetup, {"-gettimezone"});
    if (res.error) return std::nullopt;
    return res.stdoutText;
  };
  sources.process_zone = processZoneName;
  return resolveTimezone(sources);
}

}  // namespace norvale::watchdog
