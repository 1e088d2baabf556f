#include "cmd/norvale-dns-bridge/config.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "internal/base/file.h"
#include "internal/base/words.h"

namespace norvale::bridge {
namespace {

class TempFile {
 public:
  explicit TempFile(const std::string& content) {
    char tmpl[] = "/tmp/bridge-config-XXXXXX";
    int fd = mkstemp(tmpl);
    EXPECT_GE(fd, 0);
    path_ = tmpl;
    EXPECT_TRUE(WriteAll(fd, content));
    close(fd);
  }
  ~TempFile() { unlink(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

using Strings = std::vector<std::string>;

TEST(LoadConfig, OnlyTheURLGivesTheDefaults) {
  TempFile f("NORVALE_DOH_URL=https://dns.example/dns-query\n");
  auto cfg = loadConfig(f.path());
  ASSERT_TRUE(cfg) << cfg.error().Text();
  EXPECT_EQ(cfg->ListenAddr, "127.0.0.1:53");
  EXPECT_EQ(cfg->DoHURL, "https://dns.example/dns-query");
  EXPECT_EQ(cfg->DoHBootstrapIP, "");
  EXPECT_EQ(cfg->DeviceUUID, "unknown");
  EXPECT_EQ(cfg->CaptiveResolvers, (Strings{"8.8.8.8:53", "1.1.1.1:53"}));
  EXPECT_EQ(cfg->CaptiveDomains, (Strings{"captive.apple.com", "securelogin.arubanetworks.com"}));
}

TEST(LoadConfig, Table) {
  const std::string url = "NORVALE_DOH_URL=https://dns.example/q\n";
  struct Case {
    std::string name;
    std::string content;
    std::string wantError;  // empty: success
    std::function<void(const config&)> check;
  };
  std::vector<Case> cases = {
      {"empty file", "", "NORVALE_DOH_URL is required", nullptr},
      {"comments only", "# NORVALE_DOH_URL=https://x/\n  # more\n", "NORVALE_DOH_URL is required",
       nullptr},
      {"quotes only count as empty", "NORVALE_DOH_URL=\"\"\n", "NORVALE_DOH_URL is required",
       nullptr},
      {"missing URL reported before a bad bootstrap", "NORVALE_DOH_BOOTSTRAP_IP=dns.example\n",
       "NORVALE_DOH_URL is required", nullptr},
      {"bootstrap host name", url + "NORVALE_DOH_BOOTSTRAP_IP=dns.example\n",
       "NORVALE_DOH_BOOTSTRAP_IP must be an IP address", nullptr},
      {"bootstrap in brackets", url + "NORVALE_DOH_BOOTSTRAP_IP=[2001:db8::1]\n",
       "NORVALE_DOH_BOOTSTRAP_IP must be an IP address", nullptr},
      {"bootstrap with port", url + "NORVALE_DOH_BOOTSTRAP_IP=192.0.2.1:443\n",
       "NORVALE_DOH_BOOTSTRAP_IP must be an IP address", nullptr},
      {"bootstrap with zone", url + "NORVALE_DOH_BOOTSTRAP_IP=fe80::1%en0\n",
       "NORVALE_DOH_BOOTSTRAP_IP must be an IP address", nullptr},
      {"bootstrap with a NUL byte inside",
       url + std::string("NORVALE_DOH_BOOTSTRAP_IP=192.0.2.1\0x\n", 37),
       "NORVALE_DOH_BOOTSTRAP_IP must be an IP address", nullptr},
      {"bootstrap IPv6", url + "NORVALE_DOH_BOOTSTRAP_IP=2001:db8::1\n", "",
       [](const config& c) { EXPECT_EQ(c.DoHBootstrapIP, "2001:db8::1"); }},
      {"empty resolver value gives the defaults", url + "NORVALE_CAPTIVE_DNS=\n", "",
       [](const config& c) {
         EXPECT_EQ(c.CaptiveResolvers, (Strings{"8.8.8.8:53", "1.1.1.1:53"}));
       }},
      {"a single comma gives no resolvers", url + "NORVALE_CAPTIVE_DNS=,\n", "",
       [](const config& c) { EXPECT_TRUE(c.CaptiveResolvers.empty()); }},
      {"domains normalised", url + "NORVALE_CAPTIVE_DOMAINS= Portal.EXAMPLE. ,, wifi.example\n", "",
       [](const config& c) {
         EXPECT_EQ(c.CaptiveDomains, (Strings{"portal.example", "wifi.example"}));
       }},
      {"URL keeps its = signs", "NORVALE_DOH_URL=https://d.example/q?a=b&c=d\n", "",
       [](const config& c) { EXPECT_EQ(c.DoHURL, "https://d.example/q?a=b&c=d"); }},
      {"last key wins, listen address verbatim",
       url + "NORVALE_LISTEN_ADDR=127.0.0.2:5353\nNORVALE_LISTEN_ADDR=0.0.0.0:53\n", "",
       [](const config& c) { EXPECT_EQ(c.ListenAddr, "0.0.0.0:53"); }},
      {"device id quoted", url + "NORVALE_DEVICE_UUID='abc-123'\n", "",
       [](const config& c) { EXPECT_EQ(c.DeviceUUID, "abc-123"); }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    TempFile f(tc.content);
    auto cfg = loadConfig(f.path());
    if (!tc.wantError.empty()) {
      ASSERT_FALSE(cfg);
      EXPECT_EQ(cfg.error().Text(), tc.wantError);
      continue;
    }
    ASSERT_TRUE(cfg) << cfg.error().Text();
    tc.check(*cfg);
  }
}

TEST(LoadConfig, MissingFileGivesTheReadError) {
  auto cfg = loadConfig("/nonexistent/norvale/config");
  ASSERT_FALSE(cfg);
  EXPECT_TRUE(cfg.error().IsNotExist());
  EXPECT_NE(cfg.error().Text().find("/nonexistent/norvale/config"), std::string::npos);
}

TEST(ParseResolvers, Table) {
  struct Case {
    std::string in;
    Strings want;
  };
  std::vector<Case> cases = {
      {"8.8.8.8", {"8.8.8.8:53"}},
      {"9.9.9.9:5353", {"9.9.9.9:5353"}},
      {"2001:db8::53", {"[2001:db8::53]:53"}},
      {"[2001:db8::1]:53", {"[2001:db8::1]:53"}},
      {" 1.1.1.1 , ,resolver.example, 1.1.1.1",
       {"1.1.1.1:53", "resolver.example:53", "1.1.1.1:53"}},
      {",", {}},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(parseResolvers(tc.in), tc.want) << tc.in;
  }
}

TEST(SplitHostPort, Table) {
  struct Case {
    std::string in;
    std::string host, port, err;
  };
  std::vector<Case> cases = {
      {"127.0.0.1:53", "127.0.0.1", "53", ""},
      {"[::1]:53", "::1", "53", ""},
      {"host:", "host", "", ""},
      {":53", "", "53", ""},
      {"[::1]:", "::1", "", ""},
      {"127.0.0.1", "", "", "address 127.0.0.1: missing port in address"},
      {"::1", "", "", "address ::1: too many colons in address"},
      {"[::1]", "", "", "address [::1]: missing port in address"},
      {"[::1]x:53", "", "", "address [::1]x:53: missing port in address"},
      {"[::1]:x:53", "", "", "address [::1]:x:53: too many colons in address"},
      {"[::1:53", "", "", "address [::1:53: missing ']' in address"},
      {"a[b:53", "", "", "address a[b:53: unexpected '[' in address"},
      {"a]b:53", "", "", "address a]b:53: unexpected ']' in address"},
      {"[a[b]:53", "", "", "address [a[b]:53: unexpected '[' in address"},
  };
  for (const auto& tc : cases) {
    auto got = SplitHostPort(tc.in);
    if (!tc.err.empty()) {
      ASSERT_FALSE(got) << tc.in;
      EXPECT_EQ(got.error().Text(), tc.err);
      continue;
    }
    ASSERT_TRUE(got) << tc.in << ": " << got.error().Text();
    EXPECT_EQ(got->first, tc.host) << tc.in;
    EXPECT_EQ(got->second, tc.port) << tc.in;
  }
  EXPECT_EQ(JoinHostPort("2001:db8::1", "443"), "[2001:db8::1]:443");
  EXPECT_EQ(JoinHostPort("192.0.2.1", "443"), "192.0.2.1:443");
}

TEST(ValidateLoopback, Table) {
  struct Case {
    std::string addr;
    std::string err;  // empty: accepted
  };
  std::vector<Case> cases = {
      {"127.0.0.1:53", ""},
      {"127.0.0.2:5353", ""},
      {"[::1]:53", ""},
      {"[::ffff:127.0.0.1]:53", ""},
      {"0.0.0.0:53", "bridge must listen on loopback, got \"0.0.0.0:53\""},
      {"192.168.1.2:53", "bridge must listen on loopback, got \"192.168.1.2:53\""},
      {"localhost:53", "bridge must listen on loopback, got \"localhost:53\""},
      {":53", "bridge must listen on loopback, got \":53\""},
      {"[::]:53", "bridge must listen on loopback, got \"[::]:53\""},
      {"[::ffff:10.0.0.1]:53", "bridge must listen on loopback, got \"[::ffff:10.0.0.1]:53\""},
      {"127.0.0.1", "address 127.0.0.1: missing port in address"},
      {"::1", "address ::1: too many colons in address"},
  };
  for (const auto& tc : cases) {
    auto st = validateLoopback(tc.addr);
    if (tc.err.empty()) {
      EXPECT_TRUE(st) << tc.addr << ": " << st.error().Text();
    } else {
      ASSERT_FALSE(st) << tc.addr;
      EXPECT_EQ(st.error().Text(), tc.err);
    }
  }
}

}  // namespace
}  // namespace norvale::bridge
