#include "cmd/norvale-ctl/ctl.h"

#include <signal.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <ctime>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/text.h"

namespace norvale::ctl {
namespace {

namespace sv = norvale::supervisor;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A canned machine. Commands answer from a table keyed by the joined
// command line; every call lands in `calls`, in order.
struct FakeMachine {
  std::map<std::string, sv::CommandResult> answers;
  std::vector<std::string> calls;
  bool standby = false;
  std::pair<SystemTime, bool> expiry{SystemTime{}, false};
  std::map<std::string, sv::JobState> jobs;
  std::map<std::string, int64_t> pids;
  std::set<int64_t> alive;
  Status flagWrite{};
  Status flagClear{};
  SystemTime now{std::chrono::seconds(1767225600)};  // 2026-01-01T00:00:00Z

  System system();
};

// Stands in for the ledger and logs into the machine's call list.
class RecordingLogger : public compliance::Logger {
 public:
  explicit RecordingLogger(std::vector<std::string>* calls, Status emitResult = {})
      : calls_(calls), emitResult_(std::move(emitResult)) {}
  Status Emit(const compliance::EventType& type, const compliance::Payload& payload) override {
    std::string line = "emit " + type;
    for (const auto& [k, v] : payload) line += " " + k + "=" + v;
    calls_->push_back(line);
    return emitResult_;
  }
  Status Emit(const compliance::EventType& type) override { return Emit(type, {}); }
  void EmitStartup() override {}
  Status EmitHeartbeat(const compliance::HeartbeatPayload&) override { return {}; }
  void Close(const std::string&) override {}
  void StartUploader(std::stop_token) override {}
  std::string PublicKeyBase64() const override { return std::string(43, 'A'); }
  void Flush() override { calls_->push_back("flush ledger"); }

 private:
  std::vector<std::string>* calls_;
  Status emitResult_;
};

const std::string kAltq = "No ALTQ support in kernel\nALTQ related functions disabled\n";

sv::CommandResult ok(std::string out) { return sv::CommandResult::Of(std::move(out)); }
// A failing tool complains on standard error.
sv::CommandResult failed(std::string complaint, std::string err) {
  return sv::CommandResult::Of("", std::move(complaint), Error(std::move(err)));
}

System FakeMachine::system() {
  System s;
  s.run = [this](const std::string& path, const std::vector<std::string>& args) {
    std::string line = path;
    for (const auto& a : args) line += " " + a;
    calls.push_back("run " + line);
    auto it = answers.find(line);
    return it == answers.end() ? ok("") : it->second;
  };
  s.isStandby = [this] { return standby; };
  s.standbyExpiry = [this] { return expiry; };
  s.writeStandbyUntil = [this](SystemTime until) {
    calls.push_back("write flag " + formatUTCRFC3339(until));
    return flagWrite;
  };
  s.clearStandby = [this] {
    calls.push_back("clear flag");
    return flagClear;
  };
  s.daemonState = [this](std::string_view label) { return jobs[std::string(label)]; };
  s.readPID = [this](const std::string& path) -> Result<int64_t> {
    auto it = pids.find(path);
    if (it == pids.end()) return Fail(Error("open " + path + ": no such file"));
    return it->second;
  };
  s.isRunning = [this](int64_t pid) { return alive.contains(pid); };
  s.signal = [this](int64_t pid, int sig) {
    calls.push_back("signal " + std::to_string(pid) + " " + std::to_string(sig));
  };
  s.flushDNSCache = [this] { calls.push_back("flush dns cache"); };
  s.now = [this] { return now; };
  s.openLedger = [this](std::ostream&) -> std::unique_ptr<compliance::Logger> {
    return std::make_unique<RecordingLogger>(&calls);
  };
  return s;
}

const std::string kList = "/usr/sbin/networksetup -listallnetworkservices";
const std::string kListHeader = "An asterisk (*) denotes that a network service is disabled.\n";

std::vector<std::string> lines(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) nl = text.size();
    out.emplace_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

TEST(Usage, DescriptionsShareOneColumnAndTextEndsWithoutLineFeed) {
  std::vector<std::string> ls = lines(kUsageText);
  ASSERT_EQ(ls.size(), 9u);
  EXPECT_EQ(ls[0], "norvale-ctl — Norvale enforcement emergency control");
  EXPECT_EQ(ls[1], "");
  EXPECT_EQ(ls[2], "Usage:");
  EXPECT_FALSE(kUsageText.ends_with("\n"));
  // Column (in characters) at which each description line starts.
  auto column = [](const std::string& line, std::string_view word) {
    return CodePoints(std::string_view(line).substr(0, line.find(word)));
  };
  const size_t col = column(ls[3], "Pause enforcement.");
  EXPECT_EQ(col, 29u);
  EXPECT_EQ(column(ls[4], "cool-down and a 20-second confirmation prompt"), col);
  EXPECT_EQ(column(ls[5], "(default no). Cancelling or letting the prompt"), col);
  EXPECT_EQ(column(ls[6], "time out aborts and you have to start over."), col);
  EXPECT_EQ(column(ls[7], "Restore enforcement (DNS→127.0.0.1, pf reloaded)"), col);
  EXPECT_EQ(column(ls[8], "Show current enforcement state"), col);
  for (size_t i = 4; i <= 6; ++i) EXPECT_EQ(ls[i].find_first_not_of(' '), col) << ls[i];
  EXPECT_TRUE(ls[3].starts_with("  sudo norvale-ctl standby   Pause"));
  EXPECT_TRUE(ls[7].starts_with("  sudo norvale-ctl resume    Restore"));
  EXPECT_TRUE(ls[8].ends_with("  sudo norvale-ctl status    Show current enforcement state"));

  std::ostringstream err;
  printUsage(err);
  EXPECT_EQ(err.str(), std::string(kUsageText) + "\n");
}

TEST(NetworkServices, ListingIsTrimmedAndFiltered) {
  struct Case {
    std::string name;
    sv::CommandResult listing;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"usual",
       ok(kListHeader + "Wi-Fi\nEthernet\n*Bluetooth PAN\nThunderbolt Bridge\n"),
       {"Wi-Fi", "Ethernet", "Thunderbolt Bridge"}},
      {"blank lines and padding",
       ok("\n\n" + kListHeader + "  Wi-Fi  \r\n\n\t\nUSB LAN\n\n"),
       {"Wi-Fi", "USB LAN"}},
      {"header only", ok(kListHeader), {}},
      {"nothing", ok(""), {}},
      {"command failed", failed(kListHeader + "Wi-Fi\n", "exit status 1"), {}},
      {"disabled after trimming", ok(kListHeader + "   *Wi-Fi\n"), {}},
  };
  for (const Case& c : cases) {
    FakeMachine m;
    m.answers[kList] = c.listing;
    EXPECT_EQ(ctlNetworkServices(m.system()), c.want) << c.name;
  }
}

TEST(CurrentDNS, FirstServerOrPlaceholder) {
  struct Case {
    sv::CommandResult answer;
    std::string want;
  };
  const std::vector<Case> cases = {
      {ok("127.0.0.1\n1.1.1.1\n"), "127.0.0.1"},
      {ok("  9.9.9.9  "), "9.9.9.9"},
      {ok("There aren't any DNS Servers set on Wi-Fi.\n"), "DHCP default"},
      {failed("Wi-Fi is not a recognized network service.\n", "exit status 4"), "unknown"},
      {ok(""), ""},
  };
  for (const Case& c : cases) {
    FakeMachine m;
    m.answers["/usr/sbin/networksetup -getdnsservers Wi-Fi"] = c.answer;
    EXPECT_EQ(ctlCurrentDNS(m.system(), "Wi-Fi"), c.want) << c.answer.output;
  }
}

// A machine with the three jobs in three different states and a mixture of
// service settings.
FakeMachine mixedMachine() {
  FakeMachine m;
  m.jobs["com.norvale.watchdog"] = {true, true};
  m.jobs["com.norvale.agent"] = {true, false};
  m.pids["/usr/local/norvale/watchdog.pid"] = 4242;
  m.pids["/usr/local/norvale/repair.pid"] = 1234567;
  m.answers["/sbin/pfctl -a com.norvale -s rules"] =
      ok("block drop quick proto tcp to <doh_servers> port 443\n"
         "block drop quick proto udp to <doh_servers> port 443\n"
         "block drop quick proto tcp to <doh_servers> port 853\n");
  m.answers[kList] = ok(kListHeader +
                        "Wi-Fi\nEthernet\n*Bluetooth PAN\nThunderbolt Bridge\nCafé Wi‑Fi\n"
                        "A very long network service name beyond 32\n");
  m.answers["/usr/sbin/networksetup -getdnsservers Wi-Fi"] = ok("127.0.0.1\n8.8.8.8\n");
  m.answers["/usr/sbin/networksetup -getdnsservers Ethernet"] =
      ok("There aren't any DNS Servers set on Ethernet.\n");
  m.answers["/usr/sbin/networksetup -getdnsservers Thunderbolt Bridge"] =
      failed("", "timed out after 5s");
  m.answers["/usr/sbin/networksetup -getdnsservers Café Wi‑Fi"] = ok("1.1.1.1\n127.0.0.1\n");
  m.answers["/usr/sbin/networksetup -getdnsservers A very long network service name beyond 32"] =
      ok("127.0.0.1\n");
  return m;
}

TEST(Status, ActiveReport) {
  FakeMachine m = mixedMachine();
  std::ostringstream out;
  cmdStatus(out, m.system());
  EXPECT_EQ(out.str(),
            "🟢 ACTIVE — enforcement running\n"
            "\n"
            "  watchdog PID 4242        running\n"
            "  bridge   no pidfile      ⚠  loaded, not running\n"
            "  repair   PID 1234567     ⚠  not loaded\n"
            "  pf      3 rule(s) loaded\n"
            "\n"
            "  DNS settings:\n"
            "    ✓  Wi-Fi                            127.0.0.1\n"
            "    ⚠  Ethernet                         DHCP default\n"
            "    ⚠  Thunderbolt Bridge               unknown\n"
            "    ⚠  Café Wi‑Fi                       1.1.1.1\n"
            "    ✓  A very long network service name beyond 32 127.0.0.1\n");
}

TEST(Status, StandbyReportWithExpiry) {
  ASSERT_EQ(::setenv("TZ", "XST-05:30", 1), 0);
  ::tzset();
  FakeMachine m = mixedMachine();
  m.standby = true;
  m.expiry = {SystemTime{std::chrono::seconds(1767226200)}, true};  // 00:10:00Z
  m.answers["/sbin/pfctl -a com.norvale -s rules"] = ok("");
  m.answers[kList] = ok(kListHeader + "Wi-Fi\nEthernet\n");
  m.answers["/usr/sbin/networksetup -getdnsservers Wi-Fi"] = ok("8.8.8.8\n");
  std::ostringstream out;
  cmdStatus(out, m.system());
  EXPECT_EQ(out.str(),
            "🟡 STANDBY — enforcement paused\n"
            "   expires 2026-01-01T05:40:00+05:30\n"
            "\n"
            "  watchdog PID 4242        running\n"
            "  bridge   no pidfile      ⚠  loaded, not running\n"
            "  repair   PID 1234567     ⚠  not loaded\n"
            "  pf      no rules (anchor empty or not loaded)\n"
            "\n"
            "  DNS settings:\n"
            "        Wi-Fi                            8.8.8.8\n"
            "        Ethernet                         DHCP default\n");
}

TEST(Status, StandbyWithoutExpiryAndNoServices) {
  FakeMachine m;
  m.standby = true;
  m.answers[kList] = failed("", "exit status 1");
  std::ostringstream out;
  cmdStatus(out, m.system());
  EXPECT_EQ(out.str(),
            "🟡 STANDBY — enforcement paused\n"
            "\n"
            "  watchdog no pidfile      ⚠  not loaded\n"
            "  bridge   no pidfile      ⚠  not loaded\n"
            "  repair   no pidfile      ⚠  not loaded\n"
            "  pf      no rules (anchor empty or not loaded)\n"
            "\n"
            "  DNS settings:\n"
            "    (no network services found)\n");
}

// The pf line counts rules only when pfctl succeeded; a refusal or a
// failure says so, in the same place and layout, in either mode.
TEST(Status, PfLineSaysWhenTheRulesCouldNotBeRead) {
  struct Case {
    const char* name;
    sv::CommandResult answer;
    bool standby;
    std::string want;
  } cases[] = {
      {"not root", failed("pfctl: /dev/pf: Permission denied\n", "exit status 1"), false,
       "  pf      could not read the rules (pfctl: /dev/pf: Permission denied)\n"},
      {"not root, in standby", failed("pfctl: /dev/pf: Permission denied\n", "exit status 1"), true,
       "  pf      could not read the rules (pfctl: /dev/pf: Permission denied)\n"},
      {"failed silently", failed("", "signal: killed"), false,
       "  pf      could not read the rules (signal: killed)\n"},
      {"two rules", ok("block drop quick from any to <doh_servers>\npass all\n"), false,
       "  pf      2 rule(s) loaded\n"},
      // macOS's pfctl adds its ALTQ notices on standard error to nearly
      // every answer; they are no rules.
      {"two rules and the notices",
       sv::CommandResult::Of("block drop quick from any to <doh_servers>\npass all\n", kAltq),
       false, "  pf      2 rule(s) loaded\n"},
      {"empty anchor and the notices", sv::CommandResult::Of("", kAltq), false,
       "  pf      no rules (anchor empty or not loaded)\n"},
      {"refused after the notices",
       sv::CommandResult::Of("", kAltq + "pfctl: /dev/pf: Permission denied\n",
                             Error("exit status 1")),
       false, "  pf      could not read the rules (pfctl: /dev/pf: Permission denied)\n"},
  };
  for (const auto& c : cases) {
    FakeMachine m;
    m.standby = c.standby;
    m.answers["/sbin/pfctl -a com.norvale -s rules"] = c.answer;
    std::ostringstream out;
    cmdStatus(out, m.system());
    std::string text = out.str();
    // The pf line follows the three daemon lines.
    size_t at = text.find("  pf      ");
    ASSERT_NE(at, std::string::npos) << c.name;
    EXPECT_EQ(text.substr(at, text.find('\n', at) + 1 - at), c.want) << c.name;
    size_t repairLine = text.rfind("  repair", at);
    ASSERT_NE(repairLine, std::string::npos) << c.name;
    EXPECT_EQ(text.find('\n', repairLine) + 1, at) << c.name;
  }
}

TEST(Times, LocalAndUniversalForms) {
  const SystemTime t{std::chrono::milliseconds(1767225600999)};  // 2026-01-01T00:00:00.999Z
  struct Case {
    const char* tz;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{{"UTC0", "2026-01-01T00:00:00Z"},
                                         {"XST-05:30", "2026-01-01T05:30:00+05:30"},
                                         {"YST8", "2025-12-31T16:00:00-08:00"}}) {
    ASSERT_EQ(::setenv("TZ", c.tz, 1), 0);
    ::tzset();
    EXPECT_EQ(formatLocalRFC3339(t), c.want) << c.tz;
    EXPECT_EQ(formatUTCRFC3339(t), "2026-01-01T00:00:00Z") << c.tz;
  }
}

TEST(IsRunning, OnlyLiveProcessIdsInRange) {
  EXPECT_TRUE(isRunning(::getpid()));
  EXPECT_FALSE(isRunning(0));
  EXPECT_FALSE(isRunning(-1));
  EXPECT_FALSE(isRunning(-static_cast<int64_t>(::getpid())));
  // Would wrap to this very process if it were narrowed to a process id.
  EXPECT_FALSE(isRunning((int64_t{1} << 32) + ::getpid()));
}

// A machine ready for standby or resume: two enabled services, a live watchdog.
FakeMachine commandMachine() {
  FakeMachine m;
  m.answers[kList] = ok(kListHeader + "Wi-Fi\n*Old VPN\nEthernet\n");
  m.pids["/usr/local/norvale/watchdog.pid"] = 321;
  m.alive = {321};
  return m;
}

TEST(Standby, StepsRunInTheirFixedOrder) {
  ASSERT_EQ(::setenv("TZ", "UTC0", 1), 0);
  ::tzset();
  FakeMachine m = commandMachine();
  std::ostringstream out, err;
  performStandby(out, err, m.system());

  EXPECT_THAT(m.calls,
              ElementsAre("write flag 2026-01-01T00:10:00Z",
                          "emit standby_entered dns_target=8.8.8.8 source=norvale-ctl "
                          "until=2026-01-01T00:10:00Z",
                          "flush ledger", "signal 321 " + std::to_string(SIGUSR1), "run " + kList,
                          "run /usr/sbin/networksetup -setdnsservers Wi-Fi 8.8.8.8",
                          "run /usr/sbin/networksetup -setdnsservers Ethernet 8.8.8.8",
                          "run /sbin/pfctl -a com.norvale -F all", "flush dns cache"));
  EXPECT_EQ(out.str(),
            "→ Entering standby mode...\n"
            "  ✓ standby flag written until 2026-01-01T00:10:00Z\n"
            "  ✓ signalled watchdog (PID 321)\n"
            "  ✓  Wi-Fi                            DNS → 8.8.8.8\n"
            "  ✓  Ethernet                         DNS → 8.8.8.8\n"
            "  ✓ pf anchor flushed\n"
            "  ✓ DNS cache flushed\n"
            "\n"
            "✅ Standby active. Internet unrestricted.\n"
            "   Run 'sudo norvale-ctl resume' to restore enforcement sooner.\n");
  EXPECT_EQ(err.str(), "");
}

TEST(Standby, FailingStepsWarnAndTheRestStillRuns) {
  FakeMachine m = commandMachine();
  m.alive.clear();  // the pid file names a process that is gone
  m.answers["/usr/sbin/networksetup -setdnsservers Wi-Fi 8.8.8.8"] =
      failed("Wi-Fi is not a recognized network service.\n", "exit status 4");
  m.answers["/sbin/pfctl -a com.norvale -F all"] = failed("", "timed out after 5s");
  std::ostringstream out, err;
  performStandby(out, err, m.system());
  EXPECT_THAT(out.str(),
              HasSubstr("  ⚠  Wi-Fi                            DNS → 8.8.8.8  (failed: exit status "
                        "4)\n"
                        "  ✓  Ethernet                         DNS → 8.8.8.8\n"
                        "  ⚠  pfctl flush: timed out after 5s\n"
                        "  ✓ DNS cache flushed\n"));
  EXPECT_THAT(out.str(), ::testing::Not(HasSubstr("signalled")));
  EXPECT_THAT(m.calls, ::testing::Contains("flush dns cache"));
}

TEST(Standby, UnwritableFlagIsFatalBeforeAnythingChanges) {
  FakeMachine m = commandMachine();
  m.flagWrite = Fail(Error("open /usr/local/norvale/.standby: No such file or directory"));
  System sys = m.system();
  auto run = [&sys] {
    std::ostringstream out;
    std::ostringstream err;
    performStandby(out, err, sys);
  };
  EXPECT_EXIT(
      run(), ::testing::ExitedWithCode(1),
      "^error: write standby flag: open /usr/local/norvale/.standby: No such file or directory\n$");
}

TEST(Standby, LedgerTroubleOnlyWarns) {
  FakeMachine m = commandMachine();
  System sys = m.system();
  sys.openLedger = [&m](std::ostream&) -> std::unique_ptr<compliance::Logger> {
    return std::make_unique<RecordingLogger>(&m.calls, Fail(Error("write ledger: disk full")));
  };
  std::ostringstream out, err;
  performStandby(out, err, sys);
  EXPECT_EQ(err.str(), "warning: compliance event not written: write ledger: disk full\n");
  EXPECT_THAT(m.calls, ::testing::Not(::testing::Contains("flush ledger")));
  EXPECT_THAT(out.str(), HasSubstr("✅ Standby active."));
}

TEST(Resume, StepsRunInTheirFixedOrder) {
  FakeMachine m = commandMachine();
  std::ostringstream out, err;
  resumeEnforcement(out, err, m.system());
  EXPECT_THAT(
      m.calls,
      ElementsAre("clear flag", "emit standby_exited dns_target=127.0.0.1 source=norvale-ctl",
                  "flush ledger", "signal 321 " + std::to_string(SIGUSR2), "run " + kList,
                  "run /usr/sbin/networksetup -setdnsservers Wi-Fi 127.0.0.1",
                  "run /usr/sbin/networksetup -setdnsservers Ethernet 127.0.0.1",
                  "run /sbin/pfctl -a com.norvale -f /etc/pf.anchors/com.norvale",
                  "run /sbin/pfctl -e", "flush dns cache"));
  EXPECT_EQ(out.str(),
            "→ Restoring enforcement...\n"
            "  ✓ standby flag removed\n"
            "  ✓ signalled watchdog (PID 321)\n"
            "  ✓  Wi-Fi                            DNS → 127.0.0.1\n"
            "  ✓  Ethernet                         DNS → 127.0.0.1\n"
            "  ✓ pf anchor reloaded\n"
            "  ✓ DNS cache flushed\n"
            "\n"
            "✅ Enforcement restored.\n");
}

TEST(Resume, FailuresWarnAndEverythingElseRuns) {
  FakeMachine m = commandMachine();
  m.pids.clear();  // no watchdog pid file
  m.flagClear = Fail(Error("remove /usr/local/norvale/.standby: permission denied"));
  m.answers["/sbin/pfctl -a com.norvale -f /etc/pf.anchors/com.norvale"] =
      failed("pfctl: /etc/pf.anchors/com.norvale: No such file or directory\n", "exit status 1");
  m.answers["/sbin/pfctl -e"] = failed("pf already enabled\n", "exit status 1");
  std::ostringstream out, err;
  resumeEnforcement(out, err, m.system());
  EXPECT_EQ(out.str(),
            "→ Restoring enforcement...\n"
            "  ⚠  remove standby flag: remove /usr/local/norvale/.standby: permission denied\n"
            "  ✓  Wi-Fi                            DNS → 127.0.0.1\n"
            "  ✓  Ethernet                         DNS → 127.0.0.1\n"
            "  ⚠  pfctl reload: exit status 1\n"
            "  ✓ DNS cache flushed\n"
            "\n"
            "✅ Enforcement restored.\n");
  // The event is recorded although the flag could not be removed.
  EXPECT_THAT(m.calls,
              ::testing::Contains("emit standby_exited dns_target=127.0.0.1 source=norvale-ctl"));
}

}  // namespace
}  // namespace norvale::ctl

namespace norvale::ctl {
namespace {

TEST(Status, LedgerLines) {
  compliance::LedgerUsage sealed;
  sealed.bytes = 12'345'678;
  sealed.segments = 3;
  sealed.oldest = compliance::Event{};
  sealed.oldest->Sequence = 40211;
  sealed.oldest->CreatedAt = "2026-01-01T00:00:00Z";
  compliance::LedgerUsage fresh;
  fresh.bytes = 0;
  struct Case {
    const char* name;
    Result<compliance::LedgerUsage> usage;
    std::string want;
  } cases[] = {
      {"segments and a removed start", sealed,
       "  ledger  12.3 MB on disk (3 sealed segment(s) and events.log)\n"
       "          oldest kept event #40211 of 2026-01-01T00:00:00Z\n"},
      {"no ledger yet", fresh, "  ledger  0.0 MB on disk\n          no events\n"},
      {"unreadable", Fail(Error("open events.log: Permission denied")),
       "  ledger  could not be read (open events.log: Permission denied)\n"},
  };
  for (const auto& c : cases) {
    std::ostringstream out;
    printLedgerUsage(out, c.usage);
    EXPECT_EQ(out.str(), c.want) << c.name;
  }
}

}  // namespace
}  // namespace norvale::ctl
