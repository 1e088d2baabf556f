// Ledger throughput: appends per second from one process and from three at
// once, and the time of one upload pass over a large ledger that has
// nothing new to send.
//
//   ledger_bench [APPENDS_PER_PROCESS] [LEDGER_EVENTS]   (defaults 5000, 100000)

#include <ftw.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "internal/base/file.h"
#include "internal/compliance/files.h"
#include "internal/compliance/logger.h"

namespace nc = norvale::compliance;
using Clock = std::chrono::steady_clock;

namespace {

nc::Paths pathsIn(const std::string& root) {
  nc::Paths p;
  p.Dir = root + "/compliance";
  p.KeyPath = root + "/device.key";
  p.PubPath = root + "/device.pub";
  p.Sysctl = root + "/sysctl";
  return p;
}

std::string makeRoot() {
  std::string tmpl = "/tmp/norvale-ledger-bench-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) std::exit(1);
  (void)norvale::WriteFile(tmpl + "/sysctl", "#!/bin/sh\necho '{ sec = 1733000000, usec = 0 }'\n",
                           0755);
  return tmpl;
}

void removeRoot(const std::string& root) {
  ::nftw(
      root.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return ::remove(p); },
      16, FTW_DEPTH | FTW_PHYS);
}

int appendMany(const std::string& root, long n) {
  auto logger =
      nc::New(nc::Config{"BENCH-DEVICE", "ledger-bench", "", "0.3.0"}, nullptr, pathsIn(root));
  if (!logger) return 1;
  for (long i = 0; i < n; ++i) {
    if (!(*logger)->Emit("dns_repaired",
                         {{"service", "Wi-Fi"}, {"old", "8.8.8.8"}, {"new", "127.0.0.1"}}))
      return 1;
  }
  return 0;
}

double appendsPerSecond(int processes, long each) {
  std::string root = makeRoot();
  {
    auto init =
        nc::New(nc::Config{"BENCH-DEVICE", "ledger-bench", "", "0.3.0"}, nullptr, pathsIn(root));
  }
  auto start = Clock::now();
  std::vector<pid_t> pids;
  for (int i = 0; i < processes; ++i) {
    pid_t pid = ::fork();
    if (pid == 0) ::_exit(appendMany(root, each));
    pids.push_back(pid);
  }
  bool ok = true;
  for (pid_t pid : pids) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    ok = ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  removeRoot(root);
  if (!ok) std::fprintf(stderr, "an appending process failed\n");
  return static_cast<double>(processes * each) / secs;
}

void uploadPassOverLargeLedger(long events) {
  std::string root = makeRoot();
  nc::Paths paths = pathsIn(root);
  nc::Config cfg{"BENCH-DEVICE", "ledger-bench", "", "0.3.0"};
  {
    // Write the ledger directly: signed, chained lines as the logger makes them.
    auto kp = nc::loadOrGenerateKey(paths.KeyPath, paths.PubPath);
    if (!kp || !norvale::compliance::mkdirAll(paths.Dir, 0755)) std::exit(1);
    std::string text;
    std::string prev;
    for (long seq = 1; seq <= events; ++seq) {
      nc::Event e;
      e.DeviceUUID = cfg.DeviceUUID;
      e.Sequence = seq;
      e.Type = "dns_repaired";
      e.CreatedAt = nc::nowRFC3339();
      e.BootID = "0123456789abcdef";
      e.Process = cfg.Process;
      e.PreviousHash = prev;
      e.Payload = R"({"new":"127.0.0.1","old":"8.8.8.8","service":"Wi-Fi"})";
      auto canonical = nc::encodeSignable(nc::signableOf(e));
      e.EventHash = nc::sha256Base64(*canonical);
      e.Signature = nc::sign(kp->priv, *canonical);
      text += *nc::encodeEvent(e);
      text.push_back('\n');
      prev = e.EventHash;
    }
    (void)norvale::WriteFile(paths.Dir + "/events.log", text, 0644);
    std::printf("ledger of %ld events: %.1f MB\n", events, static_cast<double>(text.size()) / 1e6);
  }
  (void)nc::saveAckedSeq(nc::systemStorage(), paths.Dir + "/acked.seq", events);
  // Nothing is sent, so the address is never contacted.
  cfg.APIURL = "http://127.0.0.1:9";
  auto logger = nc::New(
      cfg,
      [](std::string_view line) { std::fprintf(stderr, "%.*s\n", (int)line.size(), line.data()); },
      paths);
  if (!logger) std::exit(1);
  auto& impl = static_cast<nc::LoggerImpl&>(**logger);
  for (int run = 0; run < 3; ++run) {
    auto start = Clock::now();
    impl.uploadPending();
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    std::printf("upload pass with nothing to send, run %d: %.1f ms\n", run + 1, ms);
  }
  logger->reset();
  removeRoot(root);
}

}  // namespace

int main(int argc, char** argv) {
  long each = argc > 1 ? std::atol(argv[1]) : 5000;
  long events = argc > 2 ? std::atol(argv[2]) : 100000;
  std::printf("appends, 1 process:    %.0f events/s (%ld appends)\n", appendsPerSecond(1, each),
              each);
  std::printf("appends, 3 processes:  %.0f events/s in total (%ld appends each)\n",
              appendsPerSecond(3, each), each);
  uploadPassOverLargeLedger(events);
  return 0;
}
