#include "cmd/norvale-ctl/ctl.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <string_view>

#include "internal/base/text.h"
#include "internal/base/time_text.h"
#include "internal/enforce/network.h"
#include "internal/enforce/pf.h"
#include "internal/enforce/standby.h"
#include "internal/supervisor/pidfile.h"
#include "internal/supervisor/standby.h"

namespace norvale::ctl {

namespace sv = norvale::supervisor;

System RealSystem() {
  System sys;
  sys.run = [](const std::string& path, const std::vector<std::string>& args) {
    return sv::RunCommand(sv::kCommandLimit, path, args);
  };
  sys.isStandby = [] { return sv::IsStandby([](std::string_view) {}); };
  sys.standbyExpiry = [] { return sv::StandbyExpiry(); };
  sys.writeStandbyUntil = [](SystemTime until) { return sv::WriteStandbyUntil(until); };
  sys.clearStandby = [] { return sv::ClearStandby(); };
  sys.daemonState = [](std::string_view label) { return sv::DaemonState(label); };
  sys.readPID = [](const std::string& path) { return sv::ReadPID(path); };
  sys.isRunning = [](int64_t pid) { return isRunning(pid); };
  sys.signal = [](int64_t pid, int sig) { ::kill(static_cast<pid_t>(pid), sig); };
  sys.flushDNSCache = [] { sv::FlushDNSCache(); };
  sys.now = [] { return std::chrono::system_clock::now(); };
  sys.openLedger = [](std::ostream& err) { return newComplianceLogger(err); };
  sys.ledgerUsage = [] { return compliance::ledgerUsage(compliance::kComplianceDir); };
  return sys;
}

enforce::System enforcementOf(const System& sys) {
  enforce::System e;
  e.run = sys.run;
  e.now = sys.now;
  e.anchorFile = enforce::kPFAnchorFile;
  return e;
}

const std::string_view kUsageText =
    "norvale-ctl — Norvale enforcement emergency control\n"
    "\n"
    "Usage:\n"
    "  sudo norvale-ctl standby   Pause enforcement. Gated by a 20-minute\n"
    "                             cool-down and a 20-second confirmation prompt\n"
    "                             (default no). Cancelling or letting the prompt\n"
    "                             time out aborts and you have to start over.\n"
    "  sudo norvale-ctl resume    Restore enforcement (DNS→127.0.0.1, pf reloaded)\n"
    "  sudo norvale-ctl status    Show current enforcement state";

void printUsage(std::ostream& err) { err << kUsageText << '\n' << std::flush; }

int dispatch(const std::vector<std::string>& args) {
  if (args.empty()) {
    printUsage(std::cerr);
    return 1;
  }
  const std::string& word = args[0];
  if (word == "resume") {
    cmdResume(std::cout, std::cerr, RealSystem());
    return 0;
  }
  if (word == "status") {
    cmdStatus(std::cout, RealSystem());
    return 0;
  }
  if (word == "standby") {
    cmdStandby();
    return 0;
  }
  std::cerr << "unknown command: " << Quote(word) << "\n\n";
  printUsage(std::cerr);
  return 1;
}

void requireRoot() {
  if (::geteuid() != 0) {
    std::cerr << "error: norvale-ctl must be run as root (use sudo)\n" << std::flush;
    std::exit(1);
  }
}

void fatalLine(std::string_view message) {
  std::cout << std::flush;
  std::cerr << "error: " << message << '\n' << std::flush;
  std::exit(1);
}

std::unique_ptr<compliance::Logger> newComplianceLogger(std::ostream& err) {
  auto clog = compliance::New(compliance::ConfigFor(kProcessName, kVersion), ProcessLog());
  if (!clog) {
    err << "warning: compliance logger unavailable: " << clog.error().Text() << '\n' << std::flush;
    return nullptr;
  }
  return std::move(*clog);
}

void emitAndFlush(compliance::Logger* clog, const compliance::EventType& typ,
                  const compliance::Payload& payload, std::ostream& err) {
  if (clog == nullptr) return;
  if (auto st = clog->Emit(typ, payload); !st) {
    err << "warning: compliance event not written: " << st.error().Text() << '\n' << std::flush;
    return;
  }
  clog->Flush();
}

bool isRunning(int64_t pid) {
  // A number beyond the range of process ids would be cut down to some other
  // process's id by the conversion, so it is never a running watchdog.
  if (pid <= 0 || pid > INT_MAX) return false;
  return ::kill(static_cast<pid_t>(pid), 0) == 0;
}

std::vector<std::string> ctlNetworkServices(const System& sys) {
  return enforce::NetworkServices(enforcementOf(sys)).value_or(std::vector<std::string>{});
}

std::string ctlCurrentDNS(const System& sys, const std::string& service) {
  auto dns = enforce::ReadDNS(enforcementOf(sys), service);
  if (!dns) return "unknown";
  if (dns->none) return "DHCP default";
  return dns->first;
}

std::string formatLocalRFC3339(SystemTime t) { return FormatLocalRFC3339(t); }

std::string formatUTCRFC3339(SystemTime t) { return FormatRFC3339(t); }

void printDaemonStatus(std::ostream& out, const System& sys, std::string_view name,
                       const sv::Daemon& daemon) {
  sv::JobState st = sys.daemonState(daemon.Label);
  std::string pidText = "no pidfile";
  if (auto pid = sys.readPID(daemon.PIDFile)) pidText = "PID " + Pad(std::to_string(*pid), 6);
  std::string_view state = st.running  ? "running"
                           : st.loaded ? "⚠  loaded, not running"
                                       : "⚠  not loaded";
  out << "  " << Pad(name, 8) << ' ' << Pad(pidText, 15) << ' ' << state << '\n';
}

void printLedgerUsage(std::ostream& out, const Result<compliance::LedgerUsage>& usage) {
  if (!usage) {
    out << "  ledger  could not be read (" << usage.error().Text() << ")\n";
    return;
  }
  out << "  ledger  " << fmt::format("{:.1f} MB", static_cast<double>(usage->bytes) / 1e6)
      << " on disk";
  if (usage->segments > 0) out << " (" << usage->segments << " sealed segment(s) and events.log)";
  out << '\n';
  if (usage->oldest) {
    out << "          oldest kept event #" << usage->oldest->Sequence << " of "
        << usage->oldest->CreatedAt << '\n';
  } else {
    out << "          no events\n";
  }
}

void cmdStatus(std::ostream& out, const System& sys) {
  bool standby = sys.isStandby();
  if (standby) {
    out << "🟡 STANDBY — enforcement paused\n";
    if (auto [until, ok] = sys.standbyExpiry(); ok) {
      out << "   expires " << formatLocalRFC3339(until) << '\n';
    }
  } else {
    out << "🟢 ACTIVE — enforcement running\n";
  }
  out << '\n';

  printDaemonStatus(out, sys, "watchdog", sv::WatchdogDaemon);
  printDaemonStatus(out, sys, "bridge", sv::BridgeDaemon);
  printDaemonStatus(out, sys, "repair", sv::RepairDaemon);

  // Rules are counted only when pfctl succeeded, and only on standard
  // output: a refusal is a line too, and macOS's pfctl adds its ALTQ notices
  // on standard error to nearly every answer.
  auto pf = sys.run(enforce::kPfctl, {"-a", enforce::kPFAnchor, "-s", "rules"});
  size_t ruleCount = enforce::pfRuleCount(pf.stdoutText);
  if (pf.error) {
    std::string_view why = enforce::pfComplaint(pf.stderrText);
    std::string cause = why.empty() ? pf.error->Text() : std::string(why);
    out << "  pf      could not read the rules (" << cause << ")\n";
  } else if (ruleCount == 0) {
    out << "  pf      no rules (anchor empty or not loaded)\n";
  } else {
    out << "  pf      " << ruleCount << " rule(s) loaded\n";
  }
  if (sys.ledgerUsage) printLedgerUsage(out, sys.ledgerUsage());
  out << '\n';

  out << "  DNS settings:\n";
  std::vector<std::string> services = ctlNetworkServices(sys);
  if (services.empty()) {
    out << "    (no network services found)\n";
  }
  for (const std::string& service : services) {
    std::string dns = ctlCurrentDNS(sys, service);
    std::string_view marker = standby ? "  " : (dns == enforce::kBridgeDNS ? "✓" : "⚠");
    out << "    " << marker << "  " << Pad(service, 32) << ' ' << dns << '\n';
  }
  out << std::flush;
}

void setAllDNS(std::ostream& out, const System& sys, const std::string& addr) {
  for (const std::string& service : ctlNetworkServices(sys)) {
    auto r = enforce::SetDNS(enforcementOf(sys), service, addr);
    if (!r) {
      out << "  ⚠  " << Pad(service, 32) << " DNS → " << addr << "  (failed: " << r.error().Text()
          << ")\n";
    } else {
      out << "  ✓  " << Pad(service, 32) << " DNS → " << addr << '\n';
    }
    out << std::flush;
  }
}

namespace {

// Sends sig to the watchdog named by its pid file when that process is alive.
void signalWatchdog(std::ostream& out, const System& sys, int sig) {
  auto pid = sys.readPID(kWatchdogPIDFile);
  if (!pid || !sys.isRunning(*pid)) return;
  sys.signal(*pid, sig);
  out << "  ✓ signalled watchdog (PID " << *pid << ")\n" << std::flush;
}

// One line for a step's outcome: a tick and `done`, or a warning naming the
// failed `step` and why.
void reportStep(std::ostream& out, const Status& st, std::string_view step, std::string_view done) {
  if (!st) {
    out << "  ⚠  " << step << ": " << st.error().Text() << '\n';
  } else {
    out << "  ✓ " << done << '\n';
  }
  out << std::flush;
}

// The resolver cache step of both directions.
std::function<void()> flushCacheStep(std::ostream& out, const System& sys) {
  return [&out, &sys] {
    sys.flushDNSCache();
    out << "  ✓ DNS cache flushed\n";
  };
}

}  // namespace

void performStandby(std::ostream& out, std::ostream& err, const System& sys) {
  out << "→ Entering standby mode...\n" << std::flush;
  std::unique_ptr<compliance::Logger> clog = sys.openLedger(err);

  // Whole seconds, so the flag, the message and the event name one instant.
  SystemTime until = std::chrono::floor<std::chrono::seconds>(sys.now() + kStandbyLength);
  enforce::EnterStandby(
      enforcementOf(sys), until,
      {.writeFlag = sys.writeStandbyUntil,
       .clearFlag = nullptr,
       .flagged =
           [&](const Status& st) {
             if (!st) fatalf("write standby flag: {}", st.error());
             out << "  ✓ standby flag written until " << formatLocalRFC3339(until) << '\n'
                 << std::flush;
             emitAndFlush(clog.get(), "standby_entered",
                          {{"until", formatUTCRFC3339(until)},
                           {"dns_target", std::string(enforce::kStandbyDNS)},
                           {"source", kProcessName}},
                          err);
             signalWatchdog(out, sys, SIGUSR1);
           },
       .pointDNS = [&] { setAllDNS(out, sys, std::string(enforce::kStandbyDNS)); },
       .filtered =
           [&](const Status& st) { reportStep(out, st, "pfctl flush", "pf anchor flushed"); },
       .flushCache = flushCacheStep(out, sys)});
  out << "\n✅ Standby active. Internet unrestricted.\n";
  out << "   Run 'sudo norvale-ctl resume' to restore enforcement sooner.\n" << std::flush;
}

void cmdResume(std::ostream& out, std::ostream& err, const System& sys) {
  requireRoot();
  resumeEnforcement(out, err, sys);
}

void resumeEnforcement(std::ostream& out, std::ostream& err, const System& sys) {
  out << "→ Restoring enforcement...\n" << std::flush;
  std::unique_ptr<compliance::Logger> clog = sys.openLedger(err);

  enforce::ExitStandby(
      enforcementOf(sys),
      {.writeFlag = nullptr,
       .clearFlag = sys.clearStandby,
       .flagged =
           [&](const Status& st) {
             reportStep(out, st, "remove standby flag", "standby flag removed");
             emitAndFlush(
                 clog.get(), "standby_exited",
                 {{"dns_target", std::string(enforce::kBridgeDNS)}, {"source", kProcessName}}, err);
             signalWatchdog(out, sys, SIGUSR2);
           },
       .pointDNS = [&] { setAllDNS(out, sys, std::string(enforce::kBridgeDNS)); },
       .filtered =
           [&](const Status& st) { reportStep(out, st, "pfctl reload", "pf anchor reloaded"); },
       .flushCache = flushCacheStep(out, sys)});
  out << "\n✅ Enforcement restored.\n" << std::flush;
}

}  // namespace norvale::ctl
