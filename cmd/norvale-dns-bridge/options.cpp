#include "cmd/norvale-dns-bridge/options.h"

#include <fmt/format.h>

#include <string_view>

namespace norvale::bridge {

std::string usageText(const std::string& program) {
  return fmt::format(
      "Usage of {}:\n"
      "  -config string\n"
      "    \tpath to Norvale bridge config (default \"{}\")\n",
      program, kDefaultConfigPath);
}

Options parseOptions(int argc, const char* const* argv) {
  Options opts;
  std::string program = argc > 0 ? argv[0] : "norvale-dns-bridge";
  if (auto slash = program.rfind('/'); slash != std::string::npos) program.erase(0, slash + 1);
  auto failWith = [&](std::string why) {
    opts.exitStatus = 2;
    opts.output = why + "\n" + usageText(program);
    return opts;
  };

  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // first non-option: stop
    std::string_view name = arg.substr(1);
    if (name[0] == '-') {
      name.remove_prefix(1);
      if (name.empty()) break;  // "--" ends the options
    }
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return failWith(fmt::format("bad flag syntax: {}", arg));
    }
    std::optional<std::string_view> value;
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    if (name == "config") {
      if (!value) {
        if (i + 1 >= argc) return failWith("flag needs an argument: -config");
        value = argv[++i];
      }
      opts.configPath = std::string(*value);
      continue;
    }
    if (name == "h" || name == "help") {
      opts.exitStatus = 0;
      opts.output = usageText(program);
      return opts;
    }
    return failWith(fmt::format("flag provided but not defined: -{}", name));
  }
  return opts;
}

}  // namespace norvale::bridge
