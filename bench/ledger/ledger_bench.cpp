// Ledger figures: append latency with the syncs on, upload passes over a
// year of events, and the memory of a process that keeps a ledger as the
// ledger grows. Also writes a realistic year of events for other tools
// (norvale-ledger verify) to be measured on.
//
//   ledger_bench generate ROOT [DAYS]   a signed ledger of DAYS (365) under ROOT
//   ledger_bench sealed ROOT DAYS KEEP  the same, sealed every 16 MiB as the
//                                       logger does, with every event acknowledged
//                                       and segments older than KEEP days removed
//                                       (0 keeps all): size on disk, rotation cost
//   ledger_bench append [N]             N (2000) appends: latency p50/p99, throughput
//   ledger_bench upload ROOT            upload passes over the ledger under ROOT
//   ledger_bench rss ROOT...            peak RSS of a ledger-keeping process on each ledger
//
// ROOT holds device.key, device.pub and compliance/ as on a device.

#include <arpa/inet.h>
#include <fcntl.h>
#include <ftw.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/file.h"
#include "internal/compliance/files.h"
#include "internal/compliance/logger.h"
#include "internal/compliance/segments.h"

namespace nc = norvale::compliance;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

const char* kDevice = "6F0B1D2E-3A4C-4E5F-8A9B-0C1D2E3F4A5B";

nc::Paths pathsIn(const std::string& root) {
  nc::Paths p;
  p.Dir = root + "/compliance";
  p.KeyPath = root + "/device.key";
  p.PubPath = root + "/device.pub";
  p.Sysctl = root + "/sysctl";
  return p;
}

std::string makeRoot() {
  // On the disk, not in memory: the syncs are part of what is measured.
  std::string tmpl = "/var/tmp/norvale-ledger-bench-XXXXXX";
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

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// ---- a year of events ----

struct YearWriter {
  nc::KeyPair kp;
  std::string prevHash;
  int64_t seq = 0;
  std::vector<nc::Event> block;
  std::string out;
  int fd;

  void add(std::chrono::system_clock::time_point t, const std::string& bootID,
           const std::string& process, const std::string& type, std::string payload,
           std::string stateHash = "") {
    nc::Event e;
    e.DeviceUUID = kDevice;
    e.Sequence = ++seq;
    e.Type = type;
    e.CreatedAt = nc::formatRFC3339(t);
    e.BootID = bootID;
    e.Process = process;
    e.PreviousHash = prevHash;
    e.StateHash = std::move(stateHash);
    e.Payload = std::move(payload);
    e.EventHash = *nc::hashOf(nc::signableOf(e));
    prevHash = e.EventHash;
    block.push_back(std::move(e));
    if (block.size() >= blockSize) flush();
  }

  // Sealing as the logger does it, on the simulated clock: checked after
  // each block, so a segment overshoots the seal size by at most a block.
  size_t blockSize = 65536;
  int keepDays = -1;  // -1: never seal
  std::string dir;
  int64_t firstInFile = 1;
  std::vector<double> rotationMs;
  void maybeSeal(std::chrono::system_clock::time_point now) {
    if (keepDays < 0 || ::lseek(fd, 0, SEEK_END) < static_cast<off_t>(16 * 1024 * 1024)) return;
    auto start = Clock::now();
    ::close(fd);
    auto& fs = nc::systemStorage();
    if (!nc::sealLedger(fs, dir, firstInFile, seq) || !nc::compressSegments(fs, dir)) std::exit(1);
    if (keepDays > 0 && !nc::removeExpiredSegments(fs, dir, seq, now - std::chrono::days(keepDays)))
      std::exit(1);
    fd = ::open((dir + "/events.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    firstInFile = seq + 1;
    rotationMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }

  // The chain is hashed in order; the signatures of a block are made on
  // every processor.
  void flush() {
    unsigned jobs = std::max(1u, std::thread::hardware_concurrency());
    size_t per = (block.size() + jobs - 1) / jobs;
    std::vector<std::string> lines(block.size());
    {
      std::vector<std::jthread> threads;
      for (size_t from = 0; from < block.size(); from += per) {
        threads.emplace_back([&, from] {
          for (size_t i = from; i < std::min(block.size(), from + per); ++i) {
            block[i].Signature = nc::sign(kp.priv, *nc::encodeSignable(nc::signableOf(block[i])));
            lines[i] = *nc::encodeEvent(block[i]) + "\n";
          }
        });
      }
    }
    out.clear();
    for (const auto& l : lines) out += l;
    (void)norvale::WriteAll(fd, out);
    block.clear();
  }
};

std::string bootIDFor(int boot) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", 0x5eed000000000000ULL + static_cast<unsigned>(boot));
  return buf;
}

// Heartbeats every 30 s from the watchdog; a reboot a week (shutdown and
// startup of both daemons, a new boot id); about three DNS repairs a day,
// a pf reload a week, a restored binary a month; two standby episodes a
// week, 10 minutes each, during which the heartbeats say so.
int64_t generateYear(const std::string& root, int days, int keepDays = -1) {
  nc::Paths paths = pathsIn(root);
  if (!nc::mkdirAll(paths.Dir, 0755)) return -1;
  auto kp = nc::loadOrGenerateKey(paths.KeyPath, paths.PubPath);
  if (!kp) return -1;
  std::string ledger = paths.Dir + "/events.log";
  int fd = ::open(ledger.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  YearWriter w{*kp, "", 0, {}, {}, fd, 65536, -1, {}, 1, {}};
  if (keepDays >= 0) {
    w.keepDays = keepDays;
    w.blockSize = 1024;
    w.dir = paths.Dir;
  }
  std::mt19937_64 rng(2026);
  auto chance = [&](double p) { return std::uniform_real_distribution<>(0, 1)(rng) < p; };

  auto t = std::chrono::sys_days(std::chrono::year_month_day(
      std::chrono::year(2026), std::chrono::January, std::chrono::day(1)));
  std::chrono::system_clock::time_point now = t;
  const auto end = now + std::chrono::days(days);
  const int64_t ticksPerWeek = 7 * 24 * 120;
  int boot = 0;
  int64_t tick = 0;
  auto standbyUntil = now;
  auto startup = [&](const char* process) {
    w.add(now, bootIDFor(boot), process, "startup",
          nc::encodeJSON(nc::StartupPayload{4000 + boot, "0.3.0", "1733000000"}));
  };
  startup("norvale-watchdog");
  startup("norvale-repair");
  nc::HeartbeatPayload hb;
  hb.DNSPerInterface =
      std::map<std::string, std::string>{{"Ethernet", "127.0.0.1"}, {"Wi-Fi", "127.0.0.1"}};
  hb.BridgeListening = hb.PFLoaded = hb.ProfileInstalled = true;
  hb.Timezone = "Europe/Berlin";
  for (; now < end; now += 30s, ++tick) {
    if (tick > 0 && tick % ticksPerWeek == 0) {
      for (const char* p : {"norvale-watchdog", "norvale-repair"}) {
        w.add(now, bootIDFor(boot), p, "graceful_shutdown",
              nc::encodeJSON(nc::ShutdownPayload{"SIGTERM", 7 * 24 * 3600}));
      }
      ++boot;
      startup("norvale-watchdog");
      startup("norvale-repair");
    }
    std::string b = bootIDFor(boot);
    if (chance(2.0 / ticksPerWeek)) {
      standbyUntil = now + 10min;
      w.add(now, b, "norvale-ctl", "standby_entered",
            nc::encodeJSON(nc::Payload{{"until", nc::formatRFC3339(standbyUntil)},
                                       {"dns_target", "8.8.8.8"},
                                       {"source", "norvale-ctl"}}));
    }
    bool standby = now < standbyUntil;
    if (!standby && hb.StandbyActive) {
      w.add(now, b, "norvale-ctl", "standby_exited",
            nc::encodeJSON(nc::Payload{{"dns_target", "127.0.0.1"}, {"source", "expiry"}}));
    }
    hb.StandbyActive = standby;
    if (chance(3.0 / 2880)) {
      w.add(now, b, "norvale-watchdog", "dns_repaired",
            nc::encodeJSON(
                nc::Payload{{"service", "Wi-Fi"}, {"old", "1.1.1.1"}, {"new", "127.0.0.1"}}));
    }
    if (chance(1.0 / ticksPerWeek)) {
      w.add(now, b, "norvale-watchdog", "pf_reloaded",
            nc::encodeJSON(nc::Payload{{"reason", "anchor rules missing"}}));
    }
    if (chance(1.0 / (30 * 2880))) {
      w.add(now, b, "norvale-repair", "binary_restored",
            nc::encodeJSON(nc::Payload{{"path", "/usr/local/norvale/norvale-dns-bridge"},
                                       {"reason", "content changed"}}));
    }
    w.add(now, b, "norvale-watchdog", "heartbeat", nc::encodeJSON(hb), *nc::stateHashOf(hb));
    if (w.block.empty()) w.maybeSeal(now);
  }
  w.flush();
  ::close(w.fd);
  if (!w.rotationMs.empty()) {
    std::sort(w.rotationMs.begin(), w.rotationMs.end());
    std::printf("rotations: %zu, seal + compress + retention: median %.0f ms, max %.0f ms\n",
                w.rotationMs.size(), w.rotationMs[w.rotationMs.size() / 2], w.rotationMs.back());
  }
  (void)nc::saveChainState(nc::systemStorage(), paths.Dir + "/chain.json",
                           nc::chainState{kDevice, w.seq, w.prevHash});
  (void)nc::saveAckedSeq(nc::systemStorage(), paths.Dir + "/acked.seq", w.seq);
  return w.seq;
}

// ---- a server that acknowledges everything ----

class AckServer {
 public:
  AckServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      std::exit(1);
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::jthread([this] { serve(); });
  }
  ~AckServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  long events() const { return events_; }

 private:
  void serve() {
    for (;;) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string req;
      char buf[65536];
      size_t bodyAt = std::string::npos;
      size_t want = 0;
      for (;;) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
        if (bodyAt == std::string::npos && (bodyAt = req.find("\r\n\r\n")) != std::string::npos) {
          bodyAt += 4;
          auto cl = req.find("Content-Length: ");
          want = cl == std::string::npos ? 0 : std::strtoul(req.c_str() + cl + 16, nullptr, 10);
        }
        if (bodyAt != std::string::npos && req.size() >= bodyAt + want) break;
      }
      // The last sequence of the batch is acknowledged.
      long last = 0;
      for (size_t at = req.find("\"sequence\":"); at != std::string::npos;
           at = req.find("\"sequence\":", at + 1)) {
        last = std::strtol(req.c_str() + at + 11, nullptr, 10);
        ++events_;
      }
      std::string body = "{\"accepted_through_sequence\":" + std::to_string(last) + "}";
      std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                           "\r\nConnection: close\r\n\r\n" + body;
      (void)::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
      ::close(c);
    }
  }
  int fd_ = -1;
  int port_ = 0;
  std::atomic<long> events_{0};
  std::jthread thread_;
};

// ---- figures ----

void appendFigures(long n) {
  std::string root = makeRoot();
  auto logger =
      nc::New(nc::Config{kDevice, "norvale-watchdog", "", "0.3.0"}, nullptr, pathsIn(root));
  if (!logger) std::exit(1);
  nc::HeartbeatPayload hb;
  hb.DNSPerInterface = std::map<std::string, std::string>{{"Wi-Fi", "127.0.0.1"}};
  std::vector<double> lat;
  auto start = Clock::now();
  for (long i = 0; i < n; ++i) {
    auto t0 = Clock::now();
    if (!(*logger)->EmitHeartbeat(hb)) std::exit(1);
    lat.push_back(ms(Clock::now() - t0));
  }
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  std::sort(lat.begin(), lat.end());
  std::printf(
      "append (heartbeat, line synced): n=%ld p50=%.2f ms p99=%.2f ms max=%.2f ms, %.0f/s\n", n,
      lat[lat.size() / 2], lat[lat.size() * 99 / 100], lat.back(), static_cast<double>(n) / secs);
  logger->reset();
  removeRoot(root);
}

double passMs(nc::LoggerImpl& impl) {
  auto t0 = Clock::now();
  impl.uploadPending();
  return ms(Clock::now() - t0);
}

void uploadFigures(const std::string& root) {
  nc::Paths paths = pathsIn(root);
  std::string acked = paths.Dir + "/acked.seq";
  int64_t last = nc::loadAckedSeq(acked);
  struct stat st {};
  ::stat((paths.Dir + "/events.log").c_str(), &st);
  std::printf("ledger: %lld events, %.0f MB\n", static_cast<long long>(last),
              static_cast<double>(st.st_size) / 1e6);
  AckServer server;
  auto logger =
      nc::New(nc::Config{kDevice, "norvale-watchdog", server.url(), "0.3.0"}, nullptr, paths);
  if (!logger) std::exit(1);
  auto& impl = static_cast<nc::LoggerImpl&>(**logger);
  std::vector<double> idle;
  for (int i = 0; i < 20; ++i) idle.push_back(passMs(impl));
  std::sort(idle.begin(), idle.end());
  std::printf("upload pass, nothing new: median %.3f ms, max %.3f ms (20 passes)\n",
              idle[idle.size() / 2], idle.back());
  for (int64_t k : {1, 100, 1000, 10000, 30000}) {
    (void)nc::saveAckedSeq(nc::systemStorage(), acked, last - k);
    long before = server.events();
    double t = passMs(impl);
    std::printf("upload pass sending %lld events: %.1f ms (%ld sent)\n", static_cast<long long>(k),
                t, server.events() - before);
  }
  (void)nc::saveAckedSeq(nc::systemStorage(), acked, last);
}

// Peak RSS of a child that opens the ledger, appends 100 heartbeats and
// runs upload passes (the last 1000 events unsent, then nothing new), as
// a daemon does each 30 s.
long daemonRSSKiB(const std::string& root) {
  pid_t pid = ::fork();
  if (pid == 0) {
    AckServer server;
    nc::Paths paths = pathsIn(root);
    int64_t last = nc::loadAckedSeq(paths.Dir + "/acked.seq");
    (void)nc::saveAckedSeq(nc::systemStorage(), paths.Dir + "/acked.seq", last - 1000);
    auto logger =
        nc::New(nc::Config{kDevice, "norvale-watchdog", server.url(), "0.3.0"}, nullptr, paths);
    if (!logger) ::_exit(1);
    auto& impl = static_cast<nc::LoggerImpl&>(**logger);
    impl.uploadPending();
    nc::HeartbeatPayload hb;
    for (int i = 0; i < 100; ++i) (void)impl.EmitHeartbeat(hb);
    for (int i = 0; i < 5; ++i) impl.uploadPending();
    ::_exit(0);
  }
  int status = 0;
  struct rusage ru {};
  ::wait4(pid, &status, 0, &ru);
  return ru.ru_maxrss;
}

void rssFigures(const std::vector<std::string>& roots) {
  for (const auto& root : roots) {
    int64_t n = nc::loadAckedSeq(pathsIn(root).Dir + "/acked.seq");
    std::printf("daemon-like process, ledger of %lld events: peak RSS %ld KiB\n",
                static_cast<long long>(n), daemonRSSKiB(root));
  }
}

int usage() {
  std::fprintf(stderr,
               "usage: ledger_bench generate ROOT [DAYS] | sealed ROOT DAYS KEEP | append [N] | "
               "upload ROOT | rss ROOT...\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return usage();
  if (args[0] == "generate" && args.size() >= 2) {
    int days = args.size() > 2 ? std::atoi(args[2].c_str()) : 365;
    (void)norvale::WriteFile(args[1] + "/sysctl",
                             "#!/bin/sh\necho '{ sec = 1733000000, usec = 0 }'\n", 0755);
    auto start = Clock::now();
    int64_t n = generateYear(args[1], days);
    if (n < 0) return 1;
    std::printf("generated %lld events in %.1f s\n", static_cast<long long>(n),
                std::chrono::duration<double>(Clock::now() - start).count());
    return 0;
  }
  if (args[0] == "sealed" && args.size() == 4) {
    auto start = Clock::now();
    int64_t n = generateYear(args[1], std::atoi(args[2].c_str()), std::atoi(args[3].c_str()));
    if (n < 0) return 1;
    auto usage = nc::ledgerUsage(args[1] + "/compliance");
    if (!usage) return 1;
    std::printf(
        "generated %lld events in %.1f s; on disk %.1f MB in %zu segments and events.log, "
        "oldest kept event %lld\n",
        static_cast<long long>(n), std::chrono::duration<double>(Clock::now() - start).count(),
        usage->bytes / 1e6, usage->segments,
        usage->oldest ? static_cast<long long>(usage->oldest->Sequence) : 0LL);
    return 0;
  }
  if (args[0] == "append") {
    appendFigures(args.size() > 1 ? std::atol(args[1].c_str()) : 2000);
    return 0;
  }
  if (args[0] == "upload" && args.size() == 2) {
    uploadFigures(args[1]);
    return 0;
  }
  if (args[0] == "rss" && args.size() >= 2) {
    rssFigures(std::vector<std::string>(args.begin() + 1, args.end()));
    return 0;
  }
  return usage();
}
