#pragma once

// The supervision library shared by all four programs: the configuration
// file, pid files, running system programs, launchd control, the standby
// flag, the table of protected files and how one is put back.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/log.h"

namespace norvale::supervisor {

// ---- configuration file, pid files, system commands ----

inline constexpr const char* kConfigPath = "/usr/local/norvale/config";

// Keys and values of a configuration text: lines trimmed, "#" lines and
// lines without "=" skipped, cut at the first "=", values stripped of
// leading and trailing quote characters, the last occurrence of a key wins.
std::map<std::string, std::string> ParseConfig(std::string_view content);

struct DaemonConfig {
  std::string DeviceUUID;
  std::string APIURL;
};

// Never fails: a missing or unreadable file gives both fields empty.
DaemonConfig LoadDaemonConfig();
DaemonConfig loadDaemonConfigFrom(const std::string& path);

void WritePID(const std::string& path, const Logf& logf);
Result<int64_t> ReadPID(const std::string& path);
// Whether a process with this id exists and may be signalled. Ids that do not
// name a single process (zero, negative, wider than pid_t) are never probed.
bool IsRunning(int64_t pid);
bool FileExists(const std::string& path);
std::string SystemID(std::string_view label);

// The program's combined output (both streams, in write order), returned on
// every path, and its outcome: no error, "exit status N", "signal: NAME",
// "timed out after 5s", or the error of starting it.
struct CommandResult {
  std::string output;
  std::optional<Error> error;
};
CommandResult RunCommand(std::chrono::milliseconds limit, const std::string& path,
                         const std::vector<std::string>& args);

inline constexpr std::chrono::seconds kCommandLimit{5};

// Runs a program the way RunCommand does with kCommandLimit; tests pass a
// fake one.
using Runner =
    std::function<CommandResult(const std::string& path, const std::vector<std::string>& args)>;

// A duration as people read it in messages: "5s", "200ms", "1.5s", "2m30s".
std::string FormatDuration(std::chrono::milliseconds d);

void FlushDNSCache();

// Enabled network services from `networksetup -listallnetworkservices`:
// the header line is dropped, and so are blank lines and services marked
// disabled with a leading "*". Shared by the watchdog and the control tool.
std::vector<std::string> ParseNetworkServices(std::string_view output);

// ---- launchd control ----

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

// ---- standby flag ----

inline constexpr const char* kStandbyFlagPath = "/usr/local/norvale/.standby";
inline constexpr mode_t kStandbyFlagMode = 0644;

bool IsStandby(const Logf& logf);
// Writes "until=<unix seconds>\n" to a temporary file beside the flag and
// renames it into place, so readers see the old flag or the new one and never
// a partial one. The flag gets mode 0644, a replaced one too; a replaced one
// keeps its owner.
Status WriteStandbyUntil(std::chrono::system_clock::time_point until);
Status ClearStandby();
// The stored end of standby and true; (epoch, false) when there is no valid flag.
std::pair<std::chrono::system_clock::time_point, bool> StandbyExpiry();

// Path- and clock-taking forms for tests.
bool isStandbyAt(const std::string& path, const Logf& logf, int64_t now_unix);
Status writeStandbyUntilAt(const std::string& path, std::chrono::system_clock::time_point until);
Status clearStandbyAt(const std::string& path);
std::pair<std::chrono::system_clock::time_point, bool> standbyExpiryAt(const std::string& path);

// ---- protected files ----

struct ProtectedFile {
  std::string Path;
  std::string SealedPath;
  uint32_t Mode;
};

extern const std::vector<ProtectedFile> ProtectedFiles;
inline constexpr const char* kRestoreSuffix = ".norvale-restore";

// Replaces `path` with `content` and `mode`, owned by 0:0, through
// path + ".norvale-restore" and a rename. Whatever stands at the temporary
// path (a planted symlink included) is removed first and the file is
// created exclusively without following links, so root never writes
// through someone else's link. Shared by the watchdog and the repair daemon.
Status RestoreFile(const std::string& path, std::string_view content, uint32_t mode);

}  // namespace norvale::supervisor
