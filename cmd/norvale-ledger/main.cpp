// norvale-ledger: offline checks of a device's compliance ledger.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cmd/norvale-ledger/line_checks.h"
#include "internal/base/file.h"
#include "internal/compliance/signer.h"
#include "internal/compliance/verify.h"

namespace nc = norvale::compliance;

namespace {

constexpr const char* kUsage =
    "usage: norvale-ledger verify [--pub FILE] [--jobs N] [LEDGER]\n"
    "\n"
    "Checks every line of LEDGER (default /usr/local/norvale/compliance/events.log)\n"
    "against the device public key in FILE (default /usr/local/norvale/device.pub):\n"
    "canonical encoding, event hash, signature, sequence and previous_hash\n"
    "continuity, and the state_hash of heartbeats. The checks of single events\n"
    "run on N threads (default: one per processor); the report is in file order.\n"
    "\n"
    "Output, on standard output:\n"
    "  line N: <violation>                       one line per violation found\n"
    "  summary: lines=L events=E violations=V    always last\n"
    "Exit status: 0 when V is 0, 1 when there are violations, 2 on a usage\n"
    "error or an unreadable ledger or key file.\n";

int usage() {
  std::fputs(kUsage, stderr);
  return 2;
}

struct Checker {
  nc::PublicKey pub;
  size_t violations = 0;
  size_t events = 0;
  // The last decoded event, whatever its faults: the next one must follow it.
  nc::ChainHead head;
  size_t prevLine = 0;

  void report(size_t line, std::string_view what) {
    ++violations;
    std::printf("line %zu: %.*s\n", line, static_cast<int>(what.size()), what.data());
  }

  // Reports one line, in file order, from the result of checkEvent (which
  // may have been computed on another thread).
  void report(size_t n, std::string_view line, bool lastWithoutNewline, const nc::EventCheck& c) {
    if (lastWithoutNewline) report(n, "no line feed at the end of the line");
    if (line.empty()) {
      report(n, "empty line");
      return;
    }
    for (const auto& f : c.findings) report(n, f.text);
    if (!c.event) return;
    ++events;
    const nc::Event& e = *c.event;

    nc::LinkCheck link = nc::checkLink(head, e);
    if (prevLine == 0) {
      if (!link.sequenceOk)
        report(n, "sequence " + std::to_string(e.Sequence) + " at the start of the chain (want 1)");
      if (!link.previousHashOk) report(n, "previous_hash not empty at the start of the chain");
    } else {
      if (!link.sequenceOk) {
        report(n, "sequence " + std::to_string(e.Sequence) + " follows " +
                      std::to_string(head.sequence) + " of line " + std::to_string(prevLine));
      }
      if (!link.previousHashOk) {
        report(n,
               "previous_hash does not match the event_hash of line " + std::to_string(prevLine));
      }
    }
    head = {e.Sequence, e.EventHash};
    prevLine = n;
  }
};

int verify(const std::string& pubPath, const std::string& ledgerPath, unsigned jobs) {
  auto pubText = norvale::ReadFile(pubPath);
  if (!pubText) {
    std::fprintf(stderr, "norvale-ledger: %s\n", pubText.error().Text().c_str());
    return 2;
  }
  auto pub = nc::parsePublicKeyFile(*pubText);
  if (!pub) {
    std::fprintf(stderr, "norvale-ledger: %s: %s\n", pubPath.c_str(), pub.error().Text().c_str());
    return 2;
  }
  int fd = ::open(ledgerPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::fprintf(stderr, "norvale-ledger: open %s: %s\n", ledgerPath.c_str(), std::strerror(errno));
    return 2;
  }
  Checker c;
  c.pub = *pub;
  size_t n = 0;
  auto read = norvale::ledger::checkLines(
      fd, c.pub, jobs, [&](std::string_view line, bool noLineFeed, const nc::EventCheck& check) {
        c.report(++n, line, noLineFeed, check);
      });
  if (!read) {
    std::fprintf(stderr, "norvale-ledger: read %s: %s\n", ledgerPath.c_str(),
                 std::strerror(read.error().Errno()));
    ::close(fd);
    return 2;
  }
  ::close(fd);
  std::printf("summary: lines=%zu events=%zu violations=%zu\n", n, c.events, c.violations);
  return c.violations == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty() || args[0] != "verify") return usage();
  std::string pubPath = nc::kDevicePubPath;
  std::string ledgerPath = std::string(nc::kComplianceDir) + "/events.log";
  bool haveLedger = false;
  unsigned jobs = std::max(1u, std::thread::hardware_concurrency());
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--jobs" && i + 1 < args.size()) {
      char* end = nullptr;
      long v = std::strtol(args[++i].c_str(), &end, 10);
      if (end == args[i].c_str() || *end != '\0' || v < 1 || v > 1024) return usage();
      jobs = static_cast<unsigned>(v);
    } else if (args[i] == "--pub" && i + 1 < args.size()) {
      pubPath = args[++i];
    } else if (args[i].rfind("--pub=", 0) == 0) {
      pubPath = args[i].substr(6);
    } else if (args[i] == "-h" || args[i] == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (!args[i].empty() && args[i][0] == '-') {
      return usage();
    } else if (!haveLedger) {
      ledgerPath = args[i];
      haveLedger = true;
    } else {
      return usage();
    }
  }
  return verify(pubPath, ledgerPath, jobs);
}
