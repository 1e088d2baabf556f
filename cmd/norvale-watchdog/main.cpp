// norvale-watchdog: keeps the machine's DNS on the local bridge, the
// proxies off and the DoH block loaded, restarts the bridge when it stops
// answering, and reports the machine's filtering posture to the ledger.

#include <pthread.h>
#include <signal.h>

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/signal_set.hpp>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>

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

}  // namespace

int main() {
  // The watchdog's signals are held from the first instruction until the
  // signal thread can take them: `norvale-ctl standby` may signal a watchdog
  // that is still starting (boot-time commands, the ledger), and SIGUSR1's
  // default action would end it. Threads started meanwhile inherit them
  // held, so they always reach the signal thread. Held signals are
  // delivered, and acted on, once it runs.
  const sigset_t held = handledSignals();
  sigset_t unheld;  // the mask the signal thread takes them with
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

  // The signals are taken on a loop of their own, on a thread that does
  // nothing else, so that a stop is known at once even while a pass runs
  // (the pass asks between its steps and ends early). Every other thread
  // keeps them held. The signal_set exists before they are let through.
  asio::io_context io(1);
  asio::io_context signalLoop(1);
  asio::signal_set signals(signalLoop, SIGTERM, SIGINT, SIGUSR1);
  signals.add(SIGUSR2);
  std::atomic<int> stopRequested{0};

  // Both grids start here, before the first pass.
  auto origin = GridTicker::Clock::now();
  Watchdog wd(enforce::RealSystem(), clog.get());
  wd.setStopCheck([&stopRequested] { return stopRequested.load() != 0; });
  // Work that finds a stop already asked for is not begun.
  GridTicker repairTicks(
      io, kRepairInterval,
      [&] {
        if (stopRequested.load() != 0) return;
        wd.runRepairForCurrentMode();
        if (stopRequested.load() == 0) wd.checkProfileAndPrivateRelay();
      },
      origin);
  GridTicker heartbeatTicks(
      io, kHeartbeatInterval,
      [&] {
        if (stopRequested.load() == 0) wd.emitHeartbeat();
      },
      origin);

  // Runs on the signal thread; the work itself is handed to the main loop.
  std::function<void(const asio::error_code&, int)> onSignal = [&](const asio::error_code& ec,
                                                                   int sig) {
    if (ec) return;
    if (sig == SIGUSR1 || sig == SIGUSR2) {
      asio::post(io, [&wd, &stopRequested, sig] {
        if (stopRequested.load() != 0) return;
        sig == SIGUSR1 ? wd.enterStandby() : wd.exitStandby();
      });
      signals.async_wait(onSignal);
      return;
    }
    stopRequested.store(sig);
    asio::post(io, [&] {
      heartbeatTicks.Stop();
      repairTicks.Stop();
    });
  };
  signals.async_wait(onSignal);
  std::thread signalThread([&signalLoop, &unheld] {
    pthread_sigmask(SIG_SETMASK, &unheld, nullptr);
    signalLoop.run();
  });

  wd.runRepairForCurrentMode();
  repairTicks.Start();
  heartbeatTicks.Start();
  io.run();
  signalLoop.stop();
  signalThread.join();

  const int stopSignal = stopRequested.load();
  const std::string name = SignalName(stopSignal);
  Logfmt("received {}, shutting down", name);
  if (clog) clog->Close(name);
  cancel.request_stop();
  // End here without unwinding: the ledger handle would wait for an upload
  // in progress, and the shutdown must not.
  std::fflush(nullptr);
  std::_Exit(0);
}
