// The watchdog's passes against a fake machine: what the tools answer, and
// what the watchdog then runs, records and says.

#include "cmd/norvale-watchdog/watchdog.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/file.h"
#include "internal/supervisor/test_dir.h"

namespace norvale::watchdog {
namespace {

namespace sv = norvale::supervisor;
using ::testing::Contains;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::Not;

struct Recorded {
  std::string type;
  compliance::Payload payload;
  bool operator==(const Recorded&) const = default;
};
void PrintTo(const Recorded& r, std::ostream* os) {
  *os << r.type;
  for (const auto& [k, v] : r.payload) *os << ' ' << k << '=' << v;
}

class RecordingLogger : public compliance::Logger {
 public:
  Status Emit(const compliance::EventType& type, const compliance::Payload& payload) override {
    events.push_back({type, payload});
    return {};
  }
  Status Emit(const compliance::EventType& type) override { return Emit(type, {}); }
  void EmitStartup() override {}
  Status EmitHeartbeat(const compliance::HeartbeatPayload&) override { return {}; }
  void Close(const std::string&) override {}
  void StartUploader(std::stop_token) override {}
  void Flush() override {}
  std::vector<Recorded> events;
};

sv::CommandResult ok(std::string out) { return sv::CommandResult::Of(std::move(out)); }
// A failing tool complains on standard error.
sv::CommandResult failed(std::string err) {
  return sv::CommandResult::Of("", std::move(err), Error("exit status 1"));
}

// What macOS's pfctl writes on standard error on nearly every call.
const std::string kAltq = "No ALTQ support in kernel\nALTQ related functions disabled\n";
// A pfctl answer as a Mac gives it.
sv::CommandResult pf(std::string out) { return sv::CommandResult::Of(std::move(out), kAltq); }

const std::string kRules =
    "block drop out quick proto tcp from any to <doh_servers> port = 443\n"
    "block drop out quick proto udp from any to <doh_servers> port = 443\n";

// A machine in good order: two enabled services on the bridge, no proxies,
// the anchor loaded with a filled table, pf on, all jobs running. Tool
// answers are keyed by the joined command line; anything else succeeds
// silently. Its files live in a scratch directory.
struct FakeMachine {
  sv::TempDir dir;
  std::map<std::string, sv::CommandResult> answers;
  std::vector<std::string> calls;
  bool bridgeAnswers = true;
  std::vector<std::string> logLines;
  RecordingLogger ledger;

  FakeMachine() {
    answers["/usr/sbin/networksetup -listallnetworkservices"] =
        ok("An asterisk (*) denotes that a network service is disabled.\nEthernet\nWi-Fi\n"
           "*Thunderbolt Bridge\n");
    for (const char* s : {"Ethernet", "Wi-Fi"}) {
      answers[std::string("/usr/sbin/networksetup -getdnsservers ") + s] = ok("127.0.0.1\n");
    }
    answers["/sbin/pfctl -a com.norvale -s rules"] = pf(kRules);
    answers["/sbin/pfctl -a com.norvale -t doh_servers -T show"] = pf("   1.1.1.1\n   8.8.8.8\n");
    answers["/sbin/pfctl -s info"] =
        pf("Status: Enabled for 0 days 00:01:00         Debug: Urgent\n\nState Table\n");
    answers["/usr/bin/profiles list"] =
        ok("_computerlevel[1] attribute: profileIdentifier: com.norvale.firewall\n");
    for (const char* label : {"com.norvale.agent", "com.norvale.repair"}) {
      answers[std::string("/bin/launchctl print system/") + label] =
          ok(std::string("system/") + label + " = {\n\tstate = running\n}\n");
    }
    ::mkdir((dir / "sealed").c_str(), 0755);
    EXPECT_TRUE(WriteFile(dir / "com.norvale.pf", "table <doh_servers> { 1.1.1.1 }\n", 0644));
    for (const char* plist : {"agent.plist", "repair.plist"}) {
      EXPECT_TRUE(WriteFile(dir / plist, "<plist/>", 0644));
    }
  }

  enforce::System system() {
    enforce::System s;
    s.run = [this](const std::string& path, const std::vector<std::string>& args) {
      std::string line = path;
      for (const auto& a : args) line += " " + a;
      calls.push_back(line);
      auto it = answers.find(line);
      return it == answers.end() ? ok("") : it->second;
    };
    s.now = [] { return enforce::SystemTime(std::chrono::seconds(1767225600)); };
    s.bridgeAnswers = [this] { return bridgeAnswers; };
    s.standbyFlag = dir / ".standby";
    s.anchorFile = dir / "com.norvale.pf";
    s.protectedFiles = {{dir / "norvale-dns-bridge", dir / "sealed/norvale-dns-bridge", 0755}};
    s.bridge = {"com.norvale.agent", dir / "agent.plist", dir / "bridge.pid"};
    s.watchdog = {"com.norvale.watchdog", dir / "watchdog.plist", dir / "watchdog.pid"};
    s.repair = {"com.norvale.repair", dir / "repair.plist", dir / "repair.pid"};
    return s;
  }

  Watchdog watchdog() {
    return Watchdog(system(), &ledger, [this](std::string_view l) { logLines.emplace_back(l); });
  }
};

TEST(WatchdogActivePassTest, Table) {
  struct Case {
    const char* name;
    std::function<void(FakeMachine&)> setup;
    std::vector<std::string> wantRun;     // commands that must have run
    std::vector<std::string> wantNotRun;  // commands that must not have run
    std::vector<Recorded> wantEvents;
    std::vector<std::string> wantLog;  // lines that must have been said
  };
  const std::string setEthernet = "/usr/sbin/networksetup -setdnsservers Ethernet 127.0.0.1";
  const std::string loadAnchor = "/sbin/pfctl -a com.norvale -f ";  // + anchor file
  const std::vector<Case> cases = {
      {"all in order: nothing changed, nothing recorded",
       [](FakeMachine&) {},
       {},
       {setEthernet, "/sbin/pfctl -E", "/sbin/pfctl -e"},
       {},
       {}},
      {"DNS changed by hand",
       [](FakeMachine& m) {
         m.answers["/usr/sbin/networksetup -getdnsservers Ethernet"] = ok("1.1.1.1\n8.8.4.4\n");
       },
       {setEthernet},
       {},
       {{"dns_repaired", {{"service", "Ethernet"}, {"old", "1.1.1.1"}, {"new", "127.0.0.1"}}}},
       {"set DNS=127.0.0.1 on \"Ethernet\" (was \"1.1.1.1\")"}},
      // macOS sends queries to every listed server, so a second one after
      // the bridge is a way around the filter.
      {"a second server after the bridge",
       [](FakeMachine& m) {
         m.answers["/usr/sbin/networksetup -getdnsservers Ethernet"] = ok("127.0.0.1\n9.9.9.9\n");
       },
       {setEthernet},
       {},
       {{"dns_repaired", {{"service", "Ethernet"}, {"old", "127.0.0.1"}, {"new", "127.0.0.1"}}}},
       {"set DNS=127.0.0.1 on \"Ethernet\" (was \"127.0.0.1\")"}},
      {"no server at all",
       [](FakeMachine& m) {
         m.answers["/usr/sbin/networksetup -getdnsservers Ethernet"] =
             ok("There aren't any DNS Servers set on Ethernet.\n");
       },
       {setEthernet},
       {},
       {{"dns_repaired", {{"service", "Ethernet"}, {"old", ""}, {"new", "127.0.0.1"}}}},
       {"set DNS=127.0.0.1 on \"Ethernet\" (was \"\")"}},
      {"DNS unreadable: set anyway, not recorded as a repair",
       [](FakeMachine& m) {
         m.answers["/usr/sbin/networksetup -getdnsservers Ethernet"] = failed("busy\n");
       },
       {setEthernet},
       {},
       {},
       {"read DNS of \"Ethernet\": exit status 1",
        "set DNS=127.0.0.1 on \"Ethernet\" (previous setting unreadable)"}},
      {"packet filter switched off",
       [](FakeMachine& m) {
         m.answers["/sbin/pfctl -s info"] = ok("Status: Disabled for 0 days 00:00:03\n");
       },
       {"/sbin/pfctl -E"},
       {},
       {{"pf_reloaded", {{"reason", "packet filter disabled"}}}},
       {"pf enabled"}},
      {"table flushed, rules left",
       [](FakeMachine& m) {
         m.answers["/sbin/pfctl -a com.norvale -t doh_servers -T show"] = ok("");
       },
       {loadAnchor},
       {"/sbin/pfctl -E"},
       {{"pf_reloaded", {{"reason", "table empty"}}}},
       {"pf anchor loaded"}},
      {"table gone with the rules' owner",
       [](FakeMachine& m) {
         m.answers["/sbin/pfctl -a com.norvale -t doh_servers -T show"] =
             failed("pfctl: Table does not exist.\n");
       },
       {loadAnchor},
       {},
       {{"pf_reloaded", {{"reason", "table empty"}}}},
       {}},
      {"rules missing",
       [](FakeMachine& m) { m.answers["/sbin/pfctl -a com.norvale -s rules"] = ok(""); },
       {loadAnchor, "/sbin/pfctl -e"},
       {},
       {{"pf_reloaded", {{"reason", "rules missing or empty"}}}},
       {"pf anchor loaded"}},
      {"pf status unreadable: nothing switched",
       [](FakeMachine& m) { m.answers["/sbin/pfctl -s info"] = failed("pfctl: busy\n"); },
       {},
       {"/sbin/pfctl -E"},
       {},
       {"read pf status: exit status 1"}},
      {"proxies seen on are switched off and recorded",
       [](FakeMachine& m) {
         m.answers["/usr/sbin/networksetup -getwebproxy Ethernet"] =
             ok("Enabled: Yes\nServer: p.example\nPort: 8080\n");
         m.answers["/usr/sbin/networksetup -getproxyautodiscovery Wi-Fi"] =
             ok("Auto Proxy Discovery: On\n");
       },
       {"/usr/sbin/networksetup -setwebproxystate Ethernet off",
        "/usr/sbin/networksetup -setproxyautodiscovery Wi-Fi off"},
       {"/usr/sbin/networksetup -setsecurewebproxystate Ethernet off"},
       {{"proxy_disabled", {{"service", "Ethernet"}, {"proxy", "web"}}},
        {"proxy_disabled", {{"service", "Wi-Fi"}, {"proxy", "proxyautodiscovery"}}}},
       {"disabled web proxy on \"Ethernet\""}},
      {"proxy state unreadable: switched off, not recorded",
       [](FakeMachine& m) {
         m.answers["/usr/sbin/networksetup -getsocksfirewallproxy Wi-Fi"] = failed("");
       },
       {"/usr/sbin/networksetup -setsocksfirewallproxystate Wi-Fi off"},
       {},
       {},
       {}},
      {"bridge hung: restarted, DNS left alone",
       [](FakeMachine& m) {
         m.bridgeAnswers = false;
         m.answers["/usr/sbin/networksetup -getdnsservers Ethernet"] = ok("1.1.1.1\n");
       },
       {"/bin/launchctl kickstart -k system/com.norvale.agent"},
       {"/usr/sbin/networksetup -listallnetworkservices", setEthernet},
       {{"daemon_restarted", {{"daemon", "com.norvale.agent"}}}},
       {"bridge not listening on 127.0.0.1:53; restarting",
        "bridge is not ready; skipping DNS enforcement to avoid routing DNS into a dead "
        "resolver"}},
      // Started once, then given until the next pass: not probed and
      // restarted again while it starts, and DNS is left alone meanwhile.
      {"bridge job found stopped: started once and recorded",
       [](FakeMachine& m) {
         m.answers["/bin/launchctl print system/com.norvale.agent"] =
             ok("system/com.norvale.agent = {\n\tstate = not running\n}\n");
         m.bridgeAnswers = false;
       },
       {"/bin/launchctl kickstart -k system/com.norvale.agent"},
       {"/usr/sbin/networksetup -listallnetworkservices"},
       {{"daemon_restarted", {{"daemon", "com.norvale.agent"}}}},
       {"kickstarted com.norvale.agent",
        "bridge is not ready; skipping DNS enforcement to avoid routing DNS into a dead "
        "resolver"}},
      {"protected program deleted: restored and recorded",
       [](FakeMachine& m) {
         ASSERT_TRUE(WriteFile(m.dir / "sealed/norvale-dns-bridge", "program", 0755));
       },
       {},
       {},
       {{"binary_restored", {{"path", ""}, {"reason", "missing"}}}},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeMachine m;
    c.setup(m);
    auto wd = m.watchdog();
    wd.runActiveRepair();

    for (std::string want : c.wantRun) {
      if (want == loadAnchor) want += m.dir / "com.norvale.pf";
      EXPECT_THAT(m.calls, Contains(want));
    }
    for (const auto& unwanted : c.wantNotRun) EXPECT_THAT(m.calls, Not(Contains(unwanted)));
    std::vector<Recorded> want = c.wantEvents;
    for (auto& e : want) {
      if (e.payload.contains("path")) e.payload["path"] = m.dir / "norvale-dns-bridge";
    }
    EXPECT_THAT(m.ledger.events, ElementsAreArray(want));
    for (const auto& line : c.wantLog) EXPECT_THAT(m.logLines, Contains(line));
    EXPECT_LE(std::count(m.calls.begin(), m.calls.end(),
                         "/bin/launchctl kickstart -k system/com.norvale.agent"),
              1);
    // One listing of the services serves the whole pass.
    EXPECT_LE(std::count(m.calls.begin(), m.calls.end(),
                         "/usr/sbin/networksetup -listallnetworkservices"),
              1);
  }
}

TEST(WatchdogActivePassTest, EndsEarlyWhenTheProcessIsBeingStopped) {
  FakeMachine m;
  m.answers["/usr/sbin/networksetup -getdnsservers Ethernet"] = ok("1.1.1.1\n");
  m.answers["/usr/sbin/networksetup -getdnsservers Wi-Fi"] = ok("1.1.1.1\n");
  auto wd = m.watchdog();
  // The stop arrives while the first service is looked at.
  wd.setStopCheck([&m] {
    return std::find(m.calls.begin(), m.calls.end(),
                     "/usr/sbin/networksetup -getdnsservers Ethernet") != m.calls.end();
  });
  wd.runActiveRepair();
  EXPECT_THAT(m.calls, Contains("/usr/sbin/networksetup -setdnsservers Ethernet 127.0.0.1"));
  EXPECT_THAT(m.calls, Not(Contains("/usr/sbin/networksetup -getdnsservers Wi-Fi")));
  EXPECT_THAT(m.calls, Not(Contains("/sbin/pfctl -a com.norvale -s rules")));
}

TEST(WatchdogStandbyPassTest, LeavesTheFilterAloneAndPointsDNSAway) {
  FakeMachine m;
  m.answers["/sbin/pfctl -s info"] = ok("Status: Disabled\n");
  m.answers["/sbin/pfctl -a com.norvale -t doh_servers -T show"] = ok("");
  ASSERT_TRUE(WriteFile(m.dir / ".standby", "until=1767226200\n", 0644));
  auto wd = m.watchdog();
  wd.runRepairForCurrentMode();
  EXPECT_THAT(m.calls, Contains("/usr/sbin/networksetup -setdnsservers Ethernet 8.8.8.8"));
  EXPECT_THAT(m.calls, Contains("/sbin/pfctl -a com.norvale -F all"));
  EXPECT_THAT(m.calls, Not(Contains("/sbin/pfctl -E")));
  EXPECT_THAT(m.calls, Not(Contains("/sbin/pfctl -s info")));
  EXPECT_THAT(m.ledger.events, IsEmpty());
}

TEST(WatchdogPostureTest, FailedProfileQueryIsNotARemoval) {
  FakeMachine m;
  auto wd = m.watchdog();
  wd.checkProfileAndPrivateRelay();  // baseline: installed

  m.answers["/usr/bin/profiles list"] = failed("profiles: error\n");
  m.answers["/usr/bin/profiles -P"] = failed("profiles: error\n");
  wd.checkProfileAndPrivateRelay();
  wd.checkProfileAndPrivateRelay();
  EXPECT_THAT(m.ledger.events, IsEmpty());
  EXPECT_EQ(std::count(m.logLines.begin(), m.logLines.end(), "profile query failed: exit status 1"),
            1)
      << "said once per run of failures";

  // The tool answers again: still installed, nothing to record.
  m.answers.erase("/usr/bin/profiles list");
  m.answers.erase("/usr/bin/profiles -P");
  m.answers["/usr/bin/profiles list"] =
      ok("_computerlevel[1] attribute: profileIdentifier: com.norvale.firewall\n");
  wd.checkProfileAndPrivateRelay();
  EXPECT_THAT(m.ledger.events, IsEmpty());

  // A real removal is still seen.
  m.answers["/usr/bin/profiles list"] = ok("There are no configuration profiles installed\n");
  wd.checkProfileAndPrivateRelay();
  EXPECT_THAT(
      m.ledger.events,
      ElementsAreArray({Recorded{"profile_removed", {{"identifier", "com.norvale.firewall"}}}}));
}

// The profile and relay answers are read from standard output alone: what
// the tool says on standard error names no profile and no proxy.
TEST(WatchdogPostureTest, AnswersComeFromStandardOutput) {
  FakeMachine m;
  auto wd = m.watchdog();
  wd.checkProfileAndPrivateRelay();  // baseline: installed, no relay

  m.answers["/usr/bin/profiles list"] =
      sv::CommandResult::Of("There are no configuration profiles installed\n",
                            "profiles: com.norvale.firewall was removed by the user\n");
  m.answers["/usr/sbin/scutil --proxy"] = sv::CommandResult::Of(
      "<dictionary> {\n  ExceptionsList : <array> {\n    0 : *.local\n    1 : 169.254/16\n  }\n"
      "  FTPPassive : 1\n  HTTPEnable : 0\n  HTTPSEnable : 0\n}\n",
      "scutil: no proxy at mask.icloud.com\n");
  wd.checkProfileAndPrivateRelay();
  EXPECT_THAT(
      m.ledger.events,
      ElementsAreArray({Recorded{"profile_removed", {{"identifier", "com.norvale.firewall"}}}}));
}

}  // namespace
}  // namespace norvale::watchdog
