// /proc readers and the latency quantile of the load generator.

#include "bench/report/proc_stats.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <string>

#include <fmt/format.h>

#include "internal/base/file.h"
#include "internal/base/text.h"

namespace norvale::reportload {

Result<double> ParseStatCPUSeconds(std::string_view stat, long ticksPerSecond) {
  auto close = stat.rfind(')');
  if (close == std::string_view::npos) return Fail("stat: no command name");
  // After ") ": state is field 3; utime and stime are fields 14 and 15.
  std::string_view rest = stat.substr(close + 1);
  std::vector<std::string_view> fields;
  size_t i = 0;
  while (i < rest.size() && fields.size() < 13) {
    while (i < rest.size() && rest[i] == ' ') ++i;
    size_t start = i;
    while (i < rest.size() && rest[i] != ' ') ++i;
    if (i > start) fields.push_back(rest.substr(start, i - start));
  }
  if (fields.size() < 13) return Fail("stat: too few fields");
  auto utime = ParseInt64(fields[11]);
  auto stime = ParseInt64(fields[12]);
  if (!utime || !stime || *utime < 0 || *stime < 0) return Fail("stat: bad cpu times");
  return static_cast<double>(*utime + *stime) / static_cast<double>(ticksPerSecond);
}

Result<uint64_t> ParseStatusRSSKiB(std::string_view status) {
  size_t pos = 0;
  while (pos < status.size()) {
    auto end = status.find('\n', pos);
    if (end == std::string_view::npos) end = status.size();
    std::string_view line = status.substr(pos, end - pos);
    pos = end + 1;
    if (!line.starts_with("VmRSS:")) continue;
    std::string_view value = TrimSpace(line.substr(6));
    if (!value.ends_with("kB")) return Fail("status: VmRSS without kB");
    auto n = ParseInt64(TrimSpace(value.substr(0, value.size() - 2)));
    if (!n || *n < 0) return Fail("status: bad VmRSS");
    return static_cast<uint64_t>(*n);
  }
  return Fail("status: no VmRSS");
}

Result<ProcSample> ReadProc(pid_t pid) {
  auto stat = ReadFile(fmt::format("/proc/{}/stat", pid));
  if (!stat) return Fail(stat.error());
  auto status = ReadFile(fmt::format("/proc/{}/status", pid));
  if (!status) return Fail(status.error());
  auto cpu = ParseStatCPUSeconds(*stat, ::sysconf(_SC_CLK_TCK));
  if (!cpu) return Fail(cpu.error());
  auto rss = ParseStatusRSSKiB(*status);
  if (!rss) return Fail(rss.error());
  return ProcSample{*cpu, *rss};
}

uint64_t Quantile(std::vector<uint64_t>& values, double q) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  auto rank = static_cast<size_t>(std::ceil(q * static_cast<double>(values.size())));
  if (rank == 0) rank = 1;
  return values[std::min(rank, values.size()) - 1];
}

std::optional<ProcSampler::Summary> ProcSampler::summary() const {
  auto p = points();
  if (p.size() < 2) return std::nullopt;
  Summary s;
  s.cpuSeconds = p.back().sample.cpuSeconds - p.front().sample.cpuSeconds;
  s.wallSeconds = p.back().at - p.front().at;
  s.rssStartKiB = p.front().sample.rssKiB;
  s.rssEndKiB = p.back().sample.rssKiB;
  for (const auto& point : p) s.rssMaxKiB = std::max(s.rssMaxKiB, point.sample.rssKiB);
  return s;
}

}  // namespace norvale::reportload
