// norvale-watchdog: keeps the machine's DNS on the local bridge, the
// proxies off and the DoH block loaded, restarts the bridge when it stops
// answering, and reports the machine's filtering posture to the ledger.

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stop_token>

#include "cmd/norvale-watchdog/settings.h"
#include "cmd/norvale-watchdog/signal_queue.h"
#include "cmd/norvale-watchdog/ticker.h"
#include "cmd/norvale-watchdog/watchdog.h"
#include "internal/base/log.h"
#include "internal/compliance/compliance.h"
#include "internal/enforce/system.h"
#include "internal/supervisor/pidfile.h"

namespace {

using namespace norvale;
using namespace norvale::watchdog;

const char* signalName(int sig) {
  switch (sig) {
    case SIGTERM:
      return "terminated";
    case SIGINT:
      return "interrupt";
    case SIGUSR1:
      return "user defined signal 1";
    case SIGUSR2:
      return "user defined signal 2";
    default:
      return "unknown signal";
  }
}

}  // namespace

int main() {
  // The watchdog's signals are held from the first instruction until their
  // handlers exist: `norvale-ctl standby` may signal a watchdog that is still
  // starting (boot-time commands, the ledger), and SIGUSR1's default action
  // would end it. Threads started meanwhile inherit them held, so they always
  // reach the loop's thread. Held signals are delivered, and acted on, once
  // the loop can take them.
  sigset_t held, unheld;
  sigemptyset(&held);
  for (int sig : {SIGTERM, SIGINT, SIGUSR1, SIGUSR2}) sigaddset(&held, sig);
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

  SignalQueue sigCh;
  if (auto st = sigCh.Open(); !st) {
    Logfmt("signal queue: {}", st.error());
  } else if (auto st = sigCh.Catch({SIGTERM, SIGINT, SIGUSR1, SIGUSR2}); !st) {
    Logfmt("catch signals: {}", st.error());
  }

  pthread_sigmask(SIG_SETMASK, &unheld, nullptr);

  Scheduler ticks(Clock::now(), kRepairInterval, kHeartbeatInterval);
  Watchdog wd(enforce::RealSystem(), clog.get());
  wd.setStopCheck([&sigCh] { return sigCh.Waiting({SIGTERM, SIGINT}); });
  wd.runRepairForCurrentMode();

  int stop_signal = 0;
  while (stop_signal == 0) {
    auto now = Clock::now();
    auto work = ticks.Next(now, sigCh.Pending());
    if (!work) {
      sigCh.Wait(ticks.WaitFor(now));
      continue;
    }
    switch (*work) {
      case Work::Repair:
        wd.runRepairForCurrentMode();
        wd.checkProfileAndPrivateRelay();
        break;
      case Work::Heartbeat:
        wd.emitHeartbeat();
        break;
      case Work::Signal: {
        int sig = sigCh.Pop();
        if (sig == SIGUSR1) {
          wd.enterStandby();
        } else if (sig == SIGUSR2) {
          wd.exitStandby();
        } else {
          stop_signal = sig;
        }
        break;
      }
    }
  }

  const char* name = signalName(stop_signal);
  Logfmt("received {}, shutting down", name);
  if (clog) clog->Close(name);
  ticks.Stop();
  cancel.request_stop();
  // End here without unwinding: the ledger handle would wait for an upload
  // in progress, and the shutdown must not.
  std::fflush(nullptr);
  std::_Exit(0);
}
