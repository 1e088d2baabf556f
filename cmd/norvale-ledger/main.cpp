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

// The ledger is read in blocks; the lines of a block are checked on all
// threads at once (the signature check dominates), then reported in order.
constexpr size_t kBlock = 16 << 20;

struct BlockLines {
  std::vector<std::string_view> lines;
  std::vector<nc::EventCheck> checks;
};

void checkLines(const nc::PublicKey& pub, BlockLines& b, unsigned jobs) {
  b.checks.assign(b.lines.size(), {});
  size_t count = b.lines.size();
  auto work = [&](size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) {
      if (!b.lines[i].empty()) b.checks[i] = nc::checkEvent(pub, b.lines[i]);
    }
  };
  if (jobs <= 1 || count < 64) {
    work(0, count);
    return;
  }
  std::vector<std::jthread> threads;
  size_t per = (count + jobs - 1) / jobs;
  for (size_t from = 0; from < count; from += per) {
    threads.emplace_back(work, from, std::min(count, from + per));
  }
}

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
  std::string buf;
  // Kept across blocks, so that their memory is not mapped afresh each time.
  BlockLines b;
  bool eof = false;
  while (!eof) {
    size_t old = buf.size();
    buf.resize(old + kBlock);
    ssize_t got = ::read(fd, buf.data() + old, kBlock);
    if (got < 0 && errno == EINTR) {
      buf.resize(old);
      continue;
    }
    if (got < 0) {
      std::fprintf(stderr, "norvale-ledger: read %s: %s\n", ledgerPath.c_str(),
                   std::strerror(errno));
      ::close(fd);
      return 2;
    }
    buf.resize(old + static_cast<size_t>(got));
    eof = got == 0;
    // The complete lines of what was read; at the end also the last line
    // without a line feed.
    b.lines.clear();
    std::string_view rest = buf;
    size_t used = 0;
    for (;;) {
      size_t nl = rest.find('\n', used);
      if (nl == std::string_view::npos) break;
      b.lines.push_back(rest.substr(used, nl - used));
      used = nl + 1;
    }
    bool torn = eof && used < rest.size();
    if (torn) {
      b.lines.push_back(rest.substr(used));
      used = rest.size();
    }
    checkLines(c.pub, b, jobs);
    for (size_t i = 0; i < b.lines.size(); ++i) {
      c.report(++n, b.lines[i], torn && i + 1 == b.lines.size(), b.checks[i]);
    }
    buf.erase(0, used);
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
