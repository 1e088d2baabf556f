#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace norvale {

// A report callback: one call, one line. Library functions take one; the
// programs pass their process log.
using Logf = std::function<void(std::string_view)>;

// The process log: "<prefix>YYYY/MM/DD HH:MM:SS message" on standard error,
// local time, one write per line, safe from several threads.
void SetLogPrefix(std::string prefix);
void LogLine(std::string_view message);

template <class... Args>
void Logfmt(fmt::format_string<Args...> format, Args&&... args) {
  LogLine(fmt::format(format, std::forward<Args>(args)...));
}

// The process log as a Logf.
Logf ProcessLog();

// Formats a log line without writing it (for tests and for other sinks).
std::string FormatLogLine(std::string_view prefix, std::string_view message,
                          long long unix_seconds);

}  // namespace norvale
