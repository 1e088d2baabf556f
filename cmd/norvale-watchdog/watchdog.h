#pragma once

// The watchdog's work: the active and standby repair passes, the standby
// handlers, the posture check and the heartbeat. Everything runs on the
// main loop's thread, one routine at a time.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/norvale-watchdog/posture.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/compliance/compliance.h"
#include "internal/supervisor/supervisor.h"

namespace norvale::watchdog {

class Watchdog {
 public:
  // `clog` may be null: the watchdog then enforces as usual and records
  // nothing, and the posture check and the heartbeat do nothing.
  explicit Watchdog(compliance::Logger* clog) : clog_(clog) {}

  // Chooses the pass from the standby flag, afresh each time.
  void runRepairForCurrentMode();

  void runActiveRepair();
  void runStandbyRepair();
  void enterStandby();
  void exitStandby();

  void checkProfileAndPrivateRelay();
  void emitHeartbeat();

  // Routines of the passes, also used by the heartbeat.
  void enforceAllDNS(std::string_view dnsAddr);
  std::vector<std::string> networkServices();
  std::string currentDNS(const std::string& service);
  void disableAllSystemProxies();
  void disableProxy(const std::string& service, const std::string& option);
  void reloadPFAnchorIfNeeded();
  bool pfLoaded();
  Status reloadPFAnchor();
  void flushPFAnchor();
  bool bridgeListening();
  void ensureBridgeListening();
  void restartBridge();

  std::map<std::string, std::string> collectDNS();
  bool norvaleProfileInstalled();
  bool privateRelayActive();
  std::string currentTimezoneIdentifier();

 private:
  supervisor::CommandResult run(const char* path, std::vector<std::string> args);
  void record(const std::string& kind, const compliance::Payload& payload);

  compliance::Logger* clog_;
  Logf log_ = ProcessLog();
  PostureMemory posture_;
};

}  // namespace norvale::watchdog
