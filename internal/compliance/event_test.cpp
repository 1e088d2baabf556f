/*
 * Checks that the event encoders produce fixed canonical bytes and that the decoder and time
 * formatter are consistent with them. The cases cover member order, the optional state hash,
 * escaping of markup characters, and agreement between encodeForms and the two separate encoders.
 * They also check that hashes are taken over the escaped bytes, that a line decoded and re-encoded
 * comes back unchanged, that mistyped members are rejected, that seconds are truncated, and the
 * exact JSON of each lifecycle payload.
 */
#include "internal/compliance/event.h"

#include <gtest/gtest.h>

namespace norvale::compliance {
namespace {

// A fully populated event with no state hash; each test changes only the fields it examines.
Event sampleEvent() {
  Event e;
  e.DeviceUUID = "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0";
  e.Sequence = 7;
  e.Type = "dns_repaired";
  e.CreatedAt = "2025-03-07T08:05:09Z";
  e.BootID = "0123456789abcdef";
  e.Process = "norvale-watchdog";
  e.PreviousHash = "prev";
  e.EventHash = "hash";
  e.Payload = R"({"new":"127.0.0.1","old":"8.8.8.8","service":"Wi-Fi"})";
  e.Signature = "sig";
  return e;
}

TEST(EventEncoding, MemberOrderAndOptionalStateHash) {
  Event e = sampleEvent();
  struct Case {
    std::string stateHash;
    std::string previousHash;
    std::string wantCanonical;
    std::string wantEvent;
  };
  const std::string head =
      R"({"device_uuid":"0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0","sequence":7,"type":"dns_repaired",)"
      R"("created_at":"2025-03-07T08:05:09Z","boot_id":"0123456789abcdef","process":"norvale-watchdog",)";
  const std::string payload = R"("payload":{"new":"127.0.0.1","old":"8.8.8.8","service":"Wi-Fi"})";
  // The expected strings differ only in previous_hash and state_hash, so each case isolates one
  // rule of the member order.
  const Case cases[] = {
      // No state hash: the member is left out of both forms.
      {"", "prev", head + R"("previous_hash":"prev",)" + payload + "}",
       head + R"("previous_hash":"prev","event_hash":"hash",)" + payload +
           R"(,"signature":"sig"})"},
      // A heartbeat's state hash sits before the payload in both forms.
      {"st", "prev", head + R"("previous_hash":"prev","state_hash":"st",)" + payload + "}",
       head + R"("previous_hash":"prev","event_hash":"hash","state_hash":"st",)" + payload +
           R"(,"signature":"sig"})"},
      // The first event keeps an empty previous_hash member.
      {"", "", head + R"("previous_hash":"",)" + payload + "}",
       head + R"("previous_hash":"","event_hash":"hash",)" + payload + R"(,"signature":"sig"})"},
  };
  // The same event is reused across cases, so both varying fields are reset on every pass.
  for (const auto& c : cases) {
    e.StateHash = c.stateHash;
    e.PreviousHash = c.previousHash;
    auto canonical = encodeSignable(signableOf(e));
    auto line = encodeEvent(e);
    ASSERT_TRUE(canonical && line);
    EXPECT_EQ(*canonical, c.wantCanonical);
    EXPECT_EQ(*line, c.wantEvent);
    // The verifier's one-pass encoding gives the same bytes.
    auto forms = encodeForms(e);
    ASSERT_TRUE(forms);
    EXPECT_EQ(forms->signable, c.wantCanonical);
    EXPECT_EQ(forms->line, c.wantEvent);
    // The prefix "payload": is 10 characters, so substr(10) leaves just the object that payloadAt
    // and payloadSize should point to.
    EXPECT_EQ(forms->payload(), payload.substr(10));
  }
}

TEST(EventEncoding, CanonicalBytesAreTheLineWithoutHashAndSignature) {
  Event e = sampleEvent();
  e.Process = "a<b>&c";
  e.Payload = "{ \"k\" : \"x<y\" }";
  auto line = encodeEvent(e);
  auto canonical = encodeSignable(signableOf(e));
  ASSERT_TRUE(line && canonical);
  EXPECT_NE(line->find(R"("process":"a\u003cb\u003e\u0026c")"), std::string::npos);
  EXPECT_NE(line->find(R"("payload":{"k":"x\u003cy"})"), std::string::npos);
  std::string stripped = *line;
  // Removing just these two members from the line must leave the canonical form byte for byte;
  // nothing else differs between the two forms.
  for (std::string member : {R"(,"event_hash":"hash")", R"(,"signature":"sig")"}) {
    stripped.erase(stripped.find(member), member.size());
  }
  EXPECT_EQ(stripped, *canonical);

  // The one-pass encoding agrees on escaped members and a compacted payload,
  // on a missing payload, and fails on a payload that is not JSON.
  for (const char* payload : {"{ \"k\" : \"x<y\" }", "", "[1, {\"a\":null}]"}) {
    e.Payload = payload;
    // An event hash holding a quote and a "<" checks that escaping in the line-only members agrees
    // between the two encoders.
    e.EventHash = "h\"<";
    auto forms = encodeForms(e);
    ASSERT_TRUE(forms) << payload;
    EXPECT_EQ(forms->line, *encodeEvent(e)) << payload;
    EXPECT_EQ(forms->signable, *encodeSignable(signableOf(e))) << payload;
    // An empty payload is encoded as the literal null, and any other payload as its compact form.
    EXPECT_EQ(forms->payload(), e.Payload.empty() ? "null" : *compactJSON(e.Payload));
  }
  e.Payload = "{";
  EXPECT_FALSE(encodeForms(e));
}

TEST(EventEncoding, HashDependsOnEscaping) {
  Signable s = signableOf(sampleEvent());
  s.Process = "a<b";
  auto escaped = hashOf(s);
  ASSERT_TRUE(escaped);
  // A SHA-256 digest is 32 bytes, which is 43 characters in unpadded base64.
  EXPECT_EQ(escaped->size(), 43u);
  // The same bytes with a literal "<" hash differently.
  auto canonical = encodeSignable(s);
  std::string literal = *canonical;
  literal.replace(literal.find("\\u003c"), 6, "<");
  EXPECT_NE(sha256Base64(literal), *escaped);
  EXPECT_EQ(sha256Base64(*canonical), *escaped);
}

TEST(EventEncoding, InvalidPayloadFailsHash) {
  Signable s = signableOf(sampleEvent());
  s.Payload = "{not json";
  EXPECT_FALSE(hashOf(s));
}

TEST(EventDecoding, RoundTripReproducesTheLine) {
  Event e = sampleEvent();
  e.StateHash = "st";
  e.Payload =
      R"({"dns_per_interface":{"Wi-Fi":"127.0.0.1"},"bridge_listening":true,"timezone":"Europe/Z\u00fcrich"})";
  // A tab and non-ASCII bytes in a plain text member must survive both decoding and the second
  // encoding.
  e.Process = "tab\there <\xe2\x80\xa8>";
  auto line = encodeEvent(e);
  ASSERT_TRUE(line);
  auto back = decodeEvent(*line);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(back->Process, e.Process);
  EXPECT_EQ(back->Sequence, 7);
  auto again = encodeEvent(*back);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *line);
}

TEST(EventDecoding, RejectsWrongTypes) {
  for (std::string_view bad :
       {R"({"sequence":"1"})", R"({"sequence":1.5})", R"({"sequence":9223372036854775808})",
        R"({"device_uuid":5})", R"([1])", R"({"payload":})", "garbage"}) {
    EXPECT_FALSE(decodeEvent(bad)) << bad;
  }
  // An unknown member is skipped and a null text member decodes to empty, so neither of these
  // causes a failure.
  auto e = decodeEvent(R"({"sequence":3,"extra":[1],"type":null})");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Sequence, 3);
  EXPECT_EQ(e->Type, "");
}

TEST(CreatedAt, SecondsAreCutNotRounded) {
  using namespace std::chrono;
  // 2024-12-31T23:59:59.999Z
  sys_time<milliseconds> t{milliseconds{1735689599999}};
  // 1735689599999 ms is .999 s before the new year; rounding would move the result into 2025.
  EXPECT_EQ(formatRFC3339(t), "2024-12-31T23:59:59Z");
  EXPECT_EQ(formatRFC3339(sys_seconds{seconds{0}}), "1970-01-01T00:00:00Z");
  // YYYY-MM-DDTHH:MM:SSZ is 20 characters.
  EXPECT_EQ(nowRFC3339().size(), 20u);
}

TEST(PayloadEncoding, LifecycleRecords) {
  HeartbeatPayload hb;
  // An unset interface map is written as null, and an empty time zone is left out entirely.
  EXPECT_EQ(
      encodeJSON(hb),
      R"({"dns_per_interface":null,"bridge_listening":false,"pf_loaded":false,"standby_active":false,)"
      R"("profile_installed":false,"private_relay_active":false})");
  hb.DNSPerInterface =
      std::map<std::string, std::string>{{"Wi-Fi", "127.0.0.1"}, {"Ethernet", "8.8.8.8"}};
  hb.BridgeListening = true;
  hb.Timezone = "Europe/Berlin";
  // Interface names come out sorted by key (Ethernet before Wi-Fi), and a time zone that is set
  // follows the boolean members.
  EXPECT_EQ(
      encodeJSON(hb),
      R"({"dns_per_interface":{"Ethernet":"8.8.8.8","Wi-Fi":"127.0.0.1"},"bridge_listening":true,)"
      R"("pf_loaded":false,"standby_active":false,"profile_installed":false,"private_relay_active":false,)"
      R"("timezone":"Europe/Berlin"})");
  auto st = stateHashOf(hb);
  ASSERT_TRUE(st);
  EXPECT_EQ(*st, sha256Base64(encodeJSON(hb)));
  EXPECT_EQ(encodeJSON(StartupPayload{42, "0.3.0", "0"}),
            R"({"pid":42,"version":"0.3.0","system_boot_time":"0"})");
  EXPECT_EQ(encodeJSON(ShutdownPayload{"SIGTERM", 59}),
            R"({"signal":"SIGTERM","uptime_seconds":59})");
}

}  // namespace
}  // namespace norvale::compliance
