// norvale-report: the reporting server that receives, verifies and keeps
// the devices' ledgers, and its administration commands.

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <sodium.h>

#include <asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/log.h"
#include "internal/compliance/signer.h"
#include "internal/report/api.h"
#include "internal/report/db.h"
#include "internal/report/http_server.h"
#include "internal/report/ops.h"
#include "internal/report/secrets.h"
#include "internal/report/store.h"
#include "internal/report/web/handler.h"
#include "internal/report/webhook.h"
#include "internal/supervisor/daemon.h"

namespace nr = norvale::report;

namespace {

constexpr const char* kUsage =
    "usage:\n"
    "  norvale-report serve [--listen HOST:PORT] [--tls-cert FILE --tls-key FILE]\n"
    "                       [--insecure-http] [--db URL] [--webhook URL]\n"
    "                       [--metrics-listen HOST:PORT]\n"
    "  norvale-report backup --to FILE [--db URL]     online copy of a SQLite database\n"
    "  norvale-report token create NAME [--db URL]   prints a new API token once\n"
    "  norvale-report token revoke NAME [--db URL]\n"
    "  norvale-report admin add NAME [--db URL]      password from the terminal or stdin\n"
    "\n"
    "URL: sqlite:PATH (default sqlite:./norvale-report.db) or postgresql://...\n"
    "--listen defaults to 127.0.0.1:8080. An address other than loopback needs\n"
    "--tls-cert and --tls-key, or --insecure-http when a proxy in front ends TLS.\n"
    "/healthz and /readyz answer on it; /metrics (Prometheus text) only on\n"
    "--metrics-listen, an address for the scraper.\n"
    "Exit status 2 on bad flags, unreadable certificates or an unreachable database.\n";

// Long enough for the uploads in progress to reach their commit and be
// answered, also while a commit waits on a slow disk.
constexpr std::chrono::seconds kServeStopBound{10};

int usage(std::string_view why = {}) {
  if (!why.empty()) std::fprintf(stderr, "norvale-report: %.*s\n", int(why.size()), why.data());
  std::fputs(kUsage, stderr);
  return 2;
}

struct Flags {
  std::vector<std::string> positional;
  std::map<std::string, std::string> named;
};

// --name VALUE or --name=VALUE, for the names given; anything else starting
// with '-' is an error.
bool parseFlags(const std::vector<std::string>& args, const std::vector<std::string>& known,
                Flags& out, std::string& error) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.size() < 2 || a[0] != '-') {
      out.positional.push_back(a);
      continue;
    }
    std::string name = a, value;
    bool inline_ = false;
    if (auto eq = a.find('='); eq != std::string::npos) {
      name = a.substr(0, eq);
      value = a.substr(eq + 1);
      inline_ = true;
    }
    if (std::find(known.begin(), known.end(), name) == known.end()) {
      error = "unknown flag " + name;
      return false;
    }
    if (!inline_) {
      if (i + 1 >= args.size()) {
        error = name + " needs a value";
        return false;
      }
      value = args[++i];
    }
    out.named[name] = value;
  }
  return true;
}

std::string dbOf(const Flags& f) {
  auto it = f.named.find("--db");
  return it == f.named.end() ? "sqlite:./norvale-report.db" : it->second;
}

nr::UnixTime now() { return static_cast<nr::UnixTime>(std::time(nullptr)); }

std::unique_ptr<nr::Store> openStore(const std::string& url, size_t connections) {
  auto store = nr::Store::open(url, connections);
  if (!store) {
    std::fprintf(stderr, "norvale-report: database %s: %s\n", url.c_str(),
                 store.error().Text().c_str());
    return nullptr;
  }
  return std::move(*store);
}

int cmdToken(const std::vector<std::string>& args) {
  Flags f;
  std::string err;
  if (!parseFlags(args, {"--db"}, f, err)) return usage(err);
  if (f.positional.size() != 2 || (f.positional[0] != "create" && f.positional[0] != "revoke"))
    return usage("token create NAME | token revoke NAME");
  const std::string& name = f.positional[1];
  if (name.empty() || name.size() > 64) return usage("a token name is 1 to 64 characters");
  auto store = openStore(dbOf(f), 1);
  if (!store) return 2;
  if (f.positional[0] == "create") {
    std::string token = nr::newSecret("nvr_");
    if (auto ok = store->createToken(name, nr::secretHash(token), now()); !ok) {
      std::fprintf(stderr, "norvale-report: %s\n", ok.error().Text().c_str());
      return 1;
    }
    std::printf("%s\n", token.c_str());
    return 0;
  }
  auto ok = store->revokeToken(name);
  if (!ok) {
    std::fprintf(stderr, "norvale-report: %s\n", ok.error().Text().c_str());
    return 1;
  }
  if (!*ok) {
    std::fprintf(stderr, "norvale-report: no token named %s\n", name.c_str());
    return 1;
  }
  return 0;
}

// The password from the terminal without echo, or the first line of stdin.
bool readPassword(std::string& out) {
  bool tty = isatty(STDIN_FILENO);
  termios old{};
  if (tty) {
    std::fputs("password: ", stderr);
    tcgetattr(STDIN_FILENO, &old);
    termios quiet = old;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
  }
  bool ok = static_cast<bool>(std::getline(std::cin, out));
  if (tty) {
    tcsetattr(STDIN_FILENO, TCSANOW, &old);
    std::fputs("\n", stderr);
  }
  if (!out.empty() && out.back() == '\r') out.pop_back();
  return ok;
}

int cmdAdmin(const std::vector<std::string>& args) {
  Flags f;
  std::string err;
  if (!parseFlags(args, {"--db"}, f, err)) return usage(err);
  if (f.positional.size() != 2 || f.positional[0] != "add") return usage("admin add NAME");
  const std::string& name = f.positional[1];
  if (name.empty() || name.size() > 64) return usage("an administrator name is 1 to 64 characters");
  std::string password;
  if (!readPassword(password) || password.size() < 8) {
    std::fprintf(stderr, "norvale-report: a password of at least 8 characters is needed\n");
    return 2;
  }
  auto hash = nr::hashPassword(password);
  sodium_memzero(password.data(), password.size());
  if (!hash) {
    std::fprintf(stderr, "norvale-report: %s\n", hash.error().Text().c_str());
    return 1;
  }
  auto store = openStore(dbOf(f), 1);
  if (!store) return 2;
  auto ok = store->addAdmin(name, *hash, now());
  if (!ok) {
    std::fprintf(stderr, "norvale-report: %s\n", ok.error().Text().c_str());
    return 1;
  }
  if (!*ok) {
    std::fprintf(stderr, "norvale-report: an administrator named %s exists\n", name.c_str());
    return 1;
  }
  return 0;
}

int cmdServe(const std::vector<std::string>& args) {
  Flags f;
  std::string err;
  // --insecure-http takes no value: it is taken out before the flags with values.
  auto plain = std::find(args.begin(), args.end(), "--insecure-http");
  const bool insecureHttp = plain != args.end();
  std::vector<std::string> rest = args;
  if (insecureHttp) rest.erase(rest.begin() + (plain - args.begin()));
  if (!parseFlags(rest,
                  {"--listen", "--tls-cert", "--tls-key", "--db", "--webhook", "--metrics-listen"},
                  f, err))
    return usage(err);
  if (!f.positional.empty()) return usage("serve takes no arguments");
  nr::ServerOptions opts;
  if (f.named.count("--listen")) opts.listen = f.named["--listen"];
  opts.tlsCert = f.named["--tls-cert"];
  opts.tlsKey = f.named["--tls-key"];
  if (opts.tlsCert.empty() != opts.tlsKey.empty())
    return usage("--tls-cert and --tls-key go together");
  // Tokens, passwords and session cookies must not cross a network in the
  // clear: plain HTTP beyond this machine only when a proxy in front ends TLS.
  auto loopback = nr::isLoopbackListen(opts.listen);
  if (!loopback) return usage(loopback.error().Text());
  const bool exposedPlain = opts.tlsCert.empty() && !*loopback;
  if (exposedPlain && !insecureHttp)
    return usage("--listen " + opts.listen +
                 " is not a loopback address: give --tls-cert and --tls-key, or --insecure-http "
                 "behind a proxy that ends TLS");
  if (!opts.tlsCert.empty()) {
    if (auto ok = nr::checkTlsFiles(opts.tlsCert, opts.tlsKey); !ok) {
      std::fprintf(stderr, "norvale-report: %s\n", ok.error().Text().c_str());
      return 2;
    }
  }
  // Held here, so that every thread started later (the store's, the HTTP
  // server's) leaves them to the daemon's loop.
  norvale::supervisor::HoldDaemonSignals();
  signal(SIGPIPE, SIG_IGN);

  norvale::SetLogPrefix("norvale-report: ");
  std::string url = dbOf(f);
  size_t connections = std::max(4u, 2 * std::thread::hardware_concurrency());
  auto store = openStore(url, connections);
  if (!store) return 2;
  norvale::compliance::initSodium();

  std::unique_ptr<nr::Webhook> hook;
  if (!f.named["--webhook"].empty())
    hook = std::make_unique<nr::Webhook>(nr::WebhookOptions{.url = f.named["--webhook"]},
                                         norvale::ProcessLog());
  store->setAlertSink([&hook](const nr::Alert& a) {
    norvale::Logfmt("alert {}: device {} {} -> {}: {}", a.id, a.device, nr::stateName(a.from),
                    nr::stateName(a.to), a.reason);
    if (hook) hook->enqueue(a);
  });

  nr::Api api(*store);
  // Whether a request came over TLS is read from each request (it decides
  // the cookies' Secure attribute).
  nr::Ops ops(*store, hook.get());
  auto handler = ops.front(nr::siteHandler(api, norvale::web::MakePageHandler(*store)));
  // Most of a worker's time on an upload is spent waiting for the shared
  // commit; more of them make the commits larger rather than the cores busier.
  opts.workers = 4 * connections;
  if (exposedPlain)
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
  // The metrics have an address of their own rather than a token: they are
  // most wanted while the database (which holds the tokens) is away, and
  // the scraper stays off the address the devices reach.
  std::unique_ptr<nr::HttpServer> metrics;
  if (!f.named["--metrics-listen"].empty()) {
    nr::ServerOptions mo;
    mo.listen = f.named["--metrics-listen"];
    mo.ioThreads = 1;
    mo.workers = 2;
    auto m =
        nr::HttpServer::start(mo, [&ops](const nr::Request& r) { return ops.metricsEndpoint(r); });
    if (!m) {
      std::fprintf(stderr, "norvale-report: --metrics-listen: %s\n", m.error().Text().c_str());
      return 2;
    }
    metrics = std::move(*m);
    norvale::Logfmt("metrics on http {} (port {})", mo.listen, metrics->port());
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

int cmdBackup(const std::vector<std::string>& args) {
  Flags f;
  std::string err;
  if (!parseFlags(args, {"--db", "--to"}, f, err)) return usage(err);
  if (!f.positional.empty() || f.named["--to"].empty()) return usage("backup --to FILE");
  if (auto ok = nr::backupDatabase(dbOf(f), f.named["--to"]); !ok) {
    std::fprintf(stderr, "norvale-report: %s\n", ok.error().Text().c_str());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return usage();
  std::string cmd = args[0];
  args.erase(args.begin());
  if (cmd == "serve") return cmdServe(args);
  if (cmd == "token") return cmdToken(args);
  if (cmd == "admin") return cmdAdmin(args);
  if (cmd == "backup") return cmdBackup(args);
  if (cmd == "-h" || cmd == "--help") {
    std::fputs(kUsage, stdout);
    return 0;
  }
  return usage("unknown command " + cmd);
}
