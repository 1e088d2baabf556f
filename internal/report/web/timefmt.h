// How the pages show times and lengths to an administrator.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace norvale::web {

// "just now", "45 s ago", "2 min ago", "3 h ago", "5 d ago"; a time in the
// future (clock skew) reads "just now".
std::string AgoText(std::chrono::seconds elapsed);

// "42 s", "5 min", "1 h 05 min", "2 d 3 h".
std::string LengthText(std::chrono::seconds length);

// A ledger time "2025-03-07T08:05:09Z" as a point in time.
std::optional<std::chrono::sys_seconds> ParseUtc(std::string_view text);

}  // namespace norvale::web
