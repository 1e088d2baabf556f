// Pid files, the liveness probe and small path helpers.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <limits>
#include <string>

#include <fmt/format.h>

#include "internal/base/file.h"
#include "internal/base/text.h"
#include "internal/supervisor/pidfile.h"

namespace norvale::supervisor {

void WritePID(const std::string& path, const Logf& logf) {
  auto written = WriteFile(path, fmt::format("{}\n", static_cast<long long>(::getpid())), 0644);
  if (!written) logf(fmt::format("write pidfile {}: {}", path, written.error()));
}

Result<int64_t> ReadPID(const std::string& path) {
  auto content = ReadFile(path);
  if (!content) return Fail(content.error());
  std::string_view text = TrimSpace(*content);
  auto pid = ParseInt64(text);
  if (!pid) return Fail(fmt::format("parse pid {}: not a decimal integer", Quote(text)));
  return *pid;
}

bool IsRunning(int64_t pid) {
  // kill() reads 0 as "my process group", -1 as "every process" and any
  // other negative id as a process group, and a pid_t is narrower than the
  // number a pid file may hold: none of those names one process, and
  // probing them would answer a different question.
  if (pid <= 0 || pid > std::numeric_limits<pid_t>::max()) return false;
  return ::kill(static_cast<pid_t>(pid), 0) == 0;
}

bool FileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace norvale::supervisor
