// norvale-report serve: the flags checked, the store, the handlers and the
// listeners put together, and the daemon loop that sweeps and stops them.

#include <signal.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cmd/norvale-report/cli.h"
#include "internal/base/file.h"
#include "internal/base/log.h"
#include "internal/base/text.h"
#include "internal/compliance/signer.h"
#include "internal/report/alert_channels.h"
#include "internal/report/api.h"
#include "internal/report/http_server.h"
#include "internal/report/ops.h"
#include "internal/report/web/handler.h"
#include "internal/report/webhook.h"
#include "internal/supervisor/daemon.h"

namespace norvale::report_cli {

namespace nr = norvale::report;

namespace {

// Long enough for the uploads in progress to reach their commit and be
// answered, also while a commit waits on a slow disk.
constexpr std::chrono::seconds kServeStopBound{10};

struct ServeSetup {
  nr::ServerOptions server;
  std::string db;
  std::string webhook;
  std::optional<nr::ChannelsConfig> channels;  // --channels FILE, read and checked
  std::string metricsListen;
  size_t writeLanes = 0;      // 0: the store's default
  bool exposedPlain = false;  // plain HTTP beyond loopback, asked for with --insecure-http
  std::optional<bool> requireEnrollment;  // as given; otherwise the database's setting holds
  bool maxConnectionsAsked = false;
};

// --max-connections N: open connections beyond N are reset as they arrive.
// --idle-timeout S: a kept-alive connection quiet for S seconds is closed.
Status connectionBounds(Flags& f, nr::ServerOptions& o) {
  if (f.named.count("--max-connections")) {
    auto n = ParseInt64(f.named["--max-connections"]);
    if (!n || *n < 1) return Fail("--max-connections wants a count of at least 1");
    o.maxConnections = static_cast<size_t>(*n);
  }
  if (f.named.count("--idle-timeout")) {
    auto n = ParseInt64(f.named["--idle-timeout"]);
    if (!n || *n < 1) return Fail("--idle-timeout wants a number of seconds of at least 1");
    o.idleTimeout = std::chrono::seconds(*n);
  }
  return {};
}

// Every connection is a file: the limit on open files is raised as far as
// the system lets this process, and the connection bound kept below it, so
// that the database and the log always find a descriptor. Only a bound asked
// for and not granted is a warning.
void fitConnectionsToFileLimit(nr::ServerOptions& o, size_t dbConnections, bool asked) {
  const uint64_t files = norvale::RaiseOpenFileLimit();
  const uint64_t reserve = 64 + 4 * dbConnections;
  const uint64_t room = files > reserve ? files - reserve : 1;
  if (o.maxConnections <= room) return;
  norvale::Logfmt("{}at most {} connections, not {}: {} open files allowed",
                  asked ? "warning: " : "", room, o.maxConnections, files);
  o.maxConnections = static_cast<size_t>(room);
}

// A flag without a value, taken out of args; whether it was there.
bool takeSwitch(std::vector<std::string>& args, std::string_view name) {
  auto at = std::find(args.begin(), args.end(), name);
  if (at == args.end()) return false;
  args.erase(at);
  return true;
}

// The serve flags as a setup, or the exit status of a refusal (already said).
std::expected<ServeSetup, int> serveSetup(const std::vector<std::string>& args) {
  Flags f;
  std::string err;
  // The switches take no value: they are taken out before the flags with values.
  std::vector<std::string> rest = args;
  const bool insecureHttp = takeSwitch(rest, "--insecure-http");
  const bool enrollOn = takeSwitch(rest, "--require-enrollment");
  const bool enrollOff = takeSwitch(rest, "--no-require-enrollment");
  if (!parseFlags(rest,
                  {"--listen", "--tls-cert", "--tls-key", "--db", "--webhook", "--channels",
                   "--metrics-listen", "--write-lanes", "--max-connections", "--idle-timeout"},
                  f, err))
    return std::unexpected(usage(err));
  if (!f.positional.empty()) return std::unexpected(usage("serve takes no arguments"));
  if (enrollOn && enrollOff)
    return std::unexpected(usage("--require-enrollment or --no-require-enrollment, not both"));
  ServeSetup s;
  if (enrollOn || enrollOff) s.requireEnrollment = enrollOn;
  if (f.named.count("--listen")) s.server.listen = f.named["--listen"];
  s.server.tlsCert = f.named["--tls-cert"];
  s.server.tlsKey = f.named["--tls-key"];
  s.db = dbOf(f);
  s.webhook = f.named["--webhook"];
  s.metricsListen = f.named["--metrics-listen"];
  if (f.named.count("--write-lanes")) {
    auto n = ParseInt64(f.named["--write-lanes"]);
    if (!n || *n < 1 || *n > 64) return std::unexpected(usage("--write-lanes is 1 to 64"));
    s.writeLanes = static_cast<size_t>(*n);
  }
  if (s.server.tlsCert.empty() != s.server.tlsKey.empty())
    return std::unexpected(usage("--tls-cert and --tls-key go together"));
  if (auto ok = connectionBounds(f, s.server); !ok)
    return std::unexpected(usage(ok.error().Text()));
  // Tokens, passwords and session cookies must not cross a network in the
  // clear: plain HTTP beyond this machine only when a proxy in front ends TLS.
  auto loopback = nr::isLoopbackListen(s.server.listen);
  if (!loopback) return std::unexpected(usage(loopback.error().Text()));
  s.exposedPlain = s.server.tlsCert.empty() && !*loopback;
  if (s.exposedPlain && !insecureHttp)
    return std::unexpected(
        usage("--listen " + s.server.listen +
              " is not a loopback address: give --tls-cert and --tls-key, or --insecure-http "
              "behind a proxy that ends TLS"));
  if (auto file = f.named["--channels"]; !file.empty()) {
    auto channels = nr::loadChannels(file);
    if (!channels) {
      std::fprintf(stderr, "norvale-report: --channels: %s\n", channels.error().Text().c_str());
      return std::unexpected(2);
    }
    s.channels = std::move(*channels);
  }
  if (!s.server.tlsCert.empty()) {
    if (auto ok = nr::checkTlsFiles(s.server.tlsCert, s.server.tlsKey); !ok) {
      std::fprintf(stderr, "norvale-report: %s\n", ok.error().Text().c_str());
      return std::unexpected(2);
    }
  }
  return s;
}

// The metrics have an address of their own rather than a token: they are
// most wanted while the database (which holds the tokens) is away, and the
// scraper stays off the address the devices reach.
Result<std::unique_ptr<nr::HttpServer>> startMetrics(const std::string& listen, nr::Ops& ops) {
  nr::ServerOptions mo;
  mo.listen = listen;
  mo.ioThreads = 1;
  mo.workers = 2;
  auto m =
      nr::HttpServer::start(mo, [&ops](const nr::Request& r) { return ops.metricsEndpoint(r); });
  if (!m) return Fail(m.error().Wrap("--metrics-listen"));
  norvale::Logfmt("metrics on http {} (port {})", listen, (*m)->port());
  return std::move(*m);
}

// Stores a change of the enrollment setting, and says in the log which one
// holds; false when the database could not say.
bool settleEnrollment(nr::Store& store, std::optional<bool> asked) {
  auto current = store.requireEnrollment();
  if (!current) {
    std::fprintf(stderr, "norvale-report: %s\n", current.error().Text().c_str());
    return false;
  }
  if (asked && *asked != *current) {
    if (auto ok = store.setRequireEnrollment(*asked); !ok) {
      std::fprintf(stderr, "norvale-report: %s\n", ok.error().Text().c_str());
      return false;
    }
    auditCli(store, *asked ? nr::audit::kEnrollmentRequired : nr::audit::kEnrollmentOptional, "",
             nr::audit::kOk);
    *current = *asked;
  }
  norvale::Logfmt("{}", *current ? "new devices register only with an enrollment secret"
                                 : "warning: new devices register without an enrollment secret "
                                   "(--require-enrollment turns that on)");
  return true;
}

}  // namespace

int cmdServe(const std::vector<std::string>& args) {
  auto setup = serveSetup(args);
  if (!setup) return setup.error();
  nr::ServerOptions& opts = setup->server;
  // Held here, so that every thread started later (the store's, the HTTP
  // server's) leaves them to the daemon's loop.
  norvale::supervisor::HoldDaemonSignals();
  signal(SIGPIPE, SIG_IGN);
#if defined(__GLIBC__)
  // Fixed thresholds, so that glibc's do not move with what it sees. A
  // download's pieces of heartbeats (a stored block's lines, about 100 KB)
  // come from the arenas and are reused piece after piece: mapping and
  // unmapping each one, or handing an arena's top back after each free,
  // costs page faults and a TLB flush on every core per piece (measured: a
  // year's download took twice the CPU). Pieces of large events (256 KiB
  // and more) are still mapped apart, so that no worker's arena keeps one;
  // what the smaller ones leave behind the download hands back itself
  // (malloc_trim) every few megabytes.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  mallopt(M_TRIM_THRESHOLD, 8 * 1024 * 1024);
#endif

  norvale::SetLogPrefix("norvale-report: ");
  size_t connections = std::max(4u, 2 * std::thread::hardware_concurrency());
  auto store = openStore(setup->db, connections, setup->writeLanes);
  if (!store) return 2;
  norvale::compliance::initSodium();
  if (!settleEnrollment(*store, setup->requireEnrollment)) return 2;

  std::unique_ptr<nr::Webhook> hook;
  if (!setup->webhook.empty())
    hook = std::make_unique<nr::Webhook>(nr::WebhookOptions{.url = setup->webhook},
                                         norvale::ProcessLog());
  std::unique_ptr<nr::AlertChannels> channels;
  if (setup->channels)
    channels =
        std::make_unique<nr::AlertChannels>(std::move(*setup->channels), norvale::ProcessLog());
  store->setAlertSink([&hook, &channels](const nr::Alert& a) {
    norvale::Logfmt("alert {}: device {} {} -> {}: {}", a.id, a.device, nr::stateName(a.from),
                    nr::stateName(a.to), a.reason);
    if (hook) hook->enqueue(a);
    if (channels) channels->enqueue(a);
  });

  nr::Api api(*store);
  // Whether a request came over TLS is read from each request (it decides
  // the cookies' Secure attribute).
  nr::Ops ops(*store, hook.get(), channels.get());
  auto handler = ops.front(nr::siteHandler(api, norvale::web::MakePageHandler(*store)));
  // Most of a worker's time on an upload is spent waiting for the shared
  // commit; more of them make the commits larger rather than the cores busier.
  opts.workers = 4 * connections;
  fitConnectionsToFileLimit(opts, connections, setup->maxConnectionsAsked);
  if (setup->exposedPlain)
    norvale::Logfmt(
        "warning: plain HTTP on {}, not a loopback address (--insecure-http): tokens, "
        "passwords and session cookies cross the network in the clear unless a proxy in front "
        "ends TLS",
        opts.listen);
  auto server = nr::HttpServer::start(opts, handler);
  if (!server) {
    std::fprintf(stderr, "norvale-report: %s\n", server.error().Text().c_str());
    return 2;
  }
  norvale::Logfmt("listening on {} ({}, port {}), database {}",
                  opts.tlsCert.empty() ? "http" : "https", opts.listen, (*server)->port(),
                  store->backend());
  std::unique_ptr<nr::HttpServer> metrics;
  if (!setup->metricsListen.empty()) {
    auto m = startMetrics(setup->metricsListen, ops);
    if (!m) {
      std::fprintf(stderr, "norvale-report: %s\n", m.error().Text().c_str());
      return 2;
    }
    metrics = std::move(*m);
  }

  // The clock-driven states (silent, missing, end of standby) are settled
  // at start and then every 15 seconds. A stop waits for a sweep or a
  // request in progress at most kServeStopBound: long enough for a commit to
  // end, not for a client that never finishes.
  asio::io_context loop(1);
  norvale::supervisor::DaemonLoop daemon(loop, {.stopBound = kServeStopBound});
  auto sweep = [&store] {
    if (auto ok = store->sweep(now()); !ok) norvale::Logfmt("sweep: {}", ok.error());
  };
  daemon.Post("sweep", sweep);
  daemon.Every("sweep", std::chrono::seconds(15), sweep);

  int sig = daemon.Run();
  norvale::Logfmt("stopping on signal {}", sig);
  return daemon.Finish(0, [&server, &metrics] {
    (*server)->stop();
    if (metrics) metrics->stop();
  });
}

}  // namespace norvale::report_cli
