// The real machine behind the enforcement interface.

#include "internal/enforce/system.h"

#include "internal/enforce/probe.h"
#include "internal/enforce/settings.h"
#include "internal/supervisor/standby.h"

namespace norvale::enforce {

System RealSystem() {
  namespace sv = norvale::supervisor;
  System sys;
  sys.run = [](const std::string& path, const std::vector<std::string>& args) {
    return sv::RunCommand(sv::kCommandLimit, path, args);
  };
  sys.now = [] { return std::chrono::system_clock::now(); };
  sys.bridgeAnswers = [] {
    return dnsAnswers(kBridgeProbeHost, kBridgeProbePort, kBridgeConnectLimit, kBridgeAnswerLimit);
  };
  sys.standbyFlag = sv::kStandbyFlagPath;
  sys.anchorFile = kPFAnchorFile;
  sys.protectedFiles = sv::ProtectedFiles;
  sys.bridge = sv::BridgeDaemon;
  sys.watchdog = sv::WatchdogDaemon;
  sys.repair = sv::RepairDaemon;
  return sys;
}

}  // namespace norvale::enforce
