#pragma once

// The standby flag: the Unix second at which the administrator's pause of
// enforcement ends.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>

#include "internal/base/error.h"
#include "internal/base/log.h"

namespace norvale::supervisor {

inline constexpr const char* kStandbyFlagPath = "/usr/local/norvale/.standby";
inline constexpr mode_t kStandbyFlagMode = 0644;

bool IsStandby(const Logf& logf);
// Writes "until=<unix seconds>\n" to a temporary file beside the flag and
// renames it into place, so readers see the old flag or the new one and never
// a partial one. The flag gets mode 0644, a replaced one too; a replaced one
// keeps its owner.
Status WriteStandbyUntil(std::chrono::system_clock::time_point until);
Status ClearStandby();
// The stored end of standby and true; (epoch, false) when there is no valid flag.
std::pair<std::chrono::system_clock::time_point, bool> StandbyExpiry();

// Path- and clock-taking forms for tests.
bool isStandbyAt(const std::string& path, const Logf& logf, int64_t now_unix);
Status writeStandbyUntilAt(const std::string& path, std::chrono::system_clock::time_point until);
Status clearStandbyAt(const std::string& path);
std::pair<std::chrono::system_clock::time_point, bool> standbyExpiryAt(const std::string& path);

}  // namespace norvale::supervisor
