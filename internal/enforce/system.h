#pragma once

// The one door between enforcement and the machine: the tools it runs, the
// clock, the bridge probe and where the suite's files live. The programs use
// RealSystem(); tests hand in a fake one with canned tool answers and files
// in a scratch directory.

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "internal/supervisor/command.h"
#include "internal/supervisor/launchd.h"
#include "internal/supervisor/protected.h"

namespace norvale::enforce {

using SystemTime = std::chrono::system_clock::time_point;

struct System {
  // Runs a program with the 5-second limit.
  supervisor::Runner run;
  std::function<SystemTime()> now;
  // Whether the bridge answers DNS on its TCP port.
  std::function<bool()> bridgeAnswers;

  std::string standbyFlag;
  std::string anchorFile;
  std::vector<supervisor::ProtectedFile> protectedFiles;
  supervisor::Daemon bridge;
  supervisor::Daemon watchdog;
  supervisor::Daemon repair;
};

System RealSystem();

// An event to record: its type and payload. Enforcement reports what it
// repaired through one; a program without a ledger passes an empty one.
using Payload = std::map<std::string, std::string>;
using Recorder = std::function<void(const std::string& type, const Payload& payload)>;

}  // namespace norvale::enforce
