// norvale-ledger: offline checks of a device's compliance ledger.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cmd/norvale-ledger/line_checks.h"
#include "internal/base/file.h"
#include "internal/compliance/files.h"
#include "internal/compliance/segments.h"
#include "internal/compliance/signer.h"
#include "internal/compliance/verify.h"

namespace nc = norvale::compliance;

namespace {

constexpr const char* kUsage =
    "usage: norvale-ledger verify [--pub FILE] [--jobs N] [LEDGER | DIR]\n"
    "\n"
    "Checks every line of LEDGER against the device public key in FILE (default\n"
    "/usr/local/norvale/device.pub): canonical encoding, event hash, signature,\n"
    "sequence and previous_hash continuity, and the state_hash of heartbeats.\n"
    "With DIR, or with no ledger named (DIR /usr/local/norvale/compliance), the\n"
    "sealed segments of DIR (events.<first>-<last>.log[.gz]) and its events.log\n"
    "are checked as one chain in sequence order; a chain whose first segments were\n"
    "removed starts after the event named in DIR/anchor.json. The checks of single\n"
    "events run on N threads (default: one per processor); the report is in file\n"
    "order.\n"
    "\n"
    "Output, on standard output:\n"
    "  line N: <violation>                       one line per violation found\n"
    "  FILE line N: <violation>                  the same, for a directory\n"
    "  chain starts at sequence S after an anchor  when earlier events were removed\n"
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
  size_t lines = 0;
  // The file being checked, named in every report; empty for a lone file.
  std::string file;
  // The last decoded event, whatever its faults: the next one must follow it.
  nc::ChainHead head;
  bool started = false;
  std::string prevWhere;  // where head came from, for the reports

  std::string where(size_t line) const {
    return file.empty() ? "line " + std::to_string(line) : file + " line " + std::to_string(line);
  }

  void report(size_t line, std::string_view what) {
    ++violations;
    std::printf("%s: %.*s\n", where(line).c_str(), static_cast<int>(what.size()), what.data());
  }

  void startAfter(const nc::Anchor& a) {
    head = {a.sequence, a.eventHash};
    started = true;
    prevWhere = "the anchor";
    std::printf("chain starts at sequence %lld after an anchor\n",
                static_cast<long long>(a.sequence) + 1);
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
    if (!started) {
      if (!link.sequenceOk)
        report(n, "sequence " + std::to_string(e.Sequence) + " at the start of the chain (want 1)");
      if (!link.previousHashOk) report(n, "previous_hash not empty at the start of the chain");
    } else {
      if (!link.sequenceOk) {
        report(n, "sequence " + std::to_string(e.Sequence) + " follows " +
                      std::to_string(head.sequence) + " of " + prevWhere);
      }
      if (!link.previousHashOk)
        report(n, "previous_hash does not match the event_hash of " + prevWhere);
    }
    head = {e.Sequence, e.EventHash};
    started = true;
    prevWhere = where(n);
  }

  // Checks the lines readable from fd; false when reading failed.
  bool checkFile(int fd, unsigned jobs, const std::string& path) {
    size_t n = 0;
    auto read = norvale::ledger::checkLines(
        fd, pub, jobs, [&](std::string_view line, bool noLineFeed, const nc::EventCheck& check) {
          ++lines;
          report(++n, line, noLineFeed, check);
        });
    if (!read) {
      std::fprintf(stderr, "norvale-ledger: read %s: %s\n", path.c_str(),
                   std::strerror(read.error().Errno()));
      return false;
    }
    return true;
  }

  int summary() const {
    std::printf("summary: lines=%zu events=%zu violations=%zu\n", lines, events, violations);
    return violations == 0 ? 0 : 1;
  }
};

std::optional<nc::PublicKey> loadKey(const std::string& pubPath) {
  auto pubText = norvale::ReadFile(pubPath);
  if (!pubText) {
    std::fprintf(stderr, "norvale-ledger: %s\n", pubText.error().Text().c_str());
    return std::nullopt;
  }
  auto pub = nc::parsePublicKeyFile(*pubText);
  if (!pub) {
    std::fprintf(stderr, "norvale-ledger: %s: %s\n", pubPath.c_str(), pub.error().Text().c_str());
    return std::nullopt;
  }
  return *pub;
}

int verifyFile(const nc::PublicKey& pub, const std::string& ledgerPath, unsigned jobs) {
  int fd = ::open(ledgerPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::fprintf(stderr, "norvale-ledger: open %s: %s\n", ledgerPath.c_str(), std::strerror(errno));
    return 2;
  }
  Checker c;
  c.pub = pub;
  bool ok = c.checkFile(fd, jobs, ledgerPath);
  ::close(fd);
  if (!ok) return 2;
  return c.summary();
}

// A compressed segment is decompressed on a thread of its own into a pipe
// that the checks read like a file.
bool checkSegment(Checker& c, const nc::Segment& seg, unsigned jobs) {
  if (!seg.compressed) {
    int fd = ::open(seg.path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      std::fprintf(stderr, "norvale-ledger: open %s: %s\n", seg.path.c_str(), std::strerror(errno));
      return false;
    }
    bool ok = c.checkFile(fd, jobs, seg.path);
    ::close(fd);
    return ok;
  }
  int fds[2];
  if (::pipe(fds) != 0) {
    std::fprintf(stderr, "norvale-ledger: pipe: %s\n", std::strerror(errno));
    return false;
  }
  norvale::Status unpacked;
  std::thread writer([&] {
    unpacked = nc::readSegment(
        seg, [&](std::string_view chunk) { return norvale::WriteAll(fds[1], chunk); });
    ::close(fds[1]);
  });
  bool ok = c.checkFile(fds[0], jobs, seg.path);
  ::close(fds[0]);
  writer.join();
  // A compressed segment that does not decompress whole was changed (or
  // damaged) after it was sealed: its events are not all there.
  if (ok && !unpacked) c.report(c.lines, unpacked.error().Text());
  return ok;
}

int verifyDir(const nc::PublicKey& pub, const std::string& dir, unsigned jobs) {
  auto segments = nc::listSegments(dir);
  if (!segments) {
    std::fprintf(stderr, "norvale-ledger: %s\n", segments.error().Text().c_str());
    return 2;
  }
  auto anchor = nc::loadAnchor(dir);
  if (!anchor) {
    std::fprintf(stderr, "norvale-ledger: %s\n", anchor.error().Text().c_str());
    return 2;
  }
  Checker c;
  c.pub = pub;
  if (*anchor) c.startAfter(**anchor);
  for (const auto& seg : *segments) {
    // A segment wholly at or before the anchor is one whose removal a
    // crash interrupted: the anchor already stands for it.
    if (*anchor && seg.last <= (*anchor)->sequence) continue;
    c.file = seg.path.substr(seg.path.find_last_of('/') + 1);
    if (!checkSegment(c, seg, jobs)) return 2;
  }
  std::string events = nc::joinPath(dir, "events.log");
  int fd = ::open(events.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 && errno != ENOENT) {
    std::fprintf(stderr, "norvale-ledger: open %s: %s\n", events.c_str(), std::strerror(errno));
    return 2;
  }
  if (fd >= 0) {
    c.file = "events.log";
    bool ok = c.checkFile(fd, jobs, events);
    ::close(fd);
    if (!ok) return 2;
  }
  return c.summary();
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty() || args[0] != "verify") return usage();
  std::string pubPath = nc::kDevicePubPath;
  std::string ledgerPath = nc::kComplianceDir;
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
  ::signal(SIGPIPE, SIG_IGN);
  auto pub = loadKey(pubPath);
  if (!pub) return 2;
  struct stat st {};
  if (::stat(ledgerPath.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
    return verifyDir(*pub, ledgerPath, jobs);
  return verifyFile(*pub, ledgerPath, jobs);
}
