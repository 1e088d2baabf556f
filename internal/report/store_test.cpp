// The store on a real database (SQLite or PostgreSQL, as the run says):
// the chain rules, the derived states and counters, export and accounts.

#include "internal/report/store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "internal/base/file.h"
#include "internal/compliance/test_support.h"
#include "internal/report/chain_verify_test_support.h"
#include "internal/report/db.h"
#include "internal/report/group_commit.h"
#include "internal/report/test_support.h"

namespace norvale::report {
namespace {

using testing::FakeDevice;
// StoreTest opens a Store on its own test database and records every alert the store raises, and
// each test drives the store through its public calls and reads the outcome back through the query
// calls. Every call is given an explicit time, kNow or an offset from it, so derived states,
// timeouts and 24-hour counters come out the same on every run. The concurrency tests open a
// second Store on the same database and upload from several threads, then check that heads,
// violations and event counts still add up. Two tests go below the Store to Db, GroupCommit and
// inTransaction, using probe tables of their own.
constexpr UnixTime kNow = 1767323045;  // 2026-01-02T03:04:05Z

// Fixture shared by every test: db is built before SetUp runs, and store is replaced in some tests
// but is always reached through this member.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A non-empty error means the database could not be prepared, and a fatal failure in SetUp
    // keeps gtest from running the test body.
    ASSERT_EQ(db.error(), "");
    auto s = Store::open(db.url(), 4);
    ASSERT_TRUE(s) << s.error().Text();
    store = std::move(*s);
    // The sink locks mu because uploads in some tests run on several threads at once, while tests
    // read sunk without the lock only after those calls have returned.
    store->setAlertSink([this](const Alert& a) {
      std::lock_guard lock(mu);
      sunk.push_back(a);
    });
  }

  // Wraps store->upload. IncomingEvent values are built from the given strings, which live in the
  // caller's vector for the whole call. On an error it records a non-fatal failure and returns a
  // default-constructed outcome, so the caller's own expectation fails too.
  UploadOutcome upload(const std::string& device, const std::vector<std::string>& lines,
                       UnixTime now = kNow) {
    std::vector<IncomingEvent> views(lines.begin(), lines.end());
    auto r = store->upload(device, views, now);
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : UploadOutcome{};
  }

  // store->device yields a result holding an optional, and both must be set. Otherwise the helper
  // records a failure naming the id and returns an empty DeviceDetail.
  DeviceDetail detail(const std::string& id, UnixTime now = kNow) {
    auto d = store->device(id, now);
    EXPECT_TRUE(d && *d) << id;
    return d && *d ? **d : DeviceDetail{};
  }

  // Lists violations filtered to one device only. On an error it records a failure and returns an
  // empty list.
  std::vector<Violation> violationsOf(const std::string& id) {
    auto v = store->violations({.device = id});
    EXPECT_TRUE(v);
    return v ? *v : std::vector<Violation>{};
  }

  // Declared before store, so members are destroyed in reverse order and the store closes before
  // its database goes away.
  testing::TestDatabase db;
  std::unique_ptr<Store> store;
  // Guards sunk against the alert sink being called from more than one thread.
  std::mutex mu;
  std::vector<Alert> sunk;
};

// A first key is stored (Created) and repeating it changes nothing (Same). A different key for the
// same id is held as pending (Conflict) and moves the device to KeyChanged, with exactly one
// alert.
TEST_F(StoreTest, KeyRegistrationIsTrustedOnFirstUse) {
  FakeDevice dev("DEV-A"), other("DEV-A", 'z');
  EXPECT_EQ(store->registerKey(dev.id(), dev.publicKey(), kNow), KeyOutcome::Created);
  EXPECT_EQ(store->registerKey(dev.id(), dev.publicKey(), kNow), KeyOutcome::Same);
  EXPECT_EQ(detail(dev.id()).summary.state, DeviceState::Enforcing);

  EXPECT_EQ(store->registerKey(dev.id(), other.publicKey(), kNow + 1), KeyOutcome::Conflict);
  DeviceDetail d = detail(dev.id());
  EXPECT_EQ(d.summary.state, DeviceState::KeyChanged);
  EXPECT_EQ(d.pendingKey, other.publicKey());
  EXPECT_EQ(d.publicKey, dev.publicKey());
  ASSERT_EQ(sunk.size(), 1u);
  EXPECT_EQ(sunk[0].from, DeviceState::Enforcing);
  EXPECT_EQ(sunk[0].to, DeviceState::KeyChanged);

  // Events signed by the new key are refused, without a violation, until approval.
  EXPECT_EQ(upload(dev.id(), {other.next("startup")}).acceptedThrough, 0);
  // The refused upload (acceptedThrough 0) raised no violation: an unapproved key is not treated
  // as tampering.
  EXPECT_TRUE(violationsOf(dev.id()).empty());
  // Approving a device id that does not exist reports false rather than an error.
  EXPECT_EQ(store->approveKey("DEV-NONE", "root", kNow), false);
  EXPECT_EQ(store->approveKey(dev.id(), "root", kNow + 2), true);
  d = detail(dev.id());
  // Approval starts a new key epoch, going from 1 to 2, and makes the pending key the current one.
  EXPECT_EQ(d.epoch, 2);
  EXPECT_EQ(d.publicKey, other.publicKey());
  // Approved is not yet proven: the key change lasts until an upload
  // verifies under the new key.
  EXPECT_EQ(d.summary.state, DeviceState::KeyChanged);
  EXPECT_TRUE(d.pendingKey.empty());
  // The new key's chain starts where the device stands.
  other.rewind(0, "");
  // No event was ever accepted under the first key, so the new key's events start at sequence 1,
  // and two verified events give a head of 2.
  EXPECT_EQ(upload(dev.id(), {other.next("startup"), other.next("heartbeat", "{}")}, kNow + 3)
                .acceptedThrough,
            2);
  EXPECT_EQ(detail(dev.id()).summary.state, DeviceState::Enforcing);

  // Both epochs' keys stay on record, newest first.
  auto epochs = store->keyEpochs(dev.id());
  // Epoch 1 came from first-use registration and has no approver, while epoch 2 records who
  // approved it and when (kNow + 2).
  ASSERT_TRUE(epochs);
  ASSERT_EQ(epochs->size(), 2u);
  EXPECT_EQ((*epochs)[0].epoch, 2);
  EXPECT_EQ((*epochs)[0].publicKey, other.publicKey());
  EXPECT_EQ((*epochs)[0].approvedBy, "root");
  EXPECT_EQ((*epochs)[0].since, kNow + 2);
  EXPECT_EQ((*epochs)[1].epoch, 1);
  EXPECT_EQ((*epochs)[1].publicKey, dev.publicKey());
  EXPECT_EQ((*epochs)[1].approvedBy, "");
}

// Rejecting a pending key puts back the state, key and epoch from before the conflict. The
// rejected key is then refused for good, while a different new key still raises a conflict.
TEST_F(StoreTest, ARejectedKeyIsRefusedForGoodAndChangesNothing) {
  FakeDevice dev("DEV-R"), rogue("DEV-R", 'r'), later("DEV-R", 'l');
  ASSERT_EQ(store->registerKey(dev.id(), dev.publicKey(), kNow), KeyOutcome::Created);
  EXPECT_EQ(upload(dev.id(), {dev.next("startup"), dev.next("heartbeat", "{}")}).acceptedThrough,
            2);
  // With no key pending, rejectKey reports false and changes nothing.
  EXPECT_EQ(store->rejectKey(dev.id(), "root", kNow), false);  // nothing pending
  ASSERT_EQ(store->registerKey(dev.id(), rogue.publicKey(), kNow + 1), KeyOutcome::Conflict);
  ASSERT_EQ(detail(dev.id()).summary.state, DeviceState::KeyChanged);

  EXPECT_EQ(store->rejectKey(dev.id(), "root", kNow + 2), true);
  DeviceDetail d = detail(dev.id(), kNow + 2);
  EXPECT_EQ(d.summary.state, DeviceState::Enforcing);
  EXPECT_TRUE(d.pendingKey.empty());
  EXPECT_EQ(d.publicKey, dev.publicKey());
  EXPECT_EQ(d.epoch, 1);
  // The way back was the administrator's doing: seen by them already.
  ASSERT_FALSE(sunk.empty());
  EXPECT_EQ(sunk.back().to, DeviceState::Enforcing);
  // The alert for the return to Enforcing is recorded as already acknowledged by the administrator
  // who rejected the key.
  EXPECT_EQ(sunk.back().acknowledgedBy, "root");
  auto rejected = store->rejectedKeys(dev.id());
  ASSERT_TRUE(rejected);
  ASSERT_EQ(rejected->size(), 1u);
  EXPECT_EQ((*rejected)[0].publicKey, rogue.publicKey());
  EXPECT_EQ((*rejected)[0].by, "root");
  EXPECT_EQ((*rejected)[0].at, kNow + 2);

  // Offered again, it is refused and nothing moves: no state, no alert, and
  // its events are neither stored nor violations, nor contact.
  const size_t alerts = sunk.size();
  // later_now is far past every earlier call, so any contact at this time would show in lastSeen.
  const UnixTime later_now = kNow + 100;
  EXPECT_EQ(store->registerKey(dev.id(), rogue.publicKey(), later_now), KeyOutcome::Rejected);
  // The rogue device resumes at sequence 2, the stored head, so its next event is the next
  // sequence in line. The refusal then comes from the key, not from the sequence.
  rogue.rewind(2, "");
  EXPECT_EQ(upload(dev.id(), {rogue.next("heartbeat", "{}")}, later_now).acceptedThrough, 2);
  d = detail(dev.id(), later_now);
  EXPECT_EQ(d.summary.state, DeviceState::Enforcing);
  EXPECT_TRUE(d.pendingKey.empty());
  // lastSeen still holds kNow + 1, the time of the conflicting registration. Neither the refused
  // registration nor the refused upload at later_now counts as contact.
  EXPECT_EQ(d.summary.lastSeen, kNow + 1);
  EXPECT_TRUE(violationsOf(dev.id()).empty());
  EXPECT_EQ(sunk.size(), alerts);
  // The device's own key goes on as before.
  EXPECT_EQ(upload(dev.id(), {dev.next("heartbeat", "{}")}, later_now).acceptedThrough, 3);

  // Any other new key still waits for a decision.
  EXPECT_EQ(store->registerKey(dev.id(), later.publicKey(), later_now), KeyOutcome::Conflict);
  // Only the key on the rejected list is refused outright, and this third key goes through the
  // normal conflict path.
  EXPECT_EQ(detail(dev.id(), later_now).summary.state, DeviceState::KeyChanged);
}

// Uploading for a device with no registered key fails as a whole with NotFound, instead of
// returning a refusal outcome.
TEST_F(StoreTest, UnknownDeviceHasNoKey) {
  FakeDevice dev("DEV-U");
  std::string line = dev.next("startup");
  std::vector<IncomingEvent> views{line};
  auto r = store->upload(dev.id(), views, kNow);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrorKind::NotFound));
}

// Each case starts from a device whose events 1 and 2 are stored, then uploads one batch. The test
// checks how far the chain got, which violation was recorded, that a resend is not recorded twice,
// and that acknowledgement restores the state.
TEST_F(StoreTest, StoresTheVerifiedPrefixAndRecordsWhy) {
  struct Case {
    const char* name;
    // Builds a batch of lines from a device that already has events 1-2 stored.
    std::function<std::vector<std::string>(FakeDevice&)> batch;
    // The stored head expected after the batch. For example, an edit at event 4 leaves 3, and a
    // refusal of the very first new event leaves 2.
    int64_t wantHead;
    // Empty for the case expected to pass without any violation.
    std::optional<ViolationKind> want;
  };
  const Case cases[] = {
      {"resend of stored events, then new ones",
       [](FakeDevice& d) {  // the stored two are put in front below
         std::vector<std::string> out;
         out.push_back(d.next("dns_repaired"));
         out.push_back(d.next("pf_reloaded"));
         return out;
       },
       4, std::nullopt},
      {"edited line",
       [](FakeDevice& d) {
         std::string a = d.next("dns_repaired", R"({"new":"127.0.0.1"})");
         std::string b = d.next("pf_reloaded");
         std::string c = d.next("daemon_restarted");
         // The 11 characters of "pf_reloaded" are swapped for "pf_reloadeX", which has the same
         // length. The line keeps its shape but its signature no longer matches, so event 3 is
         // stored and event 4 is refused as Forgery, leaving a head of 3.
         auto at = b.find("pf_reloaded");
         b.replace(at, 11, "pf_reloadeX");
         return std::vector<std::string>{a, b, c};
       },
       3, ViolationKind::Forgery},
      {"removed line",
       [](FakeDevice& d) {
         std::string a = d.next("dns_repaired");
         (void)d.next("pf_reloaded");
         // Event 4 was generated and then dropped, so event 5 follows event 3 and is refused as a
         // Gap, leaving a head of 3.
         std::string c = d.next("daemon_restarted");
         return std::vector<std::string>{a, c};
       },
       3, ViolationKind::Gap},
      {"another event at a stored sequence",
       [](FakeDevice& d) {
         d.rewind(1, "");  // previous hash wrong on purpose: a second history
         // A second device with the same id and default seed signs with the same key. Its
         // sequence-2 heartbeat has a different payload from the stored event 2, which makes it a
         // Fork, and the head stays at 2.
         FakeDevice again("DEV-P");
         (void)again.next("startup");
         std::string other = again.next("heartbeat", R"({"pf_loaded":false})");
         return std::vector<std::string>{other};
       },
       2, ViolationKind::Fork},
      {"event of another device",
       [](FakeDevice&) {
         // The event signs correctly and carries sequence 3, but it names DEV-Q, so it is refused
         // as Forgery under DEV-P.
         FakeDevice stranger("DEV-Q");  // same seed, so the signature itself verifies
         (void)stranger.next("startup");
         (void)stranger.next("startup");
         return std::vector<std::string>{stranger.next("startup")};
       },
       2, ViolationKind::Forgery},
  };
  // Every case gets a fresh database and a new store, so no violation or head carries over from
  // the case before.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string id = std::string("DEV-P");
    testing::TestDatabase fresh;
    auto s = Store::open(fresh.url(), 2);
    ASSERT_TRUE(s) << s.error().Text();
    store = std::move(*s);
    FakeDevice dev(id);
    ASSERT_TRUE(store->registerKey(id, dev.publicKey(), kNow));
    std::vector<std::string> first{dev.next("startup"), dev.next("heartbeat", "{}")};
    EXPECT_EQ(upload(id, first).acceptedThrough, 2);
    std::vector<std::string> lines = c.batch(dev);
    // Only the case without a violation resends the stored prefix. This shows that events already
    // stored are accepted again without counting as a fork.
    if (!c.want) lines.insert(lines.begin(), first.begin(), first.end());
    UploadOutcome out = upload(id, lines);
    EXPECT_EQ(out.acceptedThrough, c.wantHead);
    auto v = violationsOf(id);
    if (!c.want) {
      EXPECT_TRUE(v.empty());
      EXPECT_EQ(out.state, DeviceState::Enforcing);
      continue;
    }
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0].kind, *c.want) << v[0].detail;
    // The evidence stored with a violation includes a "sequence" field.
    EXPECT_NE(v[0].evidence.find("\"sequence\":"), std::string::npos);
    EXPECT_EQ(out.state, DeviceState::Tampered);
    // The same refused batch again adds no second record.
    upload(id, lines);
    // The repeated refused batch leaves the count at one, so a violation is not recorded twice.
    EXPECT_EQ(violationsOf(id).size(), 1u);
    // Acknowledging it gives the device back its state; the chain never took it.
    // Named under another device it is left alone.
    EXPECT_EQ(store->acknowledgeViolation(v[0].id, "root", kNow + 5, std::string_view("DEV-X")),
              false);
    EXPECT_EQ(detail(id).summary.state, DeviceState::Tampered);
    EXPECT_EQ(store->acknowledgeViolation(v[0].id, "root", kNow + 5, std::string_view(id)), true);
    // Once acknowledged, the violation cannot be acknowledged again, even when no device is named.
    EXPECT_EQ(store->acknowledgeViolation(v[0].id, "root", kNow + 5), false);
    EXPECT_EQ(detail(id).summary.state, DeviceState::Enforcing);
    // The head is still wantHead after acknowledgement, because refused events were never stored.
    EXPECT_EQ(detail(id).headSequence, c.wantHead);
  }
}

// Four threads, two per store, each send the same six batches of 50 in order, so every batch
// arrives four times. Duplicates must be taken as resends, with no Fork or Gap, and the result is
// a head of 300 with exactly 300 stored events.
TEST_F(StoreTest, ConcurrentUploadersOfOneDeviceStayConsistent) {
  // Two stores on one database stand for two servers behind one balancer.
  auto second = Store::open(db.url(), 4);
  ASSERT_TRUE(second) << second.error().Text();
  FakeDevice dev("DEV-C");
  ASSERT_TRUE(store->registerKey(dev.id(), dev.publicKey(), kNow));
  std::vector<std::string> lines;
  for (int i = 0; i < 300; ++i) lines.push_back(dev.next("heartbeat", "{}"));
  // Each server receives every batch, overlapping, from several threads.
  auto send = [&](Store* s) {
    // Batches are the half-open ranges [at, at + 50). Since 300 is a multiple of 50, the last
    // batch ends exactly at lines.end().
    for (size_t at = 0; at < lines.size(); at += 50) {
      std::vector<IncomingEvent> views(lines.begin() + static_cast<long>(at),
                                       lines.begin() + static_cast<long>(at + 50));
      auto r = s->upload(dev.id(), views, kNow);
      EXPECT_TRUE(r) << r.error().Text();
    }
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back(send, store.get());
    threads.emplace_back(send, second->get());
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(detail(dev.id()).headSequence, 300);
  EXPECT_TRUE(violationsOf(dev.id()).empty());
  auto page = store->events({.device = dev.id(), .limit = 1000});
  ASSERT_TRUE(page);
  EXPECT_EQ(page->events.size(), 300u);
}

// Twelve devices, each with its own seed, upload six batches of 20. Devices with even numbers use
// store and those with odd numbers use second. Only device 0 carries a forged line.
TEST_F(StoreTest, ManyDevicesShareCommitsWithoutMixingUp) {
  // Uploads of many devices at once are written together; one device's
  // refused events or a failed write must stay its own.
  auto second = Store::open(db.url(), 4);
  ASSERT_TRUE(second) << second.error().Text();
  constexpr int kDevices = 12, kBatches = 6, kPerBatch = 20;
  std::vector<std::unique_ptr<FakeDevice>> devs;
  std::vector<std::vector<std::string>> lines(kDevices);
  for (int i = 0; i < kDevices; ++i) {
    devs.push_back(
        std::make_unique<FakeDevice>(fmt::format("DEV-G{:02}", i), static_cast<char>('A' + i)));
    ASSERT_TRUE(store->registerKey(devs[i]->id(), devs[i]->publicKey(), kNow));
    for (int n = 0; n < kBatches * kPerBatch; ++n) lines[i].push_back(devs[i]->next("heartbeat"));
  }
  // Device 0 forges its 50th event: its chain stops at 49.
  auto& bad = lines[0][49];
  // "heartbeat" (9 characters) becomes "heartbeaX", which has the same length. Index 49 is
  // sequence 50, inside the third batch (sequences 41 to 60). That batch is stored through 49, and
  // the next batch starts at 61, past the head.
  bad.replace(bad.find("heartbeat"), 9, "heartbeaX");
  std::vector<std::thread> threads;
  for (int i = 0; i < kDevices; ++i) {
    threads.emplace_back([&, i] {
      Store* s = i % 2 ? second->get() : store.get();
      for (int b = 0; b < kBatches; ++b) {
        std::vector<IncomingEvent> views(lines[i].begin() + b * kPerBatch,
                                         lines[i].begin() + (b + 1) * kPerBatch);
        auto r = s->upload(devs[i]->id(), views, kNow);
        EXPECT_TRUE(r) << r.error().Text();
      }
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kDevices; ++i) {
    auto d = detail(devs[i]->id());
    SCOPED_TRACE(devs[i]->id());
    if (i == 0) {
      // Its later batches lie beyond its stored head: gaps after the forgery.
      EXPECT_EQ(d.headSequence, 49);
      // The forgery and the later gaps only mark device 0 as Tampered, and the assertions for the
      // other devices check that they stay Enforcing.
      EXPECT_EQ(d.summary.state, DeviceState::Tampered);
      auto v = violationsOf(devs[i]->id());
      EXPECT_TRUE(std::ranges::any_of(v, [](const Violation& x) {
        return x.kind == ViolationKind::Forgery && x.sequence == 50;
      }));
    } else {
      EXPECT_EQ(d.headSequence, kBatches * kPerBatch);
      EXPECT_EQ(d.summary.state, DeviceState::Enforcing);
      EXPECT_TRUE(violationsOf(devs[i]->id()).empty());
    }
  }
}

// Runs 30 jobs through a GroupCommit over two connections. Every job that fails must leave none of
// its rows, even when it shares a commit with jobs that succeed.
TEST_F(StoreTest, AFailedWriteInASharedCommitIsUndoneAlone) {
  auto a = openDatabase(db.url());
  auto b = openDatabase(db.url());
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(
      (*a)->script("CREATE TABLE gc_probe (k TEXT PRIMARY KEY, v BIGINT NOT NULL); "
                   "INSERT INTO gc_probe (k, v) VALUES ('taken', 0)"));
  std::vector<std::unique_ptr<Db>> lanes;
  lanes.push_back(std::move(*a));
  lanes.push_back(std::move(*b));
  GroupCommit writes(std::move(lanes));
  // Each job writes two rows. Every third gives up after its first write;
  // of the others, every fourth writes a second row whose key is taken, in
  // a statement held back to travel with later ones (its failure shows
  // only after the job has returned).
  constexpr int kJobs = 30;
  // The failing jobs, for example 0 and 9 (give up) or 1 and 5 (collide on 'taken'). Job 2 passes
  // and leaves k02 and k02b.
  auto fails = [](int i) { return i % 3 == 0 || i % 4 == 1; };
  std::vector<std::thread> threads;
  std::vector<int> failed(kJobs, 0);
  for (int i = 0; i < kJobs; ++i) {
    threads.emplace_back([&, i] {
      std::string key = fmt::format("k{:02}", i);
      auto st = writes.run(key, [&](Db& db) -> Status {
        if (auto ok = db.exec("INSERT INTO gc_probe (k, v) VALUES ($1, 1)", {key}); !ok) return ok;
        if (i % 3 == 0) return Fail("job gives up");
        std::string second = i % 4 == 1 ? "taken" : key + "b";
        return db.later("INSERT INTO gc_probe (k, v) VALUES ($1, 2)", {second});
      });
      // Each thread writes only its own element of failed, so no lock is needed.
      failed[i] = st ? 0 : 1;
    });
  }
  for (auto& t : threads) t.join();
  auto check = openDatabase(db.url());
  ASSERT_TRUE(check);
  // The preset 'taken' row is left out, so only rows the jobs wrote are compared.
  auto rows = (*check)->query("SELECT k FROM gc_probe WHERE k <> 'taken' ORDER BY k");
  ASSERT_TRUE(rows) << rows.error().Text();
  std::vector<std::string> want, got;
  for (int i = 0; i < kJobs; ++i) {
    // A job's status must match fails(i). The rows left must be exactly k and kb for each job that
    // passed.
    EXPECT_EQ(failed[i], fails(i) ? 1 : 0) << i;
    if (fails(i)) continue;
    want.push_back(fmt::format("k{:02}", i));
    want.push_back(fmt::format("k{:02}b", i));
  }
  std::sort(want.begin(), want.end());
  for (const auto& r : *rows) got.push_back(r.text(0));
  EXPECT_EQ(got, want);
}

// The cases share one table, so wantRows is a running total. Only "commits" (a, b) and "a
// held-back write commits" (x4, d) add rows, giving 2 and then 4.
TEST_F(StoreTest, ATransactionIsWrittenWholeOrNotAtAll) {
  auto db = openDatabase(this->db.url());
  ASSERT_TRUE(db) << db.error().Text();
  Db& conn = **db;
  ASSERT_TRUE(conn.script("CREATE TABLE tx_probe (k TEXT PRIMARY KEY)"));
  // How the second row is written: at once, or held back to travel with
  // what follows (the commit, or a read the body makes after it).
  enum class Write { Now, HeldBack, HeldBackThenRead };
  // One transaction per case: insert the first key, write the second row as set by how, then fail
  // the body if asked.
  struct Case {
    const char* name;
    const char* second;  // the second row the body writes
    Write how;
    bool bodyFails;
    bool wantOk;
    int64_t wantRows;  // after the case
  };
  const Case cases[] = {
      {"commits", "b", Write::Now, false, true, 2},
      {"the body fails after a write", "c", Write::Now, true, false, 2},
      {"a statement fails after a write", "a", Write::Now, false, false, 2},  // "a" is taken
      {"a held-back write commits", "d", Write::HeldBack, false, true, 4},
      {"a held-back write fails at the commit", "a", Write::HeldBack, false, false, 4},
      {"a held-back write fails the next read", "a", Write::HeldBackThenRead, false, false, 4},
      {"the body fails after a held-back write", "e", Write::HeldBack, true, false, 4},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // n++ yields 0 only on the first case, which inserts "a". After that n has already been
    // incremented when the format runs, so the keys are x2 to x7.
    std::string first = n++ ? fmt::format("x{}", n) : "a";
    auto r = inTransaction(conn, [&]() -> Result<int> {
      if (auto ok = conn.exec("INSERT INTO tx_probe (k) VALUES ($1)", {first}); !ok)
        return Fail(ok.error());
      const char* insert = "INSERT INTO tx_probe (k) VALUES ($1)";
      if (auto ok =
              c.how == Write::Now ? conn.exec(insert, {c.second}) : conn.later(insert, {c.second});
          !ok)
        return Fail(ok.error());
      if (c.how == Write::HeldBackThenRead) {
        auto rows = conn.query("SELECT COUNT(*) FROM tx_probe");
        if (!rows) return Fail(rows.error());
      }
      if (c.bodyFails) return Fail(ErrorKind::Conflict, "changed its mind");
      return 7;
    });
    // Success must match wantOk. When the body itself fails, its own Conflict error must come back
    // rather than an error from the rollback.
    ASSERT_EQ(r.has_value(), c.wantOk);
    if (r) {
      EXPECT_EQ(*r, 7);
    } else if (c.bodyFails) {
      EXPECT_TRUE(r.error().Is(ErrorKind::Conflict));
    }
    auto rows = conn.query("SELECT COUNT(*) FROM tx_probe");
    ASSERT_TRUE(rows) << rows.error().Text();
    EXPECT_EQ((*rows)[0].integer(0), c.wantRows);
  }
}

// Each step uploads one event at its own time and checks the state it produces. The sweep then
// moves the state on by the clock alone, with no new events.
TEST_F(StoreTest, DerivedStatesFollowEventsAndClock) {
  FakeDevice dev("DEV-S");
  ASSERT_TRUE(store->registerKey(dev.id(), dev.publicKey(), kNow));
  struct Step {
    const char* name;
    std::string type, payload;
    UnixTime now;
    DeviceState want;
  };
  const Step steps[] = {
      {"healthy heartbeat", "heartbeat",
       R"({"profile_installed":true,"private_relay_active":false})", kNow, DeviceState::Enforcing},
      {"standby", "standby_entered", R"({"until":"2026-01-02T03:14:05Z"})", kNow,
       DeviceState::Standby},
      {"standby over", "standby_exited", "{}", kNow + 60, DeviceState::Enforcing},
      {"profile gone", "heartbeat", R"({"profile_installed":false,"private_relay_active":false})",
       kNow + 90, DeviceState::Posture},
      {"profile back", "profile_installed", R"({"identifier":"x"})", kNow + 100,
       DeviceState::Enforcing},
      {"relay on", "private_relay_active", R"({"detected_via":"x"})", kNow + 110,
       DeviceState::Posture},
  };
  // stateName is compared so that a failure prints names instead of enum numbers.
  for (const auto& s : steps) {
    UploadOutcome out = upload(dev.id(), {dev.next(s.type, s.payload)}, s.now);
    EXPECT_EQ(stateName(out.state), stateName(s.want)) << s.name;
  }
  auto episodes = store->standbyEpisodes(dev.id(), 10);
  ASSERT_TRUE(episodes);
  ASSERT_EQ(episodes->size(), 1u);
  // The standby event's "until" lies 600 seconds after the episode start. The episode has an end
  // because standby_exited came before that time.
  EXPECT_EQ((*episodes)[0].plannedEnd - (*episodes)[0].start, 600);
  ASSERT_TRUE((*episodes)[0].end);

  // The clock alone: silent after five quiet minutes, missing after a week.
  ASSERT_TRUE(store->sweep(kNow + 110 + 299));
  // The last event was at kNow + 110. At 299 quiet seconds the state is still Posture, and at 301
  // it becomes Silent, so the limit lies between the two.
  EXPECT_EQ(detail(dev.id(), kNow + 409).summary.state, DeviceState::Posture);
  ASSERT_TRUE(store->sweep(kNow + 110 + 301));
  EXPECT_EQ(detail(dev.id()).summary.state, DeviceState::Silent);
  ASSERT_TRUE(store->sweep(kNow + 110 + 8 * 86400));
  EXPECT_EQ(detail(dev.id()).summary.state, DeviceState::Missing);
  auto alerts = store->alerts({.device = dev.id()});
  ASSERT_TRUE(alerts);
  ASSERT_GE(alerts->size(), 2u);
  // Alerts are listed newest first: Missing, then Silent.
  EXPECT_EQ((*alerts)[0].to, DeviceState::Missing);
  EXPECT_EQ((*alerts)[1].to, DeviceState::Silent);
  EXPECT_EQ(store->acknowledgeAlert((*alerts)[0].id, "root", kNow), true);
  auto open = store->alerts({.device = dev.id(), .openOnly = true});
  ASSERT_TRUE(open);
  // The acknowledged alert drops out of the list of open alerts and nothing else changes.
  EXPECT_EQ(open->size(), alerts->size() - 1);
  // An upload brings it back.
  EXPECT_EQ(
      upload(dev.id(), {dev.next("heartbeat", R"({"profile_installed":true})")}, kNow + 9 * 86400)
          .state,
      DeviceState::Enforcing);
}

// Eight events with explicit times span three days. repairsByDay returns one row per day, oldest
// first, including a day with no repairs. The counters must not grow when the same lines are
// uploaded again.
TEST_F(StoreTest, RepairCountersPerDayAndKind) {
  FakeDevice dev("DEV-R");
  ASSERT_TRUE(store->registerKey(dev.id(), dev.publicKey(), kNow));
  std::vector<std::string> lines = {
      dev.next("dns_repaired", "{}", "2026-01-01T23:59:59Z"),
      dev.next("dns_repaired", "{}", "2026-01-02T00:00:00Z"),
      dev.next("proxy_disabled", "{}", "2026-01-02T01:00:00Z"),
      dev.next("plist_restored", "{}", "2026-01-02T02:00:00Z"),
      dev.next("binary_restored", "{}", "2026-01-02T02:30:00Z"),
      dev.next("heartbeat", "{}", "2026-01-02T02:40:00Z"),
      dev.next("daemon_restarted", "{}", "2026-01-02T03:00:00Z"),
      dev.next("pf_reloaded", "{}", "2026-01-02T03:00:01Z"),
  };
  // The count of 8 covers the heartbeat too, since every verified event is stored.
  EXPECT_EQ(upload(dev.id(), lines).acceptedThrough, 8);
  auto days = store->repairsByDay(dev.id(), kNow - 2 * 86400, kNow);
  ASSERT_TRUE(days);
  ASSERT_EQ(days->size(), 3u);
  using A = std::array<int64_t, kRepairKinds>;
  // The first day has no events but still gets a row, filled with zeros.
  EXPECT_EQ((*days)[0].day, "2025-12-31");
  EXPECT_EQ((*days)[0].counts, (A{0, 0, 0, 0, 0}));
  EXPECT_EQ((*days)[1].day, "2026-01-01");
  EXPECT_EQ((*days)[1].counts, (A{1, 0, 0, 0, 0}));
  // The six repair events on kNow's day sum to 6 across the five kinds, and the heartbeat counts
  // nowhere.
  EXPECT_EQ((*days)[2].counts, (A{1, 1, 1, 2, 1}));
  // The last 24 hours end at kNow (03:04:05): the 23:59:59 repair of the
  // day before falls in the bucket of hour 23, which is still inside.
  EXPECT_EQ(detail(dev.id()).summary.repairs24h, 7);
  // A resend counts nothing twice.
  upload(dev.id(), lines);
  // A window from kNow to kNow returns only kNow's day, and its counts are the same after the
  // resend.
  auto again = store->repairsByDay(dev.id(), kNow, kNow);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)[0].counts, (A{1, 1, 1, 2, 1}));
}

// Device i uploads a startup event and i dns_repaired events, and devices 0, 4 and 8 also enter
// standby. That gives 3 in Standby and 9 in Enforcing.
TEST_F(StoreTest, FleetFiltersSortsAndPages) {
  for (int i = 0; i < 12; ++i) {
    FakeDevice dev(fmt::format("MAC-{:02}", i), static_cast<char>('a' + i));
    ASSERT_TRUE(store->registerKey(dev.id(), dev.publicKey(), kNow));
    std::vector<std::string> lines{dev.next("startup")};
    for (int r = 0; r < i; ++r) lines.push_back(dev.next("dns_repaired"));
    if (i % 4 == 0)
      lines.push_back(dev.next("standby_entered", R"({"until":"2026-01-02T03:14:05Z"})"));
    upload(dev.id(), lines);
  }
  auto counts = store->stateCounts();
  ASSERT_TRUE(counts);
  EXPECT_EQ((*counts)[static_cast<size_t>(DeviceState::Standby)], 3);
  EXPECT_EQ((*counts)[static_cast<size_t>(DeviceState::Enforcing)], 9);

  auto standby = store->fleet({.state = DeviceState::Standby});
  ASSERT_TRUE(standby);
  EXPECT_EQ(standby->total, 3);
  ASSERT_EQ(standby->devices.size(), 3u);
  EXPECT_EQ(standby->devices[0].id, "MAC-00");
  EXPECT_GT(standby->devices[0].standbyUntil, kNow);

  // Sorted by repairs in descending order, the order is MAC-11, MAC-10 and so on down. Offset 5
  // skips five, so the page starts at MAC-06, which has 6 repairs.
  auto page = store->fleet(
      {.sort = FleetSort::Repairs, .descending = true, .limit = 5, .offset = 5, .now = kNow});
  ASSERT_TRUE(page);
  EXPECT_EQ(page->total, 12);
  ASSERT_EQ(page->devices.size(), 5u);
  EXPECT_EQ(page->devices[0].id, "MAC-06");
  EXPECT_EQ(page->devices[0].repairs24h, 6);

  // Only MAC-10 and MAC-11 contain "C-1", and MAC-01 has "C-0".
  auto search = store->fleet({.idContains = "C-1"});
  ASSERT_TRUE(search);
  EXPECT_EQ(search->total, 2);                      // MAC-10, MAC-11
  auto none = store->fleet({.idContains = "mac"});  // case matters
  ASSERT_TRUE(none);
  EXPECT_EQ(none->total, 0);
}

TEST_F(StoreTest, EventsPageNewestFirstWithinTimes) {
  FakeDevice dev("DEV-E");
  ASSERT_TRUE(store->registerKey(dev.id(), dev.publicKey(), kNow));
  std::vector<std::string> lines;
  for (int i = 0; i < 10; ++i)
    lines.push_back(dev.next("heartbeat", "{}", formatRFC3339(kNow + i * 30)));
  // Ten heartbeats 30 seconds apart, sequences 1 to 10, at kNow + 0 to kNow + 270.
  upload(dev.id(), lines);
  auto p1 = store->events({.device = dev.id(), .limit = 4});
  ASSERT_TRUE(p1);
  ASSERT_EQ(p1->events.size(), 4u);
  EXPECT_EQ(p1->events[0].sequence, 10);
  EXPECT_EQ(p1->events[0].line, lines[9]);
  ASSERT_TRUE(p1->nextBefore);
  // Before sequence 3 only events 2 and 1 remain, which is fewer than the limit, so there is no
  // next page.
  auto p3 = store->events({.device = dev.id(), .beforeSequence = 3, .limit = 4});
  ASSERT_TRUE(p3);
  EXPECT_EQ(p3->events.size(), 2u);
  EXPECT_FALSE(p3->nextBefore);
  // Events 3, 4 and 5 fall at 60, 90 and 120 seconds, so both ends are included. Newest first puts
  // sequence 3 last.
  auto window = store->events({.device = dev.id(), .from = kNow + 60, .to = kNow + 120});
  ASSERT_TRUE(window);
  ASSERT_EQ(window->events.size(), 3u);
  EXPECT_EQ(window->events[2].sequence, 3);
}

TEST_F(StoreTest, ExportVerifiesWithTheLedgerTool) {
  FakeDevice dev("DEV-X");
  ASSERT_TRUE(store->registerKey(dev.id(), dev.publicKey(), kNow));
  std::vector<std::string> lines;
  for (int i = 0; i < 1500; ++i)
    lines.push_back(i % 2 ? dev.next("heartbeat", R"({"a":"<b>"})") : dev.next("dns_repaired"));
  // 1500 events uploaded in 15 batches of 100, alternating dns_repaired with a heartbeat whose
  // payload contains angle brackets.
  for (size_t at = 0; at < lines.size(); at += 100)
    upload(dev.id(), std::vector<std::string>(lines.begin() + static_cast<long>(at),
                                              lines.begin() + static_cast<long>(at + 100)));
  // Exports the stored chain and runs the verifier tool on it. The key, the exit status and the
  // exact summary line must all match.
  auto checked = testing::verifyStoredChain(*store, dev.id());
  ASSERT_TRUE(checked.exported) << checked.exportError;
  EXPECT_EQ(checked.key, dev.publicKey());
  EXPECT_EQ(checked.verify.status, 0) << checked.verify.output;
  EXPECT_EQ(checked.verify.output, "summary: lines=1500 events=1500 violations=0\n");
}

TEST_F(StoreTest, TokensAdminsAndSessions) {
  // One token per owner: creating a second for "ci" drops hash-1. Revoking reports true once and
  // false after that.
  ASSERT_TRUE(store->createToken("ci", "hash-1", kNow));
  EXPECT_EQ(store->tokenOwner("hash-1").value(), std::optional<std::string>("ci"));
  ASSERT_TRUE(store->createToken("ci", "hash-2", kNow));  // replaces
  EXPECT_EQ(store->tokenOwner("hash-1").value(), std::nullopt);
  EXPECT_EQ(store->revokeToken("ci").value(), true);
  EXPECT_EQ(store->revokeToken("ci").value(), false);
  EXPECT_EQ(store->tokenOwner("hash-2").value(), std::nullopt);

  EXPECT_EQ(store->addAdmin("ann", "$argon2id$x", kNow).value(), true);
  // Adding an admin who already exists reports false and keeps the first password hash.
  EXPECT_EQ(store->addAdmin("ann", "$argon2id$y", kNow).value(), false);
  EXPECT_EQ(store->adminPasswordHash("ann").value(), std::optional<std::string>("$argon2id$x"));

  ASSERT_TRUE(store->createSession({"s1", "ann", "csrf", kNow + 60}));
  auto s = store->session("s1", kNow);
  ASSERT_TRUE(s && *s);
  EXPECT_EQ((*s)->csrfToken, "csrf");
  // At exactly its expiry time the session is no longer returned.
  EXPECT_EQ(store->session("s1", kNow + 60).value(), std::nullopt);  // expired
  ASSERT_TRUE(store->deleteSession("s1"));
  EXPECT_EQ(store->session("s1", kNow).value(), std::nullopt);
}

// Closing the store and opening it again on the same database keeps the stored head at 1.
TEST_F(StoreTest, ReopeningKeepsDataAndSchema) {
  FakeDevice dev("DEV-O");
  ASSERT_TRUE(store->registerKey(dev.id(), dev.publicKey(), kNow));
  upload(dev.id(), {dev.next("startup")});
  store.reset();
  auto again = Store::open(db.url(), 2);
  ASSERT_TRUE(again) << again.error().Text();
  auto d = (*again)->device(dev.id(), kNow);
  ASSERT_TRUE(d && *d);
  EXPECT_EQ((*d)->headSequence, 1);
}

}  // namespace
}  // namespace norvale::report
