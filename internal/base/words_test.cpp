#include "internal/base/words.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace norvale {
namespace {

TEST(WordsTest, AsciiCaseLeavesOtherBytesAlone) {
  EXPECT_EQ(AsciiLower("MASK.iCloud.COM"), "mask.icloud.com");
  // UTF-8 and other bytes are not letters here, whatever the locale says.
  EXPECT_EQ(AsciiLower("ÄÖ\xC3\x84 Z@[`{"), "ÄÖ\xC3\x84 z@[`{");
  EXPECT_TRUE(AsciiEqualFold("Yes", "yES"));
  EXPECT_FALSE(AsciiEqualFold("yes", "yes "));
  EXPECT_FALSE(AsciiEqualFold("@", "`"));  // 0x40 and 0x60 differ by the case bit only
}

TEST(WordsTest, Hex) {
  EXPECT_EQ(HexEncode(std::string("\x00\x0f\xa5\xff", 4)), "000fa5ff");
  EXPECT_EQ(HexEncode(std::string("\x00\x0f\xa5\xff", 4), true), "000FA5FF");
  struct Case {
    char c;
    int want;
  } cases[] = {{'0', 0},  {'9', 9},  {'a', 10}, {'F', 15}, {'g', -1},
               {'G', -1}, {'/', -1}, {':', -1}, {'@', -1}, {'`', -1}};
  for (const auto& c : cases) EXPECT_EQ(HexValue(c.c), c.want) << c.c;
  for (unsigned v = 0; v < 16; ++v) {
    EXPECT_EQ(HexValue(HexDigit(v)), static_cast<int>(v));
    EXPECT_EQ(HexValue(HexDigit(v, true)), static_cast<int>(v));
  }
}

TEST(WordsTest, PercentEncodedSegment) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"5b0c7e7a-3f43-4d8e", "5b0c7e7a-3f43-4d8e"},
      {"a/b?c#d%e", "a%2Fb%3Fc%23d%25e"},
      {"A.b_c~", "A.b_c~"},
      {"..", "%2E%2E"},
      {".", "%2E"},
      {"a..", "a.."},
      {"é ", "%C3%A9%20"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(PercentEncodeSegment(c.in), c.want) << c.in;
}

TEST(WordsTest, HostPort) {
  struct Case {
    std::string in, host, port, error;
  } cases[] = {
      {"127.0.0.1:53", "127.0.0.1", "53", ""},
      {"[::1]:853", "::1", "853", ""},
      {"doh.test:", "doh.test", "", ""},
      {"127.0.0.1", "", "", "address 127.0.0.1: missing port in address"},
      {"::1:53", "", "", "address ::1:53: too many colons in address"},
      {"[::1]", "", "", "address [::1]: missing port in address"},
      {"[::1]:53:1", "", "", "address [::1]:53:1: too many colons in address"},
      {"[::1:53", "", "", "address [::1:53: missing ']' in address"},
      {"a]:53", "", "", "address a]:53: unexpected ']' in address"},
  };
  for (const auto& c : cases) {
    auto got = SplitHostPort(c.in);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.in << ": " << got.error().Text();
      EXPECT_EQ(got->first, c.host) << c.in;
      EXPECT_EQ(got->second, c.port) << c.in;
      EXPECT_EQ(JoinHostPort(got->first, got->second), c.in) << c.in;
    } else {
      ASSERT_FALSE(got) << c.in;
      EXPECT_EQ(got.error().Text(), c.error);
    }
  }
}

TEST(WordsTest, Base64URLUnpaddedUrlAlphabet) {
  struct Case {
    std::string in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"", ""},           {"f", "Zg"},          {"fo", "Zm8"},          {"foo", "Zm9v"},
      {"foob", "Zm9vYg"}, {"fooba", "Zm9vYmE"}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff\xbf", "-_-_"},
  };
  for (const Case& c : cases) {
    std::string out = "?dns=";
    AppendBase64URL(out, c.in);
    EXPECT_EQ(out, "?dns=" + c.want);
  }
  EXPECT_EQ(Base64URL(std::string_view("\x00\x01", 2)), "AAE");  // NUL bytes are data
}

}  // namespace
}  // namespace norvale
