#include "cmd/norvale-dns-bridge/url.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace norvale::bridge {
namespace {

TEST(ParseURL, Parts) {
  struct Case {
    std::string in;
    std::string scheme{}, userinfo{}, host{}, zone{}, port{}, path{}, query{}, fragment{};
    bool hasUserinfo = false, hasQuery = false, hasFragment = false;
  };
  std::vector<Case> cases = {
      {.in = "https://dns.example/dns-query",
       .scheme = "https",
       .host = "dns.example",
       .path = "/dns-query"},
      {.in = "HTTPS://DNS.Example:8443/Q?A=1#Frag",
       .scheme = "https",
       .host = "DNS.Example",
       .port = "8443",
       .path = "/Q",
       .query = "A=1",
       .fragment = "Frag",
       .hasQuery = true,
       .hasFragment = true},
      {.in = "https://dns.example", .scheme = "https", .host = "dns.example", .path = "/"},
      {.in = "https://dns.example?x#",
       .scheme = "https",
       .host = "dns.example",
       .path = "/",
       .query = "x",
       .hasQuery = true,
       .hasFragment = true},
      {.in = "https://dns.example/p?",
       .scheme = "https",
       .host = "dns.example",
       .path = "/p",
       .hasQuery = true},
      // A "?" or "/" after the "#" belongs to the fragment.
      {.in = "https://h/p#a?b/c",
       .scheme = "https",
       .host = "h",
       .path = "/p",
       .fragment = "a?b/c",
       .hasFragment = true},
      {.in = "https://[2001:db8::5]/q", .scheme = "https", .host = "2001:db8::5", .path = "/q"},
      {.in = "https://[2001:DB8::5]:853",
       .scheme = "https",
       .host = "2001:DB8::5",
       .port = "853",
       .path = "/"},
      {.in = "https://[fe80::1%25en0]:8443/q",
       .scheme = "https",
       .host = "fe80::1",
       .zone = "en0",
       .port = "8443",
       .path = "/q"},
      {.in = "https://[fe80::1%en0]/q",
       .scheme = "https",
       .host = "fe80::1",
       .zone = "en0",
       .path = "/q"},
      {.in = "https://[::ffff:192.0.2.1]/",
       .scheme = "https",
       .host = "::ffff:192.0.2.1",
       .path = "/"},
      {.in = "https://user:pw@dns.example/q",
       .scheme = "https",
       .userinfo = "user:pw",
       .host = "dns.example",
       .path = "/q",
       .hasUserinfo = true},
      {.in = "https://@dns.example/q",
       .scheme = "https",
       .host = "dns.example",
       .path = "/q",
       .hasUserinfo = true},
      {.in = "https://u:@[::1]:1/",
       .scheme = "https",
       .userinfo = "u:",
       .host = "::1",
       .port = "1",
       .path = "/",
       .hasUserinfo = true},
      // Escapes in a host name are decoded; "host:" is a host without a port;
      // leading zeros of a port go.
      {.in = "https://d%6Es.example:/", .scheme = "https", .host = "dns.example", .path = "/"},
      {.in = "https://h:00443/", .scheme = "https", .host = "h", .port = "443", .path = "/"},
      {.in = "https://h:0/", .scheme = "https", .host = "h", .port = "0", .path = "/"},
      {.in = "https://h:65535/", .scheme = "https", .host = "h", .port = "65535", .path = "/"},
      {.in = "https://192.0.2.1/", .scheme = "https", .host = "192.0.2.1", .path = "/"},
      {.in = "svc+x.y-1://h/", .scheme = "svc+x.y-1", .host = "h", .path = "/"},
      // Other schemes may leave the host out.
      {.in = "file:///etc/hosts", .scheme = "file", .path = "/etc/hosts"},
      // Dot segments; the query is left alone; escaped dots are not dot segments.
      {.in = "https://h/a/./b/../c", .scheme = "https", .host = "h", .path = "/a/c"},
      {.in = "https://h/a/b/..", .scheme = "https", .host = "h", .path = "/a/"},
      {.in = "https://h/a/b/.", .scheme = "https", .host = "h", .path = "/a/b/"},
      {.in = "https://h/../../x", .scheme = "https", .host = "h", .path = "/x"},
      {.in = "https://h/a//../b", .scheme = "https", .host = "h", .path = "/a/b"},
      {.in = "https://h/a/b/../../", .scheme = "https", .host = "h", .path = "/"},
      {.in = "https://h/..", .scheme = "https", .host = "h", .path = "/"},
      {.in = "https://h/a/.../.x/x./", .scheme = "https", .host = "h", .path = "/a/.../.x/x./"},
      {.in = "https://h/a/%2e%2e/b", .scheme = "https", .host = "h", .path = "/a/%2e%2e/b"},
      {.in = "https://h/a/..?x=/..",
       .scheme = "https",
       .host = "h",
       .path = "/",
       .query = "x=/..",
       .hasQuery = true},
      {.in = "https://h//a", .scheme = "https", .host = "h", .path = "//a"},
  };
  for (const auto& tc : cases) {
    auto u = ParseURL(tc.in);
    ASSERT_TRUE(u) << tc.in << ": " << u.error().Text();
    EXPECT_EQ(u->scheme, tc.scheme) << tc.in;
    EXPECT_EQ(u->hasUserinfo, tc.hasUserinfo) << tc.in;
    EXPECT_EQ(u->userinfo, tc.userinfo) << tc.in;
    EXPECT_EQ(u->host, tc.host) << tc.in;
    EXPECT_EQ(u->zoneId, tc.zone) << tc.in;
    EXPECT_EQ(u->port, tc.port) << tc.in;
    EXPECT_EQ(u->path, tc.path) << tc.in;
    EXPECT_EQ(u->hasQuery, tc.hasQuery) << tc.in;
    EXPECT_EQ(u->query, tc.query) << tc.in;
    EXPECT_EQ(u->hasFragment, tc.hasFragment) << tc.in;
    EXPECT_EQ(u->fragment, tc.fragment) << tc.in;
  }
}

TEST(ParseURL, Rendering) {
  struct Case {
    std::string in, origin, full, port;
    bool ipv6;
  };
  std::vector<Case> cases = {
      {"HTTPS://DNS.Example/a/../q?x=1#f", "https://DNS.Example", "https://DNS.Example/q?x=1",
       "443", false},
      {"http://h", "http://h", "http://h/", "80", false},
      {"http://h:8080/p?", "http://h:8080", "http://h:8080/p?", "8080", false},
      {"https://u:p@[2001:db8::1]:8443/q", "https://u:p@[2001:db8::1]:8443",
       "https://u:p@[2001:db8::1]:8443/q", "8443", true},
      {"https://@h/", "https://@h", "https://@h/", "443", false},
      {"https://[fe80::1%en0]/q", "https://[fe80::1%25en0]", "https://[fe80::1%25en0]/q", "443",
       true},
      {"https://h:0443/", "https://h:443", "https://h:443/", "443", false},
      {"foo://h/x", "foo://h", "foo://h/x", "", false},
      {"file:///x", "file://", "file:///x", "", false},
  };
  for (const auto& tc : cases) {
    auto u = ParseURL(tc.in);
    ASSERT_TRUE(u) << tc.in << ": " << u.error().Text();
    EXPECT_EQ(u->Origin(), tc.origin) << tc.in;
    EXPECT_EQ(u->String(), tc.full) << tc.in;
    EXPECT_EQ(u->PortOrDefault(), tc.port) << tc.in;
    EXPECT_EQ(u->ipv6(), tc.ipv6) << tc.in;
  }
}

TEST(ParseURL, Errors) {
  struct Case {
    std::string in;
    std::string reason;  // expected within the message
  };
  std::vector<Case> cases = {
      {"", "no scheme"},
      {"dns.example/q", "no scheme"},
      {"://h/", "no scheme"},
      {"1https://h/", "bad scheme \"1https\""},
      {"ht_tp://h/", "bad scheme"},
      {"[::1]:443/q", "bad scheme"},
      {"https:h/q", "no \"//\""},
      {"https:/h/q", "no \"//\""},
      {"https://", "no host"},
      {"https:///q", "no host"},
      {"http://user@/q", "no host"},
      {"https://:443/q", "no host"},
      {"https://h/a b", "byte 0x20 at offset 11"},
      {"https://h/a\tb", "byte 0x09"},
      {std::string("https://h/a\0b", 13), "byte 0x00 at offset 11"},
      {"https://h/\x7f", "byte 0x7f"},
      {"https://h/caf\xc3\xa9", "byte 0xc3 at offset 13"},
      {"https://h/?q=\n", "byte 0x0a"},
      {"https://[2001:db8::g]/", "bad IPv6 address"},
      {"https://[1.2.3.4]/", "bad IPv6 address"},
      {"https://[]/", "bad IPv6 address"},
      {"https://[::1/", "closing"},
      {"https://[::1]x/", "after the IPv6 address"},
      {"https://[fe80::1%25]/", "empty zone id"},
      {"https://[fe80::1%]/", "empty zone id"},
      {"https://[fe80::1%25e!0]/", "bad zone id"},
      {"https://h:8x/", "port \"8x\" is not a number"},
      {"https://h:+1/", "not a number"},
      {"https://h:-1/", "not a number"},
      {"https://h:65536/", "above 65535"},
      {"https://h:99999999999999999999/", "above 65535"},
      {"https://[::1]:70000/", "above 65535"},
      {"https://h:80:80/", "not allowed in a host name"},
      {"https://d%6s.example/", "bad percent escape in host"},
      {"https://dns.example%4/", "bad percent escape in host"},
      {"https://dns.example%/", "bad percent escape in host"},
      {"https://d%20s.example/", "not allowed in a host name"},
      {"https://d%2Fs.example/", "not allowed in a host name"},
      {"https://d%C3%A9.example/", "not allowed in a host name"},
      {"https://a@b@h/", "not allowed in a host name"},
      {"https://bad{host/", "not allowed in a host name"},
      {"https://::1/", "not allowed in a host name"},
  };
  for (const auto& tc : cases) {
    auto u = ParseURL(tc.in);
    ASSERT_FALSE(u) << tc.in << " parsed, host " << u->host;
    EXPECT_NE(u.error().Text().find(tc.reason), std::string::npos)
        << tc.in << ": " << u.error().Text();
  }
}

}  // namespace
}  // namespace norvale::bridge
