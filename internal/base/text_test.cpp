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

}  // namespace
}  // namespace norvale
