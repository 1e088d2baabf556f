#include "internal/base/log.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <mutex>

namespace norvale {
namespace {

std::mutex& logMutex() {
  static std::mutex mu;
  return mu;
}

std::string& prefixStorage() {
  static std::string prefix;
  return prefix;
}

}  // namespace

void SetLogPrefix(std::string prefix) {
  std::lock_guard lock(logMutex());
  prefixStorage() = std::move(prefix);
}

std::string FormatLogLine(std::string_view prefix, std::string_view message,
                          long long unix_seconds) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  localtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
  std::string line;
  line.reserve(prefix.size() + 20 + message.size() + 1);
  line.append(prefix);
  line.append(stamp);
  line.push_back(' ');
  line.append(message);
  if (line.back() != '\n') line.push_back('\n');
  return line;
}

void LogLine(std::string_view message) {
  std::lock_guard lock(logMutex());
  std::string line =
      FormatLogLine(prefixStorage(), message, static_cast<long long>(std::time(nullptr)));
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

Logf ProcessLog() {
  return [](std::string_view message) { LogLine(message); };
}

}  // namespace norvale
