// Readers of networksetup's and pfctl's answers.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/enforce/network.h"
#include "internal/enforce/pf.h"

namespace norvale::enforce {
namespace {

TEST(ToolAnswersTest, FirstDNS) {
  struct Case {
    const char* name;
    std::string output;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"one server", "127.0.0.1\n", "127.0.0.1"},
      {"first of several", "127.0.0.1\n8.8.8.8\n1.1.1.1\n", "127.0.0.1"},
      {"another first", "1.1.1.1\n127.0.0.1\n", "1.1.1.1"},
      {"no servers", "There aren't any DNS Servers set on Wi-Fi.\n", ""},
      {"no line feed", "9.9.9.9", "9.9.9.9"},
      {"padded", "  192.168.1.1 \r\n10.0.0.1\n", "192.168.1.1"},
      {"IPv6", "2001:4860:4860::8888\n", "2001:4860:4860::8888"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(parseDNSServers(c.output).first, c.want) << c.name;
}

TEST(ToolAnswersTest, AnchorRules) {
  struct Case {
    const char* name;
    std::string rules;
    bool want;
  };
  const std::vector<Case> cases = {
      {"loaded",
       "block drop out quick proto tcp from any to <doh_servers> port = 443\n"
       "block drop out quick proto udp from any to <doh_servers> port = 443\n",
       true},
      {"loaded, with the filter's notices",
       "No ALTQ support in kernel\nALTQ related functions disabled\n"
       "block drop out quick proto tcp from any to <doh_servers> port = 443\n",
       true},
      {"empty anchor", "", false},
      {"block without the table", "block drop out quick proto tcp from any to 1.1.1.1 port = 443\n",
       false},
      {"table without block", "pass out quick proto tcp from any to <doh_servers> port = 443\n",
       false},
      {"case matters", "BLOCK drop out quick from any to <doh_servers>\n", false},
  };
  for (const auto& c : cases) EXPECT_EQ(pfRulesInPlace(c.rules), c.want) << c.name;
}

TEST(ToolAnswersTest, NoServersIsToldApartFromAnEmptyAnswer) {
  EXPECT_TRUE(parseDNSServers("There aren't any DNS Servers set on Wi-Fi.\n").none);
  EXPECT_FALSE(parseDNSServers("").none);
  EXPECT_FALSE(parseDNSServers("1.1.1.1\n").none);
}

TEST(ToolAnswersTest, ProxyState) {
  struct Case {
    const char* name;
    std::string output;
    bool want;
  };
  const std::vector<Case> cases = {
      {"host proxy on",
       "Enabled: Yes\nServer: proxy.example\nPort: 8080\nAuthenticated Proxy Enabled: 0\n", true},
      {"host proxy off", "Enabled: No\nServer: \nPort: 0\nAuthenticated Proxy Enabled: 0\n", false},
      {"automatic configuration on", "URL: http://wpad.example/proxy.pac\nEnabled: Yes\n", true},
      {"automatic configuration off", "URL: (null)\nEnabled: No\n", false},
      {"discovery on", "Auto Proxy Discovery: On\n", true},
      {"discovery off", "Auto Proxy Discovery: Off\n", false},
      {"an error line", "** Error: The parameters were not valid.\n", false},
  };
  for (const auto& c : cases) EXPECT_EQ(proxyOnInListing(c.output), c.want) << c.name;
}

TEST(ToolAnswersTest, FilterStatus) {
  struct Case {
    const char* name;
    std::string info;
    bool want;
  };
  const std::vector<Case> cases = {
      {"on", "Status: Enabled for 0 days 00:12:03           Debug: Urgent\n\nState Table\n", true},
      {"off", "Status: Disabled for 0 days 00:00:41         Debug: Urgent\n", false},
      {"after notices", "No ALTQ support in kernel\nStatus: Enabled\n", true},
      {"no status line", "pfctl: /dev/pf: Permission denied\n", false},
  };
  for (const auto& c : cases) EXPECT_EQ(pfStatusEnabled(c.info), c.want) << c.name;
}

TEST(ToolAnswersTest, TableListing) {
  EXPECT_TRUE(tableListingFilled("   1.1.1.1\n   8.8.8.8\n"));
  EXPECT_FALSE(tableListingFilled(""));
  EXPECT_FALSE(tableListingFilled("\n"));
}

}  // namespace
}  // namespace norvale::enforce
