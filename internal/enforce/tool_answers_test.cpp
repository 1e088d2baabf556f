// Readers of networksetup's and pfctl's answers.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "internal/enforce/network.h"
#include "internal/enforce/pf.h"

namespace norvale::enforce {
namespace {

// What macOS's pfctl writes on standard error on nearly every call.
const std::string kAltq = "No ALTQ support in kernel\nALTQ related functions disabled\n";

TEST(ToolAnswersTest, AllDNSServersAndTheOnlyOne) {
  struct Case {
    const char* name;
    std::string output;
    std::vector<std::string> all;
    bool onlyBridge;
  };
  const std::vector<Case> cases = {
      {"the bridge alone", "127.0.0.1\n", {"127.0.0.1"}, true},
      {"the bridge, then a way around it", "127.0.0.1\n9.9.9.9\n", {"127.0.0.1", "9.9.9.9"}, false},
      {"another first", "9.9.9.9\n127.0.0.1\n", {"9.9.9.9", "127.0.0.1"}, false},
      {"the bridge twice", "127.0.0.1\n127.0.0.1\n", {"127.0.0.1", "127.0.0.1"}, false},
      {"padded, blank lines", "\n 127.0.0.1 \r\n\n", {"127.0.0.1"}, true},
      {"no servers", "There aren't any DNS Servers set on Wi-Fi.\n", {}, false},
      {"empty", "", {}, false},
  };
  for (const auto& c : cases) {
    DNSServers got = parseDNSServers(c.output);
    EXPECT_EQ(got.all, c.all) << c.name;
    EXPECT_EQ(got.IsOnly("127.0.0.1"), c.onlyBridge) << c.name;
  }
}

// Each reader through the system door, with the streams and exit statuses
// a Mac gives: the answer is read from standard output alone, whatever
// notices come on standard error.
TEST(ToolAnswersTest, ReadersTakeTheAnswerFromStandardOutput) {
  struct Case {
    const char* name;
    std::string out, err;
    std::optional<Error> error;
    std::function<std::string(const System&)> read;
    std::string want;
  };
  auto rules = [](const System& s) { return fmt::format("{}", AnchorRulesInPlace(s)); };
  auto table = [](const System& s) { return fmt::format("{}", AnchorTableFilled(s)); };
  auto enabled = [](const System& s) {
    auto on = PFEnabled(s);
    return on ? fmt::format("{}", *on) : "error";
  };
  auto dns = [](const System& s) {
    auto d = ReadDNS(s, "Wi-Fi");
    if (!d) return std::string("error");
    return d->none ? std::string("none") : fmt::format("{}", fmt::join(d->all, " "));
  };
  auto services = [](const System& s) {
    auto list = NetworkServices(s);
    return list ? fmt::format("{}", fmt::join(*list, "|")) : "error";
  };
  auto proxy = [](const System& s) {
    auto on = ProxyEnabled(s, "Wi-Fi", kProxyKinds[0]);
    return on ? fmt::format("{}", *on) : "error";
  };
  const Error exit1("exit status 1"), exit4("exit status 4");
  const std::vector<Case> cases = {
      {"rules loaded", "block drop out quick proto tcp from any to <doh_servers> port = 443\n",
       kAltq, std::nullopt, rules, "true"},
      {"empty anchor, notices only", "", kAltq, std::nullopt, rules, "false"},
      {"table filled", "   1.1.1.1\n   8.8.8.8\n", kAltq, std::nullopt, table, "true"},
      {"table empty, notices only", "", kAltq, std::nullopt, table, "false"},
      {"table missing", "", kAltq + "pfctl: Table does not exist.\n", exit1, table, "false"},
      {"filter on", "Status: Enabled for 0 days 00:12:34           Debug: Urgent\n\nState Table\n",
       kAltq, std::nullopt, enabled, "true"},
      {"filter off", "Status: Disabled                              Debug: Urgent\n\n", kAltq,
       std::nullopt, enabled, "false"},
      {"filter unreadable", "", "pfctl: /dev/pf: Permission denied\n", exit1, enabled, "error"},
      // A notice that happened to say "Status: Enabled" must not count.
      {"status only on standard error", "", "Status: Enabled\n", std::nullopt, enabled, "false"},
      {"two servers", "127.0.0.1\n9.9.9.9\n", "", std::nullopt, dns, "127.0.0.1 9.9.9.9"},
      {"no servers", "There aren't any DNS Servers set on Wi-Fi.\n", "", std::nullopt, dns, "none"},
      {"unknown service",
       "Wi-Fi is not a recognized network service.\n** Error: The parameters were not valid.\n", "",
       exit4, dns, "error"},
      {"services, a disabled one marked",
       "An asterisk (*) denotes that a network service is disabled.\nWi-Fi\n*Thunderbolt "
       "Bridge\nEthernet\n",
       "", std::nullopt, services, "Wi-Fi|Ethernet"},
      {"services with a complaint on standard error",
       "An asterisk (*) denotes that a network service is disabled.\nWi-Fi\n",
       "some warning of the tool\n", std::nullopt, services, "Wi-Fi"},
      {"proxy on",
       "Enabled: Yes\nServer: proxy.example\nPort: 8080\nAuthenticated Proxy "
       "Enabled: 0\n",
       "", std::nullopt, proxy, "true"},
      {"proxy off, a stray line on standard error",
       "Enabled: No\nServer: \nPort: 0\nAuthenticated Proxy Enabled: 0\n", "Enabled: Yes\n",
       std::nullopt, proxy, "false"},
  };
  for (const auto& c : cases) {
    System sys;
    sys.anchorFile = "/etc/pf.anchors/com.norvale";
    sys.run = [&c](const std::string&, const std::vector<std::string>&) {
      return supervisor::CommandResult::Of(c.out, c.err, c.error);
    };
    EXPECT_EQ(c.read(sys), c.want) << c.name;
  }
}

TEST(ToolAnswersTest, RuleCountAndComplaint) {
  struct Case {
    const char* name;
    std::string out, err;
    size_t rules;
    std::string complaint;
  };
  const std::vector<Case> cases = {
      {"two rules", "block drop out quick from any to <doh_servers>\npass all\n", kAltq, 2, ""},
      {"empty anchor", "", kAltq, 0, ""},
      {"trailing blank line", "pass all\n\n", "", 1, ""},
      {"refused", "", "pfctl: /dev/pf: Permission denied\n", 0,
       "pfctl: /dev/pf: Permission denied"},
      {"refused after the notices", "", kAltq + "pfctl: Permission denied\n", 0,
       "pfctl: Permission denied"},
      {"loading warning is routine", "",
       "pfctl: Use of -f option, could result in flushing of rules\npresent in the main ruleset "
       "added by the system at startup.\nSee /etc/pf.conf for further details.\n" +
           kAltq,
       0, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pfRuleCount(c.out), c.rules) << c.name;
    EXPECT_EQ(pfComplaint(c.err), c.complaint) << c.name;
  }
}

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
