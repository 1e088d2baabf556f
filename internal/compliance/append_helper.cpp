// Test helper: one process appending events to a ledger under ROOT.
//   append_helper ROOT DEVICE COUNT [PROCESS]
// COUNT 0 appends until killed. Exit status 1 when an append fails.

#include <cstdio>
#include <cstdlib>
#include <string>

#include "internal/compliance/compliance.h"

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: append_helper ROOT DEVICE COUNT [PROCESS]\n");
    return 2;
  }
  std::string root = argv[1];
  norvale::compliance::Paths paths;
  paths.Dir = root + "/compliance";
  paths.KeyPath = root + "/device.key";
  paths.PubPath = root + "/device.pub";
  paths.Sysctl = root + "/sysctl";
  norvale::compliance::Config cfg{argv[2], argc > 4 ? argv[4] : "append-helper", "", "0.3.0"};
  auto logger = norvale::compliance::New(cfg, nullptr, paths);
  if (!logger) {
    std::fprintf(stderr, "new: %s\n", logger.error().Text().c_str());
    return 1;
  }
  long count = std::atol(argv[3]);
  for (long i = 1; count == 0 || i <= count; ++i) {
    auto ok = (*logger)->Emit("test_event", {{"n", std::to_string(i)}, {"note", "<&>"}});
    if (!ok) {
      std::fprintf(stderr, "emit: %s\n", ok.error().Text().c_str());
      return 1;
    }
  }
  return 0;
}
