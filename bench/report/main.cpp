// norvale-report-load: simulated devices upload signed, chained events to a
// reporting server; prints what the server acknowledged, upload latency, the
// server's CPU and memory, and the single-core signature check rate of this
// machine for comparison.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/report/device.h"
#include "bench/report/fleet_cli.h"
#include "bench/report/limits.h"
#include "bench/report/load.h"
#include "bench/report/proc_stats.h"
#include "internal/base/file.h"
#include "internal/base/text.h"

namespace rl = norvale::reportload;
namespace nc = norvale::compliance;
using Clock = std::chrono::steady_clock;

namespace {

// Printed to stderr for any argument error, after which main exits with 2.
constexpr const char* kUsage = R"(usage:
  norvale-report-load run  --api URL [--devices N] [--batch K] [--batches B]
                           [--interval S --duration S] [--threads T]
                           [--server-pid PID] [--tag TEXT]
                           [--storage-db URL [--write-lanes N]]
  norvale-report-load fill --api URL [--devices N] [--long-events M]
                           [--workers W] [--threads T] [--tag TEXT]
  norvale-report-load fleet --api https://... (see norvale-report-load fleet)

run:  N devices (default 1000) register their keys, then upload K events
      per request (default 100). Without --interval each device sends B
      uploads (default 3) back to back, signed before the clock starts; with
      --interval each device sends one upload every S seconds for --duration
      seconds (default 60), devices spread evenly over the interval.
fill: N fleet devices (default 10000) each register and upload a startup,
      a heartbeat and, every tenth, a DNS repair; then one more device uploads
      M heartbeats (default 1000000) dated 30 s apart up to now.

--storage-db (back to back only): before the load, the same uploads are
      stored into that fresh database through the server's store with the
      checks left out, and signature checks run on every core: the two
      limits the load's rate is compared with. --write-lanes: as the
      server's flag of that name.

URL is http://HOST:PORT[/PREFIX]. --server-pid samples the server's CPU
time and resident memory from /proc. --tag names the run: the same tag gives
the same device identifiers and keys (and so conflicts with a server that
holds their chains already). Exit status 0 when every request succeeded and
every upload was acknowledged in full, 1 otherwise, 2 on a usage error.
)";

// Flags as parsed, before they become LoadOptions or FillOptions. devices stays unset when not
// given because its default depends on the mode: 1000 for run, 10000 for fill.
struct Args {
  std::string mode;
  std::string api;
  std::optional<size_t> devices;
  size_t batch = 100;
  size_t batches = 3;
  double interval = 0;
  double duration = 60;
  int threads = 4;
  size_t longEvents = 1000000;
  size_t workers = 200;
  pid_t serverPid = 0;
  std::string tag;
  std::string storageDb;
  size_t writeLanes = 0;
};

// Flags come strictly as name/value pairs. A name as the last argument, an unknown name, or a
// value that fails its parse gives nullopt, which main turns into the usage text. The fleet mode
// is refused here because main hands it off before parsing.
std::optional<Args> parseArgs(int argc, char** argv) {
  if (argc < 2) return std::nullopt;
  Args a;
  a.mode = argv[1];
  if (a.mode != "run" && a.mode != "fill") return std::nullopt;
  for (int i = 2; i < argc; i += 2) {
    std::string name = argv[i];
    if (i + 1 >= argc) return std::nullopt;
    std::string value = argv[i + 1];
    // Integers must be non-negative, so "-1" is refused.
    auto number = [&]() -> std::optional<int64_t> {
      auto n = norvale::ParseInt64(value);
      if (!n || *n < 0) return std::nullopt;
      return n;
    };
    // The value must be used up whole, so "1.5s" is refused. stod throws on text that is not a
    // number or is out of range, and that is caught and refused too.
    auto seconds = [&]() -> std::optional<double> {
      try {
        size_t used = 0;
        double d = std::stod(value, &used);
        if (used != value.size() || d < 0) return std::nullopt;
        return d;
      } catch (...) {
        return std::nullopt;
      }
    };
    std::optional<int64_t> n;
    std::optional<double> s;
    // The text-valued flags and the two seconds flags are matched first. Every other flag must
    // carry a non-negative integer, which is parsed once before its name is matched.
    if (name == "--api") {
      a.api = value;
    } else if (name == "--tag") {
      a.tag = value;
    } else if (name == "--storage-db") {
      a.storageDb = value;
    } else if (name == "--interval" || name == "--duration") {
      if (!(s = seconds())) return std::nullopt;
      (name == "--interval" ? a.interval : a.duration) = *s;
    } else if (!(n = number())) {
      return std::nullopt;
    } else if (name == "--devices") {
      a.devices = static_cast<size_t>(*n);
    } else if (name == "--batch") {
      a.batch = static_cast<size_t>(*n);
    } else if (name == "--batches") {
      a.batches = static_cast<size_t>(*n);
    } else if (name == "--threads") {
      // A thread count of 0 is raised to 1.
      a.threads = static_cast<int>(std::max<int64_t>(1, *n));
    } else if (name == "--long-events") {
      a.longEvents = static_cast<size_t>(*n);
    } else if (name == "--workers") {
      a.workers = static_cast<size_t>(*n);
    } else if (name == "--write-lanes") {
      a.writeLanes = static_cast<size_t>(*n);
    } else if (name == "--server-pid") {
      a.serverPid = static_cast<pid_t>(*n);
    } else {
      return std::nullopt;
    }
  }
  // --api is the only required flag.
  if (a.api.empty()) return std::nullopt;
  // Without --tag, the name is the mode followed by the current Unix seconds, so each run gets
  // fresh device identifiers and keys.
  if (a.tag.empty()) a.tag = fmt::format("{}-{}", a.mode, ::time(nullptr));
  return a;
}

// Prints one "name.key: value" line per figure, so the prefix tells runs apart. Latencies are kept
// in microseconds and shown in milliseconds, so 2500 becomes 2.50.
void printFigures(const char* name, rl::Figures& f) {
  auto p50 = rl::Quantile(f.latencyMicros, 0.50);
  auto p99 = rl::Quantile(f.latencyMicros, 0.99);
  auto max = f.latencyMicros.empty() ? 0 : f.latencyMicros.back();
  fmt::print("{}.keys_registered: {}\n", name, f.keys);
  fmt::print("{}.uploads: {}\n", name, f.uploads);
  fmt::print("{}.errors: {}\n", name, f.errors);
  fmt::print("{}.short_acknowledgements: {}\n", name, f.shortAcks);
  fmt::print("{}.retries: {}\n", name, f.retries);
  fmt::print("{}.verified_events: {}\n", name, f.events);
  fmt::print("{}.seconds: {:.2f}\n", name, f.seconds);
  // Only acknowledged events count toward this rate; a zero duration prints 0 instead of dividing.
  fmt::print("{}.verified_events_per_s: {:.0f}\n", name,
             f.seconds > 0 ? static_cast<double>(f.events) / f.seconds : 0.0);
  fmt::print("{}.upload_latency_ms: p50 {:.2f} p99 {:.2f} max {:.2f}\n", name, p50 / 1000.0,
             p99 / 1000.0, max / 1000.0);
  fmt::print("{}.connections_opened: {}\n", name, f.connections);
  std::string states;
  // A device state that is the empty string is printed as "-".
  for (const auto& [k, v] : f.states) states += fmt::format(" {}={}", k.empty() ? "-" : k, v);
  fmt::print("{}.device_states:{}\n", name, states);
  if (!f.firstError.empty()) fmt::print("{}.first_error: {}\n", name, f.firstError);
}

// Works from differences between the first and last samples, so it needs at least two. A sampler
// error is printed even when there are fewer.
void printServer(const rl::ProcSampler& sampler, double events, double verifyPerSecond) {
  auto points = sampler.points();
  if (!sampler.error().empty()) fmt::print("server.sample_error: {}\n", sampler.error());
  if (points.size() < 2) return;
  const auto& first = points.front();
  const auto& last = points.back();
  double cpu = last.sample.cpuSeconds - first.sample.cpuSeconds;
  double wall = last.at - first.at;
  uint64_t maxRss = 0;
  for (const auto& p : points) maxRss = std::max(maxRss, p.sample.rssKiB);
  fmt::print("server.cpu_seconds: {:.2f}\n", cpu);
  // CPU seconds over wall seconds: 6 s of CPU in 2 s of wall time reads as 3.00 busy cores.
  fmt::print("server.cpu_cores_busy: {:.2f}\n", wall > 0 ? cpu / wall : 0.0);
  if (events > 0) {
    // For example, 3 s of CPU over 100000 events is 30.0 µs per event. It is set beside 1e6 over
    // the single-core verify rate, which is 50.0 µs at 20000 checks per second.
    fmt::print("server.cpu_us_per_event: {:.1f} (signature check alone {:.1f})\n",
               cpu * 1e6 / events, verifyPerSecond > 0 ? 1e6 / verifyPerSecond : 0.0);
  }
  fmt::print("server.rss_mib: start {:.1f} max {:.1f} end {:.1f}\n", first.sample.rssKiB / 1024.0,
             maxRss / 1024.0, last.sample.rssKiB / 1024.0);
  // Up to eleven points, evenly spread, to show whether memory stays flat.
  std::string series;
  // points.size() is at least 2 here, so steps is at least 1. The index i·(n−1)/steps runs from
  // the first point to the last: 4 points give 0, 1, 2, 3, and 101 points give every tenth.
  size_t steps = std::min<size_t>(10, points.size() - 1);
  for (size_t i = 0; i <= steps; ++i) {
    const auto& p = points[i * (points.size() - 1) / steps];
    series += fmt::format(" {:.0f}s={:.1f}", p.at, p.sample.rssKiB / 1024.0);
  }
  fmt::print("server.rss_mib_over_time:{}\n", series);
}

// The load's rate against the lower of the machine's two limits.
void printLimits(double rate, double verifyAllCores, const rl::StorageFigures& storage) {
  fmt::print("limit.verify_per_s_all_cores: {:.0f} ({} threads)\n", verifyAllCores,
             std::thread::hardware_concurrency());
  fmt::print("limit.storage_events_per_s: {:.0f} ({} events in {:.2f} s, checks left out)\n",
             storage.eventsPerSecond(), storage.events, storage.seconds);
  // If either limit is 0, such as a failed verify check or a zero storage time, no ratio is
  // printed. Otherwise 200000 events/s against limits of 400000 and 250000 reads 0.80.
  double limit = std::min(verifyAllCores, storage.eventsPerSecond());
  if (limit > 0) fmt::print("ratio_to_limit: {:.2f}\n", rate / limit);
}

}  // namespace

int main(int argc, char** argv) {
  // fleet has its own flags and URL form, so it skips parseArgs and gets the whole argv.
  if (argc >= 2 && std::string_view(argv[1]) == "fleet") {
    nc::initSodium();
    (void)norvale::RaiseOpenFileLimit();
    // Line buffering makes each figure appear at once when stdout is a pipe or a file.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    return rl::FleetMain(argc, argv);
  }
  auto args = parseArgs(argc, argv);
  if (!args) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  // A URL that does not parse is also a usage error, hence exit status 2.
  auto server = rl::ParseServerURL(args->api);
  if (!server) {
    fmt::print(stderr, "norvale-report-load: {}\n", server.error());
    return 2;
  }
  nc::initSodium();
  (void)norvale::RaiseOpenFileLimit();
  std::setvbuf(stdout, nullptr, _IOLBF, 0);

  // Measured before the load so that it has a core to itself.
  double verifyPerSecond = rl::VerifyRate(1);
  fmt::print("run.tag: {}\n", args->tag);
  fmt::print("ed25519_verify_per_s_single_core: {:.0f}\n", verifyPerSecond);

  // Fill exits 1 when either part saw an error or a short acknowledgement. When there is no long
  // device, its Figures stays at the defaults, which count as ok.
  if (args->mode == "fill") {
    rl::FillOptions o;
    o.server = *server;
    o.tag = args->tag;
    o.devices = args->devices.value_or(10000);
    o.longEvents = args->longEvents;
    o.threads = args->threads;
    o.workers = args->workers;
    auto figures = rl::FillFleet(o);
    if (!figures) {
      fmt::print(stderr, "norvale-report-load: {}\n", figures.error());
      return 1;
    }
    printFigures("fleet", figures->fleet);
    if (!figures->longDeviceID.empty()) {
      fmt::print("long_device.id: {}\n", figures->longDeviceID);
      printFigures("long_device", figures->longDevice);
    }
    return figures->fleet.ok() && figures->longDevice.ok() ? 0 : 1;
  }

  rl::ProcSampler sampler(args->serverPid);
  rl::LoadOptions o;
  o.server = *server;
  o.tag = args->tag;
  o.devices = args->devices.value_or(1000);
  o.batch = args->batch;
  o.batches = args->batches;
  o.interval = args->interval;
  o.duration = args->duration;
  o.threads = args->threads;
  // The limits, measured on the same uploads just before the load.
  double verifyAllCores = 0;
  std::optional<rl::StorageFigures> storage;
  // Set only with --storage-db. RunLoad calls onBuilt only for back-to-back runs, so with
  // --interval both limits stay unmeasured and printLimits is skipped.
  if (!args->storageDb.empty()) {
    o.onBuilt = [&](const std::vector<std::unique_ptr<rl::DeviceRun>>& devices) -> norvale::Status {
      auto s = rl::StorageRate(args->storageDb, devices, args->writeLanes);
      if (!s) return Fail(s.error());
      storage = *s;
      // Runs after StorageRate and before any upload is sent, so neither measurement competes with
      // the server for cores.
      verifyAllCores = rl::VerifyRate(static_cast<int>(std::thread::hardware_concurrency()));
      return {};
    };
  }
  // The sampler covers exactly the timed window, from after key registration to the last answer.
  o.onStart = [&] { sampler.start(); };
  o.onEnd = [&] { sampler.stop(); };
  auto figures = rl::RunLoad(o);
  if (!figures) {
    fmt::print(stderr, "norvale-report-load: {}\n", figures.error());
    return 1;
  }
  fmt::print("run.devices: {}\n", o.devices);
  fmt::print("run.events_per_upload: {}\n", o.batch);
  if (o.interval > 0) {
    fmt::print("run.interval_s: {} duration_s: {}\n", o.interval, o.duration);
  } else {
    fmt::print("run.signing_before_clock_s: {:.2f}\n", figures->generateSeconds);
  }
  fmt::print("run.key_registration_s: {:.2f}\n", figures->registerSeconds);
  double rate = figures->seconds > 0 ? static_cast<double>(figures->events) / figures->seconds : 0;
  printFigures("load", *figures);
  // Skipped when the single-core check returned 0.
  if (verifyPerSecond > 0)
    fmt::print("ratio_to_single_core_verify: {:.2f}\n", rate / verifyPerSecond);
  if (storage) printLimits(rate, verifyAllCores, *storage);
  printServer(sampler, static_cast<double>(figures->events), verifyPerSecond);
  // Exits 0 only when no request failed and no upload was acknowledged short.
  return figures->ok() ? 0 : 1;
}
