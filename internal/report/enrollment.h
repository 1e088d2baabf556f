#pragma once

// Enrollment: which devices may register a key. An administrator creates a
// named secret (stored only as its hash, like the API tokens), optionally
// limited in uses and time; a device sends it with its key registration.
// Plain records and rules here; the store keeps them (store_trust.cpp).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/report/records.h"

namespace norvale::report {

struct DeviceRecord;

struct EnrollmentSecret {
  std::string name;
  int64_t maxUses = 0;     // 0: no limit
  int64_t uses = 0;        // keys it has vouched for
  UnixTime expiresAt = 0;  // 0: never
  UnixTime createdAt = 0;
  UnixTime revokedAt = 0;  // 0: not revoked
};

enum class SecretStatus : uint8_t { Active, Revoked, Expired, UsedUp };
SecretStatus secretStatus(const EnrollmentSecret& s, UnixTime now);
std::string_view secretStatusName(SecretStatus s);  // "active", "revoked", ...

// Everything a key registration brings beyond the key itself.
struct KeyOffer {
  std::string_view publicKey;
  bool secretValid = false;         // it carries a secret that is active now
  bool signedByCurrentKey = false;  // the request carries the device's current key's signature
  bool requireEnrollment = false;   // the server admits new devices only with a secret
};

struct KeyDecision {
  KeyOutcome outcome = KeyOutcome::Refused;
  bool usesSecret = false;  // the secret vouched for this key: one use of it
};

// A new device needs a secret when the server requires enrollment. A known
// device's other key waits for approval only when its old key signed the
// request or a secret vouches for it; a key already waiting is not vouched
// for again (the device offers it at every start).
KeyDecision judgeKeyOffer(const DeviceRecord* known, const KeyOffer& offer);

// "90s", "45m", "12h", "30d" or "2w" in seconds; fails on anything else.
Result<int64_t> parseDuration(std::string_view text);

}  // namespace norvale::report
