// State, repair and violation words, and the server's time formats.

#include "internal/report/model.h"

#include "internal/base/time_text.h"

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

std::optional<UnixTime> parseRFC3339(std::string_view s) { return ParseRFC3339(s); }

std::string formatRFC3339(UnixTime t) { return FormatRFC3339(t); }

std::string dayOf(UnixTime t) { return DayOf(t); }

}  // namespace norvale::report
