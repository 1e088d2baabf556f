// Keeping the suite's launchd jobs loaded and running, through launchctl.

#include <string>

#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/supervisor/supervisor.h"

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

JobState daemonStateWith(const std::string& launchctl, std::string_view label) {
  auto printed = RunCommand(kCommandLimit, launchctl, {"print", SystemID(label)});
  // launchctl exits non-zero for a job it does not know; a failure to run it
  // or a time-out reads the same way, and the caller then tries to load it.
  if (printed.error) return {};
  // Only the job's own state line, indented by exactly one tab, counts;
  // nested sections print state lines of their own more deeply indented.
  bool running = printed.output.find("\n\tstate = running\n") != std::string::npos;
  return {.loaded = true, .running = running};
}

void restartDaemonWith(const std::string& launchctl, const Logf& logf, const Daemon& daemon) {
  auto kicked = RunCommand(kCommandLimit, launchctl, {"kickstart", "-k", SystemID(daemon.Label)});
  if (kicked.error) {
    logf(fmt::format("launchctl kickstart {}: {} ({})", daemon.Label, *kicked.error,
                     TrimSpace(kicked.output)));
    return;
  }
  logf(fmt::format("kickstarted {}", daemon.Label));
}

void ensureDaemonWith(const std::string& launchctl, const Logf& logf, const Daemon& daemon) {
  if (!FileExists(daemon.PlistPath)) {
    logf(fmt::format("daemon plist missing for {} at {}", daemon.Label, daemon.PlistPath));
    return;
  }
  JobState state = daemonStateWith(launchctl, daemon.Label);
  if (!state.loaded) {
    auto booted = RunCommand(kCommandLimit, launchctl, {"bootstrap", "system", daemon.PlistPath});
    if (booted.error) {
      // Also what the loser of a race with a peer that loaded it first sees.
      logf(fmt::format("launchctl bootstrap {}: {} ({})", daemon.Label, *booted.error,
                       TrimSpace(booted.output)));
    } else {
      logf(fmt::format("bootstrapped {}", daemon.Label));
    }
    state.running = daemonStateWith(launchctl, daemon.Label).running;
  }
  if (!state.running) restartDaemonWith(launchctl, logf, daemon);
}

void ensureDaemonsWith(const std::string& launchctl, const Logf& logf,
                       std::initializer_list<Daemon> daemons) {
  for (const auto& daemon : daemons) ensureDaemonWith(launchctl, logf, daemon);
}

JobState DaemonState(std::string_view label) { return daemonStateWith(kLaunchctl, label); }

void EnsureDaemon(const Logf& logf, const Daemon& daemon) {
  ensureDaemonWith(kLaunchctl, logf, daemon);
}

void EnsureDaemons(const Logf& logf, std::initializer_list<Daemon> daemons) {
  ensureDaemonsWith(kLaunchctl, logf, daemons);
}

void RestartDaemon(const Logf& logf, const Daemon& daemon) {
  restartDaemonWith(kLaunchctl, logf, daemon);
}

}  // namespace norvale::supervisor
