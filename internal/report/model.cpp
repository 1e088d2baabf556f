// State, repair and violation words, and the server's time formats.

#include "internal/report/model.h"

#include <ctime>

namespace norvale::report {

namespace {
constexpr std::array<std::string_view, kStateCount> kStateNames = {
    "enforcing", "standby", "tampered", "key_changed", "posture", "silent", "missing"};
constexpr std::array<std::string_view, kStateCount> kStateLabels = {
    "Enforcing", "Standby", "Tampered", "Key changed", "Posture", "Silent", "Missing"};
constexpr std::array<std::string_view, kRepairKinds> kRepairNames = {"dns", "proxies", "pf",
                                                                     "files", "daemons"};
constexpr std::array<std::string_view, 3> kViolationNames = {"fork", "forgery", "gap"};
}  // namespace

std::string_view stateName(DeviceState s) { return kStateNames[static_cast<size_t>(s)]; }

std::string_view stateLabel(DeviceState s) { return kStateLabels[static_cast<size_t>(s)]; }

std::optional<DeviceState> parseState(std::string_view word) {
  for (size_t i = 0; i < kStateCount; ++i)
    if (kStateNames[i] == word) return static_cast<DeviceState>(i);
  return std::nullopt;
}

std::string_view repairKindName(RepairKind k) { return kRepairNames[static_cast<size_t>(k)]; }

std::optional<RepairKind> repairKindOf(std::string_view type) {
  if (type == "dns_repaired") return RepairKind::Dns;
  if (type == "proxy_disabled") return RepairKind::Proxies;
  if (type == "pf_reloaded") return RepairKind::Pf;
  if (type == "binary_restored" || type == "plist_restored" || type == "config_restored")
    return RepairKind::Files;
  if (type == "daemon_restarted") return RepairKind::Daemons;
  return std::nullopt;
}

std::string_view violationName(ViolationKind k) { return kViolationNames[static_cast<size_t>(k)]; }

std::optional<ViolationKind> parseViolation(std::string_view word) {
  for (size_t i = 0; i < kViolationNames.size(); ++i)
    if (kViolationNames[i] == word) return static_cast<ViolationKind>(i);
  return std::nullopt;
}

namespace {

bool digits(std::string_view s, size_t at, size_t n, int& out) {
  out = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
int64_t daysFromCivil(int64_t y, int m, int d) {
  y -= m <= 2;
  int64_t era = (y >= 0 ? y : y - 399) / 400;
  int64_t yoe = y - era * 400;
  int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

}  // namespace

std::optional<UnixTime> parseRFC3339(std::string_view s) {
  if (s.size() != 20 || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' ||
      s[16] != ':' || s[19] != 'Z')
    return std::nullopt;
  int y, mo, d, h, mi, se;
  if (!digits(s, 0, 4, y) || !digits(s, 5, 2, mo) || !digits(s, 8, 2, d) || !digits(s, 11, 2, h) ||
      !digits(s, 14, 2, mi) || !digits(s, 17, 2, se))
    return std::nullopt;
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 60) return std::nullopt;
  return daysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + se;
}

std::string formatRFC3339(UnixTime t) {
  std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::string dayOf(UnixTime t) { return formatRFC3339(t).substr(0, 10); }

}  // namespace norvale::report
