// norvale-report: the reporting server that receives, verifies and keeps
// the devices' ledgers, and its administration commands.

#include <termios.h>
#include <unistd.h>

#include <sodium.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <string>
#include <vector>

#include "cmd/norvale-report/cli.h"
#include "internal/base/log.h"
#include "internal/compliance/signer.h"
#include "internal/report/db.h"
#include "internal/report/secrets.h"
#include "internal/report/store.h"

namespace nr = norvale::report;

namespace norvale::report_cli {

// usage() prints this text to stderr, and --help prints it to stdout.
constexpr const char* kUsage =
    "usage:\n"
    "  norvale-report serve [--listen HOST:PORT] [--tls-cert FILE --tls-key FILE]\n"
    "                       [--insecure-http] [--db URL] [--webhook URL]\n"
    "                       [--channels FILE] [--metrics-listen HOST:PORT]\n"
    "                       [--require-enrollment | --no-require-enrollment]\n"
    "                       [--write-lanes N] [--max-connections N] [--idle-timeout SECONDS]\n"
    "  norvale-report backup --to FILE [--db URL]     online copy of a SQLite database\n"
    "  norvale-report token create NAME [--db URL]   prints a new API token once\n"
    "  norvale-report token revoke NAME [--db URL]\n"
    "  norvale-report admin add NAME [--db URL]      password from the terminal or stdin\n"
    "  norvale-report enroll create NAME [--uses N] [--expires DURATION] [--db URL]\n"
    "                                    prints a new enrollment secret once\n"
    "  norvale-report enroll list [--db URL]\n"
    "  norvale-report enroll revoke NAME [--db URL]\n"
    "\n"
    "URL: sqlite:PATH (default sqlite:./norvale-report.db) or postgresql://...\n"
    "--listen defaults to 127.0.0.1:8080. An address other than loopback needs\n"
    "--tls-cert and --tls-key, or --insecure-http when a proxy in front ends TLS.\n"
    "/healthz and /readyz answer on it; /metrics (Prometheus text) only on\n"
    "--metrics-listen, an address for the scraper. --channels names a JSON file\n"
    "of alert channels (e-mail, chat, webhooks; see the README).\n"
    "--require-enrollment: a new device registers only with an enrollment secret\n"
    "(kept in the database; on from the start for a new one); --no-require-enrollment\n"
    "admits new devices without one. DURATION: a number and s, m, h, d or w.\n"
    "--write-lanes: PostgreSQL connections writing uploads in parallel (default 4).\n"
    "--max-connections (default 20000, kept below the limit on open files): a\n"
    "connection beyond it is reset at once. --idle-timeout (default 20): a kept\n"
    "connection quiet that many seconds is closed.\n"
    "Exit status 2 on bad flags, unreadable certificates or an unreachable database.\n";

// Returns 2 so that callers can return it straight away as the exit status. An empty reason prints
// only the usage text.
int usage(std::string_view why) {
  if (!why.empty()) std::fprintf(stderr, "norvale-report: %.*s\n", int(why.size()), why.data());
  std::fputs(kUsage, stderr);
  return 2;
}

// --name VALUE or --name=VALUE, for the names given; anything else starting
// with '-' is an error.
bool parseFlags(const std::vector<std::string>& args, const std::vector<std::string>& known,
                Flags& out, std::string& error) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Anything not starting with '-', and a lone "-", is positional. Positionals and flags may
    // appear in any order.
    if (a.size() < 2 || a[0] != '-') {
      out.positional.push_back(a);
      continue;
    }
    std::string name = a, value;
    bool inline_ = false;
    // The split is at the first '=', so a value may itself contain '='. For example,
    // "--db=sqlite:a=b" gives the value "sqlite:a=b".
    if (auto eq = a.find('='); eq != std::string::npos) {
      name = a.substr(0, eq);
      value = a.substr(eq + 1);
      inline_ = true;
    }
    // The name is checked after the split, so "--dbx=1" is an unknown flag, not --db.
    if (std::find(known.begin(), known.end(), name) == known.end()) {
      error = "unknown flag " + name;
      return false;
    }
    if (!inline_) {
      if (i + 1 >= args.size()) {
        error = name + " needs a value";
        return false;
      }
      // The next argument is taken as the value even when it starts with '-'. For example, "--db
      // --uses" sets --db to "--uses".
      value = args[++i];
    }
    // A repeated flag keeps the last value given.
    out.named[name] = value;
  }
  return true;
}

std::string dbOf(const Flags& f) {
  auto it = f.named.find("--db");
  // The default SQLite path is relative to the working directory.
  return it == f.named.end() ? "sqlite:./norvale-report.db" : it->second;
}

// Seconds since the epoch, from the wall clock.
nr::UnixTime now() { return static_cast<nr::UnixTime>(std::time(nullptr)); }

// Prints the reason and returns nullptr on failure. Every caller turns that into exit status 2.
std::unique_ptr<nr::Store> openStore(const std::string& url, size_t connections,
                                     size_t writeLanes) {
  auto store = nr::Store::open(url, connections, writeLanes);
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
    // API tokens carry the "nvr_" prefix and enrollment secrets "nve_". Only the hash is stored,
    // and the token is printed once.
    std::string token = nr::newSecret("nvr_");
    // A failed create is not audited; only a success is recorded, as kOk.
    if (auto ok = store->createToken(name, nr::secretHash(token), now()); !ok) {
      std::fprintf(stderr, "norvale-report: %s\n", ok.error().Text().c_str());
      return 1;
    }
    auditCli(*store, nr::audit::kTokenCreate, name, nr::audit::kOk);
    std::printf("%s\n", token.c_str());
    return 0;
  }
  auto ok = store->revokeToken(name);
  if (!ok) {
    std::fprintf(stderr, "norvale-report: %s\n", ok.error().Text().c_str());
    return 1;
  }
  // The revoke is audited even when no token matched. outcomeOf turns that false into the recorded
  // outcome.
  auditCli(*store, nr::audit::kTokenRevoke, name, nr::audit::outcomeOf(*ok));
  if (!*ok) {
    std::fprintf(stderr, "norvale-report: no token named %s\n", name.c_str());
    return 1;
  }
  return 0;
}

// The password from the terminal without echo, or the first line of stdin.
bool readPassword(std::string& out) {
  // Whether stdin is a terminal decides both the prompt and the echo handling.
  bool tty = isatty(STDIN_FILENO);
  termios old{};
  if (tty) {
    std::fputs("password: ", stderr);
    // The old settings are kept so that the terminal can be restored after the read.
    tcgetattr(STDIN_FILENO, &old);
    termios quiet = old;
    // Only ECHO is cleared, so line editing stays on and getline still ends at Enter.
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
  }
  // This is false when stdin ends before anything is read.
  bool ok = static_cast<bool>(std::getline(std::cin, out));
  if (tty) {
    tcsetattr(STDIN_FILENO, TCSANOW, &old);
    // The user's Enter was not echoed, so a newline is written here to end the prompt line.
    std::fputs("\n", stderr);
  }
  // Drops the carriage return of a CRLF line piped in, so it does not become part of the password.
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
  // A failed read and a short password get the same message and exit status 2. The length is
  // counted after the carriage return is stripped.
  if (!readPassword(password) || password.size() < 8) {
    std::fprintf(stderr, "norvale-report: a password of at least 8 characters is needed\n");
    return 2;
  }
  auto hash = nr::hashPassword(password);
  // The plaintext is wiped right after hashing, whether or not hashing succeeded.
  sodium_memzero(password.data(), password.size());
  if (!hash) {
    std::fprintf(stderr, "norvale-report: %s\n", hash.error().Text().c_str());
    return 1;
  }
  // The database is opened only after the password is accepted, so a bad password never touches
  // it.
  auto store = openStore(dbOf(f), 1);
  if (!store) return 2;
  auto ok = store->addAdmin(name, *hash, now());
  if (!ok) {
    std::fprintf(stderr, "norvale-report: %s\n", ok.error().Text().c_str());
    return 1;
  }
  // A value of false means the name already exists. It is audited as refused and exits 1.
  auditCli(*store, nr::audit::kAdminAdd, name, *ok ? nr::audit::kOk : nr::audit::kRefused);
  if (!*ok) {
    std::fprintf(stderr, "norvale-report: an administrator named %s exists\n", name.c_str());
    return 1;
  }
  return 0;
}

int cmdBackup(const std::vector<std::string>& args) {
  Flags f;
  std::string err;
  if (!parseFlags(args, {"--db", "--to"}, f, err)) return usage(err);
  // operator[] inserts an empty entry when --to is absent, so this one check covers both a missing
  // flag and "--to=".
  if (!f.positional.empty() || f.named["--to"].empty()) return usage("backup --to FILE");
  if (auto ok = nr::backupDatabase(dbOf(f), f.named["--to"]); !ok) {
    std::fprintf(stderr, "norvale-report: %s\n", ok.error().Text().c_str());
    return 1;
  }
  return 0;
}

}  // namespace norvale::report_cli

int main(int argc, char** argv) {
  using namespace norvale::report_cli;
  std::vector<std::string> args(argv + 1, argv + argc);
  // With no command at all, the usage text is printed and the exit status is 2.
  if (args.empty()) return usage();
  std::string cmd = args[0];
  args.erase(args.begin());
  if (cmd == "serve") return cmdServe(args);
  if (cmd == "token") return cmdToken(args);
  if (cmd == "admin") return cmdAdmin(args);
  if (cmd == "backup") return cmdBackup(args);
  if (cmd == "enroll") return cmdEnroll(args);
  // Help is recognised only as the first word. After a command, such as "enroll --help", it is an
  // unknown flag.
  if (cmd == "-h" || cmd == "--help") {
    std::fputs(kUsage, stdout);
    return 0;
  }
  return usage("unknown command " + cmd);
}
