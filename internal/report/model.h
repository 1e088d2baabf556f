#pragma once

// Words and records of the reporting server shared by its storage, its
// handlers and its pages: device states, repair kinds and time helpers.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace norvale::report {

// Unix time in whole seconds; the server keeps every instant this way.
using UnixTime = int64_t;

enum class DeviceState : uint8_t {
  Enforcing,
  Standby,
  Tampered,
  KeyChanged,
  Posture,
  Silent,
  Missing,
};
inline constexpr size_t kStateCount = 7;
inline constexpr std::array<DeviceState, kStateCount> kAllStates = {
    DeviceState::Enforcing, DeviceState::Standby, DeviceState::Tampered, DeviceState::KeyChanged,
    DeviceState::Posture,   DeviceState::Silent,  DeviceState::Missing};

// The word devices and the API use: "enforcing", "key_changed", ...
std::string_view stateName(DeviceState s);
std::optional<DeviceState> parseState(std::string_view word);
// The name people read: "Enforcing", "Key changed", ...
std::string_view stateLabel(DeviceState s);

// What a repair event repaired; the daily counters are kept per kind.
enum class RepairKind : uint8_t { Dns, Proxies, Pf, Files, Daemons };
inline constexpr size_t kRepairKinds = 5;
std::string_view repairKindName(RepairKind k);  // "dns", "proxies", ...
// The kind of an event type, or nullopt for an event that is no repair.
std::optional<RepairKind> repairKindOf(std::string_view eventType);

// Why a batch's event was refused and recorded.
enum class ViolationKind : uint8_t {
  Fork,     // another event at a sequence already stored
  Forgery,  // a bad hash, signature, encoding or device id
  Gap,      // a sequence beyond head + 1
};
std::string_view violationName(ViolationKind k);
std::optional<ViolationKind> parseViolation(std::string_view word);

// "2026-01-02T03:04:05Z" and back; nullopt on any other form.
std::optional<UnixTime> parseRFC3339(std::string_view text);
std::string formatRFC3339(UnixTime t);
// The UTC day "YYYY-MM-DD" of an instant.
std::string dayOf(UnixTime t);

}  // namespace norvale::report
