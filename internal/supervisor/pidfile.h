#pragma once

// Pid files, and whether a process or a file is there.

#include <cstdint>
#include <string>

#include "internal/base/error.h"
#include "internal/base/log.h"

namespace norvale::supervisor {

void WritePID(const std::string& path, const Logf& logf);
Result<int64_t> ReadPID(const std::string& path);
// Whether a process with this id exists and may be signalled. Ids that do not
// name a single process (zero, negative, wider than pid_t) are never probed.
bool IsRunning(int64_t pid);
bool FileExists(const std::string& path);

}  // namespace norvale::supervisor
