#include "cmd/norvale-dns-bridge/request.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmd/norvale-dns-bridge/curl_client.h"

namespace norvale::bridge {
namespace {

std::span<const uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TEST(DoHRequest, URLTable) {
  // "\xab\xcd\x01" encodes to "q80B"; "\xfb\xff" needs the URL-safe alphabet
  // and would carry one "=" of padding in standard base64.
  struct Case {
    std::string endpoint;
    std::string wire;
    std::string want;
  };
  std::vector<Case> cases = {
      {"https://dns.example/dns-query", "\xab\xcd\x01", "https://dns.example/dns-query?dns=q80B"},
      {"https://dns.example/dns-query", "\xfb\xff", "https://dns.example/dns-query?dns=-_8"},
      {"https://dns.example/q?z=1&a=2", std::string(1, '\0'),
       "https://dns.example/q?a=2&dns=AA&z=1"},
      {"https://dns.example/q?dns=old&dns=older&e=x", std::string(1, '\0'),
       "https://dns.example/q?dns=AA&e=x"},
      {"https://dns.example/q?b=x+y&b=%2F&a", std::string(1, '\0'),
       "https://dns.example/q?a=&b=x+y&b=%2F&dns=AA"},
      {"https://dns.example/q?bad=%zz&ok=1&semi=a;b", std::string(1, '\0'),
       "https://dns.example/q?dns=AA&ok=1"},
      {"https://dns.example:8443/q#frag", std::string(1, '\0'),
       "https://dns.example:8443/q?dns=AA"},
      {"https://[2001:db8::5]/q", std::string(1, '\0'), "https://[2001:db8::5]/q?dns=AA"},
  };
  for (const auto& tc : cases) {
    auto tmpl = DoHRequestTemplate::Parse(tc.endpoint);
    auto url = tmpl.URLFor(bytes(tc.wire));
    ASSERT_TRUE(url) << tc.endpoint << ": " << url.error().Text();
    EXPECT_EQ(*url, tc.want) << tc.endpoint;
  }
}

TEST(DoHRequest, UnparsableURLFailsEveryQuery) {
  auto tmpl = DoHRequestTemplate::Parse("https://bad host/q");
  EXPECT_FALSE(tmpl.URLFor(bytes("\x00")));
  EXPECT_FALSE(tmpl.Endpoint());
}

TEST(DoHRequest, EndpointHostAndPort) {
  struct Case {
    std::string url, host, port;
  };
  std::vector<Case> cases = {
      {"https://dns.example/q", "dns.example", "443"},
      {"https://DNS.Example:8443/q", "DNS.Example", "8443"},
      {"https://[2001:db8::5]/q", "2001:db8::5", "443"},
  };
  for (const auto& tc : cases) {
    auto tmpl = DoHRequestTemplate::Parse(tc.url);
    ASSERT_TRUE(tmpl.Endpoint()) << tc.url;
    EXPECT_EQ(tmpl.Endpoint()->host, tc.host) << tc.url;
    EXPECT_EQ(tmpl.Endpoint()->port, tc.port) << tc.url;
  }
}

TEST(DoHRequest, ConnectToEntry) {
  EXPECT_EQ(connectToEntry("dns.example", "192.0.2.1"), "dns.example::192.0.2.1:");
  EXPECT_EQ(connectToEntry("dns.example", "2001:db8::1"), "dns.example::[2001:db8::1]:");
  EXPECT_EQ(connectToEntry("2001:db8::5", "192.0.2.1"), "[2001:db8::5]::192.0.2.1:");
  EXPECT_EQ(connectToEntry("dns.example", ""), "");
}

TEST(QueryEscape, RoundTrip) {
  std::string out;
  appendQueryEscape(out, "a b/c~d.e_f-g&h=i\xff");
  EXPECT_EQ(out, "a+b%2Fc~d.e_f-g%26h%3Di%FF");
  EXPECT_EQ(queryUnescape(out), "a b/c~d.e_f-g&h=i\xff");
  EXPECT_FALSE(queryUnescape("%4"));
  EXPECT_FALSE(queryUnescape("%g0"));
}

}  // namespace
}  // namespace norvale::bridge
