// norvale-report-load fleet: its flags, the server samplers and the figures
// it prints.

#include "bench/report/fleet_cli.h"

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/report/fleet.h"
#include "bench/report/proc_stats.h"
#include "bench/report/tls_client.h"
#include "internal/base/text.h"

namespace norvale::reportload {

namespace {

// Printed to stderr whenever parse fails, preceded by an error line only when parse filled in err
// (a server URL that did not parse); flag mistakes show the usage alone.
constexpr const char* kUsage = R"(usage:
  norvale-report-load fleet --api https://HOST:PORT[/PREFIX][,https://...] [--macs N]
                            [--interval S] [--duration S] [--batch K] [--procs P]
                            [--threads T] [--keep-alive] [--server-pid PID[,PID]]
                            [--tag TEXT]

N Macs (default 1000) register their keys, then each Mac's two uploaders
send what the server has not acknowledged once every S seconds (default 30)
for --duration seconds (default 90), K new events per pass (default 1), on a
new TLS connection per request, or on one kept per uploader with
--keep-alive. Mac i speaks from 127.1.0.0 + i and to the (i mod count)-th
server. --procs splits the Macs over P processes of T threads each (default
1 and 2). --server-pid samples each server's CPU time and memory. Exit
status 0 when every request got its acknowledgement, 1 otherwise, 2 on a
usage error.
)";

// Always yields at least one piece, and empty pieces stand: "a,b" gives "a","b"; "" gives one
// empty string; "a," gives "a","". For the last piece, find returns npos and substr takes the
// rest.
std::vector<std::string> splitCommas(const std::string& s) {
  std::vector<std::string> out;
  size_t at = 0;
  for (;;) {
    size_t comma = s.find(',', at);
    out.push_back(s.substr(at, comma - at));
    if (comma == std::string::npos) return out;
    at = comma + 1;
  }
}

// The options go to RunFleet; the server pids stay here for the samplers this process runs.
struct FleetArgs {
  FleetOptions options;
  std::vector<pid_t> serverPids;
};

// Starts at argv[2] because argv[1] is the "fleet" command. A repeated flag overwrites the earlier
// value, except --server-pid, whose lists append.
std::optional<FleetArgs> parse(int argc, char** argv, std::string& err) {
  FleetArgs a;
  FleetOptions& o = a.options;
  std::string apis;
  for (int i = 2; i < argc; ++i) {
    std::string name = argv[i];
    if (name == "--keep-alive") {
      o.keepAlive = true;
      continue;
    }
    // Every flag but --keep-alive takes a value, so a flag in last place with nothing after it is
    // a usage error.
    if (i + 1 >= argc) return std::nullopt;
    std::string value = argv[++i];
    // Counts must be integers of at least 1; ParseInt64 yielding nothing, or a value of 0 or less,
    // rejects the flag.
    auto count = [&]() -> std::optional<int64_t> {
      auto n = ParseInt64(value);
      if (!n || *n < 1) return std::nullopt;
      return n;
    };
    // strtod must consume the whole string and the value must be above zero: "1.5" passes, "30s"
    // stops at 's', "0" fails, and !(d > 0) also rejects NaN.
    auto seconds = [&]() -> std::optional<double> {
      char* end = nullptr;
      double d = std::strtod(value.c_str(), &end);
      if (value.empty() || *end != '\0' || !(d > 0)) return std::nullopt;
      return d;
    };
    std::optional<int64_t> n;
    std::optional<double> s;
    if (name == "--api") {
      apis = value;
    } else if (name == "--tag") {
      o.tag = value;
    } else if (name == "--server-pid") {
      for (const auto& p : splitCommas(value)) {
        auto pid = ParseInt64(p);
        if (!pid || *pid < 1) return std::nullopt;
        a.serverPids.push_back(static_cast<pid_t>(*pid));
      }
    } else if (name == "--interval" || name == "--duration") {
      // The conditional picks which member receives the parsed seconds.
      if (!(s = seconds())) return std::nullopt;
      (name == "--interval" ? o.interval : o.duration) = *s;
    } else if (!(n = count())) {
      return std::nullopt;
    } else if (name == "--macs") {
      o.macs = static_cast<size_t>(*n);
    } else if (name == "--batch") {
      o.batch = static_cast<size_t>(*n);
    } else if (name == "--procs") {
      o.procs = static_cast<int>(*n);
    } else if (name == "--threads") {
      o.threads = static_cast<int>(*n);
    } else {
      return std::nullopt;
    }
  }
  // --api is required, and every comma piece must parse. The first failing URL's message goes to
  // err and stops parsing.
  if (apis.empty()) return std::nullopt;
  for (const auto& url : splitCommas(apis)) {
    auto server = ParseTlsServerURL(url);
    if (!server) {
      err = server.error().Text();
      return std::nullopt;
    }
    o.servers.push_back(*server);
  }
  // The default tag gets the current Unix seconds appended so runs differ. An explicit --tag fleet
  // is indistinguishable from the default and is suffixed too.
  if (o.tag == "fleet") o.tag = fmt::format("fleet-{}", ::time(nullptr));
  return a;
}

// Samples are in microseconds and printed in milliseconds with two decimals: 1234 becomes 1.23.
// The vector is passed by reference, so Quantile may reorder it; max is the last element after
// both calls, and 0 when empty.
std::string quantiles(std::vector<uint64_t>& micros) {
  auto p50 = Quantile(micros, 0.50);
  auto p99 = Quantile(micros, 0.99);
  auto max = micros.empty() ? 0 : micros.back();
  return fmt::format("p50 {:.2f} p99 {:.2f} max {:.2f}", p50 / 1000.0, p99 / 1000.0, max / 1000.0);
}

}  // namespace

// Returns 2 on a usage error, 1 when RunFleet fails or any key, pass or acknowledgement went
// wrong, and 0 otherwise. The samplers are started and stopped through RunFleet's callbacks, so
// the CPU and memory figures cover the passes and not key registration.
int FleetMain(int argc, char** argv) {
  std::string err;
  auto args = parse(argc, argv, err);
  if (!args) {
    if (!err.empty()) fmt::print(stderr, "norvale-report-load: {}\n", err);
    std::fputs(kUsage, stderr);
    return 2;
  }
  FleetOptions& o = args->options;
  std::vector<std::unique_ptr<ProcSampler>> samplers;
  // Sampler i follows the order of --server-pid, which the output's server{i} labels keep; nothing
  // ties it to the order of --api.
  for (pid_t pid : args->serverPids) samplers.push_back(std::make_unique<ProcSampler>(pid));
  o.onStart = [&] {
    for (auto& s : samplers) s->start();
  };
  o.onEnd = [&] {
    for (auto& s : samplers) s->stop();
  };
  auto figures = RunFleet(o);
  if (!figures) {
    fmt::print(stderr, "norvale-report-load: {}\n", figures.error());
    return 1;
  }
  FleetFigures& f = *figures;
  fmt::print("run.tag: {}\n", o.tag);
  // Two uploaders per Mac: 1000 Macs print 2000.
  fmt::print("fleet.macs: {} uploaders: {} servers: {} processes: {}\n", o.macs, 2 * o.macs,
             o.servers.size(), o.procs);
  fmt::print("fleet.connection: {}\n", o.keepAlive ? "kept per uploader" : "one per request");
  fmt::print("fleet.interval_s: {} duration_s: {} events_per_pass: {}\n", o.interval, o.duration,
             o.batch);
  fmt::print("fleet.key_registration: {} in {:.1f} s, {} failed\n", f.keys, f.registerSeconds,
             f.keyErrors);
  fmt::print("fleet.passes: {}\n", f.passes);
  // Passes per second of the run, for example 6000 passes over 90 s prints 67; a zero duration
  // prints 0.
  fmt::print("fleet.requests_per_s: {:.0f}\n", f.seconds > 0 ? f.passes / f.seconds : 0.0);
  fmt::print("fleet.uploads: {}\n", f.uploads);
  fmt::print("fleet.verified_events: {}\n", f.events);
  fmt::print("fleet.errors: {} (refused {}, busy {})\n", f.errors, f.refused, f.busy);
  fmt::print("fleet.short_acknowledgements: {}\n", f.shortAcks);
  fmt::print("fleet.upload_latency_ms: {}\n", quantiles(f.latencyMicros));
  fmt::print("fleet.connect_and_tls_ms: {}\n", quantiles(f.handshakeMicros));
  fmt::print("fleet.connections_opened: {}\n", f.connections);
  if (!f.firstError.empty()) fmt::print("fleet.first_error: {}\n", f.firstError);
  double cpu = 0;
  for (size_t i = 0; i < samplers.size(); ++i) {
    auto s = samplers[i]->summary();
    // A sampler's error is printed even when it still has a summary; without a summary, its CPU
    // and memory lines are skipped.
    if (!samplers[i]->error().empty())
      fmt::print("server{}.sample_error: {}\n", i, samplers[i]->error());
    if (!s) continue;
    cpu += s->cpuSeconds;
    // CPU seconds over wall seconds: 45 s of CPU in 90 s of wall prints 0.50 cores.
    fmt::print("server{}.cpu_cores_busy: {:.2f}\n", i,
               s->wallSeconds > 0 ? s->cpuSeconds / s->wallSeconds : 0.0);
    fmt::print("server{}.rss_mib: start {:.1f} max {:.1f} end {:.1f}\n", i, s->rssStartKiB / 1024.0,
               s->rssMaxKiB / 1024.0, s->rssEndKiB / 1024.0);
  }
  // CPU is summed over every sampled server: 45 s over 6000 uploads prints 7500 µs per upload.
  if (cpu > 0 && f.uploads > 0)
    fmt::print("servers.cpu_us_per_upload: {:.0f}\n", cpu * 1e6 / static_cast<double>(f.uploads));
  // The 100 ms bound is 100000 µs. It affects only this printed verdict; the exit status below
  // depends on ok() alone.
  bool holds = f.ok() && Quantile(f.latencyMicros, 0.99) < 100000;
  fmt::print("fleet.holds: {} (every upload acknowledged, p99 under 100 ms)\n",
             holds ? "yes" : "no");
  return f.ok() ? 0 : 1;
}

}  // namespace norvale::reportload
