#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/file.h"
#include "internal/supervisor/supervisor.h"
#include "internal/supervisor/test_dir.h"

namespace norvale::supervisor {
namespace {

using ::testing::ElementsAreArray;

// A stand-in for launchctl: it appends its arguments to "calls" and answers
// the n-th call of a verb from the files <verb>.<n>.rc and <verb>.<n>.out,
// printed as launchctl prints: on standard output when it succeeds, on
// standard error when it fails. A call the scenario did not foresee fails
// loudly.
constexpr const char* kFakeLaunchctl = R"sh(#!/bin/sh
dir=$(dirname "$0")
printf '%s\n' "$*" >> "$dir/calls"
n=$(grep -c "^$1 " "$dir/calls")
answer="$dir/$1.$n"
if [ ! -f "$answer.rc" ]; then
  echo "unexpected call: $*" >&2
  exit 99
fi
rc=$(cat "$answer.rc")
if [ "$rc" -eq 0 ]; then cat "$answer.out"; else cat "$answer.out" >&2; fi
exit "$rc"
)sh";

const std::string kRunning =
    "system/com.norvale.watchdog = {\n"
    "\tactive count = 1\n"
    "\tpath = /Library/LaunchDaemons/com.norvale.watchdog.plist\n"
    "\tstate = running\n"
    "\n"
    "\tprogram = /usr/local/norvale/norvale-watchdog\n"
    "}\n";
const std::string kNotRunning =
    "system/com.norvale.watchdog = {\n"
    "\tactive count = 0\n"
    "\tstate = not running\n"
    "}\n";
// Only a nested section claims to run; the job itself waits.
const std::string kNestedRunning =
    "system/com.norvale.watchdog = {\n"
    "\tstate = waiting\n"
    "\tendpoints = {\n"
    "\t\tstate = running\n"
    "\t}\n"
    "}\n";
const std::string kUnknownService =
    "Could not find service \"com.norvale.watchdog\" in domain for system\n";
const std::string kBootstrapFailed =
    "Bootstrap failed: 5: Input/output error\n"
    "Try re-running the command as root for richer errors.\n";

struct Answer {
  std::string verb;
  int n;
  int rc;
  std::string out;
};

class FakeLaunchctl {
 public:
  FakeLaunchctl() { EXPECT_TRUE(WriteFile(program(), kFakeLaunchctl, 0755)); }
  std::string program() const { return dir_ / "launchctl"; }
  std::string dir(std::string_view name) const { return dir_ / name; }

  void answer(const std::vector<Answer>& answers) {
    for (const auto& a : answers) {
      std::string base = dir_ / (a.verb + "." + std::to_string(a.n));
      EXPECT_TRUE(WriteFile(base + ".rc", std::to_string(a.rc), 0644));
      EXPECT_TRUE(WriteFile(base + ".out", a.out, 0644));
    }
  }

  std::vector<std::string> calls() const {
    std::vector<std::string> lines;
    auto content = ReadFile(dir_ / "calls");
    if (!content) return lines;
    std::string_view rest = *content;
    while (!rest.empty()) {
      size_t nl = rest.find('\n');
      lines.emplace_back(rest.substr(0, nl));
      rest = nl == std::string_view::npos ? "" : rest.substr(nl + 1);
    }
    return lines;
  }

 private:
  TempDir dir_;
};

TEST(DaemonStateTest, Table) {
  struct Case {
    const char* name;
    int rc;
    std::string out;
    JobState want;
  } cases[] = {
      {"running", 0, kRunning, {true, true}},
      {"not running", 0, kNotRunning, {true, false}},
      {"running only in a nested section", 0, kNestedRunning, {true, false}},
      {"running at the very end", 0, "x = {\n\tstate = running\n", {true, true}},
      {"unknown job", 113, kUnknownService, {false, false}},
      {"failure with running text", 1, kRunning, {false, false}},
  };
  for (const auto& c : cases) {
    FakeLaunchctl fake;
    fake.answer({{"print", 1, c.rc, c.out}});
    JobState got = daemonStateWith(fake.program(), "com.norvale.watchdog");
    EXPECT_EQ(got.loaded, c.want.loaded) << c.name;
    EXPECT_EQ(got.running, c.want.running) << c.name;
    EXPECT_THAT(fake.calls(), ElementsAreArray({"print system/com.norvale.watchdog"})) << c.name;
  }
  JobState missing = daemonStateWith("/nonexistent/launchctl", "com.norvale.watchdog");
  EXPECT_FALSE(missing.loaded);
  EXPECT_FALSE(missing.running);
}

TEST(EnsureDaemonTest, Table) {
  const std::string label = "com.norvale.watchdog";
  const std::string print = "print system/" + label;
  const std::string kick = "kickstart -k system/" + label;
  struct Case {
    const char* name;
    bool plist;
    std::vector<Answer> answers;
    std::vector<std::string> calls;  // "bootstrap" stands for the full bootstrap line
    std::vector<std::string> reports;
  } cases[] = {
      {"plist missing", false, {}, {}, {"daemon plist missing for com.norvale.watchdog at PLIST"}},
      {"loaded and running", true, {{"print", 1, 0, kRunning}}, {print}, {}},
      {"loaded, not running",
       true,
       {{"print", 1, 0, kNotRunning}, {"kickstart", 1, 0, ""}},
       {print, kick},
       {"kickstarted com.norvale.watchdog"}},
      {"running only in a nested section",
       true,
       {{"print", 1, 0, kNestedRunning}, {"kickstart", 1, 0, ""}},
       {print, kick},
       {"kickstarted com.norvale.watchdog"}},
      {"loaded, not running, kickstart fails",
       true,
       {{"print", 1, 0, kNotRunning}, {"kickstart", 1, 1, "\n  Boom.\n"}},
       {print, kick},
       {"launchctl kickstart com.norvale.watchdog: exit status 1 (Boom.)"}},
      {"not loaded, bootstrapped and running",
       true,
       {{"print", 1, 113, kUnknownService}, {"bootstrap", 1, 0, ""}, {"print", 2, 0, kRunning}},
       {print, "bootstrap", print},
       {"bootstrapped com.norvale.watchdog"}},
      {"not loaded, bootstrapped but not running",
       true,
       {{"print", 1, 113, kUnknownService},
        {"bootstrap", 1, 0, ""},
        {"print", 2, 0, kNotRunning},
        {"kickstart", 1, 0, ""}},
       {print, "bootstrap", print, kick},
       {"bootstrapped com.norvale.watchdog", "kickstarted com.norvale.watchdog"}},
      {"bootstrap fails but a peer got it running",
       true,
       {{"print", 1, 113, kUnknownService},
        {"bootstrap", 1, 5, kBootstrapFailed},
        {"print", 2, 0, kRunning}},
       {print, "bootstrap", print},
       {"launchctl bootstrap com.norvale.watchdog: exit status 5 (Bootstrap failed: 5: "
        "Input/output error\nTry re-running the command as root for richer errors.)"}},
      {"everything fails",
       true,
       {{"print", 1, 113, kUnknownService},
        {"bootstrap", 1, 5, kBootstrapFailed},
        {"print", 2, 113, kUnknownService},
        {"kickstart", 1, 113, kUnknownService}},
       {print, "bootstrap", print, kick},
       {"launchctl bootstrap com.norvale.watchdog: exit status 5 (Bootstrap failed: 5: "
        "Input/output error\nTry re-running the command as root for richer errors.)",
        "launchctl kickstart com.norvale.watchdog: exit status 113 (Could not find service "
        "\"com.norvale.watchdog\" in domain for system)"}},
  };
  for (const auto& c : cases) {
    FakeLaunchctl fake;
    Daemon daemon{label, fake.dir("com.norvale.watchdog.plist"), fake.dir("watchdog.pid")};
    if (c.plist) {
      ASSERT_TRUE(WriteFile(daemon.PlistPath, "<plist/>", 0644));
    }
    fake.answer(c.answers);
    std::vector<std::string> reports;
    ensureDaemonWith(
        fake.program(), [&](std::string_view l) { reports.emplace_back(l); }, daemon);

    std::vector<std::string> wantCalls, wantReports;
    for (const auto& call : c.calls) {
      wantCalls.push_back(call == "bootstrap" ? "bootstrap system " + daemon.PlistPath : call);
    }
    for (auto report : c.reports) {
      if (auto at = report.find("PLIST"); at != std::string::npos) {
        report.replace(at, 5, daemon.PlistPath);
      }
      wantReports.push_back(report);
    }
    EXPECT_THAT(fake.calls(), ElementsAreArray(wantCalls)) << c.name;
    EXPECT_THAT(reports, ElementsAreArray(wantReports)) << c.name;
  }
}

TEST(EnsureDaemonsTest, HandlesEachDaemonCompletelyInTurn) {
  FakeLaunchctl fake;
  Daemon watchdog{"com.norvale.watchdog", fake.dir("w.plist"), fake.dir("w.pid")};
  Daemon repair{"com.norvale.repair", fake.dir("r.plist"), fake.dir("r.pid")};
  Daemon bridge{"com.norvale.agent", fake.dir("absent.plist"), fake.dir("b.pid")};
  ASSERT_TRUE(WriteFile(watchdog.PlistPath, "<plist/>", 0644));
  ASSERT_TRUE(WriteFile(repair.PlistPath, "<plist/>", 0644));
  fake.answer({{"print", 1, 0, kNotRunning},
               {"kickstart", 1, 0, ""},
               {"print", 2, 113, ""},
               {"bootstrap", 1, 0, ""},
               {"print", 3, 0, kRunning}});
  std::vector<std::string> reports;
  ensureDaemonsWith(fake.program(), [&](std::string_view l) { reports.emplace_back(l); },
                    {bridge, watchdog, repair});
  EXPECT_THAT(fake.calls(), ElementsAreArray(std::vector<std::string>{
                                "print system/com.norvale.watchdog",
                                "kickstart -k system/com.norvale.watchdog",
                                "print system/com.norvale.repair",
                                "bootstrap system " + repair.PlistPath,
                                "print system/com.norvale.repair",
                            }));
  EXPECT_THAT(reports, ElementsAreArray(std::vector<std::string>{
                           "daemon plist missing for com.norvale.agent at " + bridge.PlistPath,
                           std::string("kickstarted com.norvale.watchdog"),
                           std::string("bootstrapped com.norvale.repair"),
                       }));
}

TEST(RestartDaemonTest, Table) {
  struct Case {
    const char* name;
    int rc;
    std::string out;
    std::string report;
  } cases[] = {
      {"success", 0, "", "kickstarted com.norvale.agent"},
      {"not loaded", 113, "Could not find service \"com.norvale.agent\" in domain for system\n",
       "launchctl kickstart com.norvale.agent: exit status 113 (Could not find service "
       "\"com.norvale.agent\" in domain for system)"},
  };
  for (const auto& c : cases) {
    FakeLaunchctl fake;
    fake.answer({{"kickstart", 1, c.rc, c.out}});
    std::vector<std::string> reports;
    // Only the label is used: the plist need not exist.
    Daemon bridge{"com.norvale.agent", "/nonexistent.plist", ""};
    restartDaemonWith(
        fake.program(), [&](std::string_view l) { reports.emplace_back(l); }, bridge);
    EXPECT_THAT(fake.calls(), ElementsAreArray({"kickstart -k system/com.norvale.agent"}))
        << c.name;
    EXPECT_THAT(reports, ElementsAreArray({c.report})) << c.name;
  }
  std::vector<std::string> reports;
  restartDaemonWith(
      "/nonexistent/launchctl", [&](std::string_view l) { reports.emplace_back(l); },
      Daemon{"com.norvale.agent", "", ""});
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_THAT(reports[0],
              ::testing::StartsWith(
                  "launchctl kickstart com.norvale.agent: start /nonexistent/launchctl: "));
  EXPECT_THAT(reports[0], ::testing::EndsWith(" ()"));
}

}  // namespace
}  // namespace norvale::supervisor
