#pragma once

#include <chrono>

namespace norvale::watchdog {

// Whether a TCP connection to host:port (a numeric IPv4 address) is accepted
// within `limit`. The connection is closed at once.
bool tcpAccepts(const char* host, int port, std::chrono::milliseconds limit);

}  // namespace norvale::watchdog
