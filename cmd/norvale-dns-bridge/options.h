#pragma once

// The bridge's one command-line option, -config PATH (also --config, and
// -config=PATH). Parsing stops at the first argument that is not an option;
// the rest are ignored.

#include <optional>
#include <string>
#include <vector>

namespace norvale::bridge {

inline constexpr const char* kDefaultConfigPath = "/usr/local/norvale/config";

struct Options {
  std::string configPath = kDefaultConfigPath;
  // Set when the program should end now: 0 after -h/-help, 2 after a bad
  // option. `output` then holds what to print on standard error.
  std::optional<int> exitStatus;
  std::string output;
};

Options parseOptions(int argc, const char* const* argv);
std::string usageText(const std::string& program);

}  // namespace norvale::bridge
