#pragma once

// What the load generator reports about the server process (CPU time and
// resident memory from /proc) and about upload latencies. Linux only: the
// generator is a benchmark tool, not part of what ships.

#include <sys/types.h>

#include <cstdint>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace norvale::reportload {

struct ProcSample {
  double cpuSeconds = 0;  // user + system time of the process, all threads
  uint64_t rssKiB = 0;
};

// The two readers take the texts of /proc/PID/stat and /proc/PID/status.
// The command name in stat may hold blanks and parentheses, so fields are
// counted from the last ')'.
Result<double> ParseStatCPUSeconds(std::string_view stat, long ticksPerSecond);
Result<uint64_t> ParseStatusRSSKiB(std::string_view status);

Result<ProcSample> ReadProc(pid_t pid);

// The q-quantile (0..1) of the values by the nearest-rank rule; sorts them.
// 0 for no values.
uint64_t Quantile(std::vector<uint64_t>& values, double q);

}  // namespace norvale::reportload
