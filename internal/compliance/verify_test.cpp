// The shared event and link checks, on events signed here and then altered.

#include "internal/compliance/verify.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace norvale::compliance {
namespace {

// Each test key comes from a seed made of kSeedSize copies of one character; the tests use 'k' for
// the device's key and 'x' for a second key to sign with.
KeyPair testKey(char fill) { return keyPairFromSeed(std::string(kSeedSize, fill)); }

// A correctly signed event line.
Event signedEvent(const KeyPair& k, int64_t seq, const std::string& prev, const std::string& type,
                  const std::string& payload) {
  // The state hash starts empty; a heartbeat gets the hash of its compacted payload before
  // encoding, so the canonical bytes, and the hash and signature made from them, cover it.
  Signable s{"DEV-1", seq, type,   "2026-01-02T03:04:05Z", "00112233aabbccdd", "norvale-test",
             prev,    "",  payload};
  if (type == "heartbeat") s.StateHash = sha256Base64(*compactJSON(payload));
  std::string canonical = *encodeSignable(s);
  // event_hash and signature are both taken over the same canonical signable bytes that checkEvent
  // re-derives, so an unaltered line from here passes every check.
  return Event{s.DeviceUUID,
               s.Sequence,
               s.Type,
               s.CreatedAt,
               s.BootID,
               s.Process,
               s.PreviousHash,
               sha256Base64(canonical),
               s.StateHash,
               s.Payload,
               sign(k.priv, canonical)};
}

// Keeps only the fault kinds, in the order checkEvent reported them, so a case compares against an
// ordered expected list.
std::vector<EventFault> faults(const EventCheck& c) {
  std::vector<EventFault> out;
  for (const auto& f : c.findings) out.push_back(f.fault);
  return out;
}

// ASSERT_NE in a void helper returns only from the helper: a missing substring fails the test, and
// the case then runs on the unchanged line.
void replaceOnce(std::string& s, std::string_view from, std::string_view to) {
  auto at = s.find(from);
  ASSERT_NE(at, std::string::npos) << from;
  s.replace(at, from.size(), to);
}

TEST(CheckEvent, FindsEachKindOfDamage) {
  KeyPair key = testKey('k');
  std::string plain = *encodeEvent(signedEvent(key, 1, "", "repair", R"({"kind":"dns"})"));
  // The sequence and previous hash are arbitrary here because checkEvent judges no link to a chain
  // head.
  std::string beat = *encodeEvent(signedEvent(key, 2, "h", "heartbeat", R"({"pf_loaded":true})"));
  struct Case {
    const char* name;
    std::string line;
    std::vector<EventFault> want;
  };
  std::vector<Case> cases;
  cases.push_back({"intact", plain, {}});
  cases.push_back({"intact heartbeat", beat, {}});
  // Cut-off JSON fails at decoding, so this is the only finding and no event is set.
  cases.push_back({"not json", "{\"sequence\":", {EventFault::Undecodable}});
  {
    std::string s = plain;
    replaceOnce(s, R"("kind":"dns")",
                R"("kind":"pf")");  // content changed, hash and signature kept
    // Flipping payload bytes leaves the line canonical, so only the hash and the signature fail; a
    // repair event carries no state hash to check.
    cases.push_back({"payload edited", s, {EventFault::HashMismatch, EventFault::BadSignature}});
  }
  {
    std::string s = plain;
    // The extra space changes the line but not the event it decodes to, so the hash and signature
    // over the re-encoded bytes still hold and only the canonical-form check fails.
    replaceOnce(s, R"("sequence":1)", R"("sequence": 1)");
    cases.push_back({"spaced", s, {EventFault::NotCanonical}});
  }
  {
    // Signed by another key: hash right, signature wrong.
    std::string s = *encodeEvent(signedEvent(testKey('x'), 1, "", "repair", R"({"kind":"dns"})"));
    cases.push_back({"other key", s, {EventFault::BadSignature}});
  }
  {
    std::string s = beat;
    // On a heartbeat the same kind of edit also changes the payload's hash, so the state hash
    // fails as well, reported after hash and signature.
    replaceOnce(s, R"("pf_loaded":true)", R"("pf_loaded":false)");
    cases.push_back(
        {"posture edited",
         s,
         {EventFault::HashMismatch, EventFault::BadSignature, EventFault::StateHashMismatch}});
  }
  {
    // Clearing the state hash and then re-hashing and re-signing keeps hash and signature valid,
    // so only the missing state hash is reported.
    Event e = signedEvent(key, 3, "h", "heartbeat", "{}");
    e.StateHash.clear();
    Signable s = signableOf(e);
    std::string canonical = *encodeSignable(s);
    e.EventHash = sha256Base64(canonical);
    e.Signature = sign(key.priv, canonical);
    cases.push_back({"heartbeat without state", *encodeEvent(e), {EventFault::HeartbeatNoState}});
  }
  {
    // A repair event given a state hash and re-signed: every byte check passes, and only the
    // misplaced state hash is reported.
    Event e = signedEvent(key, 3, "h", "repair", "{}");
    e.StateHash = sha256Base64("{}");
    std::string canonical = *encodeSignable(signableOf(e));
    e.EventHash = sha256Base64(canonical);
    e.Signature = sign(key.priv, canonical);
    cases.push_back({"state on repair", *encodeEvent(e), {EventFault::StateHashOnOther}});
  }
  for (const auto& c : cases) {
    EventCheck got = checkEvent(key.pub, c.line);
    EXPECT_EQ(faults(got), c.want) << c.name;
    EXPECT_EQ(got.ok(), c.want.empty()) << c.name;
    // The event is set for every case except the undecodable one, including cases with other
    // findings.
    EXPECT_EQ(got.event.has_value(), c.want != std::vector{EventFault::Undecodable}) << c.name;
  }
}

TEST(CheckEvent, DeviceMustMatchWhenGiven) {
  KeyPair key = testKey('k');
  std::string line = *encodeEvent(signedEvent(key, 1, "", "repair", "{}"));
  EXPECT_TRUE(checkEvent(key.pub, line).ok());
  EXPECT_TRUE(checkEvent(key.pub, line, "DEV-1").ok());
  EventCheck other = checkEvent(key.pub, line, "DEV-2");
  ASSERT_EQ(faults(other), std::vector{EventFault::WrongDevice});
  // The device-supplied id is quoted in the text.
  EXPECT_NE(other.findings[0].text.find("\"DEV-1\""), std::string::npos);
}

TEST(CheckLink, SequenceAndPreviousHash) {
  struct Case {
    ChainHead head;
    int64_t seq;
    std::string prev;
    bool seqOk, prevOk;
  };
  // The last case holds the largest sequence; INT64_MIN is what adding one would wrap to, and the
  // check must still refuse it.
  const Case cases[] = {
      {{0, ""}, 1, "", true, true},      {{0, ""}, 2, "", false, true},
      {{0, ""}, 1, "x", true, false},    {{5, "h5"}, 6, "h5", true, true},
      {{5, "h5"}, 5, "h5", false, true}, {{5, "h5"}, 7, "h5", false, true},
      {{5, "h5"}, 6, "h4", true, false}, {{INT64_MAX, "m"}, INT64_MIN, "m", false, true},
  };
  for (const auto& c : cases) {
    Event e;
    e.Sequence = c.seq;
    e.PreviousHash = c.prev;
    LinkCheck got = checkLink(c.head, e);
    EXPECT_EQ(got.sequenceOk, c.seqOk) << c.head.sequence << " -> " << c.seq;
    EXPECT_EQ(got.previousHashOk, c.prevOk) << c.head.sequence << " -> " << c.seq;
  }
}

}  // namespace
}  // namespace norvale::compliance
