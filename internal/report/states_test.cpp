// Which state wins when several hold, and where the clock's borders lie.

#include "internal/report/states.h"

#include <gtest/gtest.h>

namespace norvale::report {
namespace {

// Fields a case leaves out keep their defaults, so lastSeen 0 means 1,000,000 s of quiet, past the
// 604,800 s week: such cases would be Missing if nothing more urgent held.
TEST(States, MostUrgentWins) {
  constexpr UnixTime now = 1'000'000;
  struct Case {
    const char* name;
    DeviceFacts facts;
    DeviceState want;
  };
  // The borders are strict: 300 s of quiet stays Enforcing and 301 s is Silent, and a standbyUntil
  // equal to now is already over; designated initialisers must follow DeviceFacts' field order.
  const Case cases[] = {
      {"fresh", {.lastSeen = now}, DeviceState::Enforcing},
      {"violation beats everything",
       {.openViolations = 1, .keyPending = true, .lastSeen = 0, .profileMissing = true},
       DeviceState::Tampered},
      {"new key beats silence", {.keyPending = true, .lastSeen = 0}, DeviceState::KeyChanged},
      {"approved key unproven until an upload verifies",
       {.newKeyUnproven = true, .lastSeen = now},
       DeviceState::KeyChanged},
      {"unproven key beats silence",
       {.newKeyUnproven = true, .lastSeen = 0},
       DeviceState::KeyChanged},
      {"a violation beats an unproven key",
       {.openViolations = 1, .newKeyUnproven = true},
       DeviceState::Tampered},
      {"silent at 5 min + 1 s", {.lastSeen = now - 301}, DeviceState::Silent},
      {"not yet silent at 5 min", {.lastSeen = now - 300}, DeviceState::Enforcing},
      {"missing after a week", {.lastSeen = now - 7 * 86400 - 1}, DeviceState::Missing},
      {"silence beats posture", {.lastSeen = now - 400, .relayOn = true}, DeviceState::Silent},
      {"posture beats standby",
       {.lastSeen = now, .profileMissing = true, .standbyUntil = now + 60},
       DeviceState::Posture},
      {"open standby", {.lastSeen = now, .standbyUntil = now + 1}, DeviceState::Standby},
      {"standby over at its until", {.lastSeen = now, .standbyUntil = now}, DeviceState::Enforcing},
      {"heartbeat says standby", {.lastSeen = now, .standbyReported = true}, DeviceState::Standby},
  };
  for (const auto& c : cases) {
    Verdict v = evaluate(c.facts, now);
    // Every verdict must also carry a reason, and the case's name goes into the failure message to
    // show which row broke.
    EXPECT_EQ(stateName(v.state), stateName(c.want)) << c.name;
    EXPECT_FALSE(v.reason.empty()) << c.name;
  }
}

// stateName and parseState must invert each other over every state, and a word that is no state
// name parses to nullopt.
TEST(States, WordsRoundTrip) {
  for (DeviceState s : kAllStates) EXPECT_EQ(parseState(stateName(s)), s);
  EXPECT_EQ(parseState("compliant"), std::nullopt);
  EXPECT_EQ(repairKindOf("proxy_disabled"), RepairKind::Proxies);
  EXPECT_EQ(repairKindOf("config_restored"), RepairKind::Files);
  EXPECT_EQ(repairKindOf("heartbeat"), std::nullopt);
  EXPECT_EQ(parseRFC3339("2026-01-02T03:04:05Z"), 1767323045);
  // Only a UTC time ending in Z is accepted; the same time written with an offset parses to
  // nullopt.
  EXPECT_EQ(parseRFC3339("2026-01-02T03:04:05+01:00"), std::nullopt);
  EXPECT_EQ(formatRFC3339(1767323045), "2026-01-02T03:04:05Z");
  EXPECT_EQ(dayOf(1767323045), "2026-01-02");
}

}  // namespace
}  // namespace norvale::report
