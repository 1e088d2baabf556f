// Sealed segments: when events.log is sealed, how every process follows it,
// the verifier over a directory, and crashes at every step of a seal.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "internal/compliance/fault_storage.h"
#include "internal/compliance/logger.h"
#include "internal/compliance/segments.h"
#include "internal/compliance/test_support.h"

namespace norvale::compliance {
namespace {

constexpr const char* kSealDevice = "5B2E8C1A-9F3D-4C6E-A7B8-1D2E3F4A5B6C";
// About two events: every second or third append seals.
constexpr uint64_t kSmallSeal = 1200;

class Segments : public ::testing::Test {
 protected:
  testing::TempDir tmp;
  Paths paths = testing::preparedPaths(tmp.path());
  LedgerFiles files{paths.Dir};
  testing::LogSink log;

  std::unique_ptr<Logger> open(Storage& fs, std::string api = "", uint64_t seal = kSmallSeal) {
    Config cfg{kSealDevice, "norvale-test", std::move(api), "0.3.0"};
    cfg.SealBytes = seal;
    auto l = New(cfg, log.fn(), paths, fs);
    EXPECT_TRUE(l) << l.error().Text();
    return l ? std::move(*l) : nullptr;
  }
  std::unique_ptr<Logger> open() { return open(systemStorage()); }

  // The types of the events in the segments and events.log, in order.
  std::vector<std::string> chainTypes() {
    std::vector<std::string> out;
    auto segs = listSegments(paths.Dir);
    EXPECT_TRUE(segs);
    std::string text;
    for (const auto& s : *segs) text += readSegmentWhole(s).value_or("");
    text += ReadFile(files.Events()).value_or("");
    for (const auto& e : eventsOfText(text, kSealDevice, 0)) out.push_back(e.Type);
    return out;
  }

  std::vector<std::string> filesLike(std::string_view suffix) {
    std::vector<std::string> out;
    for (const auto& entry : std::filesystem::directory_iterator(paths.Dir)) {
      std::string name = entry.path().filename().string();
      if (name.starts_with("events.") && name.ends_with(suffix) && name != "events.log")
        out.push_back(name);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  testing::RunResult verifyDir() {
    return testing::runProcess({NORVALE_LEDGER_BIN, "verify", "--pub", paths.PubPath, paths.Dir},
                               tmp.path());
  }
};

std::vector<std::string> numbered(int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i <= to; ++i) out.push_back("e" + std::to_string(i));
  return out;
}

TEST_F(Segments, WithoutAServerALargeLedgerIsSealedCompressedAndTheChainContinues) {
  auto logger = open();
  for (const auto& t : numbered(1, 12)) ASSERT_TRUE(logger->Emit(t));
  auto sealed = filesLike(".log.gz");
  EXPECT_GE(sealed.size(), 3u);
  EXPECT_EQ(filesLike(".log"), std::vector<std::string>{}) << "plain copies left";
  EXPECT_EQ(chainTypes(), numbered(1, 12));
  auto segs = listSegments(paths.Dir);
  ASSERT_TRUE(segs);
  EXPECT_EQ(segs->front().first, 1);
  for (size_t i = 1; i < segs->size(); ++i) EXPECT_EQ((*segs)[i].first, (*segs)[i - 1].last + 1);
  auto v = verifyDir();
  EXPECT_EQ(v.status, 0) << v.output;
  EXPECT_EQ(v.output, "summary: lines=12 events=12 violations=0\n");
}

TEST_F(Segments, WithAServerOnlyAnAcknowledgedLedgerIsSealed) {
  const std::string api = "http://127.0.0.1:9";  // never reached: nothing is uploaded here
  auto logger = open(systemStorage(), api);
  for (const auto& t : numbered(1, 6)) ASSERT_TRUE(logger->Emit(t));
  EXPECT_EQ(filesLike(".gz"), std::vector<std::string>{});
  // Acknowledged up to 5 of 6: still not every event, still not sealed.
  ASSERT_TRUE(saveAckedSeq(systemStorage(), files.Acked(), 5));
  ASSERT_TRUE(logger->Emit("e7"));
  EXPECT_EQ(filesLike(".gz"), std::vector<std::string>{});
  ASSERT_TRUE(saveAckedSeq(systemStorage(), files.Acked(), 7));
  ASSERT_TRUE(logger->Emit("e8"));
  EXPECT_EQ(filesLike(".gz"), std::vector<std::string>{"events.1-7.log.gz"});
  EXPECT_EQ(chainTypes(), numbered(1, 8));
  EXPECT_EQ(verifyDir().status, 0);
}

TEST_F(Segments, EveryProcessFollowsTheLedgerAnotherOneSealed) {
  // Two handles on one ledger, as two programs: each seal by one moves the
  // file the other holds; the other must append to the new events.log, not
  // into the sealed segment.
  auto a = open();
  auto b = open();
  for (int i = 1; i <= 16; ++i) ASSERT_TRUE((i % 2 ? a : b)->Emit("e" + std::to_string(i)));
  EXPECT_GE(filesLike(".log.gz").size(), 4u);
  EXPECT_EQ(chainTypes(), numbered(1, 16));
  auto v = verifyDir();
  EXPECT_EQ(v.status, 0) << v.output;
}

TEST_F(Segments, AfterASealTheChainHeadComesFromTheSegment) {
  // chain.json gone and events.log just emptied by a seal: a new start
  // must continue the chain, not restart it at 1.
  {
    auto logger = open(systemStorage(), "", UINT64_MAX);
    for (const auto& t : numbered(1, 3)) ASSERT_TRUE(logger->Emit(t));
  }
  // Sealed by hand, as a seal that crashed before its next append leaves it.
  ASSERT_TRUE(sealLedger(systemStorage(), paths.Dir, 1, 3));
  ::unlink(files.Chain().c_str());
  auto again = open();
  ASSERT_TRUE(again->Emit("e4"));
  EXPECT_EQ(chainTypes(), numbered(1, 4));
  EXPECT_EQ(verifyDir().status, 0) << verifyDir().output;
}

TEST_F(Segments, UploadsReadTheSealedSegmentsWhenTheAcknowledgedPointLiesInOne) {
  // Sealed while no server was configured; then one is: every event goes,
  // from the first segment on, and the acknowledgement reaches the head.
  {
    auto logger = open();
    for (const auto& t : numbered(1, 12)) ASSERT_TRUE(logger->Emit(t));
  }
  ASSERT_GE(filesLike(".log.gz").size(), 3u);
  testing::ReportServer server(tmp / "server");
  ASSERT_GT(server.port(), 0);
  auto logger = open(systemStorage(), server.url());
  logger->Flush();
  EXPECT_EQ(loadAckedSeq(files.Acked()), 12);
  // Lost acknowledgement: back to a point inside the second segment.
  auto segs = listSegments(paths.Dir);
  ASSERT_TRUE(segs);
  ASSERT_TRUE(saveAckedSeq(systemStorage(), files.Acked(), (*segs)[1].first));
  logger->Flush();
  EXPECT_EQ(loadAckedSeq(files.Acked()), 12);
}

// A ledger of 16 events in four or more segments and events.log, kept as
// it was so that each case of a table starts from it.
class SealedLedger : public Segments {
 protected:
  void SetUp() override {
    auto logger = open();
    for (const auto& t : numbered(1, 16)) ASSERT_TRUE(logger->Emit(t));
    auto found = listSegments(paths.Dir);
    ASSERT_TRUE(found);
    segs = *found;
    ASSERT_GE(segs.size(), 4u);
    std::filesystem::copy(paths.Dir, saved / "copy");
  }
  void restore() {
    std::filesystem::remove_all(paths.Dir);
    std::filesystem::copy(saved / "copy", paths.Dir);
  }
  std::vector<Segment> segs;
  testing::TempDir saved;
};

using VerifyDir = SealedLedger;

TEST_F(VerifyDir, RemovedOrChangedSegmentsAreViolationsAndAnAnchorIsNot) {
  struct Case {
    std::string name;
    std::function<void()> change;
    int status;
    std::string want;  // a line of the output
  };
  const Case cases[] = {
      {"intact", [] {}, 0, "summary: lines=16 events=16 violations=0"},
      {"a middle segment removed", [&] { ::unlink(segs[1].path.c_str()); }, 1,
       fmt::format("sequence {} follows {} of", segs[2].first, segs[0].last)},
      {"the first segment removed without an anchor", [&] { ::unlink(segs[0].path.c_str()); }, 1,
       fmt::format("sequence {} at the start of the chain (want 1)", segs[1].first)},
      {"the first segment removed after an anchor",
       [&] {
         auto text = readSegmentWhole(segs[0]);
         auto evs = eventsOfText(*text, kSealDevice, 0);
         ASSERT_TRUE(saveAnchor(systemStorage(), paths.Dir,
                                Anchor{evs.back().Sequence, evs.back().EventHash}));
         ::unlink(segs[0].path.c_str());
       },
       0, fmt::format("chain starts at sequence {} after an anchor", segs[1].first)},
      {"an anchor that names another event",
       [&] {
         ASSERT_TRUE(saveAnchor(systemStorage(), paths.Dir, Anchor{segs[0].last, "forged"}));
         ::unlink(segs[0].path.c_str());
       },
       1, "previous_hash does not match the event_hash of the anchor"},
      {"a compressed segment changed",
       [&] {
         auto bytes = ReadFile(segs[1].path);
         ASSERT_TRUE(bytes);
         (*bytes)[bytes->size() / 2] ^= 0x20;
         ASSERT_TRUE(WriteFile(segs[1].path, *bytes, 0644));
       },
       1, "violations="},
      {"a compressed segment cut short",
       [&] {
         auto bytes = ReadFile(segs[1].path);
         ASSERT_TRUE(bytes);
         ASSERT_TRUE(WriteFile(segs[1].path, bytes->substr(0, bytes->size() - 12), 0644));
       },
       1, "the file ends before its end marker"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    restore();
    c.change();
    auto v = verifyDir();
    EXPECT_EQ(v.status, c.status) << v.output;
    EXPECT_NE(v.output.find(c.want), std::string::npos) << v.output;
  }
}

// ---- crashes during a seal ----

enum class SealCrash { ProcessDies, ProcessDiesMidWrite, PowerCut };

// Every place among `ops` a crash can strike, in each way that applies:
// halfway through a write only at a write.
struct CrashPoint {
  size_t completed;  // operations done before the crash
  SealCrash crash;
  std::string at;
};
std::vector<CrashPoint> crashPoints(const std::vector<std::string>& ops) {
  std::vector<CrashPoint> out;
  for (size_t k = 0; k <= ops.size(); ++k) {
    for (SealCrash c :
         {SealCrash::ProcessDies, SealCrash::ProcessDiesMidWrite, SealCrash::PowerCut}) {
      bool isWrite = k < ops.size() && ops[k].starts_with("write");
      if (c == SealCrash::ProcessDiesMidWrite && !isWrite) continue;
      out.push_back({k, c,
                     fmt::format("crash {} at {}", static_cast<int>(c),
                                 k < ops.size() ? ops[k] : "the end")});
    }
  }
  return out;
}

TEST_F(Segments, CrashAtEveryStepOfASealLosesNothingAndLeavesOneChain) {
  // Two events fill events.log past the seal size; the third append seals
  // it and then compresses the segment. The operations of that append are
  // recorded on a dry run, then each is a crash point.
  const uint64_t seal = 1;
  auto prepare = [&](Storage& fs) {
    auto l = open(fs, "", UINT64_MAX);
    ASSERT_TRUE(l->Emit("e1"));
    ASSERT_TRUE(l->Emit("e2"));
  };
  std::vector<std::string> ops;
  {
    prepare(systemStorage());
    testing::FaultStorage fs({paths.Dir});
    auto l = open(fs, "", seal);
    fs.ops.clear();
    ASSERT_TRUE(l->Emit("e3"));
    ops = fs.ops;
    ASSERT_NE(std::find(ops.begin(), ops.end(), "rename events.log events.1-2.log"), ops.end())
        << ::testing::PrintToString(ops);
    ASSERT_NE(std::find(ops.begin(), ops.end(), "remove events.1-2.log"), ops.end())
        << ::testing::PrintToString(ops);
  }
  for (const CrashPoint& p : crashPoints(ops)) {
    const size_t k = p.completed;
    const SealCrash crash = p.crash;
    SCOPED_TRACE(p.at);
    testing::TempDir root;
    paths = testing::preparedPaths(root.path());
    files = LedgerFiles(paths.Dir);
    prepare(systemStorage());

    testing::FaultStorage fs({paths.Dir});
    auto l = open(fs, "", seal);
    fs.CrashAfter(fs.ops.size() + k, crash == SealCrash::ProcessDiesMidWrite);
    bool reported = static_cast<bool>(l->Emit("e3"));
    l.reset();
    if (crash == SealCrash::PowerCut) {
      fs.PowerCut();
    } else {
      fs.Revive();
    }
    // The restart, which seals again when the first one did not.
    auto again = open(fs, "", seal);
    ASSERT_TRUE(again->Emit("after restart"));
    ASSERT_TRUE(again->Emit("and one more"));
    again.reset();

    auto types = chainTypes();
    std::vector<std::string> want = {"e1", "e2"};
    bool kept = types.size() == 5;
    if (reported) {
      EXPECT_TRUE(kept);
    }
    if (kept) want.push_back("e3");
    want.push_back("after restart");
    want.push_back("and one more");
    EXPECT_EQ(types, want);
    // No gap and no fork; the only complaint allowed is the fragment a
    // write cut in half leaves on a line of its own.
    auto v = verifyDir();
    for (const auto& line : testing::splitLines(v.output)) {
      if (line.starts_with("summary:")) continue;
      EXPECT_NE(line.find("not a valid event"), std::string::npos) << line;
      EXPECT_EQ(crash, SealCrash::ProcessDiesMidWrite) << line;
    }
    EXPECT_NE(v.output.find(fmt::format("events={} ", types.size())), std::string::npos)
        << v.output;
  }
}

TEST_F(Segments, TheArchiveOnAChangeOfDeviceMovesTheSegmentsToo) {
  {
    auto logger = open();
    for (const auto& t : numbered(1, 8)) ASSERT_TRUE(logger->Emit(t));
  }
  auto before = filesLike(".log.gz");
  ASSERT_FALSE(before.empty());
  ASSERT_TRUE(saveAnchor(systemStorage(), paths.Dir, Anchor{0, "of the old chain"}));
  Config other{"7A7A7A7A-0000-4000-8000-000000000001", "norvale-test", "", "0.3.0"};
  auto logger = New(other, log.fn(), paths);
  ASSERT_TRUE(logger);
  ASSERT_TRUE((*logger)->Emit("new device"));
  EXPECT_EQ(filesLike(".log.gz"), std::vector<std::string>{});
  EXPECT_EQ(filesLike(".archived").size(), before.size() + 1) << "segments and events.log";
  auto anchor = loadAnchor(paths.Dir);
  ASSERT_TRUE(anchor);
  EXPECT_FALSE(*anchor) << "the old chain's anchor moved aside";
  auto v = verifyDir();
  EXPECT_EQ(v.status, 0) << v.output;
  EXPECT_EQ(v.output, "summary: lines=1 events=1 violations=0\n");
}

// ---- retention ----

class Retention : public SealedLedger {
 protected:
  const std::chrono::system_clock::time_point later =
      std::chrono::system_clock::now() + std::chrono::hours(1);
  const std::chrono::system_clock::time_point earlier =
      std::chrono::system_clock::now() - std::chrono::hours(1);
};

TEST_F(Retention, OnlyOldAcknowledgedSegmentsGoAndTheNewestStays) {
  struct Case {
    std::string name;
    std::function<int64_t()> acked;
    bool old;        // the events are older than the cutoff
    size_t removed;  // segments, from the oldest
  };
  const Case cases[] = {
      {"all acknowledged and old: all but the newest", [&] { return int64_t{16}; }, true,
       segs.size() - 1},
      {"acknowledged into the second segment: only the first", [&] { return segs[1].last - 1; },
       true, 1},
      {"nothing acknowledged", [] { return int64_t{0}; }, true, 0},
      {"acknowledged but recent", [] { return int64_t{16}; }, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    restore();
    auto removed =
        removeExpiredSegments(systemStorage(), paths.Dir, c.acked(), c.old ? later : earlier);
    ASSERT_TRUE(removed) << removed.error().Text();
    EXPECT_EQ(*removed, c.removed);
    auto left = listSegments(paths.Dir);
    ASSERT_TRUE(left);
    EXPECT_EQ(left->size(), segs.size() - c.removed);
    auto anchor = loadAnchor(paths.Dir);
    ASSERT_TRUE(anchor);
    auto v = verifyDir();
    EXPECT_EQ(v.status, 0) << v.output;
    if (c.removed == 0) {
      EXPECT_FALSE(*anchor);
      EXPECT_EQ(chainTypes(), numbered(1, 16));
    } else {
      ASSERT_TRUE(*anchor);
      EXPECT_EQ((*anchor)->sequence, segs[c.removed - 1].last);
      EXPECT_EQ(chainTypes(), numbered(static_cast<int>(segs[c.removed].first), 16));
      EXPECT_NE(v.output.find(fmt::format("chain starts at sequence {} after an anchor",
                                          segs[c.removed].first)),
                std::string::npos)
          << v.output;
    }
  }
}

TEST_F(Retention, UsageCountsTheFilesOnDiskAndNamesTheOldestKeptEvent) {
  auto before = ledgerUsage(paths.Dir);
  ASSERT_TRUE(before);
  EXPECT_EQ(before->segments, segs.size());
  ASSERT_TRUE(before->oldest);
  EXPECT_EQ(before->oldest->Sequence, 1);
  uint64_t want = std::filesystem::file_size(files.Events());
  for (const auto& seg : segs) want += std::filesystem::file_size(seg.path);
  EXPECT_EQ(before->bytes, want);

  ASSERT_TRUE(removeExpiredSegments(systemStorage(), paths.Dir, 16, later));
  auto after = ledgerUsage(paths.Dir);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->segments, 1u);
  ASSERT_TRUE(after->oldest);
  EXPECT_EQ(after->oldest->Sequence, segs.back().first);
  EXPECT_LT(after->bytes, before->bytes);
}

TEST_F(Retention, CrashAtEveryStepOfARemovalLeavesAChainFromTheAnchor) {
  std::vector<std::string> ops;
  {
    testing::FaultStorage fs({paths.Dir});
    ASSERT_TRUE(removeExpiredSegments(fs, paths.Dir, 16, later));
    ops = fs.ops;
  }
  const int keptFrom = static_cast<int>(segs.back().first);
  for (const CrashPoint& p : crashPoints(ops)) {
    const size_t k = p.completed;
    const SealCrash crash = p.crash;
    SCOPED_TRACE(p.at);
    restore();
    testing::FaultStorage fs({paths.Dir});
    fs.CrashAfter(k, crash == SealCrash::ProcessDiesMidWrite);
    (void)removeExpiredSegments(fs, paths.Dir, 16, later);
    if (crash == SealCrash::PowerCut) fs.PowerCut();
    // Whatever is left is one chain, from 1 or from just after the anchor.
    auto v = verifyDir();
    EXPECT_EQ(v.status, 0) << v.output;
    auto types = chainTypes();
    ASSERT_FALSE(types.empty());
    EXPECT_EQ(types.back(), "e16");
    // The next run finishes the removal.
    ASSERT_TRUE(removeExpiredSegments(systemStorage(), paths.Dir, 16, later));
    EXPECT_EQ(chainTypes(), numbered(keptFrom, 16));
    v = verifyDir();
    EXPECT_EQ(v.status, 0) << v.output;
  }
}

}  // namespace
}  // namespace norvale::compliance
