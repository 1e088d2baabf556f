// norvale-watchdog: keeps the machine's DNS on the local bridge, the
// proxies off and the DoH block loaded, restarts the bridge when it stops
// answering, and reports the machine's filtering posture to the ledger.

#include <signal.h>

#include <asio/io_context.hpp>
#include <memory>
#include <string>

#include "cmd/norvale-watchdog/settings.h"
#include "cmd/norvale-watchdog/watchdog.h"
#include "internal/base/log.h"
#include "internal/base/signal_names.h"
#include "internal/compliance/compliance.h"
#include "internal/enforce/system.h"
#include "internal/supervisor/daemon.h"
#include "internal/supervisor/pidfile.h"

using namespace norvale;
using namespace norvale::watchdog;

int main() {
  // Besides the stop signals: enter and leave standby.
  supervisor::HoldDaemonSignals({SIGUSR1, SIGUSR2});

  SetLogPrefix(std::string(kProgramName) + ": ");
  Logf log = ProcessLog();

  asio::io_context io(1);
  supervisor::DaemonLoop daemon(io);

  supervisor::WritePID(kPIDFile, log);
  std::unique_ptr<compliance::Logger> clog;
  auto opened = compliance::New(compliance::ConfigFor(kProgramName, kVersion), log);
  if (opened) {
    clog = std::move(*opened);
  } else {
    Logfmt("compliance logger unavailable: {}", opened.error());
  }
  if (clog) {
    clog->EmitStartup();
    clog->StartUploader(daemon.StopToken());
  }

  Watchdog wd(enforce::RealSystem(), clog.get());
  // A pass asks between its steps, and ends early once the stop has begun.
  wd.setStopCheck([&daemon] { return daemon.Stopping(); });
  daemon.Post("first repair pass", [&wd] { wd.runRepairForCurrentMode(); });
  daemon.Every("repair pass", kRepairInterval, [&] {
    wd.runRepairForCurrentMode();
    if (!daemon.Stopping()) wd.checkProfileAndPrivateRelay();
  });
  daemon.Every("heartbeat", kHeartbeatInterval, [&wd] { wd.emitHeartbeat(); });
  daemon.OnSignal(SIGUSR1, "standby", [&wd] { wd.enterStandby(); });
  daemon.OnSignal(SIGUSR2, "resume", [&wd] { wd.exitStandby(); });

  const std::string name = SignalName(daemon.Run());
  Logfmt("received {}, shutting down", name);
  if (clog) clog->Close(name);
  return daemon.Finish(0, [&clog] { clog.reset(); });
}
