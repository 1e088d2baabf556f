#include <string>

#include "internal/base/file.h"
#include "internal/base/text.h"
#include "internal/supervisor/config.h"

namespace norvale::supervisor {

std::map<std::string, std::string> ParseConfig(std::string_view content) {
  std::map<std::string, std::string> values;
  while (!content.empty()) {
    size_t nl = content.find('\n');
    std::string_view line = TrimSpace(content.substr(0, nl));
    content = nl == std::string_view::npos ? std::string_view{} : content.substr(nl + 1);
    if (line.empty() || line.front() == '#') continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = TrimSpace(line.substr(0, eq));
    std::string_view value = TrimSpace(line.substr(eq + 1));
    auto isQuote = [](char c) { return c == '"' || c == '\''; };
    while (!value.empty() && isQuote(value.front())) value.remove_prefix(1);
    while (!value.empty() && isQuote(value.back())) value.remove_suffix(1);
    values[std::string(key)] = std::string(value);
  }
  return values;
}

DaemonConfig loadDaemonConfigFrom(const std::string& path) {
  auto content = ReadFile(path);
  if (!content) return {};
  auto values = ParseConfig(*content);
  DaemonConfig cfg;
  if (auto it = values.find("NORVALE_DEVICE_UUID"); it != values.end()) cfg.DeviceUUID = it->second;
  if (auto it = values.find("NORVALE_API"); it != values.end()) cfg.APIURL = it->second;
  if (auto it = values.find("NORVALE_ENROLL_SECRET"); it != values.end())
    cfg.EnrollSecret = it->second;
  if (auto it = values.find("NORVALE_LEDGER_KEEP_DAYS"); it != values.end()) {
    auto days = ParseInt64(it->second);
    if (days && *days >= 0 && *days <= 100 * 365) cfg.LedgerKeepDays = static_cast<int>(*days);
  }
  return cfg;
}

DaemonConfig LoadDaemonConfig() { return loadDaemonConfigFrom(kConfigPath); }

}  // namespace norvale::supervisor
