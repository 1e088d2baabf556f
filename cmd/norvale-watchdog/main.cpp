// norvale-watchdog: keeps the machine's DNS on the local bridge, the
// proxies off and the DoH block loaded, restarts the bridge when it stops
// answering, and reports the machine's filtering posture to the ledger.

#include <pthread.h>
#include <signal.h>

#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "cmd/norvale-watchdog/settings.h"
#include "cmd/norvale-watchdog/watchdog.h"
#include "internal/base/grid_ticker.h"
#include "internal/base/log.h"
#include "internal/base/signal_names.h"
#include "internal/compliance/compliance.h"
#include "internal/enforce/system.h"
#include "internal/supervisor/pidfile.h"

namespace {

using namespace norvale;
using namespace norvale::watchdog;

// The signals the watchdog acts on: stop, and enter or leave standby.
sigset_t handledSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGTERM, SIGINT, SIGUSR1, SIGUSR2}) sigaddset(&set, sig);
  return set;
}

// Whether a stop was asked for while the signals are held (during a pass).
bool stopPending() {
  sigset_t pending;
  if (sigpending(&pending) != 0) return false;
  return sigismember(&pending, SIGTERM) == 1 || sigismember(&pending, SIGINT) == 1;
}

}  // namespace

int main() {
  // The watchdog's signals are held from the first instruction until the
  // loop can take them: `norvale-ctl standby` may signal a watchdog that is
  // still starting (boot-time commands, the ledger), and SIGUSR1's default
  // action would end it. Threads started meanwhile inherit them held, so
  // they always reach the loop's thread. Held signals are delivered, and
  // acted on, once the loop runs.
  const sigset_t held = handledSignals();
  sigset_t unheld;
  pthread_sigmask(SIG_BLOCK, &held, &unheld);

  SetLogPrefix(std::string(kProgramName) + ": ");
  Logf log = ProcessLog();

  supervisor::WritePID(kPIDFile, log);
  std::unique_ptr<compliance::Logger> clog;
  auto opened = compliance::New(compliance::ConfigFor(kProgramName, kVersion), log);
  if (opened) {
    clog = std::move(*opened);
  } else {
    Logfmt("compliance logger unavailable: {}", opened.error());
  }

  std::stop_source cancel;
  if (clog) {
    clog->EmitStartup();
    clog->StartUploader(cancel.get_token());
  }

  asio::io_context io(1);
  asio::signal_set signals(io, SIGTERM, SIGINT, SIGUSR1);
  signals.add(SIGUSR2);

  // Each piece of work runs with the signals held again, so that a pass can
  // see a stop waiting (sigpending) and end early; they are taken on the
  // loop between pieces of work.
  auto withSignalsHeld = [&held, &unheld](const std::function<void()>& work) {
    pthread_sigmask(SIG_BLOCK, &held, nullptr);
    work();
    pthread_sigmask(SIG_SETMASK, &unheld, nullptr);
  };

  // Both grids start here, before the first pass.
  auto origin = GridTicker::Clock::now();
  Watchdog wd(enforce::RealSystem(), clog.get());
  wd.setStopCheck(stopPending);
  GridTicker repairTicks(
      io, kRepairInterval,
      [&] {
        withSignalsHeld([&wd] {
          wd.runRepairForCurrentMode();
          wd.checkProfileAndPrivateRelay();
        });
      },
      origin);
  GridTicker heartbeatTicks(
      io, kHeartbeatInterval, [&] { withSignalsHeld([&wd] { wd.emitHeartbeat(); }); }, origin);

  int stopSignal = 0;
  std::function<void(const asio::error_code&, int)> onSignal = [&](const asio::error_code& ec,
                                                                   int sig) {
    if (ec) return;
    if (sig == SIGUSR1 || sig == SIGUSR2) {
      withSignalsHeld([&wd, sig] { sig == SIGUSR1 ? wd.enterStandby() : wd.exitStandby(); });
      signals.async_wait(onSignal);
      return;
    }
    stopSignal = sig;
    heartbeatTicks.Stop();
    repairTicks.Stop();
  };
  signals.async_wait(onSignal);

  wd.runRepairForCurrentMode();
  repairTicks.Start();
  heartbeatTicks.Start();
  pthread_sigmask(SIG_SETMASK, &unheld, nullptr);
  io.run();

  const std::string name = SignalName(stopSignal);
  Logfmt("received {}, shutting down", name);
  if (clog) clog->Close(name);
  cancel.request_stop();
  // End here without unwinding: the ledger handle would wait for an upload
  // in progress, and the shutdown must not.
  std::fflush(nullptr);
  std::_Exit(0);
}
