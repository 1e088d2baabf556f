#pragma once

// The identifier of the current system boot, shared by every program and
// restart within one boot.

#include <cstdint>
#include <string>

#include "internal/base/error.h"

namespace norvale::compliance {

struct bootState {
  int64_t BootTimeSec = 0;
  std::string Nonce;
};

std::string encodeBootState(const bootState& s);

// Kernel boot time in Unix seconds from `sysctl -n kern.boottime`; 0 when
// it cannot be found.
int64_t kernBootTimeSec(const std::string& sysctl);
// The seconds field of the kernel's boot-time text; 0 without one.
int64_t parseBootTime(const std::string& output);

Result<bootState> loadBootState(const std::string& path);
Status saveBootState(const std::string& path, const bootState& s);
bootState newBootState(int64_t bootTimeSec);

// 16 lower-case hex digits: SHA-256 of "<boot time>:<nonce>", first 8 bytes.
std::string bootIDOf(const bootState& s);
// Reuses the boot file when its boot time matches the kernel's, otherwise
// writes a new one (a failed write is ignored).
std::string deriveBootID(const std::string& sysctl, const std::string& bootPath);

}  // namespace norvale::compliance
