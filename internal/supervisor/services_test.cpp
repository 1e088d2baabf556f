/*
 * Table test of ParseNetworkServices on sample listings: header drop, disabled entries, padding,
 * CR line ends and asterisks inside names.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/supervisor/supervisor.h"

namespace norvale::supervisor {
namespace {

TEST(ParseNetworkServicesTest, Table) {
  struct Case {
    const char* name;
    std::string output;
    std::vector<std::string> want;
  };
  // Lines are split on '\n' alone, so the CR case depends on TrimSpace removing '\r'; leading
  // blank lines go in the trim of the whole output, leaving the header as the first line.
  const std::vector<Case> cases = {
      {"enabled and disabled services",
       "An asterisk (*) denotes that a network service is disabled.\n"
       "Wi-Fi\n*Bluetooth PAN\nThunderbolt Bridge\nUSB 10/100/1000 LAN\n",
       {"Wi-Fi", "Thunderbolt Bridge", "USB 10/100/1000 LAN"}},
      {"header only", "An asterisk (*) denotes that a network service is disabled.\n", {}},
      {"empty output", "", {}},
      {"blank lines, padding and CR line ends are dropped",
       "\n\nAn asterisk (*) denotes that a network service is disabled.\r\n\r\n  Wi-Fi  \r\n\n"
       "*Ethernet\r\n",
       {"Wi-Fi"}},
      {"the first line is dropped whatever it holds", "Wi-Fi\nEthernet\n", {"Ethernet"}},
      {"an asterisk inside a name does not disable it", "header\nOffice *VPN*\n", {"Office *VPN*"}},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseNetworkServices(c.output), c.want) << c.name;
}

}  // namespace
}  // namespace norvale::supervisor
