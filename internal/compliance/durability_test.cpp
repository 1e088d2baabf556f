// Crashes and failing disks under the ledger: every point of an append at
// which the process can die or the power can go, checked with the offline
// verifier after a restart; and the log lines that make failures visible.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "internal/compliance/fault_storage.h"
#include "internal/compliance/logger.h"
#include "internal/compliance/test_support.h"

namespace norvale::compliance {
namespace {

constexpr const char* kCrashDevice = "0D3A5F1E-7C42-4B9A-8E61-5A2C9B7D3F08";

enum class Crash { ProcessDies, ProcessDiesMidWrite, PowerCut };

const char* name(Crash c) {
  switch (c) {
    case Crash::ProcessDies:
      return "process dies";
    case Crash::ProcessDiesMidWrite:
      return "process dies halfway through the write";
    case Crash::PowerCut:
      return "power cut";
  }
  return "";
}

class Durability : public ::testing::Test {
 protected:
  testing::TempDir tmp;
  Paths paths = testing::preparedPaths(tmp.path());
  LedgerFiles files{paths.Dir};
  testing::LogSink log;

  std::unique_ptr<Logger> open(Storage& fs) {
    auto l = New(Config{kCrashDevice, "norvale-test", "", "0.3.0"}, log.fn(), paths, fs);
    EXPECT_TRUE(l) << l.error().Text();
    return l ? std::move(*l) : nullptr;
  }

  std::vector<Event> events() {
    std::vector<Event> out;
    for (const auto& line : testing::splitLines(ReadFile(files.Events()).value_or(""))) {
      if (auto e = decodeEvent(line)) out.push_back(*e);
    }
    return out;
  }

  testing::RunResult verify() {
    return testing::runProcess(
        {NORVALE_LEDGER_BIN, "verify", "--pub", paths.PubPath, files.Events()}, tmp.path());
  }
};

// The writes of one append, in the order that makes it durable: the line is
// on disk before chain.json names it.
const std::vector<std::string> kAppendOps = {
    "write events.log",
    "sync events.log",
    "open chain.json",
    "write chain.json",
};

TEST_F(Durability, AnAppendSyncsItsLineBeforeNamingItInTheChainHead) {
  testing::FaultStorage fs({paths.Dir});
  auto logger = open(fs);
  ASSERT_TRUE(logger->Emit("first"));
  fs.ops.clear();
  ASSERT_TRUE(logger->Emit("second"));
  EXPECT_EQ(fs.ops, kAppendOps);
}

TEST_F(Durability, CrashAtEveryWriteOfAnAppendLeavesNoGapAndNoFork) {
  struct Case {
    size_t completed;  // operations of the append that finished before the crash
    Crash crash;
  };
  std::vector<Case> cases;
  for (size_t k = 0; k <= kAppendOps.size(); ++k) {
    for (Crash c : {Crash::ProcessDies, Crash::ProcessDiesMidWrite, Crash::PowerCut}) {
      bool isWrite = k < kAppendOps.size() && kAppendOps[k].starts_with("write");
      if (c == Crash::ProcessDiesMidWrite && !isWrite) continue;
      cases.push_back({k, c});
    }
  }
  for (const Case& c : cases) {
    std::string at =
        c.completed < kAppendOps.size() ? "at " + kAppendOps[c.completed] : "after the append";
    SCOPED_TRACE(std::string(name(c.crash)) + " " + at);
    testing::TempDir root;
    paths = testing::preparedPaths(root.path());
    files = LedgerFiles(paths.Dir);

    testing::FaultStorage fs({paths.Dir});
    auto logger = open(fs);
    ASSERT_TRUE(logger->Emit("one"));
    ASSERT_TRUE(logger->Emit("two"));
    fs.CrashAfter(fs.ops.size() + c.completed, c.crash == Crash::ProcessDiesMidWrite);
    bool reported = static_cast<bool>(logger->Emit("three"));
    logger.reset();
    if (c.crash == Crash::PowerCut) {
      fs.PowerCut();
    } else {
      fs.Revive();
    }

    // The restart: a new logger, as the next start of a program.
    auto again = open(fs);
    ASSERT_TRUE(again->Emit("after restart"));
    again.reset();

    auto evs = events();
    bool kept = evs.size() == 4;
    ASSERT_TRUE(evs.size() == 3 || kept) << evs.size();
    // An append that reported success survives whatever came after it.
    if (reported) {
      EXPECT_TRUE(kept);
    }
    std::vector<std::string> types;
    for (const auto& e : evs) types.push_back(e.Type);
    std::vector<std::string> want = {"one", "two"};
    if (kept) want.push_back("three");
    want.push_back("after restart");
    EXPECT_EQ(types, want);

    // No gap and no fork: the only complaint the verifier may have is the
    // fragment a write cut in half leaves on a line of its own.
    auto v = verify();
    for (const auto& line : testing::splitLines(v.output)) {
      if (line.starts_with("summary:")) continue;
      EXPECT_NE(line.find("not a valid event"), std::string::npos) << line;
      EXPECT_EQ(c.crash, Crash::ProcessDiesMidWrite) << line;
    }
    EXPECT_NE(v.output.find(fmt::format("events={} ", evs.size())), std::string::npos) << v.output;
  }
}

TEST_F(Durability, AcknowledgementSurvivesEveryCrashWholeAndNeverAhead) {
  // acked.seq holds 5; a pass saves 9. Whatever the crash, it reads 5 or 9
  // (never 0, which would send the whole ledger again), and 9 once the save
  // has reported success.
  const std::vector<std::string> saveOps = {"open acked.seq.tmp", "write acked.seq.tmp",
                                            "sync acked.seq.tmp", "rename acked.seq.tmp acked.seq",
                                            "syncdir"};
  ASSERT_TRUE(mkdirAll(paths.Dir, 0755));
  {
    testing::FaultStorage fs({paths.Dir});
    ASSERT_TRUE(saveAckedSeq(fs, files.Acked(), 9));
    EXPECT_EQ(fs.ops, saveOps);
  }
  for (size_t k = 0; k <= saveOps.size(); ++k) {
    for (Crash c : {Crash::ProcessDies, Crash::ProcessDiesMidWrite, Crash::PowerCut}) {
      SCOPED_TRACE(std::string(name(c)) + " after " + std::to_string(k) + " operations");
      ASSERT_TRUE(WriteFile(files.Acked(), "5\n", 0644));
      testing::FaultStorage fs({paths.Dir});
      fs.CrashAfter(k, c == Crash::ProcessDiesMidWrite);
      bool reported = static_cast<bool>(saveAckedSeq(fs, files.Acked(), 9));
      if (c == Crash::PowerCut) fs.PowerCut();
      int64_t got = loadAckedSeq(files.Acked());
      EXPECT_TRUE(got == 5 || got == 9) << got;
      if (reported) {
        EXPECT_EQ(got, 9);
      }
    }
  }
}

// Crash points for a start of a program that sets the ledger up: the
// operations `act` performs (recorded on a dry run), each one a place to
// crash, in each way that applies there. `prepare` builds the files that
// exist before; `check` looks at what a restart made of them.
struct SetupCase {
  size_t completed;
  Crash crash;
  std::string at;
};

std::vector<SetupCase> setupCases(const std::vector<std::string>& ops) {
  std::vector<SetupCase> cases;
  for (size_t k = 0; k <= ops.size(); ++k) {
    std::string at = k < ops.size() ? "at " + ops[k] : "after the last operation";
    for (Crash c : {Crash::ProcessDies, Crash::ProcessDiesMidWrite, Crash::PowerCut}) {
      bool isWrite = k < ops.size() && ops[k].starts_with("write");
      if (c == Crash::ProcessDiesMidWrite && !isWrite) continue;
      cases.push_back({k, c, at});
    }
  }
  return cases;
}

class SetupCrash : public Durability {
 protected:
  // The directories whose entries a power cut can take back.
  std::vector<std::string> dirs() { return {paths.Dir, dirOf(paths.KeyPath)}; }

  void fresh(testing::TempDir& root) {
    paths = testing::preparedPaths(root.path());
    files = LedgerFiles(paths.Dir);
  }

  // One start of a program on `device`: open the ledger, append one event.
  bool start(Storage& fs, const char* device, const char* type) {
    auto l = New(Config{device, "norvale-test", "", "0.3.0"}, log.fn(), paths, fs);
    return l && (*l)->Emit(type);
  }

  // Verifies a ledger under device.pub; the only complaint allowed is the
  // fragment a write cut in half leaves (on a line of its own).
  void expectVerifies(const std::string& ledger, Crash crash, size_t wantEvents) {
    auto v = testing::runProcess({NORVALE_LEDGER_BIN, "verify", "--pub", paths.PubPath, ledger},
                                 dirOf(paths.PubPath));
    for (const auto& line : testing::splitLines(v.output)) {
      if (line.starts_with("summary:")) continue;
      EXPECT_NE(line.find("not a valid event"), std::string::npos) << ledger << ": " << line;
      EXPECT_EQ(crash, Crash::ProcessDiesMidWrite) << ledger << ": " << line;
    }
    EXPECT_NE(v.output.find(fmt::format("events={} ", wantEvents)), std::string::npos)
        << ledger << ": " << v.output;
  }

  std::vector<std::string> typesIn(const std::string& ledger, const std::string& device) {
    std::vector<std::string> out;
    for (const auto& line : testing::splitLines(ReadFile(ledger).value_or(""))) {
      auto e = decodeEvent(line);
      if (!e) continue;
      EXPECT_EQ(e->DeviceUUID, device) << ledger;
      out.push_back(e->Type);
    }
    return out;
  }

  std::vector<std::string> archives(const std::string& name) {
    std::vector<std::string> out;
    for (const auto& entry : std::filesystem::directory_iterator(paths.Dir)) {
      std::string file = entry.path().filename().string();
      if (file.starts_with(name + ".") && file.ends_with(".archived"))
        out.push_back(entry.path().string());
    }
    return out;
  }

  // Runs `start(NEW, "first")` crashing at every point, restarts, and
  // checks the new chain; `prepare` runs first on each fresh directory.
  template <class Prepare, class Check>
  void crashTable(Prepare prepare, Check check) {
    std::vector<std::string> ops;
    {
      testing::TempDir root;
      fresh(root);
      prepare();
      testing::FaultStorage fs(dirs());
      ASSERT_TRUE(start(fs, kCrashDevice, "first"));
      ops = fs.ops;
    }
    for (const SetupCase& c : setupCases(ops)) {
      SCOPED_TRACE(std::string(name(c.crash)) + " " + c.at);
      testing::TempDir root;
      fresh(root);
      prepare();
      testing::FaultStorage fs(dirs());
      fs.CrashAfter(c.completed, c.crash == Crash::ProcessDiesMidWrite);
      bool reported = start(fs, kCrashDevice, "first");
      if (c.crash == Crash::PowerCut) {
        fs.PowerCut();
      } else {
        fs.Revive();
      }
      // The restart.
      ASSERT_TRUE(start(fs, kCrashDevice, "after restart"))
          << ::testing::PrintToString(log.lines());

      auto types = typesIn(files.Events(), kCrashDevice);
      bool kept = types.size() == 2;
      if (reported) {
        EXPECT_TRUE(kept);
      }
      std::vector<std::string> want;
      if (kept) want.push_back("first");
      want.push_back("after restart");
      EXPECT_EQ(types, want);
      expectVerifies(files.Events(), c.crash, types.size());
      check(c);
    }
  }
};

TEST_F(SetupCrash, KeyCreationLeavesAWholeKeyAndItsPublicHalf) {
  // The first start on a fresh device: the key pair is created, then the
  // ledger. After any crash, the restart signs with a whole key whose
  // public half is in device.pub (which the verifier above relies on).
  crashTable([] {},
             [&](const SetupCase&) {
               auto seed = ReadFile(paths.KeyPath);
               ASSERT_TRUE(seed);
               ASSERT_EQ(seed->size(), kSeedSize);
               EXPECT_EQ(ReadFile(paths.PubPath).value_or(""),
                         publicKeyFileText(keyPairFromSeed(*seed).pub));
             });
}

TEST_F(SetupCrash, DeviceChangeArchivesTheOldChainWholeAndStartsAFreshOne) {
  // A ledger of another device with an acknowledgement: the start on the
  // new device moves all three aside. After any crash, the old chain is in
  // exactly one archived ledger, whole, and the new one starts at 1 with
  // nothing acknowledged (an old acked.seq left behind would hide the new
  // chain's first events from the uploader).
  constexpr const char* kOld = "9C1B7E2A-3D4F-4A5B-8C6D-7E8F9A0B1C2D";
  auto prepare = [&] {
    auto old = New(Config{kOld, "norvale-test", "", "0.3.0"}, log.fn(), paths);
    ASSERT_TRUE(old);
    for (const char* t : {"old one", "old two", "old three"}) ASSERT_TRUE((*old)->Emit(t));
    ASSERT_TRUE(saveAckedSeq(systemStorage(), files.Acked(), 2));
  };
  crashTable(prepare, [&](const SetupCase& c) {
    EXPECT_EQ(loadAckedSeq(files.Acked()), 0);
    auto ledgers = archives("events.log");
    ASSERT_EQ(ledgers.size(), 1u);
    EXPECT_EQ(typesIn(ledgers[0], kOld),
              (std::vector<std::string>{"old one", "old two", "old three"}));
    expectVerifies(ledgers[0], c.crash, 3);
    auto acks = archives("acked.seq");
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(loadAckedSeq(acks[0]), 2);
  });
}

TEST_F(Durability, FailuresAreLoggedOncePerDistinctErrorUntilTheNextSuccess) {
  testing::FaultStorage fs({paths.Dir});
  auto logger = open(fs);
  log.clear();
  auto& impl = static_cast<LoggerImpl&>(*logger);
  // A full disk: appends fail; one line until an append succeeds again.
  fs.FailOps("write events.log", ENOSPC);
  auto failed = logger->Emit("lost");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text().rfind("write ledger: ", 0), 0u) << failed.error().Text();
  EXPECT_FALSE(logger->Emit("lost too"));
  EXPECT_FALSE(logger->EmitHeartbeat({}));
  // A sync that fails is a failed append too: the event may not survive.
  fs.FailOps("sync events.log", EIO);
  EXPECT_FALSE(logger->Emit("not durable"));
  fs.FailOps("", 0);
  ASSERT_TRUE(logger->Emit("kept"));
  fs.FailOps("write events.log", ENOSPC);
  EXPECT_FALSE(logger->Emit("lost again"));
  fs.FailOps("", 0);

  // The chain head and the acknowledgement: the event or upload stands, the
  // failed save is logged once.
  fs.FailOps("open chain.json", EROFS);
  ASSERT_TRUE(logger->Emit("head not saved"));
  ASSERT_TRUE(logger->Emit("head not saved either"));
  fs.FailOps("", 0);
  testing::ReportServer server(tmp / "server");
  ASSERT_GT(server.port(), 0);
  auto uploader =
      New(Config{kCrashDevice, "norvale-test", server.url(), "0.3.0"}, log.fn(), paths, fs);
  ASSERT_TRUE(uploader);
  auto& up = static_cast<LoggerImpl&>(**uploader);
  fs.FailOps("open acked.seq", EROFS);
  up.uploadPending();
  up.uploadPending();  // sends the same again, fails the same way
  EXPECT_EQ(loadAckedSeq(files.Acked()), 0);
  fs.FailOps("", 0);

  auto lines = log.lines();
  std::vector<std::string> got;
  for (const auto& l : lines) {
    if (l.find("failed: ") != std::string::npos) got.push_back(l.substr(0, l.find("failed: ") + 6));
  }
  const std::vector<std::string> want = {
      "compliance: append failed",  // full disk
      "compliance: append failed",  // then a failing sync: another error
      "compliance: append failed",  // full again after a success
      "compliance: chain head save failed", "compliance: acked sequence save failed",
  };
  EXPECT_EQ(got, want) << ::testing::PrintToString(lines);
  EXPECT_EQ(log.count("No space left on device"), 2u);
  EXPECT_EQ(log.count("sync events.log"), 1u);

  // Both keep working once the disk does.
  ASSERT_TRUE(logger->Emit("healed"));
  up.uploadPending();
  EXPECT_EQ(loadAckedSeq(files.Acked()), impl.head().LastSequence);
  EXPECT_EQ(verify().status, 0) << verify().output;
}

}  // namespace
}  // namespace norvale::compliance
