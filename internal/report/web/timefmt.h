// How the pages show times and lengths to an administrator.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace norvale::web {

// "just now", "45 s ago", "2 min ago", "3 h ago", "5 d ago"; a time in the
// future (clock skew) reads "just now".
std::string AgoText(std::chrono::seconds elapsed);

// "42 s", "5 min", "1 h 05 min", "2 d 3 h".
std::string LengthText(std::chrono::seconds length);

}  // namespace norvale::web
