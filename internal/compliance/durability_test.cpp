// Crashes and failing disks under the ledger: every point of an append at
// which the process can die or the power can go, checked with the offline
// verifier after a restart; and the log lines that make failures visible.

#include <gtest/gtest.h>

#include "internal/compliance/fault_storage.h"
#include "internal/compliance/logger.h"
#include "internal/compliance/test_support.h"

namespace norvale::compliance {
namespace {

constexpr const char* kDevice = "0D3A5F1E-7C42-4B9A-8E61-5A2C9B7D3F08";

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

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
    auto l = New(Config{kDevice, "norvale-test", "", "0.3.0"}, log.fn(), paths, fs);
    EXPECT_TRUE(l) << l.error().Text();
    return l ? std::move(*l) : nullptr;
  }

  std::vector<Event> events() {
    std::vector<Event> out;
    for (const auto& line : splitLines(ReadFile(files.Events()).value_or(""))) {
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
    for (const auto& line : splitLines(v.output)) {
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
  auto uploader = New(Config{kDevice, "norvale-test", server.url(), "0.3.0"}, log.fn(), paths, fs);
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
