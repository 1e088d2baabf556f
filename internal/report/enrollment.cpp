// The rules of enrollment secrets and key offers.

#include "internal/report/enrollment.h"

#include "internal/base/text.h"
#include "internal/report/domain.h"

namespace norvale::report {

SecretStatus secretStatus(const EnrollmentSecret& s, UnixTime now) {
  if (s.revokedAt != 0) return SecretStatus::Revoked;
  if (s.expiresAt != 0 && now >= s.expiresAt) return SecretStatus::Expired;
  if (s.maxUses != 0 && s.uses >= s.maxUses) return SecretStatus::UsedUp;
  return SecretStatus::Active;
}

std::string_view secretStatusName(SecretStatus s) {
  switch (s) {
    case SecretStatus::Active:
      return "active";
    case SecretStatus::Revoked:
      return "revoked";
    case SecretStatus::Expired:
      return "expired";
    case SecretStatus::UsedUp:
      return "used up";
  }
  return "active";
}

KeyDecision judgeKeyOffer(const DeviceRecord* known, const KeyOffer& offer) {
  if (!known) {
    if (offer.requireEnrollment && !offer.secretValid) return {KeyOutcome::Refused, false};
    return {KeyOutcome::Created, offer.secretValid};
  }
  if (known->publicKey == offer.publicKey) return {KeyOutcome::Same, false};
  if (known->pendingKey == offer.publicKey) return {KeyOutcome::Conflict, false};
  if (offer.signedByCurrentKey) return {KeyOutcome::Conflict, false};
  if (offer.secretValid) return {KeyOutcome::Conflict, true};
  return {KeyOutcome::Refused, false};
}

Result<int64_t> parseDuration(std::string_view text) {
  if (text.size() < 2) return Fail("a duration is a number and a unit: s, m, h, d or w");
  int64_t unit = 0;
  switch (text.back()) {
    case 's':
      unit = 1;
      break;
    case 'm':
      unit = 60;
      break;
    case 'h':
      unit = 3600;
      break;
    case 'd':
      unit = 86400;
      break;
    case 'w':
      unit = 7 * 86400;
      break;
    default:
      return Fail("a duration is a number and a unit: s, m, h, d or w");
  }
  std::string_view digits = text.substr(0, text.size() - 1);
  auto n = digits.find_first_not_of("0123456789") == std::string_view::npos ? ParseInt64(digits)
                                                                            : std::nullopt;
  // A hundred years is plenty; the bound keeps the product within 64 bits.
  if (!n || *n <= 0 || *n > int64_t{100} * 366 * 86400 / unit)
    return Fail("a duration is a positive number and a unit: s, m, h, d or w");
  return *n * unit;
}

}  // namespace norvale::report
