#include "cmd/norvale-repair/repair.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/file.h"

namespace norvale::repair {
namespace {

namespace fs = std::filesystem;
namespace sv = norvale::supervisor;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

struct Recorded {
  std::string type;
  compliance::Payload payload;
  bool operator==(const Recorded&) const = default;
};

// Stands in for the ledger and remembers what was appended.
class RecordingLogger : public compliance::Logger {
 public:
  std::vector<Recorded> events;
  Status Emit(const compliance::EventType& type, const compliance::Payload& payload) override {
    events.push_back({type, payload});
    return {};
  }
  Status Emit(const compliance::EventType& type) override { return Emit(type, {}); }
  void EmitStartup() override {}
  Status EmitHeartbeat(const compliance::HeartbeatPayload&) override { return {}; }
  void Close(const std::string&) override {}
  void StartUploader(std::stop_token) override {}
  std::string PublicKeyBase64() const override { return std::string(43, 'A'); }
  void Flush() override {}
};

TEST(RestoreEventType, FollowsThePathOfEachProtectedFile) {
  struct Case {
    std::string path;
    bool binary;
    bool plist;
    std::string type;
  };
  const std::vector<Case> cases = {
      {"/usr/local/norvale/norvale-dns-bridge", true, false, "binary_restored"},
      {"/usr/local/norvale/norvale-watchdog", true, false, "binary_restored"},
      {"/usr/local/norvale/norvale-repair", true, false, "binary_restored"},
      {"/usr/local/bin/norvale-ctl", true, false, "binary_restored"},
      {"/Library/LaunchDaemons/com.norvale.agent.plist", false, true, "plist_restored"},
      // The marker test wins over the file name's ending.
      {"/Library/LaunchDaemons/com.norvale.watchdog.plist", true, true, "binary_restored"},
      {"/Library/LaunchDaemons/com.norvale.repair.plist", true, true, "binary_restored"},
      {"/etc/pf.anchors/com.norvale", false, false, "config_restored"},
      {"/usr/local/norvale/config", false, false, "config_restored"},
      // Boundaries of the property-list test: more than six characters.
      {"a.plist", false, true, "plist_restored"},
      {".plist", false, false, "config_restored"},
      {"/x/y.ctl", true, false, "binary_restored"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isBinary(c.path), c.binary) << c.path;
    EXPECT_EQ(isPlist(c.path), c.plist) << c.path;
    EXPECT_EQ(restoreEventType(c.path), c.type) << c.path;
  }
}

TEST(RestoreEventType, CoversTheLibraryTable) {
  // Every entry of the shipped table maps to the type its kind asks for.
  ASSERT_EQ(sv::ProtectedFiles.size(), 9u);
  std::vector<std::string> types;
  for (const auto& e : sv::ProtectedFiles) types.push_back(restoreEventType(e.Path));
  EXPECT_THAT(types, ElementsAre("binary_restored", "binary_restored", "binary_restored",
                                 "binary_restored", "plist_restored", "binary_restored",
                                 "binary_restored", "config_restored", "config_restored"));
}

class RepairFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "repair-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root = tmpl;
    fs::create_directories(root / "sealed");
    fs::create_directories(root / "live");
  }
  void TearDown() override { fs::remove_all(root); }

  sv::ProtectedFile entry(const std::string& live, const std::string& sealed, uint32_t mode) {
    return {(root / "live" / live).string(), (root / "sealed" / sealed).string(), mode};
  }
  static void put(const std::string& path, std::string_view content, mode_t mode) {
    ASSERT_TRUE(WriteFile(path, content, mode));
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  }
  static mode_t modeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }
  static std::string contentOf(const std::string& path) {
    auto r = ReadFile(path);
    EXPECT_TRUE(r.has_value()) << path;
    return r.value_or("");
  }

  void run(const std::vector<sv::ProtectedFile>& table, compliance::Logger* clog) {
    repairProtectedFiles(
        table, [this](std::string_view line) { lines.emplace_back(line); }, clog);
  }

  fs::path root;
  std::vector<std::string> lines;
  RecordingLogger ledger;
};

TEST_F(RepairFilesTest, RestoresMissingAndModifiedFilesWithTheirEventTypes) {
  // Names carry the markers the event type is read from.
  auto prog = entry("norvale-watchdog", "norvale-watchdog", 0755);
  auto agent = entry("com.norvale.agent.plist", "com.norvale.agent.plist", 0644);
  auto wdPlist = entry("com.norvale.watchdog.plist", "com.norvale.watchdog.plist", 0644);
  auto config = entry("config", "config", 0600);
  put(prog.SealedPath,
      "\x7f"
      "ELF program",
      0755);
  put(agent.SealedPath, "<plist>agent</plist>", 0644);
  put(wdPlist.SealedPath, "<plist>watchdog</plist>", 0644);
  put(config.SealedPath, "NORVALE_API=https://r.example\n", 0600);
  // The program is gone; the others differ from their sealed copies.
  put(agent.Path, "<plist>agent</plisT>", 0644);
  put(wdPlist.Path, "<plist>", 0644);
  put(config.Path, "NORVALE_API=https://r.examplf\n", 0644);

  run({prog, agent, wdPlist, config}, &ledger);

  EXPECT_THAT(lines, ElementsAre("restored " + prog.Path + " (reason: missing)",
                                 "restored " + agent.Path + " (reason: modified)",
                                 "restored " + wdPlist.Path + " (reason: modified)",
                                 "restored " + config.Path + " (reason: modified)"));
  EXPECT_THAT(
      ledger.events,
      ElementsAre(Recorded{"binary_restored", {{"path", prog.Path}, {"reason", "missing"}}},
                  Recorded{"plist_restored", {{"path", agent.Path}, {"reason", "modified"}}},
                  Recorded{"binary_restored", {{"path", wdPlist.Path}, {"reason", "modified"}}},
                  Recorded{"config_restored", {{"path", config.Path}, {"reason", "modified"}}}));
  for (const auto& e : {prog, agent, wdPlist, config}) {
    EXPECT_EQ(contentOf(e.Path), contentOf(e.SealedPath)) << e.Path;
    EXPECT_EQ(modeOf(e.Path), e.Mode) << e.Path;
    EXPECT_FALSE(fs::exists(e.Path + sv::kRestoreSuffix)) << e.Path;
    if (::geteuid() == 0) {
      struct stat st {};
      ASSERT_EQ(::stat(e.Path.c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, 0u);
      EXPECT_EQ(st.st_gid, 0u);
    }
  }

  // A second pass finds everything in order and says nothing.
  lines.clear();
  ledger.events.clear();
  run({prog, agent, wdPlist, config}, &ledger);
  EXPECT_THAT(lines, IsEmpty());
  EXPECT_THAT(ledger.events, IsEmpty());
}

TEST_F(RepairFilesTest, RightContentWithWrongModeIsFixedSilently) {
  auto prog = entry("norvale-repair", "norvale-repair", 0755);
  put(prog.SealedPath, "program", 0755);
  put(prog.Path, "program", 0777);
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(prog.Path.c_str(), 1234, 1234), 0);
  }

  run({prog}, &ledger);

  EXPECT_EQ(modeOf(prog.Path), 0755u);
  if (::geteuid() == 0) {
    struct stat st {};
    ASSERT_EQ(::stat(prog.Path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 1234u) << "the owner of an unchanged file is left alone";
  }
  EXPECT_THAT(lines, IsEmpty());
  EXPECT_THAT(ledger.events, IsEmpty());
}

TEST_F(RepairFilesTest, UnwatchedAndUnreadableEntriesAreSkippedOnTheirOwn) {
  auto noSeal = entry("norvale-ctl", "norvale-ctl", 0755);  // no sealed copy at all
  auto dirLive = entry("config", "config", 0600);           // a directory stands at the live path
  auto dirSealed = entry("com.norvale", "com.norvale.pf", 0644);  // the sealed copy is unreadable
  auto good = entry("norvale-dns-bridge", "norvale-dns-bridge", 0755);
  put(noSeal.Path, "anything", 0600);
  put(dirLive.SealedPath, "A=1\n", 0600);
  fs::create_directory(dirLive.Path);
  fs::create_directory(dirSealed.SealedPath);
  put(good.SealedPath, "bridge", 0755);

  for (int pass = 0; pass < 2; ++pass) {
    lines.clear();
    run({noSeal, dirLive, dirSealed, good}, &ledger);
    // Reported on every pass; the later entries are still handled.
    ASSERT_EQ(lines.size(), pass == 0 ? 3u : 2u) << ::testing::PrintToString(lines);
    EXPECT_TRUE(lines[0].starts_with("read " + dirLive.Path + ": ")) << lines[0];
    EXPECT_TRUE(lines[1].starts_with("read sealed " + dirSealed.SealedPath + ": ")) << lines[1];
  }
  EXPECT_EQ(lines.size(), 2u);
  EXPECT_TRUE(fs::is_directory(dirLive.Path));
  EXPECT_EQ(contentOf(noSeal.Path), "anything");
  EXPECT_EQ(modeOf(noSeal.Path), 0600u);
  EXPECT_EQ(contentOf(good.Path), "bridge");
  EXPECT_THAT(ledger.events, ElementsAre(Recorded{"binary_restored",
                                                  {{"path", good.Path}, {"reason", "missing"}}}));
}

TEST_F(RepairFilesTest, FailedRestorationIsLoggedAndNotRecorded) {
  // The live file's directory does not exist, so nothing can be put there.
  sv::ProtectedFile prog{(root / "gone" / "norvale-ctl").string(),
                         (root / "sealed" / "norvale-ctl").string(), 0755};
  put(prog.SealedPath, "ctl", 0755);

  run({prog}, &ledger);

  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("restore " + prog.Path + ": ")) << lines[0];
  EXPECT_THAT(ledger.events, IsEmpty());
  EXPECT_FALSE(fs::exists(root / "gone"));
}

TEST_F(RepairFilesTest, LeftoverOrPlantedTemporaryFileDoesNotMisdirectTheRestore) {
  auto prog = entry("norvale-watchdog", "norvale-watchdog", 0755);
  auto cfg = entry("config", "config", 0600);
  put(prog.SealedPath, "watchdog program", 0755);
  put(cfg.SealedPath, "SECRET=1\n", 0600);
  put(prog.Path, "tampered", 0755);
  put(cfg.Path, "tampered", 0600);
  // A leftover from an interrupted attempt, longer and of another mode.
  put(prog.Path + sv::kRestoreSuffix, "a much longer leftover temporary content", 0666);
  // A link planted at the temporary name, aiming at a file root must not write.
  std::string victim = (root / "victim").string();
  put(victim, "untouched", 0644);
  fs::create_symlink(victim, cfg.Path + sv::kRestoreSuffix);

  run({prog, cfg}, &ledger);

  EXPECT_EQ(contentOf(prog.Path), "watchdog program");
  EXPECT_EQ(modeOf(prog.Path), 0755u);
  EXPECT_EQ(contentOf(cfg.Path), "SECRET=1\n");
  EXPECT_EQ(modeOf(cfg.Path), 0600u);
  EXPECT_FALSE(fs::is_symlink(cfg.Path));
  EXPECT_EQ(contentOf(victim), "untouched");
  EXPECT_EQ(modeOf(victim), 0644u);
  EXPECT_EQ(ledger.events.size(), 2u);
}

TEST_F(RepairFilesTest, WithoutLedgerFilesAreStillRestoredAndLogged) {
  auto cfg = entry("config", "config", 0600);
  put(cfg.SealedPath, "", 0600);  // an empty sealed copy is still the truth
  put(cfg.Path, "not empty", 0600);

  run({cfg}, nullptr);

  EXPECT_EQ(contentOf(cfg.Path), "");
  EXPECT_THAT(lines, ElementsAre("restored " + cfg.Path + " (reason: modified)"));
}

// launchctl as the peers' check sees it: each job's "print" answer, and
// whether "bootstrap" and "kickstart" succeed.
struct FakeLaunchctl {
  std::map<std::string, std::vector<sv::CommandResult>> prints;  // by label, one per call
  bool bootstrapOK = true;
  bool kickstartOK = true;
  std::vector<std::string> calls;

  sv::Runner runner() {
    return [this](const std::string&, const std::vector<std::string>& args) -> sv::CommandResult {
      calls.push_back(args.at(0) + " " + args.back());
      const std::string& verb = args.at(0);
      if (verb == "print") {
        std::string label = args.back().substr(std::string("system/").size());
        auto& answers = prints[label];
        EXPECT_FALSE(answers.empty()) << "unexpected print of " << label;
        if (answers.empty()) return sv::CommandResult::Of("", "", Error("exit status 99"));
        auto answer = answers.front();
        if (answers.size() > 1) answers.erase(answers.begin());
        return answer;
      }
      bool ok = verb == "bootstrap" ? bootstrapOK : kickstartOK;
      return sv::CommandResult::Of("", ok ? "" : "refused\n",
                                   ok ? std::nullopt : std::optional(Error("exit status 1")));
    };
  }
};

const sv::CommandResult kRunning = sv::CommandResult::Of("system/x = {\n\tstate = running\n}\n");
const sv::CommandResult kStopped =
    sv::CommandResult::Of("system/x = {\n\tstate = not running\n}\n");
const sv::CommandResult kNotLoaded = sv::CommandResult::Of(
    "", "Could not find service \"x\" in domain for system\n", Error("exit status 113"));

TEST_F(RepairFilesTest, PeersStartedAgainAreRecorded) {
  const sv::Daemon bridge{"com.norvale.agent", (root / "agent.plist").string(), ""};
  const sv::Daemon watchdog{"com.norvale.watchdog", (root / "watchdog.plist").string(), ""};
  put(bridge.PlistPath, "<plist/>", 0644);
  put(watchdog.PlistPath, "<plist/>", 0644);
  const Recorded bridgeRestarted{"daemon_restarted", {{"daemon", "com.norvale.agent"}}};
  const Recorded watchdogRestarted{"daemon_restarted", {{"daemon", "com.norvale.watchdog"}}};

  struct Case {
    std::string name;
    std::vector<sv::CommandResult> bridgePrints, watchdogPrints;
    bool bootstrapOK, kickstartOK;
    std::vector<Recorded> want;
  };
  const std::vector<Case> cases = {
      {"both running", {kRunning}, {kRunning}, true, true, {}},
      {"bridge stopped, kickstarted", {kStopped}, {kRunning}, true, true, {bridgeRestarted}},
      {"watchdog unloaded, bootstrapped",
       {kRunning},
       {kNotLoaded, kRunning},
       true,
       true,
       {watchdogRestarted}},
      {"both stopped", {kStopped}, {kStopped}, true, true, {bridgeRestarted, watchdogRestarted}},
      {"kickstart refused: nothing started, nothing recorded",
       {kStopped},
       {kRunning},
       true,
       false,
       {}},
      {"bootstrap refused and still not running: kickstart refused too",
       {kNotLoaded, kNotLoaded},
       {kRunning},
       false,
       false,
       {}},
  };
  for (const Case& c : cases) {
    FakeLaunchctl fake;
    fake.prints["com.norvale.agent"] = c.bridgePrints;
    fake.prints["com.norvale.watchdog"] = c.watchdogPrints;
    fake.bootstrapOK = c.bootstrapOK;
    fake.kickstartOK = c.kickstartOK;
    RecordingLogger recorded;
    ensurePeers(
        {bridge, watchdog}, fake.runner(), [](std::string_view) {}, &recorded);
    EXPECT_EQ(recorded.events, c.want) << c.name;
    // Without a ledger the same checks run and nothing breaks.
    ensurePeers(
        {bridge, watchdog}, fake.runner(), [](std::string_view) {}, nullptr);
  }
}

}  // namespace
}  // namespace norvale::repair
