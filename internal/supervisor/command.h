#pragma once

// Running the system's programs with a time limit.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"

namespace norvale::supervisor {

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
// The real one: RunCommand with kCommandLimit.
Runner SystemRunner();

// A duration as people read it in messages: "5s", "200ms", "1.5s", "2m30s".
std::string FormatDuration(std::chrono::milliseconds d);

void FlushDNSCache();

}  // namespace norvale::supervisor
