#pragma once

// The network service listing of networksetup.

#include <string>
#include <string_view>
#include <vector>

namespace norvale::supervisor {

// Enabled network services from `networksetup -listallnetworkservices`:
// the header line is dropped, and so are blank lines and services marked
// disabled with a leading "*". Shared by the watchdog and the control tool.
std::vector<std::string> ParseNetworkServices(std::string_view output);

}  // namespace norvale::supervisor
