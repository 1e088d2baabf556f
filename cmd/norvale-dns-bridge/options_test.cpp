#include "cmd/norvale-dns-bridge/options.h"

#include <gtest/gtest.h>

#include <vector>

namespace norvale::bridge {
namespace {

TEST(Options, Table) {
  struct Case {
    std::vector<const char*> args;
    std::string path;
    std::optional<int> exit;
    std::string outputHas;
  };
  std::vector<Case> cases = {
      {{}, "/usr/local/norvale/config", std::nullopt, ""},
      {{"-config", "/etc/b"}, "/etc/b", std::nullopt, ""},
      {{"--config", "/etc/b"}, "/etc/b", std::nullopt, ""},
      {{"-config=/etc/b"}, "/etc/b", std::nullopt, ""},
      {{"--config=/etc/b", "extra", "-bogus"}, "/etc/b", std::nullopt, ""},
      {{"-config=a=b"}, "a=b", std::nullopt, ""},
      {{"-h"}, "", 0, "path to Norvale bridge config"},
      {{"--help"}, "", 0, "/usr/local/norvale/config"},
      {{"-bogus"}, "", 2, "flag provided but not defined: -bogus"},
      {{"-config"}, "", 2, "flag needs an argument"},
      {{"---config=x"}, "", 2, "bad flag syntax"},
  };
  for (const auto& tc : cases) {
    std::vector<const char*> argv = {"/usr/local/norvale/norvale-dns-bridge"};
    argv.insert(argv.end(), tc.args.begin(), tc.args.end());
    auto opts = parseOptions(static_cast<int>(argv.size()), argv.data());
    std::string label = tc.args.empty() ? "(none)" : tc.args.front();
    EXPECT_EQ(opts.exitStatus, tc.exit) << label;
    if (tc.exit) {
      EXPECT_NE(opts.output.find(tc.outputHas), std::string::npos) << label << ": " << opts.output;
      EXPECT_NE(opts.output.find("Usage of norvale-dns-bridge"), std::string::npos) << label;
    } else {
      EXPECT_EQ(opts.configPath, tc.path) << label;
    }
  }
}

}  // namespace
}  // namespace norvale::bridge
