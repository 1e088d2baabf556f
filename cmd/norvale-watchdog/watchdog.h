#pragma once

// The watchdog's work: the active and standby repair passes, the standby
// handlers, the posture check and the heartbeat. Everything runs as the
// daemon's jobs, one routine at a time, and reaches the machine only
// through the enforcement interface, so tests drive it with a fake one.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/norvale-watchdog/posture.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/compliance/compliance.h"
#include "internal/enforce/system.h"

namespace norvale::watchdog {

class Watchdog {
 public:
  // `clog` may be null: the watchdog then enforces as usual and records
  // nothing, and the posture check and the heartbeat do nothing.
  Watchdog(enforce::System sys, compliance::Logger* clog, Logf log = ProcessLog());

  // Asked between the steps of a pass: when it says true (the process is
  // being stopped) the pass ends early, so that shutdown does not wait for
  // a dozen more tool runs.
  void setStopCheck(std::function<bool()> stopping) { stopping_ = std::move(stopping); }

  // Chooses the pass from the standby flag, afresh each time.
  void runRepairForCurrentMode();

  void runActiveRepair();
  void runStandbyRepair();
  void enterStandby();
  void exitStandby();

  void checkProfileAndPrivateRelay();
  void emitHeartbeat();

 private:
  bool isStandby();
  bool stopping() const { return stopping_ && stopping_(); }
  // The enabled services; nothing (after a log line) when they can't be listed.
  std::optional<std::vector<std::string>> networkServices();
  void protectFiles();
  // Keeps the bridge and the repair daemon loaded and running; true when it
  // had to start the bridge.
  bool ensureDaemons();
  void enforceAllDNS(const std::vector<std::string>& services, std::string_view dnsAddr);
  void disableAllSystemProxies(const std::vector<std::string>& services);
  void enforcePF();
  void reloadAnchor(std::string_view reason);
  bool bridgeListening();
  void ensureBridgeListening();
  void restartBridge();
  void flushDNSCache();

  std::map<std::string, std::string> collectDNS();
  // Whether the suite's profile is installed; nothing when the tool can't say.
  std::optional<bool> profileInstalled();
  bool privateRelayActive();
  std::string currentTimezoneIdentifier();

  void record(const std::string& kind, const compliance::Payload& payload);

  enforce::System sys_;
  compliance::Logger* clog_;
  Logf log_;
  PostureMemory posture_;
  bool profileQueryFailing_ = false;
  std::function<bool()> stopping_;
};

}  // namespace norvale::watchdog
