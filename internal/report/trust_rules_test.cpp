// The pure rules of trust: which key offers are taken, enrollment secrets'
// states and durations, and the request signature's check.

#include <gtest/gtest.h>

#include "internal/compliance/request_signing.h"
#include "internal/report/domain.h"
#include "internal/report/enrollment.h"
#include "internal/report/request_signature.h"

namespace norvale::report {
namespace {

namespace nc = norvale::compliance;

// Each row fixes both the outcome and whether a secret is spent. usesSecret is set only where the
// secret is what admits the key: never for Same, the waiting key or a key signed by the old one.
TEST(KeyOffer, Table) {
  DeviceRecord known;
  known.publicKey = "old";
  // A copy of `known`, so it holds both the current key "old" and the pending key "new".
  DeviceRecord waiting = known;
  waiting.pendingKey = "new";
  struct Case {
    const char* name;
    const DeviceRecord* device;
    KeyOffer offer;
    KeyOutcome outcome;
    bool usesSecret;
  };
  const Case cases[] = {
      {"new device, enrollment off", nullptr, {.publicKey = "k"}, KeyOutcome::Created, false},
      {"new device with a secret",
       nullptr,
       {.publicKey = "k", .secretValid = true},
       KeyOutcome::Created,
       true},
      {"new device, required, no secret",
       nullptr,
       {.publicKey = "k", .requireEnrollment = true},
       KeyOutcome::Refused,
       false},
      {"new device, required, a secret",
       nullptr,
       {.publicKey = "k", .secretValid = true, .requireEnrollment = true},
       KeyOutcome::Created,
       true},
      {"the same key, nothing vouching",
       &known,
       {.publicKey = "old", .requireEnrollment = true},
       KeyOutcome::Same,
       false},
      {"the same key with a secret",
       &known,
       {.publicKey = "old", .secretValid = true},
       KeyOutcome::Same,
       false},
      {"another key, nothing vouching", &known, {.publicKey = "new"}, KeyOutcome::Refused, false},
      {"another key, signed by the old",
       &known,
       {.publicKey = "new", .signedByCurrentKey = true},
       KeyOutcome::Conflict,
       false},
      {"another key with a secret",
       &known,
       {.publicKey = "new", .secretValid = true},
       KeyOutcome::Conflict,
       true},
      {"the waiting key again", &waiting, {.publicKey = "new"}, KeyOutcome::Conflict, false},
      {"a third key while one waits", &waiting, {.publicKey = "third"}, KeyOutcome::Refused, false},
  };
  for (const auto& c : cases) {
    KeyDecision d = judgeKeyOffer(c.device, c.offer);
    EXPECT_EQ(d.outcome, c.outcome) << c.name;
    EXPECT_EQ(d.usesSecret, c.usesSecret) << c.name;
  }
}

// Expiry is exclusive: with expiresAt 100 the secret is active at 99 and expired at 100. uses
// equal to maxUses counts as used up.
TEST(EnrollmentSecret, StatusAndDurations) {
  EnrollmentSecret s{.name = "x", .maxUses = 2, .uses = 1, .expiresAt = 100};
  EXPECT_EQ(secretStatus(s, 99), SecretStatus::Active);
  EXPECT_EQ(secretStatus(s, 100), SecretStatus::Expired);
  s.uses = 2;
  EXPECT_EQ(secretStatus(s, 0), SecretStatus::UsedUp);
  s.revokedAt = 5;
  // Both revokedAt and used-up hold here; Revoked is the status reported.
  EXPECT_EQ(secretStatus(s, 0), SecretStatus::Revoked);
  // A secret left at its defaults apart from uses acts as unlimited and never expiring: 1000 uses
  // at time 2^40 is still Active.
  EXPECT_EQ(secretStatus({.name = "open", .uses = 1000}, 1LL << 40), SecretStatus::Active);

  struct Case {
    const char* text;
    int64_t seconds;  // 0: refused
  };
  // Units are s, m, h, d and w, for example 30d = 30 × 86400 = 2592000 and 2w = 14 × 86400 =
  // 1209600. Texts with no number, zero, a sign, a fraction, an unknown unit, 36601 days or more,
  // or a number past 64 bits are refused.
  const Case cases[] = {
      {"90s", 90},     {"45m", 2700},
      {"12h", 43200},  {"30d", 2592000},
      {"2w", 1209600}, {"", 0},
      {"d", 0},        {"0d", 0},
      {"-1d", 0},      {"1y", 0},
      {"1.5h", 0},     {"+1d", 0},
      {"36601d", 0},   {"99999999999999999999s", 0},
  };
  for (const auto& c : cases) {
    auto d = parseDuration(c.text);
    // A refused text gives an empty result, which is read here as 0.
    EXPECT_EQ(d ? *d : 0, c.seconds) << c.text;
  }
}

// The window is inclusive: times up to 300 seconds either side of now verify, and 301 is Stale.
TEST(RequestSignature, Verdicts) {
  const UnixTime now = 1767323045;
  auto key = nc::keyPairFromSeed(std::string(32, 'k'));
  auto other = nc::keyPairFromSeed(std::string(32, 'o'));
  std::string pub = nc::publicKeyBase64(key.pub), otherPub = nc::publicKeyBase64(other.pub);
  Request base{.method = "POST", .path = "/api/devices/m/compliance/events", .body = "{}"};
  auto signedAt = [&](UnixTime t, const nc::KeyPair* by = nullptr) {
    Request r = base;
    r.headers.emplace_back("x-norvale-signature",
                           nc::signRequest((by ? *by : key).priv, "POST", r.path, t, r.body));
    return r;
  };
  Request slashes = signedAt(now);
  // Signed over the single-slash path, it still verifies, so the check reads the path as the
  // router does.
  slashes.path = "//api//devices/m/compliance/events";
  Request otherBody = signedAt(now);
  otherBody.body = "{ }";
  Request otherMethod = signedAt(now);
  otherMethod.method = "PUT";
  auto with = [&](std::string v) {
    Request r = base;
    r.headers.emplace_back("x-norvale-signature", std::move(v));
    return r;
  };
  // 86 unpadded base64 characters carry the 64 bytes of an Ed25519 signature. One character fewer,
  // or padding, makes the header Malformed.
  std::string sig(86, 'A');
  struct Case {
    const char* name;
    Request r;
    SignatureVerdict verdict;
    size_t key;
  };
  // got.key is the index of the verifying key in this list: 1 for otherPub, 2 for pub.
  const std::string_view keys[] = {"", otherPub, pub};
  const Case cases[] = {
      {"none", base, SignatureVerdict::Absent, 0},
      {"good, the third key", signedAt(now), SignatureVerdict::Good, 2},
      {"good, the other key", signedAt(now, &other), SignatureVerdict::Good, 1},
      {"the window's far edge", signedAt(now - 300), SignatureVerdict::Good, 2},
      {"the window's near edge", signedAt(now + 300), SignatureVerdict::Good, 2},
      {"a second too old", signedAt(now - 301), SignatureVerdict::Stale, 0},
      {"a second too new", signedAt(now + 301), SignatureVerdict::Stale, 0},
      {"runs of slashes as the router reads them", slashes, SignatureVerdict::Good, 2},
      {"another body", otherBody, SignatureVerdict::Bad, 0},
      {"another method", otherMethod, SignatureVerdict::Bad, 0},
      {"a signature of zeros", with("v1;t=1767323045;sig=" + sig), SignatureVerdict::Bad, 0},
      {"another version", with("v2;t=1767323045;sig=" + sig), SignatureVerdict::Malformed, 0},
      {"members in another order", with("v1;sig=" + sig + ";t=1767323045"),
       SignatureVerdict::Malformed, 0},
      {"a signed time", with("v1;t=-5;sig=" + sig), SignatureVerdict::Malformed, 0},
      {"a time past 64 bits", with("v1;t=99999999999999999999;sig=" + sig),
       SignatureVerdict::Malformed, 0},
      {"a short signature", with("v1;t=1767323045;sig=" + sig.substr(1)),
       SignatureVerdict::Malformed, 0},
      {"padding", with("v1;t=1767323045;sig=" + sig.substr(2) + "=="), SignatureVerdict::Malformed,
       0},
      {"something after", with("v1;t=1767323045;sig=" + sig + ";x=1"), SignatureVerdict::Malformed,
       0},
  };
  // The key index is checked only for Good verdicts.
  for (const auto& c : cases) {
    SignatureCheck got = checkRequestSignature(c.r, keys, now);
    EXPECT_EQ(got.verdict, c.verdict) << c.name;
    if (c.verdict == SignatureVerdict::Good) {
      EXPECT_EQ(got.key, c.key) << c.name;
    }
  }
}

}  // namespace
}  // namespace norvale::report
