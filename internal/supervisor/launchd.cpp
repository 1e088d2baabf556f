// Keeping the suite's launchd jobs loaded and running, through launchctl.

#include <string>
#include <vector>

#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/supervisor/launchd.h"
#include "internal/supervisor/pidfile.h"

namespace norvale::supervisor {

namespace {
constexpr const char* kLaunchctl = "/bin/launchctl";
}  // namespace

const Daemon BridgeDaemon{"com.norvale.agent", "/Library/LaunchDaemons/com.norvale.agent.plist",
                          "/usr/local/norvale/bridge.pid"};
const Daemon WatchdogDaemon{"com.norvale.watchdog",
                            "/Library/LaunchDaemons/com.norvale.watchdog.plist",
                            "/usr/local/norvale/watchdog.pid"};
const Daemon RepairDaemon{"com.norvale.repair", "/Library/LaunchDaemons/com.norvale.repair.plist",
                          "/usr/local/norvale/repair.pid"};

namespace {

Runner runnerFor(const std::string& launchctl) {
  // Every call goes to the given program, whatever path it names.
  return [launchctl](const std::string&, const std::vector<std::string>& args) {
    return RunCommand(kCommandLimit, launchctl, args);
  };
}

}  // namespace

std::string SystemID(std::string_view label) { return "system/" + std::string(label); }

JobState daemonStateVia(const Runner& run, std::string_view label) {
  auto printed = run(kLaunchctl, {"print", SystemID(label)});
  // launchctl exits non-zero for a job it does not know; a failure to run it
  // or a time-out reads the same way, and the caller then tries to load it.
  if (printed.error) return {};
  // Only the job's own state line, indented by exactly one tab, counts;
  // nested sections print state lines of their own more deeply indented.
  bool running = printed.stdoutText.find("\n\tstate = running\n") != std::string::npos;
  return {.loaded = true, .running = running};
}

bool restartDaemonVia(const Runner& run, const Logf& logf, const Daemon& daemon) {
  auto kicked = run(kLaunchctl, {"kickstart", "-k", SystemID(daemon.Label)});
  if (kicked.error) {
    logf(fmt::format("launchctl kickstart {}: {} ({})", daemon.Label, *kicked.error,
                     TrimSpace(kicked.output)));
    return false;
  }
  logf(fmt::format("kickstarted {}", daemon.Label));
  return true;
}

DaemonFix ensureDaemonVia(const Runner& run, const Logf& logf, const Daemon& daemon) {
  if (!FileExists(daemon.PlistPath)) {
    logf(fmt::format("daemon plist missing for {} at {}", daemon.Label, daemon.PlistPath));
    return DaemonFix::kFailed;
  }
  JobState state = daemonStateVia(run, daemon.Label);
  bool booted = false;
  if (!state.loaded) {
    auto res = run(kLaunchctl, {"bootstrap", "system", daemon.PlistPath});
    if (res.error) {
      // Also what the loser of a race with a peer that loaded it first sees.
      logf(fmt::format("launchctl bootstrap {}: {} ({})", daemon.Label, *res.error,
                       TrimSpace(res.output)));
    } else {
      logf(fmt::format("bootstrapped {}", daemon.Label));
      booted = true;
    }
    state.running = daemonStateVia(run, daemon.Label).running;
  }
  if (state.running) return booted ? DaemonFix::kStarted : DaemonFix::kNone;
  return restartDaemonVia(run, logf, daemon) ? DaemonFix::kStarted : DaemonFix::kFailed;
}

JobState daemonStateWith(const std::string& launchctl, std::string_view label) {
  return daemonStateVia(runnerFor(launchctl), label);
}

void restartDaemonWith(const std::string& launchctl, const Logf& logf, const Daemon& daemon) {
  restartDaemonVia(runnerFor(launchctl), logf, daemon);
}

void ensureDaemonWith(const std::string& launchctl, const Logf& logf, const Daemon& daemon) {
  ensureDaemonVia(runnerFor(launchctl), logf, daemon);
}

void ensureDaemonsWith(const std::string& launchctl, const Logf& logf,
                       std::initializer_list<Daemon> daemons) {
  for (const auto& daemon : daemons) ensureDaemonWith(launchctl, logf, daemon);
}

JobState DaemonState(std::string_view label) { return daemonStateVia(SystemRunner(), label); }

void EnsureDaemon(const Logf& logf, const Daemon& daemon) {
  ensureDaemonVia(SystemRunner(), logf, daemon);
}

void EnsureDaemons(const Logf& logf, std::initializer_list<Daemon> daemons) {
  for (const auto& daemon : daemons) EnsureDaemon(logf, daemon);
}

void RestartDaemon(const Logf& logf, const Daemon& daemon) {
  restartDaemonVia(SystemRunner(), logf, daemon);
}

}  // namespace norvale::supervisor
