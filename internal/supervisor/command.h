#pragma once

// Running the system's programs with a time limit.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"

namespace norvale::supervisor {

// What a program printed, returned on every path, and its outcome: no error,
// "exit status N", "signal: NAME", "timed out after 5s", or the error of
// starting it.
//
// The tools answer on standard output and put notices on standard error
// (pfctl's ALTQ lines come with nearly every call), so readers of an answer
// take stdoutText; the combined text is for log lines quoting the tool.
struct CommandResult {
  std::string stdoutText;
  std::string stderrText;
  std::optional<Error> error;
  // Both streams in the order their pieces arrived. Writes to the two
  // streams in quick succession can arrive either way round.
  std::string output;

  // A result as a program that wrote `out`, then `err`, would leave it.
  static CommandResult Of(std::string out, std::string err = {},
                          std::optional<Error> error = std::nullopt) {
    std::string both = out + err;
    return {std::move(out), std::move(err), std::move(error), std::move(both)};
  }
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
