// Blocks packed off the writer lane: a sealed block's row waits, held on its
// connection, until its pack is ready, and must then behave as if it had
// been written at once (on SQLite or PostgreSQL, as the run says).

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <thread>

#include <fmt/format.h>

#include "internal/compliance/event.h"
#include "internal/report/chain_store.h"
#include "internal/report/db.h"
#include "internal/report/group_commit.h"
#include "internal/report/schema.h"
#include "internal/report/test_support.h"

namespace norvale::report {
namespace {

constexpr UnixTime kNow = 1767323045;  // the events' clock: 2026-01-02T03:04:05Z

class ChainPendingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(db.error(), "");
    auto c = connect();
    ASSERT_TRUE(c);
    ASSERT_TRUE(migrateTo(*c, schemaVersion(), [](auto) {}));
  }

  std::unique_ptr<Db> connect() {
    auto c = openDatabase(db.url());
    EXPECT_TRUE(c) << c.error().Text();
    return c ? std::move(*c) : nullptr;
  }

  // Three events of a device of its own, as a block from sequence 1.
  std::vector<std::string> linesOf(const std::string& device) {
    testing::FakeDevice dev(device);
    std::vector<std::string> lines;
    for (int k = 0; k < 3; ++k)
      lines.push_back(dev.next("heartbeat", "{}", formatRFC3339(kNow + k * 30)));
    return lines;
  }

  static Status seal(Db& conn, const std::string& device, const std::vector<std::string>& lines) {
    std::vector<BlockEvent> events;
    for (size_t k = 0; k < lines.size(); ++k)
      events.push_back({lines[k], kNow + static_cast<UnixTime>(k) * 30, kNow + 100});
    return insertBlock(conn, device, 1, 1, events);
  }

  // Each device's stored blocks, as "device:first_seq" a row.
  std::vector<std::string> storedBlocks() {
    auto c = connect();
    if (!c) return {};
    auto rows = c->query("SELECT device_id, first_seq FROM chain_blocks ORDER BY device_id");
    EXPECT_TRUE(rows) << rows.error().Text();
    std::vector<std::string> out;
    if (rows)
      for (const auto& r : *rows) out.push_back(fmt::format("{}:{}", r.text(0), r.integer(1)));
    return out;
  }

  testing::TestDatabase db;
};

// The chain's lines as walkChain gives them.
Result<std::vector<std::string>> walked(Db& conn, const std::string& device) {
  std::vector<std::string> got;
  auto ok = walkChain(conn, device, 1, 0, 100,
                      [&](int64_t, std::string_view line) { got.emplace_back(line); });
  if (!ok) return Fail(ok.error());
  return got;
}

TEST_F(ChainPendingTest, AReadInTheSameTransactionSeesAHeldBlock) {
  auto conn = connect();
  ASSERT_TRUE(conn);
  const std::vector<std::string> lines = linesOf("DEV-R");
  // What each reader gives back of the block's three lines, read before the
  // block's held row has been sent.
  struct Case {
    const char* name;
    std::function<Result<std::vector<std::string>>(Db&)> read;
  };
  const Case cases[] = {
      {"walkChain", [](Db& c) { return walked(c, "DEV-R"); }},
      {"readEvents",
       [](Db& c) -> Result<std::vector<std::string>> {
         auto page = readEvents(c, {.device = "DEV-R", .limit = 10}, 1);
         if (!page) return Fail(page.error());
         std::vector<std::string> got;
         for (auto it = page->events.rbegin(); it != page->events.rend(); ++it)
           got.push_back(it->line);
         return got;
       }},
      {"storedHashes",
       [](Db& c) -> Result<std::vector<std::string>> {
         DeviceRecord d;
         d.id = "DEV-R";
         const int64_t seqs[] = {1, 2, 3};
         auto hashes = storedHashes(c, d, seqs);
         if (!hashes) return Fail(hashes.error());
         std::vector<std::string> got;
         for (int64_t s : seqs)
           if (hashes->contains(s)) got.push_back(hashes->at(s));
         return got;
       }},
  };
  std::vector<std::string> hashes;
  for (const auto& l : lines) hashes.push_back(compliance::decodeEvent(l)->EventHash);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Read, then undone: the next case starts from an empty store.
    auto r = inTransaction(*conn, [&]() -> Status {
      if (auto ok = seal(*conn, "DEV-R", lines); !ok) return ok;
      auto got = c.read(*conn);
      if (!got) return Fail(got.error());
      EXPECT_EQ(*got, std::string_view(c.name) == "storedHashes" ? hashes : lines);
      return Fail("undo");
    });
    EXPECT_FALSE(r);
    EXPECT_TRUE(storedBlocks().empty());
  }
}

TEST_F(ChainPendingTest, ARolledBackBlockIsNeverWrittenLater) {
  auto conn = connect();
  ASSERT_TRUE(conn);
  // The first transaction fails before anything sends its block; the
  // next one on the same connection must not carry that block along.
  EXPECT_FALSE(inTransaction(*conn, [&]() -> Status {
    if (auto ok = seal(*conn, "DEV-GONE", linesOf("DEV-GONE")); !ok) return ok;
    return Fail("undo");
  }));
  const auto kept = linesOf("DEV-KEPT");
  EXPECT_TRUE(inTransaction(*conn, [&] { return seal(*conn, "DEV-KEPT", kept); }));
  EXPECT_EQ(storedBlocks(), std::vector<std::string>{"DEV-KEPT:1"});
  auto got = walked(*conn, "DEV-KEPT");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, kept);
}

TEST_F(ChainPendingTest, AFailedJobsBlockIsDroppedWhileItsBatchMatesLand) {
  // A block already stored for DEV-TAKEN makes the held write of another
  // block at its sequence fail when it is sent, after its job returned.
  {
    auto c = connect();
    ASSERT_TRUE(c);
    ASSERT_TRUE(inTransaction(*c, [&] { return seal(*c, "DEV-TAKEN", linesOf("DEV-TAKEN")); }));
  }
  std::vector<std::unique_ptr<Db>> lanes;
  lanes.push_back(connect());
  ASSERT_TRUE(lanes.back());
  GroupCommit writes(std::move(lanes));

  // Jobs in key order inside the one batch. k05 reads the block k04 sealed,
  // still held in the batch's first pass, which has no savepoints; k06
  // gives up after sealing its block, which undoes that pass with the
  // blocks it held, and the batch runs again, a savepoint a job; there k06
  // and k09 give up after sealing, and k07's block, at a taken sequence,
  // fails when it is sent.
  constexpr int kJobs = 12;
  auto deviceOf = [](int i) {
    return i == 7 ? std::string("DEV-TAKEN") : fmt::format("DEV-{:02}", i);
  };
  auto givesUp = [](int i) { return i == 6 || i == 9; };
  auto fails = [&](int i) { return givesUp(i) || i == 7; };
  std::vector<std::vector<std::string>> lines(kJobs);
  for (int i = 1; i < kJobs; ++i) lines[i] = linesOf(deviceOf(i));
  std::vector<int> failed(kJobs, 0);
  std::vector<std::vector<std::string>> readsByK05;  // one a pass
  std::atomic<bool> gateRunning{false};
  std::vector<std::thread> threads;
  // k00 holds the lane until every other job waits in its queue, so that
  // they all share the next transaction.
  threads.emplace_back([&] {
    auto st = writes.run("k00", [&](Db&) -> Status {
      gateRunning = true;
      while (writes.figures().queued < kJobs - 1)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      return {};
    });
    EXPECT_TRUE(st);
  });
  while (!gateRunning) std::this_thread::yield();
  for (int i = 1; i < kJobs; ++i) {
    threads.emplace_back([&, i] {
      auto st = writes.run(fmt::format("k{:02}", i), [&](Db& conn) -> Status {
        if (auto ok = seal(conn, deviceOf(i), lines[i]); !ok) return ok;
        if (i == 5) {
          auto got = walked(conn, deviceOf(4));
          if (!got) return Fail(got.error());
          readsByK05.push_back(*got);
        }
        if (givesUp(i)) return Fail("job gives up");
        return {};
      });
      failed[i] = st ? 0 : 1;
    });
  }
  for (auto& t : threads) t.join();

  std::vector<std::string> want{"DEV-TAKEN:1"};
  for (int i = 1; i < kJobs; ++i) {
    EXPECT_EQ(failed[i], fails(i) ? 1 : 0) << i;
    if (!fails(i)) want.push_back(deviceOf(i) + ":1");
  }
  std::sort(want.begin(), want.end());
  EXPECT_EQ(storedBlocks(), want);
  EXPECT_EQ(readsByK05, std::vector<std::vector<std::string>>(2, lines[4]));
  auto c = connect();
  ASSERT_TRUE(c);
  for (int i = 1; i < kJobs; ++i) {
    if (fails(i)) continue;
    auto got = walked(*c, deviceOf(i));
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, lines[i]) << i;
  }
}

}  // namespace
}  // namespace norvale::report
