#include "cmd/norvale-watchdog/tool_output.h"

#include <cstdlib>
#include <ctime>

#include <fmt/format.h>

#include "cmd/norvale-watchdog/settings.h"
#include "internal/base/text.h"
#include "internal/base/words.h"

namespace norvale::watchdog {

bool profileListed(std::string_view output, std::string_view identifier) {
  return output.find(identifier) != std::string_view::npos;
}

bool privateRelayInProxyConfig(std::string_view output, std::span<const std::string_view> hosts) {
  std::string lower = AsciiLower(output);
  for (std::string_view host : hosts) {
    if (lower.find(host) != std::string::npos) return true;
  }
  return false;
}

std::optional<std::string> zoneFromLinkTarget(std::string_view target) {
  for (std::string_view prefix : kZoneDatabasePrefixes) {
    if (!target.starts_with(prefix)) continue;
    std::string_view rest = target.substr(prefix.size());
    if (rest.empty()) continue;
    bool excluded = false;
    for (std::string_view subtree : kExcludedZoneSubtrees) excluded |= rest.starts_with(subtree);
    if (!excluded) return std::string(rest);
  }
  return std::nullopt;
}

std::optional<std::string> zoneFromToolOutput(std::string_view output) {
  std::string_view text = TrimSpace(output);
  size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view zone = TrimSpace(text.substr(colon + 1));
  if (zone.empty()) return std::nullopt;
  return std::string(zone);
}

std::string resolveTimezone(const ZoneSources& sources) {
  if (auto target = sources.link_target()) {
    if (auto zone = zoneFromLinkTarget(*target)) return *zone;
  }
  if (auto output = sources.tool_output()) {
    if (auto zone = zoneFromToolOutput(*output)) return *zone;
  }
  std::string name = sources.process_zone();
  if (!name.empty() && name != "Local") return name;
  return std::string(kFallbackZone);
}

std::string processZoneName() {
  const char* tz = std::getenv("TZ");
  if (tz == nullptr) return "Local";
  std::string_view name = tz;
  // A leading colon only says "implementation-defined form" in POSIX TZ.
  if (name.starts_with(':')) name.remove_prefix(1);
  return std::string(name);
}

std::string formatWithOffset(int64_t unix_seconds, long offset_seconds) {
  std::time_t local = static_cast<std::time_t>(unix_seconds + offset_seconds);
  std::tm tm{};
  gmtime_r(&local, &tm);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (offset_seconds == 0) return out + "Z";
  char sign = offset_seconds < 0 ? '-' : '+';
  long abs = offset_seconds < 0 ? -offset_seconds : offset_seconds;
  return out + fmt::format("{}{:02d}:{:02d}", sign, abs / 3600, (abs % 3600) / 60);
}

std::string formatLocalTime(int64_t unix_seconds) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  localtime_r(&t, &tm);
  return formatWithOffset(unix_seconds, tm.tm_gmtoff);
}

}  // namespace norvale::watchdog
