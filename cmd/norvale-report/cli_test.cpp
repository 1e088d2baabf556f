// The program's command line: exit statuses, tokens, administrators, and a
// served request end to end.

#include <sodium.h>

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "cmd/norvale-report/test_support.h"
#include "internal/base/file.h"
#include "internal/compliance/test_support.h"
#include "internal/report/test_mail_server.h"

namespace norvale::report {
namespace {

namespace ct = norvale::compliance::testing;
using testing::kBin;
using testing::portInLog;
using testing::sh;

// Each case runs the binary through the shell in the temporary directory. It expects exit status
// 2, the status of a bad command line, and a phrase that says why in the combined output.
TEST(Cli, RefusalsExitWithTwo) {
  ct::TempDir tmp;
  // The leading space lets the flag be appended straight onto each case's arguments. Pointing
  // every case at a file in the temporary directory keeps the runs off any shared database.
  std::string db = " --db sqlite:" + (tmp / "r.db");
  struct Case {
    const char* name;
    std::string args;
    const char* says;
  };
  // The "database unreachable" case names a socket directory that does not exist. The libpq
  // connect_timeout=2 caps the attempt at about two seconds. The four plain-HTTP cases cover an
  // explicit wildcard, an empty host, the IPv6 wildcard and a public address, and each is refused
  // as not loopback.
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
      {"no write lanes", "serve --write-lanes 0" + db, "--write-lanes is 1 to 64"},
      {"write lanes not a number", "serve --write-lanes four" + db, "--write-lanes is 1 to 64"},
      {"connection bound not a count", "serve --max-connections many" + db, "--max-connections"},
      {"connection bound zero", "serve --max-connections 0" + db, "--max-connections"},
      {"idle timeout zero", "serve --idle-timeout 0" + db, "--idle-timeout"},
      {"idle timeout negative", "serve --idle-timeout -5" + db, "--idle-timeout"},
  };
  // Each case is checked on its own, so a failing case does not hide the others. Every message
  // carries the case name and the full output.
  for (const auto& c : cases) {
    auto r = sh(kBin + " " + c.args, tmp.path());
    EXPECT_EQ(r.status, 2) << c.name << ": " << r.output;
    EXPECT_NE(r.output.find(c.says), std::string::npos) << c.name << ": " << r.output;
  }
}

// The order matters. The token is created before serve starts, and it is revoked while the server
// runs. The later 401 therefore shows that a revocation takes effect on a running server.
TEST(Cli, ServesWithATokenAndAddsAdministrators) {
  ct::TempDir tmp;
  std::string db = "--db sqlite:" + (tmp / "r.db");
  auto made = sh(kBin + " token create ops " + db, tmp.path());
  ASSERT_EQ(made.status, 0) << made.output;
  std::string token = made.output.substr(0, made.output.find('\n'));
  // The total length is a four-character prefix plus 43 characters. The download test locates
  // tokens by their nvr_ prefix.
  EXPECT_EQ(token.size(), 4u + 43u);

  // The password reaches the command on standard input through a pipe, not as a flag.
  auto added =
      sh("printf 'correct horse battery\\n' | " + kBin + " admin add ann " + db, tmp.path());
  EXPECT_EQ(added.status, 0) << added.output;
  auto again =
      sh("printf 'correct horse battery\\n' | " + kBin + " admin add ann " + db, tmp.path());
  // Adding the same name again exits 1. A short password in the next step exits 2, so a refused
  // change and a bad command line are told apart.
  EXPECT_EQ(again.status, 1) << again.output;
  auto shortPw = sh("printf 'short\\n' | " + kBin + " admin add bob " + db, tmp.path());
  EXPECT_EQ(shortPw.status, 2) << shortPw.output;
  auto hash =
      sh("sqlite3 " + (tmp / "r.db") + " \"SELECT password_hash FROM admins WHERE name='ann'\"",
         tmp.path());
  std::string stored = hash.output.substr(0, hash.output.find('\n'));
  ASSERT_EQ(sodium_init() >= 0, true);
  // 21 is the byte length of "correct horse battery" (7+1+5+1+7). Verifying with libsodium shows
  // the column holds a password hash string, not the password.
  EXPECT_EQ(crypto_pwhash_str_verify(stored.c_str(), "correct horse battery", 21), 0) << stored;

  // serve, then ask it with the token through curl.
  std::string log = tmp / "serve.log";
  // exec makes the shell's pid the server's pid, so SIGTERM reaches the server and waitProcess
  // sees its exit status. Port 0 lets the system choose a port, which portInLog then reads from
  // the stderr log.
  pid_t pid = ct::spawnProcess(
      {"/bin/sh", "-c", "exec " + kBin + " serve --listen 127.0.0.1:0 " + db + " 2>" + log});
  ASSERT_GT(pid, 0);
  int port = portInLog(log, "listening on");
  ASSERT_GT(port, 0);
  std::string url = "http://127.0.0.1:" + std::to_string(port);
  auto counts = sh("curl -s -H 'Authorization: Bearer " + token + "' " + url + "/api/admin/counts",
                   tmp.path());
  // A fresh database has every count at zero. The comparison is on the exact text, so key order
  // and spacing are part of what is checked.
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
  // This asserts only that the root path answers with one of these codes, not which one.
  EXPECT_TRUE(page.output == "404" || page.output == "200" || page.output == "303" ||
              page.output == "302")
      << page.output;
  ::kill(pid, SIGTERM);
  // Status 0 after SIGTERM means the server shuts down in an orderly way rather than dying from
  // the signal.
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
  // The log is read only after the process has exited, so everything it wrote is in the file.
  auto text = ReadFile(log);
  ASSERT_TRUE(text);
  // The warning names the address as given on the command line, port 0 included, not the port that
  // was bound.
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
  // The metrics listener reports its own port on a separate log line, and the test waits for both
  // lines.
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
  // The check looks for a Prometheus text-format TYPE line for the upload counter.
  EXPECT_NE(metrics.output.find("# TYPE norvale_uploads_total counter\n"), std::string::npos)
      << metrics.output;

  // An online copy while the server has the database open.
  auto copy = sh(kBin + " backup --to " + (tmp / "copy.db") + " " + db, tmp.path());
  // The copy is made while the server holds the database open. The copy's schema_version table
  // then has exactly one row.
  EXPECT_EQ(copy.status, 0) << copy.output;
  auto version =
      sh("sqlite3 " + (tmp / "copy.db") + " 'SELECT count(*) FROM schema_version'", tmp.path());
  EXPECT_EQ(version.output, "1\n");
  auto pg = sh(kBin + " backup --to " + (tmp / "pg.db") + " --db postgresql://h/x", tmp.path());
  // A PostgreSQL database is not copied. The command exits 1 and its message mentions pg_dump.
  // Leaving out --to is a command-line error, status 2.
  EXPECT_EQ(pg.status, 1);
  EXPECT_NE(pg.output.find("pg_dump"), std::string::npos) << pg.output;
  EXPECT_EQ(sh(kBin + " backup " + db, tmp.path()).status, 2);

  ::kill(pid, SIGTERM);
  EXPECT_EQ(ct::waitProcess(pid), 0);
}

// A random device key as the devices send it: unpadded URL-safe base64.
std::string newDeviceKey() {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_keypair(pk, sk);
  // The 32-byte Ed25519 public key takes 43 unpadded base64 characters plus the terminating NUL,
  // well within 64 bytes.
  char b64[64];
  sodium_bin2base64(b64, sizeof b64, pk, sizeof pk, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  return b64;
}

TEST(Cli, SendsAlertsToTheChannelsOfItsFile) {
  ASSERT_GE(sodium_init(), 0);
  ct::TempDir tmp;
  // The mail server accepts only this user and password. A delivery therefore also proves the
  // channel authenticated.
  testing::MailServer mail({"--user", "norvale", "--password", "Pw-of-the-relay-93"});
  ASSERT_GT(mail.port(), 0);
  std::string db = " --db sqlite:" + (tmp / "r.db");
  std::string channels = tmp / "channels.json";
  // The doubled braces are fmt's escapes for literal JSON braces. Only the name of the environment
  // variable holding the password goes into the file, not the password itself.
  auto config = [&](std::string_view passwordEnv) {
    return fmt::format(
        R"({{"base_url":"https://reports.example.com","channels":[{{"name":"ops-mail",)"
        R"("kind":"smtp","url":"{}","from":"norvale@example.com","to":"ops@example.com",)"
        R"("user":"norvale","password_env":"{}","ca_file":"{}","states":["key_changed"]}}]}})",
        mail.url(), passwordEnv, mail.caFile());
  };
  // A channel whose password is not there stops the server before it starts.
  ASSERT_TRUE(WriteFile(channels, config("NORVALE_NO_SUCH_VARIABLE"), 0600));
  // NORVALE_NO_SUCH_VARIABLE is not set in this run. serve exits 2 before listening, and its
  // message names the channel whose password is missing.
  auto refused = sh(kBin + " serve --listen 127.0.0.1:0 --channels " + channels + db, tmp.path());
  EXPECT_EQ(refused.status, 2) << refused.output;
  EXPECT_NE(refused.output.find("ops-mail"), std::string::npos) << refused.output;

  ASSERT_TRUE(WriteFile(channels, config("RELAY_PASSWORD"), 0600));
  // The device enrolls with a secret, which also lets it offer a second key.
  auto made = sh(kBin + " enroll create mail-test --uses 2" + db, tmp.path());
  // Two uses are needed because both key registrations below present the same secret.
  ASSERT_EQ(made.status, 0) << made.output;
  std::string secret = made.output.substr(0, made.output.find('\n'));
  std::string log = tmp / "serve.log";
  // The password is set only in the server's own environment, through the shell prefix. It never
  // appears in the channels file or on the command line.
  pid_t pid = ct::spawnProcess({"/bin/sh", "-c",
                                "RELAY_PASSWORD=Pw-of-the-relay-93 exec " + kBin +
                                    " serve --listen 127.0.0.1:0 --metrics-listen 127.0.0.1:0 "
                                    "--channels " +
                                    channels + db + " 2>" + log});
  ASSERT_GT(pid, 0);
  int port = portInLog(log, "listening on");
  int metricsPort = portInLog(log, "metrics on");
  ASSERT_GT(port, 0);
  auto registerKey = [&](const std::string& key) {
    return sh(fmt::format("curl -s -o /dev/null -w '%{{http_code}}' -d "
                          "'{{\"algorithm\":\"ed25519\",\"public_key\":\"{}\","
                          "\"enrollment_secret\":\"{}\"}}' "
                          "http://127.0.0.1:{}/api/devices/DEV-9/compliance/key",
                          key, secret, port),
              tmp.path())
        .output;
  };
  // The first key is created (201). The second key for the same device gets 409 and moves the
  // device from enforcing to key_changed, which is the one state the channel lists.
  EXPECT_EQ(registerKey(newDeviceKey()), "201");
  // Another key for the same device: key_changed, the state the channel wants.
  EXPECT_EQ(registerKey(newDeviceKey()), "409");
  auto logText = [&] { return ReadFile(log).value_or(""); };
  // Delivery happens after the HTTP answer, so the test polls the log. It waits for both the alert
  // line and the relay's 250 reply.
  EXPECT_TRUE(testing::waitFor([&] {
    return logText().find("channel ops-mail: alert") != std::string::npos &&
           logText().find("status 250") != std::string::npos;
  })) << logText();
  ASSERT_TRUE(mail.has(1));
  std::string message = mail.message(1);
  EXPECT_NE(message.find("Subject: [Norvale] DEV-9: enforcing -> key_changed\r\n"),
            std::string::npos)
      << message;
  EXPECT_NE(message.find("\r\nDevice page: https://reports.example.com/devices/DEV-9\r\n"),
            std::string::npos)
      << message;
  // The envelope's user shows the SMTP login used the configured user name.
  EXPECT_EQ(mail.envelope(1)["user"], "norvale");
  auto metrics =
      sh("curl -s http://127.0.0.1:" + std::to_string(metricsPort) + "/metrics", tmp.path());
  EXPECT_NE(
      metrics.output.find(
          "norvale_alert_channel_deliveries_total{channel=\"ops-mail\",outcome=\"delivered\"} 1\n"),
      std::string::npos)
      << metrics.output;
  ::kill(pid, SIGTERM);
  EXPECT_EQ(ct::waitProcess(pid), 0);
  // The check runs after shutdown, once the log is complete: the relay password must not appear
  // anywhere in it.
  EXPECT_EQ(logText().find("Pw-of-the-relay-93"), std::string::npos);
}

TEST(Cli, EnrollmentSecretsAndTheSettingThatRequiresThem) {
  ct::TempDir tmp;
  std::string file = tmp / "r.db";
  std::string db = " --db sqlite:" + file;
  auto sql = [&](const std::string& query) {
    return sh("sqlite3 " + file + " \"" + query + "\"", tmp.path()).output;
  };
  auto made = sh(kBin + " enroll create lab --uses 2 --expires 30d" + db, tmp.path());
  ASSERT_EQ(made.status, 0) << made.output;
  std::string secret = made.output.substr(0, made.output.find('\n'));
  // The secret has the same shape as a token but its own nve_ prefix.
  EXPECT_EQ(secret.size(), 4u + 43u);
  EXPECT_TRUE(secret.starts_with("nve_"));
  // Only its hash is kept.
  EXPECT_EQ(sql("SELECT count(*) FROM enrollment_secrets WHERE secret_hash LIKE '%" +
                secret.substr(4) + "%'"),
            "0\n");
  // A second secret with an existing name exits 1. The audit log records this attempt as refused.
  EXPECT_EQ(sh(kBin + " enroll create lab" + db, tmp.path()).status, 1);
  ASSERT_EQ(sh(kBin + " enroll create old" + db, tmp.path()).status, 0);
  EXPECT_EQ(sh(kBin + " enroll revoke old" + db, tmp.path()).status, 0);
  // Revoking an already revoked secret exits 1, and the audit log records the outcome as nothing.
  EXPECT_EQ(sh(kBin + " enroll revoke old" + db, tmp.path()).status, 1);
  auto list = sh(kBin + " enroll list" + db, tmp.path());
  EXPECT_EQ(list.status, 0);
  // The listing pads names to a fixed column. The expected strings therefore include the exact
  // spaces, the state, and used/allowed counts such as 0/2.
  EXPECT_NE(list.output.find("lab                      active   0/2"), std::string::npos)
      << list.output;
  EXPECT_NE(list.output.find("old                      revoked  0 "), std::string::npos)
      << list.output;
  struct Case {
    std::string args;
    const char* says;
  };
  const Case refusals[] = {
      {"enroll", "enroll create NAME"},
      {"enroll create x --expires 1y", "--expires"},
      {"enroll create x --uses 0", "--uses"},
      {"enroll list --uses 3", "go with enroll create"},
      {"serve --require-enrollment --no-require-enrollment", "not both"},
  };
  // Each refusal has the database flag appended, so the refusals also run against the test
  // database.
  for (const auto& c : refusals) {
    auto r = sh(kBin + " " + c.args + db, tmp.path());
    EXPECT_EQ(r.status, 2) << c.args << ": " << r.output;
    EXPECT_NE(r.output.find(c.says), std::string::npos) << c.args << ": " << r.output;
  }
  // A new database requires enrollment; serve keeps or changes the stored setting.
  EXPECT_EQ(sql("SELECT value FROM settings WHERE name = 'require_enrollment'"), "on\n");
  // The counter gives every run its own log file, so one run's text cannot satisfy the next run's
  // check.
  int run = 0;
  // The runs depend on their order. The no-flag run expects off only because the run before stored
  // off, which shows serve keeps the stored setting when no flag is given. Only the runs with a
  // flag change the setting. Only those runs add audit rows, and their target is empty.
  for (auto [flag, stored, says] :
       {std::tuple{"--no-require-enrollment", "off", "warning: new devices register without"},
        std::tuple{"", "off", "warning: new devices register without"},
        std::tuple{"--require-enrollment", "on", "register only with an enrollment secret"}}) {
    std::string log = tmp / ("serve-" + std::to_string(++run) + ".log");
    pid_t pid = ct::spawnProcess(
        {"/bin/sh", "-c",
         "exec " + kBin + " serve --listen 127.0.0.1:0 " + flag + db + " 2>" + log});
    ASSERT_GT(pid, 0);
    EXPECT_GT(portInLog(log, "listening on"), 0);
    ::kill(pid, SIGTERM);
    EXPECT_EQ(ct::waitProcess(pid), 0);
    // ReadFile is dereferenced without a check, on the assumption that portInLog has already seen
    // the log file exist.
    EXPECT_NE(ReadFile(log)->find(says), std::string::npos) << flag << ": " << *ReadFile(log);
    EXPECT_EQ(sql("SELECT value FROM settings WHERE name = 'require_enrollment'"),
              std::string(stored) + "\n")
        << flag;
  }
  // Each change by the command line is in the audit log.
  EXPECT_EQ(sql("SELECT actor || ' ' || action || ' ' || target || ' ' || outcome FROM audit_log "
                "ORDER BY id"),
            "cli enroll_create lab ok\ncli enroll_create lab refused\ncli enroll_create old ok\n"
            "cli enroll_revoke old ok\ncli enroll_revoke old nothing\n"
            "cli enrollment_optional  ok\ncli enrollment_required  ok\n");
}

}  // namespace
}  // namespace norvale::report
