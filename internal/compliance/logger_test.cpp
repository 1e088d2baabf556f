/*
 * Tests the compliance ledger through a fixture that opens a Logger over a fresh temporary
 * directory, decodes events.log line by line and runs the external ledger verifier against the
 * device public key. Tests then damage chain.json, events.log or the device identity between
 * appends. Each expects the chain to stay unbroken, with sequences counting from one and each
 * PreviousHash naming the prior EventHash. Other tests race helper processes, threads and SIGKILL
 * against the file lock. The last test checks that flockLedger's locks behave as BSD flock locks
 * do within one process.
 */
#include "internal/compliance/logger.h"

#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <random>

#include "internal/compliance/test_support.h"

namespace norvale::compliance {
namespace {

// Default device for open(); every event's DeviceUUID and chain.json's device_uuid are compared
// against it.
constexpr const char* kDevice = "6E1B0C2A-94F3-4D57-A1C8-3B2E7F90D4A6";

// Member order matters: paths is built from tmp, and files from paths.Dir, so the helpers read the
// very files the logger writes.
class LedgerTest : public ::testing::Test {
 protected:
  testing::TempDir tmp;
  Paths paths = testing::preparedPaths(tmp.path());
  LedgerFiles files{paths.Dir};
  testing::LogSink log;

  // Uses the three-argument New, which per the header goes through systemStorage(). A failed open
  // records a non-fatal failure and returns nullptr, so callers assert on the result. The version
  // "0.3.0" reappears in the startup payload.
  std::unique_ptr<Logger> open(const std::string& device = kDevice,
                               const std::string& process = "norvale-test") {
    auto l = New(Config{device, process, "", "0.3.0"}, log.fn(), paths);
    EXPECT_TRUE(l) << l.error().Text();
    return l ? std::move(*l) : nullptr;
  }

  // Keeps only lines decodeEvent accepts, so torn fragments and garbage drop out silently; a
  // missing events.log yields an empty vector.
  std::vector<Event> events() {
    std::vector<Event> out;
    for (const auto& line : testing::splitLines(ReadFile(files.Events()).value_or(""))) {
      if (auto e = decodeEvent(line)) out.push_back(*e);
    }
    return out;
  }

  // The verifier reads the ledger with the saved public key; tests check its exit status and its
  // final summary line.
  testing::RunResult verify() {
    return testing::runProcess(
        {NORVALE_LEDGER_BIN, "verify", "--pub", paths.PubPath, files.Events()}, tmp.path());
  }

  // Every decodable event, in file order, continues the one before it.
  void expectUnbrokenChain(size_t wantEvents) {
    // For three events this wants sequences 1, 2, 3 with PreviousHash "", then the first hash,
    // then the second.
    auto evs = events();
    ASSERT_EQ(evs.size(), wantEvents);
    for (size_t i = 0; i < evs.size(); ++i) {
      ASSERT_EQ(evs[i].Sequence, static_cast<int64_t>(i + 1)) << "event " << i;
      ASSERT_EQ(evs[i].PreviousHash, i == 0 ? "" : evs[i - 1].EventHash) << "event " << i;
    }
  }
};

// Neither chain.json nor the ledger exists yet, so New logs both fallbacks and leaves an empty
// events.log but no chain.json.
TEST_F(LedgerTest, FreshDeviceStartsAChainAtOne) {
  auto logger = open();
  ASSERT_TRUE(logger);
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].rfind("compliance: chain state unreadable (", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find("); rebuilding from ledger"), std::string::npos);
  EXPECT_EQ(lines[1].rfind("compliance: ledger unreadable (", 0), 0u) << lines[1];
  EXPECT_NE(lines[1].find("); starting fresh chain"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(files.Events().c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
  EXPECT_NE(::access(files.Chain().c_str(), F_OK), 0);  // New writes no chain.json

  log.clear();
  // chain.json is still absent at this first append, so the unreadable-state line appears once
  // more before the append writes it.
  ASSERT_TRUE(logger->Emit("pf_reloaded"));
  EXPECT_EQ(log.count("compliance: chain state unreadable"), 1u);
  auto evs = events();
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0].Sequence, 1);
  EXPECT_EQ(evs[0].PreviousHash, "");
  EXPECT_EQ(evs[0].Payload, "{}");
  EXPECT_EQ(evs[0].DeviceUUID, kDevice);
  EXPECT_EQ(evs[0].Process, "norvale-test");
  EXPECT_EQ(evs[0].BootID.size(), 16u);
  EXPECT_EQ(*ReadFile(files.Chain()),
            fmt::format(R"({{"device_uuid":"{}","last_sequence":1,"last_event_hash":"{}"}})",
                        kDevice, evs[0].EventHash));
  // The lock file must be private to its owner, with no group or other bits.
  ASSERT_EQ(::stat(files.Lock().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(LedgerTest, LifecycleEventsAndClose) {
  auto logger = open();
  logger->EmitStartup();
  HeartbeatPayload hb;
  hb.DNSPerInterface = std::map<std::string, std::string>{{"Wi-Fi", "127.0.0.1"}};
  hb.BridgeListening = true;
  ASSERT_TRUE(logger->EmitHeartbeat(hb));
  ASSERT_TRUE(logger->EmitHeartbeat(hb));
  HeartbeatPayload bare;  // no map, no time zone
  ASSERT_TRUE(logger->EmitHeartbeat(bare));
  ASSERT_TRUE(logger->Emit("dns_repaired",
                           {{"service", "Wi-Fi"}, {"old", "8.8.8.8"}, {"new", "127.0.0.1"}}));
  // After Close the test expects Emit to fail, and "late" never reaches the ledger.
  logger->Close("SIGTERM");
  auto after = logger->Emit("late");
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().Text().rfind("write ledger: ", 0), 0u) << after.error().Text();

  // Six events: startup, three heartbeats, dns_repaired and graceful_shutdown.
  auto evs = events();
  ASSERT_EQ(evs.size(), 6u);
  EXPECT_EQ(evs[0].Type, "startup");
  EXPECT_EQ(
      evs[0].Payload,
      fmt::format(R"({{"pid":{},"version":"0.3.0","system_boot_time":"1733000000"}})", ::getpid()));
  // Identical postures share a StateHash, yet each still gets its own EventHash and Signature.
  EXPECT_EQ(evs[1].StateHash, evs[2].StateHash);
  EXPECT_NE(evs[1].EventHash, evs[2].EventHash);
  EXPECT_NE(evs[1].Signature, evs[2].Signature);
  EXPECT_EQ(evs[1].StateHash, sha256Base64(evs[1].Payload));
  EXPECT_EQ(evs[3].Payload.find("timezone"), std::string::npos);
  // A heartbeat without the interface map still writes the key, as null, and leaves out timezone.
  EXPECT_EQ(evs[3].Payload.rfind(R"({"dns_per_interface":null,)", 0), 0u);
  EXPECT_EQ(evs[3].StateHash, sha256Base64(evs[3].Payload));
  // Payload keys come out in alphabetical order, not in the order the initializer lists them.
  EXPECT_EQ(evs[4].Payload, R"({"new":"127.0.0.1","old":"8.8.8.8","service":"Wi-Fi"})");
  EXPECT_EQ(evs[5].Type, "graceful_shutdown");
  EXPECT_EQ(evs[5].Payload, R"({"signal":"SIGTERM","uptime_seconds":0})");
  // Only the three heartbeats, indices 1 to 3, carry a StateHash.
  for (size_t i = 0; i < evs.size(); ++i) EXPECT_EQ(evs[i].StateHash.empty(), i < 1 || i > 3) << i;

  auto v = verify();
  EXPECT_EQ(v.status, 0) << v.output;
  EXPECT_EQ(v.output, "summary: lines=6 events=6 violations=0\n");
}

// With empty sysctl output the startup event reports boot time "0" instead of failing.
TEST_F(LedgerTest, StartupWithoutBootTimeSaysZero) {
  testing::writeFakeSysctl(paths.Sysctl, "", 1);
  auto logger = open();
  logger->EmitStartup();
  auto evs = events();
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_NE(evs[0].Payload.find(R"("system_boot_time":"0")"), std::string::npos);
}

// Each case appends, damages chain.json, then appends again, so total rises by two per case and
// ends at eight. A missing or garbled file is rebuilt from the ledger. A file for another device
// is reported and the in-memory head is used. An empty device logs neither line.
TEST_F(LedgerTest, DamagedChainStateIsRebuiltFromTheLedger) {
  struct Case {
    std::string name;
    std::function<void()> damage;
    size_t wantRebuildLogs;
    size_t wantRefreshFailures;
  };
  const Case cases[] = {
      {"deleted", [&] { ::unlink(files.Chain().c_str()); }, 1, 0},
      {"garbled", [&] { (void)WriteFile(files.Chain(), "{\"device_uuid\":", 0644); }, 1, 0},
      {"other device",
       [&] {
         (void)WriteFile(files.Chain(),
                         R"({"device_uuid":"OTHER","last_sequence":99,"last_event_hash":"x"})",
                         0644);
       },
       0, 1},
      {"no device",
       [&] { (void)WriteFile(files.Chain(), R"({"device_uuid":"","last_sequence":0})", 0644); }, 0,
       0},
  };
  auto logger = open();
  size_t total = 0;
  for (const auto& c : cases) {
    ASSERT_TRUE(logger->Emit("before"));
    c.damage();
    log.clear();
    ASSERT_TRUE(logger->Emit("after"));
    total += 2;
    EXPECT_EQ(log.count("compliance: chain state unreadable ("), c.wantRebuildLogs) << c.name;
    EXPECT_EQ(log.count(fmt::format(
                  "compliance: chain refresh failed (chain belongs to device OTHER, config is {}); "
                  "using in-memory chain",
                  kDevice)),
              c.wantRefreshFailures)
        << c.name;
    // The next append finds a good chain.json again.
    auto healed = loadChainState(files.Chain());
    ASSERT_TRUE(healed);
    EXPECT_EQ(healed->DeviceUUID, kDevice);
    EXPECT_EQ(healed->LastSequence, static_cast<int64_t>(total)) << c.name;
  }
  expectUnbrokenChain(total);
}

// The ledger is replaced by a single line at INT64_MAX. The next append reads that tail and must
// still record its event, which the test expects at INT64_MIN, chained to "H".
TEST_F(LedgerTest, HeadAtTheLargestSequenceStillRecordsTheEvent) {
  auto logger = open();
  Event last;
  last.DeviceUUID = kDevice;
  last.Sequence = INT64_MAX;
  last.Type = "e";
  last.EventHash = "H";
  last.Payload = "{}";
  ASSERT_TRUE(WriteFile(files.Events(), *encodeEvent(last) + "\n", 0644));
  ASSERT_TRUE(logger->Emit("e"));
  auto evs = events();
  ASSERT_EQ(evs.size(), 2u);
  EXPECT_EQ(evs[1].Sequence, INT64_MIN);
  EXPECT_EQ(evs[1].PreviousHash, "H");
}

TEST_F(LedgerTest, ChainStateAheadOfTheLedgerIsNotTrusted) {
  // chain.json naming events the ledger does not hold (lines lost to a
  // power cut under an older build, or a ledger cut back): the next event
  // continues the ledger's own last event, so the chain has no gap.
  struct Case {
    int kept;  // events left in the ledger
  };
  // kept=0 and kept=2 start from empty files. chain.json then claims sequence 5 with hash "gone",
  // yet the next event must be kept+1 and continue the ledger's real last event.
  for (Case c : {Case{0}, Case{2}}) {
    SCOPED_TRACE(c.kept);
    ::unlink(files.Events().c_str());
    ::unlink(files.Chain().c_str());
    auto logger = open();
    for (int i = 0; i < c.kept; ++i) ASSERT_TRUE(logger->Emit("kept"));
    ASSERT_TRUE(WriteFile(
        files.Chain(),
        fmt::format(R"({{"device_uuid":"{}","last_sequence":5,"last_event_hash":"gone"}})",
                    kDevice),
        0644));
    ASSERT_TRUE(logger->Emit("next"));
    // Releasing the logger before verifying leaves the ledger with no writer.
    logger.reset();
    expectUnbrokenChain(static_cast<size_t>(c.kept) + 1);
    EXPECT_EQ(verify().status, 0) << verify().output;
  }
}

TEST_F(LedgerTest, GarbledStateAndCutLastLineUseTheLastCompleteLine) {
  auto logger = open();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(logger->Emit("e"));
  logger.reset();
  std::string text = *ReadFile(files.Events());
  // The first 40 bytes of the ledger, with no newline, stand in for a torn fourth line.
  ASSERT_TRUE(WriteFile(files.Events(), text + text.substr(0, 40), 0644));  // a cut-off fourth line
  ASSERT_TRUE(WriteFile(files.Chain(), "not json", 0644));
  auto again = open();
  ASSERT_TRUE(again->Emit("next"));
  expectUnbrokenChain(4);
  // The fragment stays on its own line; the new event is not glued to it.
  auto lines = testing::splitLines(*ReadFile(files.Events()));
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[3], text.substr(0, 40));
  auto v = verify();
  EXPECT_EQ(v.status, 1);
  EXPECT_NE(v.output.find("line 4: not a valid event"), std::string::npos) << v.output;
  EXPECT_NE(v.output.find("summary: lines=5 events=4 violations=1"), std::string::npos) << v.output;
}

// Restoring the chain.json saved after "two" makes it lag the ledger by one. "four" from the
// second logger must be sequence 4, not 3. The first logger, whose memory says 3, must then write
// 5.
TEST_F(LedgerTest, ChainStateBehindTheLedgerDoesNotRepeatASequence) {
  // A writer that died after its ledger line but before saving chain.json.
  auto logger = open();
  ASSERT_TRUE(logger->Emit("one"));
  ASSERT_TRUE(logger->Emit("two"));
  std::string behind = *ReadFile(files.Chain());
  ASSERT_TRUE(logger->Emit("three"));
  ASSERT_TRUE(WriteFile(files.Chain(), behind, 0644));
  auto other = open();  // another program
  ASSERT_TRUE(other->Emit("four"));
  ASSERT_TRUE(logger->Emit("five"));
  expectUnbrokenChain(5);
  EXPECT_EQ(verify().status, 0);
}

TEST_F(LedgerTest, DeviceChangeArchivesTheOldLedger) {
  {
    auto a = open("DEVICE-A");
    ASSERT_TRUE(a->Emit("e"));
    ASSERT_TRUE(a->Emit("e"));
  }
  // acked.seq is written so that its archiving can be checked as well.
  ASSERT_TRUE(saveAckedSeq(systemStorage(), files.Acked(), 2));
  std::string oldLedger = *ReadFile(files.Events());
  log.clear();
  auto b = open("DEVICE-B");
  EXPECT_EQ(log.count("compliance: device changed from DEVICE-A to DEVICE-B; archiving old ledger"),
            1u);
  ASSERT_TRUE(b->Emit("e"));
  auto evs = events();
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0].Sequence, 1);
  EXPECT_EQ(evs[0].DeviceUUID, "DEVICE-B");
  EXPECT_EQ(evs[0].PreviousHash, "");

  // The three files went aside with one stamp; the others stayed.
  std::vector<std::string> archived;
  // Collects every directory entry beginning with "events.log.", "chain.json." or "acked.seq.", in
  // that order, so archived[0..2] line up with the three names.
  for (const char* name : {"events.log", "chain.json", "acked.seq"}) {
    std::string pattern = files.Dir + "/" + name + ".";
    auto listing = testing::runProcess({"/bin/ls", files.Dir}, tmp.path());
    for (const auto& entry : testing::splitLines(listing.output)) {
      if (entry.rfind(std::string(name) + ".", 0) == 0) archived.push_back(entry);
    }
  }
  ASSERT_EQ(archived.size(), 3u);
  // The stamp is 16 characters with 'T' at index 8 and 'Z' at index 15, shared by all three
  // archived files.
  std::string stamp = archived[0].substr(std::string("events.log.").size(), 16);
  EXPECT_EQ(stamp.size(), 16u);
  EXPECT_EQ(stamp[8], 'T');
  EXPECT_EQ(stamp[15], 'Z');
  EXPECT_EQ(archived[0], "events.log." + stamp + ".archived");
  EXPECT_EQ(archived[1], "chain.json." + stamp + ".archived");
  EXPECT_EQ(archived[2], "acked.seq." + stamp + ".archived");
  EXPECT_EQ(*ReadFile(files.Dir + "/" + archived[0]), oldLedger);
  // acked.seq is gone while boot.json and the key file stay in place.
  EXPECT_NE(::access(files.Acked().c_str(), F_OK), 0);
  EXPECT_EQ(::access(files.Boot().c_str(), F_OK), 0);
  EXPECT_EQ(::access(paths.KeyPath.c_str(), F_OK), 0);
}

// 4 processes × 750 appends must yield 3000 events with sequences 1..3000 and no gaps or repeats.
TEST_F(LedgerTest, ProcessesAppendingAtOnceFormOneChain) {
  constexpr int kProcs = 4, kEach = 750;
  { auto init = open(); }  // make the key before the race, as the programs' installer run would
  std::vector<pid_t> pids;
  for (int i = 0; i < kProcs; ++i) {
    pids.push_back(testing::spawnProcess({NORVALE_APPEND_HELPER, tmp.path(), kDevice,
                                          std::to_string(kEach), "proc-" + std::to_string(i)}));
    ASSERT_GT(pids.back(), 0);
  }
  for (pid_t pid : pids) EXPECT_EQ(testing::waitProcess(pid), 0);
  expectUnbrokenChain(kProcs * kEach);
  auto v = verify();
  EXPECT_EQ(v.status, 0) << v.output.substr(0, 2000);
  EXPECT_EQ(v.output, fmt::format("summary: lines={0} events={0} violations=0\n", kProcs * kEach));
}

// With no key made beforehand every helper may try to create one; verification against the single
// saved public key passes only if all events were signed with the same key.
TEST_F(LedgerTest, FreshDeviceRaceSignsWithOneKey) {
  // No key yet: every process must end up with the key that won.
  constexpr int kProcs = 4;
  std::vector<pid_t> pids;
  for (int i = 0; i < kProcs; ++i) {
    pids.push_back(testing::spawnProcess({NORVALE_APPEND_HELPER, tmp.path(), kDevice, "20"}));
  }
  for (pid_t pid : pids) EXPECT_EQ(testing::waitProcess(pid), 0);
  auto v = verify();
  EXPECT_EQ(v.status, 0) << v.output.substr(0, 2000);
}

// Each round waits up to 20000 × 100 µs, about 2 s, for the ledger to grow 4000 bytes. It then
// kills the three helpers at random delays under 1.5 ms, so kills land mid-append.
TEST_F(LedgerTest, KilledWritersNeverRepeatASequence) {
  { auto init = open(); }
  std::mt19937 rng(::getpid());
  auto ledgerSize = [&] {
    struct stat st {};
    return ::stat(files.Events().c_str(), &st) == 0 ? st.st_size : 0;
  };
  for (int round = 0; round < 20; ++round) {
    off_t before = ledgerSize();
    std::vector<pid_t> pids;
    for (int i = 0; i < 3; ++i)
      pids.push_back(testing::spawnProcess({NORVALE_APPEND_HELPER, tmp.path(), kDevice, "0"}));
    // Kill only once they append, at scattered moments within appends.
    for (int i = 0; i < 20000 && ledgerSize() < before + 4000; ++i) {
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    for (pid_t pid : pids) {
      std::this_thread::sleep_for(std::chrono::microseconds(rng() % 1500));
      ::kill(pid, SIGKILL);
    }
    for (pid_t pid : pids) testing::waitProcess(pid);
  }
  // A clean final run must extend whatever the killed rounds left; the verifier may report torn
  // lines but nothing else.
  auto finish = testing::runProcess({NORVALE_APPEND_HELPER, tmp.path(), kDevice, "3"}, tmp.path());
  ASSERT_EQ(finish.status, 0);
  auto evs = events();
  ASSERT_GT(evs.size(), 3u);
  expectUnbrokenChain(evs.size());
  // Only cut-off lines may be reported, never a chain break.
  auto v = verify();
  for (const auto& line : testing::splitLines(v.output)) {
    if (line.rfind("summary:", 0) == 0) continue;
    EXPECT_TRUE(line.find("not a valid event") != std::string::npos) << line;
  }
}

// 4 threads × 50 emits plus 20 heartbeats must interleave into exactly 220 chained events.
TEST_F(LedgerTest, ConcurrentThreadsOfOneProcess) {
  auto logger = open();
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 50; ++i) EXPECT_TRUE(logger->Emit("t", {{"i", std::to_string(i)}}));
      });
    }
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) EXPECT_TRUE(logger->EmitHeartbeat(HeartbeatPayload{}));
    });
  }
  expectUnbrokenChain(220);
}

// flock locks belong to the open file description, so a second open in the same process still
// contends with the first.
TEST(Flock, ExclusiveLocksExcludeEachOtherWithinOneProcess) {
  testing::TempDir tmp;
  std::string lockPath = tmp / "sub/events.lock";
  auto first = flockLedger(lockPath, LockMode::Exclusive);
  ASSERT_TRUE(first) << first.error().Text();
  std::atomic<bool> acquired{false};
  std::jthread waiter([&] {
    auto second = flockLedger(lockPath, LockMode::Exclusive);
    acquired = second.has_value();
  });
  // Shared locks coexist with each other, not with the exclusive one held above.
  int fd = ::open(lockPath.c_str(), O_RDWR);
  // A non-blocking shared attempt must fail while the exclusive lock is held.
  EXPECT_NE(::flock(fd, LOCK_SH | LOCK_NB), 0);
  ::close(fd);
  // The waiter is still blocked in its exclusive flockLedger at this point.
  EXPECT_FALSE(acquired);
  first->Unlock();
  waiter.join();
  EXPECT_TRUE(acquired);
  // Shared locks taken through two separate opens coexist.
  auto s1 = flockLedger(lockPath, LockMode::Shared);
  auto s2 = flockLedger(lockPath, LockMode::Shared);
  EXPECT_TRUE(s1 && s2);
}

}  // namespace
}  // namespace norvale::compliance
