#pragma once

// Readers of the system tools' answers and other pure pieces of the
// watchdog's probes, apart from the commands that produce them.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace norvale::watchdog {

// Whether a profile listing names the given profile identifier.
bool profileListed(std::string_view output, std::string_view identifier);

// Whether the proxy configuration names one of the relay hosts, in any case.
bool privateRelayInProxyConfig(std::string_view output, std::span<const std::string_view> hosts);

// The zone named by a target of the local-time link, when it lies in one of
// the zone databases and outside the excluded subtrees.
std::optional<std::string> zoneFromLinkTarget(std::string_view target);

// The zone of a time-zone tool answer ("Time Zone: Region/City").
std::optional<std::string> zoneFromToolOutput(std::string_view output);

// Where the time-zone identifier can come from, in the order asked. Each
// source is asked only when the ones before it gave no answer.
struct ZoneSources {
  // Target of the local-time link; nothing when it cannot be read.
  std::function<std::optional<std::string>()> link_target;
  // Answer of the time-zone tool; nothing when the tool failed.
  std::function<std::optional<std::string>()> tool_output;
  // Name of the process's own local zone.
  std::function<std::string()> process_zone;
};
std::string resolveTimezone(const ZoneSources& sources);

// Name of the process's local zone: the TZ environment variable when set,
// else "Local" (the system default, which carries no name of its own).
std::string processZoneName();

// An instant as local time in RFC 3339 form with the zone offset, given the
// offset from UTC in seconds: "Z" for a zero offset, no fraction.
std::string formatWithOffset(int64_t unix_seconds, long offset_seconds);
// The same in the machine's local zone.
std::string formatLocalTime(int64_t unix_seconds);

}  // namespace norvale::watchdog
