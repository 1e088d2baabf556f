#pragma once

// The suite's configuration file: its path and how it is read.

#include <map>
#include <string>
#include <string_view>

namespace norvale::supervisor {

inline constexpr const char* kConfigPath = "/usr/local/norvale/config";

// Keys and values of a configuration text: lines trimmed, "#" lines and
// lines without "=" skipped, cut at the first "=", values stripped of
// leading and trailing quote characters, the last occurrence of a key wins.
std::map<std::string, std::string> ParseConfig(std::string_view content);

struct DaemonConfig {
  std::string DeviceUUID;
  std::string APIURL;
  // NORVALE_ENROLL_SECRET: sent with the key registration, so that a server
  // that admits only enrolled devices takes this one; empty when none.
  std::string EnrollSecret{};
  // NORVALE_LEDGER_KEEP_DAYS: days a sealed, acknowledged part of the ledger
  // is kept on the Mac; 0 keeps everything. Missing or not a whole number
  // of days from 0 on: 30.
  int LedgerKeepDays = 30;
};

// Never fails: a missing or unreadable file gives both fields empty.
DaemonConfig LoadDaemonConfig();
DaemonConfig loadDaemonConfigFrom(const std::string& path);

}  // namespace norvale::supervisor
