// The device rules on plain records, without a database: what each event
// type does, standby episodes, the violations of an upload, posture and
// the state a device settles in.

#include "internal/report/domain.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>

namespace norvale::report {
namespace {

// kCreatedAt lies 245 seconds before kNow, in the same hour: both divided by 3600 give 490923.
constexpr UnixTime kNow = 1767323045;  // 2026-01-02T03:04:05Z
constexpr const char* kCreated = "2026-01-02T03:00:00Z";
// The time kCreated parses to, which every event made without its own time is expected to carry.
constexpr UnixTime kCreatedAt = 1767322800;

// A device's chain as the checks hand it on: events already decoded and
// judged, hashes that only need to differ.
class Chain {
 public:
  // Each call links a new event to the previous one by sequence and hash. The caller keeps the
  // returned line valid only as long as this Chain lives.
  CheckedEvent next(const std::string& type, const std::string& payload = "{}",
                    const std::string& created = kCreated) {
    compliance::Event e;
    e.Sequence = seq_ + 1;
    e.Type = type;
    e.CreatedAt = created;
    // The first event of a fresh chain carries an empty previous hash, which matches the empty
    // head of a freshly enrolled device.
    e.PreviousHash = head_;
    // The same sequence and tag always give the same hash ("h2-a"), so a replayed event counts as
    // a resend, while another tag counts as a different event at that sequence.
    e.EventHash = "h" + std::to_string(e.Sequence) + "-" + tag_;
    e.Payload = payload;
    seq_ = e.Sequence;
    head_ = e.EventHash;
    // The line text includes the tag, so two histories at one sequence have different evidence
    // lines.
    lines_.push_back(type + "#" + std::to_string(e.Sequence) + "-" + tag_);
    CheckedEvent c;
    c.line = lines_.back();
    c.verified = true;
    // The payload is read before the event is moved into the optional, as the checks would do
    // before a commit.
    c.payload = readPayload(e.Type, e.Payload);
    c.event = std::move(e);
    return c;
  }
  // Starts a second history from `seq` (an empty hash: the chain's start).
  void fork(int64_t seq, std::string head, std::string tag) {
    // The next event gets sequence seq + 1 and `head` as its previous hash; for example fork(1,
    // "h1-a", "a") replays event 2 exactly.
    seq_ = seq;
    head_ = std::move(head);
    tag_ = std::move(tag);
  }
  // Leaves one sequence unused, so the next event opens a gap after the head.
  void skip() { ++seq_; }

 private:
  int64_t seq_ = 0;
  std::string head_, tag_ = "a";
  // A deque keeps references valid across push_back, so earlier string_views into it do not dangle
  // as the chain grows.
  std::deque<std::string> lines_;  // CheckedEvent::line views these
};

// Enrolled a minute before kNow with an empty chain (head 0, no hash, epoch not open), so a first
// event at sequence 1 links by the ordinary check.
DeviceRecord freshDevice() { return enrollDevice("MAC-1", "key-1", kNow - 60); }

TEST(Domain, WhatEachEventTypeDoes) {
  struct Case {
    const char* type;
    const char* payload;
    std::optional<RepairKind> repair;
    size_t standbyChanges;
    bool profileMissing, relayOn;
    bool keepsPosture;
  };
  // standbyChanges is 2 for standby_entered because it first closes any open episode and then
  // opens one. Only a heartbeat's payload becomes the stored posture, and profile_installed false
  // in it means the profile is missing.
  const Case cases[] = {
      {"startup", R"({"pid":"1"})", std::nullopt, 0, false, false, false},
      {"graceful_shutdown", R"({"signal":"SIGTERM"})", std::nullopt, 0, false, false, false},
      {"heartbeat", R"({"profile_installed":false,"private_relay_active":true})", std::nullopt, 0,
       true, true, true},
      {"dns_repaired", "{}", RepairKind::Dns, 0, false, false, false},
      {"proxy_disabled", "{}", RepairKind::Proxies, 0, false, false, false},
      {"pf_reloaded", "{}", RepairKind::Pf, 0, false, false, false},
      {"daemon_restarted", "{}", RepairKind::Daemons, 0, false, false, false},
      {"binary_restored", "{}", RepairKind::Files, 0, false, false, false},
      {"plist_restored", "{}", RepairKind::Files, 0, false, false, false},
      {"config_restored", "{}", RepairKind::Files, 0, false, false, false},
      {"profile_removed", "{}", std::nullopt, 0, true, false, false},
      {"profile_installed", "{}", std::nullopt, 0, false, false, false},
      {"private_relay_active", "{}", std::nullopt, 0, false, true, false},
      {"standby_entered", R"({"until":"2026-01-02T03:10:00Z"})", std::nullopt, 2, false, false,
       false},
      {"standby_exited", "{}", std::nullopt, 1, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    DeviceRecord d = freshDevice();
    Chain chain;
    std::vector<CheckedEvent> batch{chain.next(c.type, c.payload)};
    // No stored hashes are needed: sequence 1 is above the head of 0, so nothing is compared.
    UploadPlan plan = planUpload(d, batch, {}, kNow);
    ASSERT_EQ(plan.events.size(), 1u);
    EXPECT_EQ(plan.events[0].createdAt, kCreatedAt);
    EXPECT_FALSE(plan.violation);
    EXPECT_EQ(d.headSeq, 1);
    EXPECT_EQ(d.headHash, batch[0].event->EventHash);
    EXPECT_EQ(d.lastEventType, c.type);
    EXPECT_EQ(d.lastEventAt, kCreatedAt);
    // Any stored event marks the device seen at the upload's time, not at the event's own creation
    // time.
    EXPECT_EQ(d.lastSeen, kNow);
    EXPECT_EQ(repairKindOf(c.type), c.repair);
    if (c.repair) {
      ASSERT_EQ(plan.repairs.size(), 1u);
      EXPECT_EQ(plan.repairs[0].kind, *c.repair);
      EXPECT_EQ(plan.repairs[0].hour, kCreatedAt / 3600);
    } else {
      EXPECT_TRUE(plan.repairs.empty());
    }
    EXPECT_EQ(plan.standby.size(), c.standbyChanges);
    EXPECT_EQ(d.profileMissing, c.profileMissing);
    EXPECT_EQ(d.relayOn, c.relayOn);
    // The posture holds the heartbeat's raw payload text and stays empty for every other type.
    EXPECT_EQ(d.posture, c.keepsPosture ? c.payload : "");
  }
}

TEST(Domain, RepairsAreTalliedPerHourAndKind) {
  DeviceRecord d = freshDevice();
  Chain chain;
  // The first two fall in one hour and the third in the next; the heartbeat adds no tally; the
  // unparsable time falls back to kNow.
  std::vector<CheckedEvent> batch{
      chain.next("dns_repaired", "{}", "2026-01-02T01:00:00Z"),
      chain.next("dns_repaired", "{}", "2026-01-02T01:59:59Z"),
      chain.next("dns_repaired", "{}", "2026-01-02T02:00:00Z"),
      chain.next("binary_restored", "{}", "2026-01-02T02:10:00Z"),
      chain.next("heartbeat", "{}", "2026-01-02T02:20:00Z"),
      chain.next("dns_repaired", "{}", "not a time"),  // counts at the time it arrived
  };
  UploadPlan plan = planUpload(d, batch, {}, kNow);
  struct Want {
    int64_t hour;
    RepairKind kind;
    int64_t count;
  };
  // Tallies appear in the order their (hour, kind) pair first occurs. Dns and Files in the same
  // hour stay separate entries, and the last entry's hour is 490923.
  const Want want[] = {{1767315600 / 3600, RepairKind::Dns, 2},
                       {1767319200 / 3600, RepairKind::Dns, 1},
                       {1767319200 / 3600, RepairKind::Files, 1},
                       {kNow / 3600, RepairKind::Dns, 1}};
  ASSERT_EQ(plan.repairs.size(), std::size(want));
  for (size_t i = 0; i < std::size(want); ++i) {
    EXPECT_EQ(plan.repairs[i].hour, want[i].hour) << i;
    EXPECT_EQ(plan.repairs[i].kind, want[i].kind) << i;
    EXPECT_EQ(plan.repairs[i].count, want[i].count) << i;
  }
  // The event with no readable time is still stored, with createdAt set to the upload's now.
  EXPECT_EQ(plan.events.back().createdAt, kNow);
}

TEST(Domain, StandbyEpisodesOpenCloseAndExpire) {
  // The announced end is ten minutes after creation, 600 seconds past kCreatedAt.
  constexpr UnixTime kUntil = kCreatedAt + 600;
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> events;
    std::vector<StandbyChange> want;
    UnixTime wantUntil;
  };
  // An unreadable until makes the planned end equal the start, and a heartbeat's standby_active
  // flag changes no episode or standbyUntil; only the standby event types do.
  const Case cases[] = {
      {"entered opens until its until, closing any open one first",
       {{"standby_entered", R"({"until":"2026-01-02T03:10:00Z"})"}},
       {{false, kCreatedAt, 0}, {true, kCreatedAt, kUntil}},
       kUntil},
      {"entered without a readable until ends at once",
       {{"standby_entered", R"({"until":"soon"})"}},
       {{false, kCreatedAt, 0}, {true, kCreatedAt, kCreatedAt}},
       kCreatedAt},
      {"exited closes",
       {{"standby_entered", R"({"until":"2026-01-02T03:10:00Z"})"}, {"standby_exited", "{}"}},
       {{false, kCreatedAt, 0}, {true, kCreatedAt, kUntil}, {false, kCreatedAt, 0}},
       0},
      {"a heartbeat reporting standby opens no episode",
       {{"heartbeat", R"({"standby_active":true})"}},
       {},
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DeviceRecord d = freshDevice();
    Chain chain;
    std::vector<CheckedEvent> batch;
    for (const auto& [type, payload] : c.events) batch.push_back(chain.next(type, payload));
    UploadPlan plan = planUpload(d, batch, {}, kNow);
    ASSERT_EQ(plan.standby.size(), c.want.size());
    for (size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_EQ(plan.standby[i].opens, c.want[i].opens) << i;
      EXPECT_EQ(plan.standby[i].at, c.want[i].at) << i;
      EXPECT_EQ(plan.standby[i].plannedEnd, c.want[i].plannedEnd) << i;
    }
    // standbyUntil goes back to 0 once standby_exited closes the episode.
    EXPECT_EQ(d.standbyUntil, c.wantUntil);
  }

  // The announced end expires the standby by the clock alone (before the
  // device falls silent).
  constexpr UnixTime kEnd = kCreatedAt + 120;
  DeviceRecord d = freshDevice();
  Chain chain;
  std::vector<CheckedEvent> batch{
      chain.next("standby_entered", R"({"until":"2026-01-02T03:02:00Z"})")};
  (void)planUpload(d, batch, {}, kCreatedAt);
  auto entered = settle(d, kCreatedAt);
  ASSERT_TRUE(entered);
  EXPECT_EQ(entered->to, DeviceState::Standby);
  // One second before the end the state holds and no alert comes back.
  EXPECT_FALSE(settle(d, kEnd - 1));
  auto over = settle(d, kEnd);
  ASSERT_TRUE(over);
  EXPECT_EQ(over->from, DeviceState::Standby);
  EXPECT_EQ(over->to, DeviceState::Enforcing);
  // The clock alone ended the standby, and stateSince records that moment rather than the upload
  // time.
  EXPECT_EQ(d.stateSince, kEnd);
}

TEST(Domain, UploadWalkStoresTheRunThatFollowsAndNamesWhatBreaksIt) {
  // Each case starts from a device with events 1-3 stored.
  struct Case {
    const char* name;
    std::function<std::vector<CheckedEvent>(Chain&)> batch;
    int64_t wantHead;
    size_t wantStored;
    std::optional<ViolationKind> want;
    int64_t wantSequence;
  };
  // Base head is 3 with hashes h1-a to h3-a. Resend replays 2 and 3 identically and stores only 4.
  // The same-batch fork stores h4-a, then meets h4-b at 4, found through the batch's own stored
  // events. Previous hash h3-b differs from head h3-a. skip makes the next sequence 5 where 4 is
  // due.
  const Case cases[] = {
      {"continues the chain",
       [](Chain& c) {
         return std::vector{c.next("heartbeat"), c.next("dns_repaired")};
       },
       5, 2, std::nullopt, 0},
      {"resend of stored events is passed over",
       [](Chain& c) {
         c.fork(1, "h1-a", "a");
         return std::vector{c.next("x"), c.next("x"), c.next("heartbeat")};
       },
       4, 1, std::nullopt, 0},
      {"undecodable line",
       [](Chain& c) {
         // No event is set, so the walk sees an undecodable line: a forgery at sequence 0, after
         // the heartbeat before it was stored (head 4).
         CheckedEvent bad;
         bad.line = "{not json";
         bad.findings = "not an event";
         return std::vector{c.next("heartbeat"), bad};
       },
       4, 1, ViolationKind::Forgery, 0},
      {"a failed check is a forgery wherever it stands",
       [](Chain& c) {
         auto e = c.next("heartbeat");
         e.verified = false;
         e.findings = "bad signature";
         return std::vector{e};
       },
       3, 0, ViolationKind::Forgery, 4},
      {"signed by the key waiting for approval: refused, no violation",
       [](Chain& c) {
         auto e = c.next("heartbeat");
         e.verified = false;
         e.signedByPendingKey = true;
         return std::vector{e};
       },
       3, 0, std::nullopt, 0},
      {"signed by a key an administrator rejected: refused, no violation",
       [](Chain& c) {
         auto e = c.next("heartbeat");
         e.verified = false;
         e.signedByRejectedKey = true;
         return std::vector{e};
       },
       3, 0, std::nullopt, 0},
      {"another event at a stored sequence",
       [](Chain& c) {
         c.fork(1, "h1-a", "b");
         return std::vector{c.next("heartbeat")};
       },
       3, 0, ViolationKind::Fork, 2},
      {"another event at a sequence stored by the same batch",
       [](Chain& c) {
         auto four = c.next("heartbeat");
         c.fork(3, "h3-a", "b");
         return std::vector{four, c.next("heartbeat")};
       },
       4, 1, ViolationKind::Fork, 4},
      {"previous hash not the stored head's",
       [](Chain& c) {
         c.fork(3, "h3-b", "b");
         return std::vector{c.next("heartbeat")};
       },
       3, 0, ViolationKind::Fork, 4},
      {"a gap after the head",
       [](Chain& c) {
         c.skip();
         return std::vector{c.next("heartbeat")};
       },
       3, 0, ViolationKind::Gap, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Chain chain;
    DeviceRecord d = freshDevice();
    // Builds the three-event history that every case starts from, through the same walk.
    std::vector<CheckedEvent> first{chain.next("startup"), chain.next("heartbeat"),
                                    chain.next("heartbeat")};
    (void)planUpload(d, first, {}, kNow);
    StoredHashes stored;
    for (const auto& e : first) stored.emplace(e.event->Sequence, e.event->EventHash);

    std::vector<CheckedEvent> batch = c.batch(chain);
    // The store is expected to answer only the sequences asked for. With the head at 3, none above
    // 3 may be asked, and stored.at would throw for any sequence that was never stored.
    std::vector<int64_t> asked = sequencesToCompare(d, batch);
    EXPECT_TRUE(std::ranges::all_of(asked, [](int64_t s) { return s <= 3; }));
    StoredHashes lookups;
    // lookups holds only what was asked, so the walk cannot depend on hashes it never requested.
    for (int64_t s : asked) lookups.emplace(s, stored.at(s));
    UploadPlan plan = planUpload(d, batch, lookups, kNow);
    EXPECT_EQ(d.headSeq, c.wantHead);
    EXPECT_EQ(plan.events.size(), c.wantStored);
    ASSERT_EQ(plan.violation.has_value(), c.want.has_value());
    if (!c.want) continue;
    EXPECT_EQ(plan.violation->kind, *c.want);
    EXPECT_EQ(plan.violation->sequence, c.wantSequence);
    EXPECT_FALSE(plan.violation->detail.empty());
    // In every violating case the offending line is the batch's last, and it must come back as the
    // evidence.
    EXPECT_EQ(plan.violation->evidence, batch.back().line);
  }
}

TEST(Domain, ApprovedKeyOpensAnEpochItsFirstEventAnchors) {
  DeviceRecord d = freshDevice();
  Chain chain;
  std::vector<CheckedEvent> first{chain.next("startup"), chain.next("heartbeat")};
  (void)planUpload(d, first, {}, kNow);
  // Offering the current key changes nothing, and with no key pending approval reports false.
  EXPECT_EQ(offerKey(d, "key-1", kNow), KeyOutcome::Same);
  EXPECT_FALSE(approvePendingKey(d));
  // A new key only waits: the device keeps its old key until approval.
  EXPECT_EQ(offerKey(d, "key-2", kNow), KeyOutcome::Conflict);
  EXPECT_EQ(d.publicKey, "key-1");
  // Approval moves to epoch 2 with head 0 and the epoch open, so the next verified event anchors,
  // whatever its sequence.
  ASSERT_TRUE(approvePendingKey(d));
  EXPECT_EQ(d.epoch, 2);
  EXPECT_EQ(d.publicKey, "key-2");
  EXPECT_EQ(d.pendingKey, "");

  // The device's ledger goes on at 41: that event starts the new epoch's
  // chain; an older one after it lies before that start and is passed over.
  Chain fresh;
  fresh.fork(40, "h40-c", "c");
  // The batch holds sequences 41 and 42, then 11.
  std::vector<CheckedEvent> batch{fresh.next("heartbeat"), fresh.next("dns_repaired")};
  fresh.fork(10, "h10-c", "c");
  batch.push_back(fresh.next("heartbeat"));
  // With the new epoch's head at 0, no sequence of the batch is at or below it, so nothing is
  // asked.
  EXPECT_TRUE(sequencesToCompare(d, batch).empty());
  // 41 anchors without any link check and 42 links to it. 11 lies below the head and has no hash
  // in the batch's run or the empty store, so it is passed over as lying before the epoch's start.
  UploadPlan plan = planUpload(d, batch, {}, kNow);
  EXPECT_FALSE(plan.violation);
  EXPECT_EQ(plan.events.size(), 2u);
  EXPECT_EQ(d.headSeq, 42);
  // The first stored event closes the open epoch, so later uploads are link-checked again.
  EXPECT_FALSE(d.epochOpen);
}

TEST(Domain, PostureFromTheHeartbeat) {
  auto full = postureOf(
      R"({"dns_per_interface":{"en0":"127.0.0.1"},"bridge_listening":true,"pf_loaded":true,)"
      R"("standby_active":false,"profile_installed":true,"private_relay_active":false,)"
      R"("timezone":"Europe/Paris"})",
      kNow);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->at, kNow);
  EXPECT_TRUE(full->bridgeListening);
  EXPECT_TRUE(full->pfLoaded);
  EXPECT_FALSE(full->standbyActive);
  EXPECT_TRUE(full->profileInstalled);
  EXPECT_FALSE(full->privateRelayActive);
  EXPECT_EQ(full->timezone, "Europe/Paris");
  // dns_per_interface is kept as JSON text, as the object's serialization.
  EXPECT_EQ(full->dnsPerInterface, R"({"en0":"127.0.0.1"})");

  // A signed payload may still say anything: wrong types read as absent.
  auto odd = postureOf(R"({"pf_loaded":"yes","timezone":3,"dns_per_interface":null})", kNow);
  ASSERT_TRUE(odd);
  EXPECT_FALSE(odd->pfLoaded);
  EXPECT_EQ(odd->timezone, "");
  // A JSON null and an absent member both give the text "null"; a non-string timezone leaves it
  // empty.
  EXPECT_EQ(odd->dnsPerInterface, "null");
  EXPECT_EQ(postureOf(R"({})", kNow)->dnsPerInterface, "null");
  // An empty payload and a payload that is not an object give no posture at all.
  EXPECT_FALSE(postureOf("", kNow));
  EXPECT_FALSE(postureOf("[1]", kNow));

  struct Case {
    const char* payload;
    std::optional<PayloadFacts::Heartbeat> want;
  };
  // profile_installed defaults to true when absent or not a boolean, so only an explicit false
  // marks the profile missing. Text that does not parse gives no heartbeat facts.
  const Case cases[] = {
      {R"({})", PayloadFacts::Heartbeat{false, false}},  // an old device: nothing removed
      {R"({"profile_installed":false})", PayloadFacts::Heartbeat{true, false}},
      {R"({"private_relay_active":true})", PayloadFacts::Heartbeat{false, true}},
      {R"({"profile_installed":"no","private_relay_active":1})",
       PayloadFacts::Heartbeat{false, false}},
      {"not json", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    auto got = readPayload("heartbeat", c.payload).heartbeat;
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) continue;
    EXPECT_EQ(got->profileMissing, c.want->profileMissing);
    EXPECT_EQ(got->relayOn, c.want->relayOn);
  }
  // Payloads of types other than heartbeat and standby_entered are never parsed.
  EXPECT_FALSE(readPayload("startup", R"({"profile_installed":false})").heartbeat);
}

TEST(Domain, SettleRaisesAnAlertOnlyOnAChange) {
  DeviceRecord d = freshDevice();
  // One minute after enrollment the device stays Enforcing; the reason is still filled even when
  // nothing changes.
  EXPECT_FALSE(settle(d, kNow));
  EXPECT_EQ(d.state, DeviceState::Enforcing);
  EXPECT_FALSE(d.stateReason.empty());

  // One open violation outranks everything else and moves the device to Tampered.
  noteViolationRecorded(d);
  auto tampered = settle(d, kNow);
  ASSERT_TRUE(tampered);
  EXPECT_EQ(tampered->device, "MAC-1");
  EXPECT_EQ(tampered->from, DeviceState::Enforcing);
  EXPECT_EQ(tampered->to, DeviceState::Tampered);
  EXPECT_EQ(tampered->reason, d.stateReason);
  EXPECT_EQ(tampered->at, kNow);
  EXPECT_FALSE(tampered->acknowledgedAt);  // the device's doing: someone must look
  noteViolationAcknowledged(d);
  // The count stops at zero, so a second acknowledgement leaves it unchanged.
  noteViolationAcknowledged(d);  // never below zero
  EXPECT_EQ(d.openViolations, 0);
  // The administrator's own acknowledgement moved it: recorded as seen by them.
  auto cleared = settle(d, kNow + 1, "ann");
  ASSERT_TRUE(cleared);
  EXPECT_EQ(cleared->to, DeviceState::Enforcing);
  EXPECT_EQ(cleared->acknowledgedAt, kNow + 1);
  EXPECT_EQ(cleared->acknowledgedBy, "ann");

  // The sweep passes over these states: no silence, however long, moves
  // a device out of them but the week that makes a silent one missing.
  for (DeviceState s : kQuietCannotMove) {
    SCOPED_TRACE(stateName(s));
    DeviceRecord q = freshDevice();
    // The bool converts to 1 only for Tampered, giving that device exactly one open violation.
    q.openViolations = s == DeviceState::Tampered;
    q.pendingKey = s == DeviceState::KeyChanged ? "key-2" : "";
    // Each device is first driven into the state under test: quiet just past the silent limit, or
    // just past the missing limit for Missing.
    UnixTime quiet = s == DeviceState::Missing ? kMissingAfterSeconds + 1 : kSilentAfterSeconds + 1;
    (void)settle(q, q.lastSeen + quiet);
    ASSERT_EQ(q.state, s);
    // A further full silent period from there must raise no alert.
    EXPECT_FALSE(settle(q, q.lastSeen + quiet + kSilentAfterSeconds));
  }
}

}  // namespace
}  // namespace norvale::report
