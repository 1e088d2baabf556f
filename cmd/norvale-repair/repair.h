#pragma once

// norvale-repair: restores the suite's protected files from their sealed
// copies every few seconds, records each restoration in the compliance
// ledger and keeps the bridge and the watchdog loaded.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/base/version.h"
#include "internal/compliance/compliance.h"
#include "internal/enforce/protect.h"
#include "internal/supervisor/launchd.h"
#include "internal/supervisor/protected.h"

namespace norvale::repair {

inline constexpr const char* kLogPrefix = "norvale-repair: ";
inline constexpr const char* kPIDFile = "/usr/local/norvale/repair.pid";
inline constexpr const char* kProcessName = "norvale-repair";
inline constexpr std::string_view kVersion = kSuiteVersion;

using enforce::isBinary;
using enforce::isPlist;
using enforce::restoreEventType;

// Records one restoration; does nothing without a ledger.
void emitRestoreEvent(compliance::Logger* clog, const std::string& path, const std::string& reason);

// The protected-file half of a pass over `table` (the program passes
// supervisor::ProtectedFiles).
void repairProtectedFiles(const std::vector<supervisor::ProtectedFile>& table, const Logf& logf,
                          compliance::Logger* clog);

// Keeps the peers (the bridge and the watchdog) loaded and running through
// `run` (launchctl); each one started again is recorded as "daemon_restarted".
void ensurePeers(const std::vector<supervisor::Daemon>& peers, const supervisor::Runner& run,
                 const Logf& logf, compliance::Logger* clog);

// One whole pass: protected files, then the bridge and the watchdog.
void runRepair(compliance::Logger* clog);

// The daemon: start-up, passes until SIGTERM or SIGINT, orderly shutdown.
int runDaemon();

}  // namespace norvale::repair
