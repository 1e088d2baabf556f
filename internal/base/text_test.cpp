#include "internal/base/text.h"

#include <gtest/gtest.h>

namespace norvale {
namespace {

TEST(QuoteTest, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"Wi-Fi", R"("Wi-Fi")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"line\nnext\ttab\r", R"("line\nnext\ttab\r")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"\x7f", R"("\x7f")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"bad\xff", R"("bad\xff")"},
      {"\xc2\xa0", R"("\u00a0")"},
      {"\xe2\x80\xa8", R"("\u2028")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

TEST(PadTest, CountsCodePoints) {
  EXPECT_EQ(Pad("ab", 4), "ab  ");
  EXPECT_EQ(Pad("\xe2\x9c\x93", 3), "\xe2\x9c\x93  ");  // check mark: one code point
  EXPECT_EQ(Pad("toolong", 3), "toolong");
  EXPECT_EQ(Pad("7", 3, true), "  7");
  EXPECT_EQ(CodePoints("\xc3\xa9\xff"), 2u);
}

TEST(TrimSpaceTest, Table) {
  EXPECT_EQ(TrimSpace("  a b \t\r\n"), "a b");
  EXPECT_EQ(TrimSpace("\xc2\xa0x\xe3\x80\x80"), "x");  // U+00A0 and U+3000
  EXPECT_EQ(TrimSpace(" \v\f "), "");
  EXPECT_EQ(TrimSpace("\xc3\xa9"), "\xc3\xa9");
}

TEST(ParseInt64Test, Table) {
  EXPECT_EQ(ParseInt64("1234"), 1234);
  EXPECT_EQ(ParseInt64("+7"), 7);
  EXPECT_EQ(ParseInt64("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(ParseInt64("9223372036854775807"), INT64_MAX);
  for (const char* bad : {"", "+", "-", "12a", " 1", "1 ", "9223372036854775808", "--1", "+-1"})
    EXPECT_FALSE(ParseInt64(bad).has_value()) << bad;
}

TEST(ValidUTF8Test, Table) {
  const std::pair<std::string, bool> cases[] = {
      {"", true},
      {"plain", true},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", true},
      {"\xFF\xFE", false},          // never valid bytes
      {"\xC3", false},              // cut short at the end
      {"\xC3(", false},             // a continuation byte missing
      {"\xC0\xAF", false},          // overlong '/'
      {"\xED\xA0\x80", false},      // a surrogate
      {"\xF4\x90\x80\x80", false},  // past U+10FFFF
      {"\x80", false},              // a lone continuation byte
  };
  for (const auto& [text, valid] : cases) EXPECT_EQ(ValidUTF8(text), valid) << Quote(text);
}

}  // namespace
}  // namespace norvale
