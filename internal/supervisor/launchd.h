#pragma once

// Keeping the suite's launchd jobs loaded and running.

#include <initializer_list>
#include <string>
#include <string_view>

#include "internal/base/log.h"
#include "internal/supervisor/command.h"

namespace norvale::supervisor {

// The launchd name of a system job: "system/LABEL".
std::string SystemID(std::string_view label);

struct Daemon {
  std::string Label;
  std::string PlistPath;
  std::string PIDFile;
};

extern const Daemon BridgeDaemon;
extern const Daemon WatchdogDaemon;
extern const Daemon RepairDaemon;

struct JobState {
  bool loaded = false;
  bool running = false;
};

JobState DaemonState(std::string_view label);
void EnsureDaemon(const Logf& logf, const Daemon& daemon);
void EnsureDaemons(const Logf& logf, std::initializer_list<Daemon> daemons);
void RestartDaemon(const Logf& logf, const Daemon& daemon);

// Loads and starts the daemon when needed; says what it had to do.
enum class DaemonFix { kNone, kStarted, kFailed };
DaemonFix ensureDaemonVia(const Runner& run, const Logf& logf, const Daemon& daemon);
// Restarts the daemon; false when launchctl refused.
bool restartDaemonVia(const Runner& run, const Logf& logf, const Daemon& daemon);
JobState daemonStateVia(const Runner& run, std::string_view label);

// The same operations with the launchctl program as a parameter, for tests.
JobState daemonStateWith(const std::string& launchctl, std::string_view label);
void ensureDaemonWith(const std::string& launchctl, const Logf& logf, const Daemon& daemon);
void restartDaemonWith(const std::string& launchctl, const Logf& logf, const Daemon& daemon);
void ensureDaemonsWith(const std::string& launchctl, const Logf& logf,
                       std::initializer_list<Daemon> daemons);

}  // namespace norvale::supervisor
