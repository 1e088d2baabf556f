// The program's command line: exit statuses, tokens, administrators, and a
// served request end to end.

#include <sodium.h>

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "internal/base/file.h"
#include "internal/compliance/test_support.h"

namespace norvale::report {
namespace {

namespace ct = norvale::compliance::testing;

// Runs a shell command line, stderr folded into the output.
ct::RunResult sh(const std::string& line, const std::string& scratch) {
  return ct::runProcess({"/bin/sh", "-c", line + " 2>&1"}, scratch);
}

const std::string kBin = NORVALE_REPORT_BIN;

// The port the server's log gives in the first line holding `marker`, as
// "port N"; waits for the line to appear. 0 when it never does.
int portInLog(const std::string& log, const std::string& marker) {
  for (int i = 0; i < 500; ++i) {
    std::ifstream in(log);
    std::string line;
    while (std::getline(in, line)) {
      size_t at = line.find(marker);
      if (at == std::string::npos) continue;
      // Digits after "port "; std::regex trips a false maybe-uninitialized
      // warning of g++ 12 in sanitizer builds.
      at = line.find("port ", at);
      if (at == std::string::npos) continue;
      size_t digits = at + 5, end = digits;
      while (end < line.size() && line[end] >= '0' && line[end] <= '9') ++end;
      if (end > digits) return std::stoi(line.substr(digits, end - digits));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return 0;
}

TEST(Cli, RefusalsExitWithTwo) {
  ct::TempDir tmp;
  std::string db = " --db sqlite:" + (tmp / "r.db");
  struct Case {
    const char* name;
    std::string args;
    const char* says;
  };
  const Case cases[] = {
      {"no command", "", "usage"},
      {"unknown command", "frobnicate", "unknown command"},
      {"unknown flag", "serve --port 1" + db, "unknown flag --port"},
      {"flag without value", "serve --listen", "needs a value"},
      {"cert without key", "serve --tls-cert x.pem" + db, "go together"},
      {"unreadable certificate",
       "serve --listen 127.0.0.1:0 --tls-cert " + (tmp / "none.pem") + " --tls-key " +
           (tmp / "none.pem") + db,
       "TLS certificate"},
      {"database directory missing", "serve --db sqlite:" + (tmp / "no/such/dir/r.db"), "database"},
      {"database unreachable",
       "serve --db 'postgresql:host=" + (tmp / "nosocket") + " dbname=x connect_timeout=2'",
       "database"},
      {"bad database URL", "token create x --db mysql://h/db", "sqlite: or postgresql"},
      {"bad listen address", "serve --listen nowhere:80" + db, "bad address"},
      {"every address in plain HTTP", "serve --listen 0.0.0.0:0" + db, "not a loopback address"},
      {"every IPv4 address, host left out", "serve --listen :0" + db, "not a loopback address"},
      {"every IPv6 address in plain HTTP", "serve --listen [::]:0" + db, "not a loopback address"},
      {"a public address in plain HTTP", "serve --listen 192.0.2.7:8080" + db,
       "not a loopback address"},
      {"connection bound not a count", "serve --max-connections many" + db, "--max-connections"},
      {"connection bound zero", "serve --max-connections 0" + db, "--max-connections"},
      {"idle timeout zero", "serve --idle-timeout 0" + db, "--idle-timeout"},
      {"idle timeout negative", "serve --idle-timeout -5" + db, "--idle-timeout"},
  };
  for (const auto& c : cases) {
    auto r = sh(kBin + " " + c.args, tmp.path());
    EXPECT_EQ(r.status, 2) << c.name << ": " << r.output;
    EXPECT_NE(r.output.find(c.says), std::string::npos) << c.name << ": " << r.output;
  }
}

TEST(Cli, ServesWithATokenAndAddsAdministrators) {
  ct::TempDir tmp;
  std::string db = "--db sqlite:" + (tmp / "r.db");
  auto made = sh(kBin + " token create ops " + db, tmp.path());
  ASSERT_EQ(made.status, 0) << made.output;
  std::string token = made.output.substr(0, made.output.find('\n'));
  EXPECT_EQ(token.size(), 4u + 43u);

  auto added =
      sh("printf 'correct horse battery\\n' | " + kBin + " admin add ann " + db, tmp.path());
  EXPECT_EQ(added.status, 0) << added.output;
  auto again =
      sh("printf 'correct horse battery\\n' | " + kBin + " admin add ann " + db, tmp.path());
  EXPECT_EQ(again.status, 1) << again.output;
  auto shortPw = sh("printf 'short\\n' | " + kBin + " admin add bob " + db, tmp.path());
  EXPECT_EQ(shortPw.status, 2) << shortPw.output;
  auto hash =
      sh("sqlite3 " + (tmp / "r.db") + " \"SELECT password_hash FROM admins WHERE name='ann'\"",
         tmp.path());
  std::string stored = hash.output.substr(0, hash.output.find('\n'));
  ASSERT_EQ(sodium_init() >= 0, true);
  EXPECT_EQ(crypto_pwhash_str_verify(stored.c_str(), "correct horse battery", 21), 0) << stored;

  // serve, then ask it with the token through curl.
  std::string log = tmp / "serve.log";
  pid_t pid = ct::spawnProcess(
      {"/bin/sh", "-c", "exec " + kBin + " serve --listen 127.0.0.1:0 " + db + " 2>" + log});
  ASSERT_GT(pid, 0);
  int port = portInLog(log, "listening on");
  ASSERT_GT(port, 0);
  std::string url = "http://127.0.0.1:" + std::to_string(port);
  auto counts = sh("curl -s -H 'Authorization: Bearer " + token + "' " + url + "/api/admin/counts",
                   tmp.path());
  EXPECT_EQ(counts.output,
            R"({"enforcing":0,"standby":0,"tampered":0,"key_changed":0,"posture":0,"silent":0,)"
            R"("missing":0})");
  auto revoke = sh(kBin + " token revoke ops " + db, tmp.path());
  EXPECT_EQ(revoke.status, 0) << revoke.output;
  auto refused = sh("curl -s -o /dev/null -w '%{http_code}' -H 'Authorization: Bearer " + token +
                        "' " + url + "/api/admin/counts",
                    tmp.path());
  EXPECT_EQ(refused.output, "401");
  auto page = sh("curl -s -o /dev/null -w '%{http_code}' " + url + "/", tmp.path());
  EXPECT_TRUE(page.output == "404" || page.output == "200" || page.output == "303" ||
              page.output == "302")
      << page.output;
  ::kill(pid, SIGTERM);
  EXPECT_EQ(ct::waitProcess(pid), 0);
}

TEST(Cli, PlainHttpBeyondLoopbackOnlyWhenAskedAndWithAWarning) {
  // For a proxy in front that ends TLS: it starts, and says in its log what it does.
  ct::TempDir tmp;
  std::string log = tmp / "serve.log";
  pid_t pid = ct::spawnProcess(
      {"/bin/sh", "-c",
       "exec " + kBin + " serve --insecure-http --listen 0.0.0.0:0 --db sqlite:" + (tmp / "r.db") +
           " 2>" + log});
  ASSERT_GT(pid, 0);
  EXPECT_GT(portInLog(log, "listening on"), 0);  // the warning comes before this line
  ::kill(pid, SIGTERM);
  EXPECT_EQ(ct::waitProcess(pid), 0);
  auto text = ReadFile(log);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("warning: plain HTTP on 0.0.0.0:0"), std::string::npos) << *text;
}

TEST(Cli, AnswersHealthAndMetricsAndBacksUp) {
  ct::TempDir tmp;
  std::string db = "--db sqlite:" + (tmp / "r.db");
  std::string log = tmp / "serve.log";
  pid_t pid = ct::spawnProcess({"/bin/sh", "-c",
                                "exec " + kBin + " serve --listen 127.0.0.1:0 " +
                                    "--metrics-listen 127.0.0.1:0 " + db + " 2>" + log});
  ASSERT_GT(pid, 0);
  int port = portInLog(log, "listening on");
  int metricsPort = portInLog(log, "metrics on");
  ASSERT_GT(port, 0);
  ASSERT_GT(metricsPort, 0);
  auto status = [&](int p, const std::string& path) {
    return sh("curl -s -o /dev/null -w '%{http_code}' http://127.0.0.1:" + std::to_string(p) + path,
              tmp.path())
        .output;
  };
  EXPECT_EQ(status(port, "/healthz"), "200");
  EXPECT_EQ(status(port, "/readyz"), "200");
  // The metrics are not on the devices' address.
  EXPECT_NE(status(port, "/metrics"), "200");
  auto metrics =
      sh("curl -s http://127.0.0.1:" + std::to_string(metricsPort) + "/metrics", tmp.path());
  EXPECT_NE(metrics.output.find("# TYPE norvale_uploads_total counter\n"), std::string::npos)
      << metrics.output;

  // An online copy while the server has the database open.
  auto copy = sh(kBin + " backup --to " + (tmp / "copy.db") + " " + db, tmp.path());
  EXPECT_EQ(copy.status, 0) << copy.output;
  auto version =
      sh("sqlite3 " + (tmp / "copy.db") + " 'SELECT count(*) FROM schema_version'", tmp.path());
  EXPECT_EQ(version.output, "1\n");
  auto pg = sh(kBin + " backup --to " + (tmp / "pg.db") + " --db postgresql://h/x", tmp.path());
  EXPECT_EQ(pg.status, 1);
  EXPECT_NE(pg.output.find("pg_dump"), std::string::npos) << pg.output;
  EXPECT_EQ(sh(kBin + " backup " + db, tmp.path()).status, 2);

  ::kill(pid, SIGTERM);
  EXPECT_EQ(ct::waitProcess(pid), 0);
}

}  // namespace
}  // namespace norvale::report
