#pragma once

// norvale-ctl: the administrator's emergency tool (status, standby, resume).
//
// The commands reach the machine only through a `System` record, so the
// report and the command steps can be driven from tests with canned
// answers; the program itself always uses RealSystem().

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "internal/base/error.h"
#include "internal/base/version.h"
#include "internal/compliance/compliance.h"
#include "internal/compliance/segments.h"
#include "internal/enforce/settings.h"
#include "internal/enforce/system.h"
#include "internal/supervisor/command.h"
#include "internal/supervisor/launchd.h"

namespace norvale::ctl {

inline constexpr const char* kProcessName = "norvale-ctl";
inline constexpr std::string_view kVersion = kSuiteVersion;
inline constexpr const char* kWatchdogPIDFile = "/usr/local/norvale/watchdog.pid";

// The fixed durations of the standby gate. They are compiled in and there is
// deliberately no way to change them from the command line or environment.
inline constexpr std::chrono::minutes kCoolDown{20};
inline constexpr std::chrono::seconds kConfirmWindow{20};
using enforce::kStandbyLength;

using SystemTime = std::chrono::system_clock::time_point;

// Everything the commands ask of the machine.
struct System {
  // Runs a program with the tool's 5-second limit.
  std::function<supervisor::CommandResult(const std::string& path,
                                          const std::vector<std::string>& args)>
      run;
  std::function<bool()> isStandby;
  std::function<std::pair<SystemTime, bool>()> standbyExpiry;
  std::function<Status(SystemTime until)> writeStandbyUntil;
  std::function<Status()> clearStandby;
  std::function<supervisor::JobState(std::string_view label)> daemonState;
  std::function<Result<int64_t>(const std::string& path)> readPID;
  std::function<bool(int64_t pid)> isRunning;
  std::function<void(int64_t pid, int sig)> signal;
  std::function<void()> flushDNSCache;
  std::function<SystemTime()> now;
  // Opens the ledger; none (after a warning on err) when it cannot be opened.
  std::function<std::unique_ptr<compliance::Logger>(std::ostream& err)> openLedger;
  // The ledger's size on disk and oldest kept event; no ledger line in the
  // status report when unset.
  std::function<Result<compliance::LedgerUsage>()> ledgerUsage;
};

System RealSystem();

// The tool-running part of sys as the enforcement module takes it.
enforce::System enforcementOf(const System& sys);

// ---- dispatch and shared operations ----

// The usage text without its final line feed.
extern const std::string_view kUsageText;
void printUsage(std::ostream& err);

// Runs one command for args (args[0] is the command word) and returns the
// exit status. Commands that end the process themselves (refusals, fatal
// errors, a cancelled standby) do not return here.
int dispatch(const std::vector<std::string>& args);

void requireRoot();

[[noreturn]] void fatalLine(std::string_view message);
template <class... Args>
[[noreturn]] void fatalf(fmt::format_string<Args...> format, Args&&... args) {
  fatalLine(fmt::format(format, std::forward<Args>(args)...));
}

std::unique_ptr<compliance::Logger> newComplianceLogger(std::ostream& err);
void emitAndFlush(compliance::Logger* clog, const compliance::EventType& typ,
                  const compliance::Payload& payload, std::ostream& err);

bool isRunning(int64_t pid);

std::vector<std::string> ctlNetworkServices(const System& sys);
std::string ctlCurrentDNS(const System& sys, const std::string& service);

void cmdStatus(std::ostream& out, const System& sys);
void printLedgerUsage(std::ostream& out, const Result<compliance::LedgerUsage>& usage);
void printDaemonStatus(std::ostream& out, const System& sys, std::string_view name,
                       const supervisor::Daemon& daemon);

// Local time as 2006-01-02T15:04:05+07:00 ("Z" when the offset is zero).
std::string formatLocalRFC3339(SystemTime t);
// UTC as 2006-01-02T15:04:05Z.
std::string formatUTCRFC3339(SystemTime t);

// ---- standby ----

void cmdStandby();
void awaitStandbyConfirmation(std::ostream& out, int in_fd);
void performStandby(std::ostream& out, std::ostream& err, const System& sys);
void setAllDNS(std::ostream& out, const System& sys, const std::string& addr);

// The clock behind the countdown: a monotonic now and a sleep until an
// instant of the same clock. Tests substitute a simulated one.
struct MonotonicClock {
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::steady_clock::time_point)> sleepUntil;
};
MonotonicClock RealMonotonicClock();

void waitWithCountdown(std::ostream& out, std::chrono::steady_clock::duration d,
                       const MonotonicClock& clock = RealMonotonicClock());

std::string formatMMSS(std::chrono::duration<double> d);

// Reads one answer line from in_fd, waiting at most `timeout` on the
// monotonic clock; a line already typed when the time is up still counts.
// True only for "y" or "yes" (any case, blanks around it); a line that does
// not come, or input that ends or fails first, is no.
bool readYesWithin(std::ostream& out, int in_fd, std::chrono::steady_clock::duration timeout);

// ---- resume ----

void cmdResume(std::ostream& out, std::ostream& err, const System& sys);
// The steps of resume after the root check.
void resumeEnforcement(std::ostream& out, std::ostream& err, const System& sys);

}  // namespace norvale::ctl
