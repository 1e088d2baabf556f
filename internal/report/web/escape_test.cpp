// Escaping of untrusted text for HTML, inline JSON and URLs.
#include "internal/report/web/escape.h"

#include <gtest/gtest.h>

#include "internal/report/http_text.h"

namespace norvale::web {
namespace {

TEST(EscapeTest, Html) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", "plain"},
      {"<script>alert(1)</script>", "&lt;script&gt;alert(1)&lt;/script&gt;"},
      {"a&b", "a&amp;b"},
      {R"(" onmouseover="x)", "&quot; onmouseover=&quot;x"},
      {"it's", "it&#39;s"},
      // Control characters would let a value end early in some parsers.
      {std::string("a\0b\x01\x7f", 5), "ab"},
      {"tab\tline\n", "tab\tline\n"},
      {"Zürich ✓", "Zürich ✓"},
      // A lone continuation byte or a truncated sequence must not swallow the
      // following quote or angle bracket.
      {"\x80\"", "\xEF\xBF\xBD&quot;"},
      {"\xE2\x9C<", "\xEF\xBF\xBD\xEF\xBF\xBD&lt;"},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate
  };
  for (const auto& c : cases) EXPECT_EQ(Html(c.in), c.want) << c.in;
}

TEST(EscapeTest, JsonStringCannotLeaveItsScriptElement) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"abc", R"("abc")"},
      {"</script><script>alert(1)</script>",
       R"("\u003c/script\u003e\u003cscript\u003ealert(1)\u003c/script\u003e")"},
      {"<!--", R"("\u003c!--")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\t\x01", R"("\n\t\u0001")"},
      {"&amp;", R"("\u0026amp;")"},
      {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
      {"\xff", R"("\ufffd")"},
      {"é", "\"é\""},
  };
  for (const auto& c : cases) EXPECT_EQ(JsonString(c.in), c.want) << c.in;
}

TEST(EscapeTest, UrlComponentAndFormDecodeRoundTrip) {
  EXPECT_EQ(UrlComponent("a b/c?d=e&f#g"), "a%20b%2Fc%3Fd%3De%26f%23g");
  EXPECT_EQ(UrlComponent("0A-9z._~"), "0A-9z._~");
  EXPECT_EQ(UrlComponent("é"), "%C3%A9");
  for (std::string s : {"plain", "a b+c", "%41 \"<x>\"", "ü/&=?"}) {
    EXPECT_EQ(report::formDecode(UrlComponent(s)), s);
  }
}

TEST(EscapeTest, CsvCellsQuoteAndDisarmFormulas) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"mac-1", "mac-1"},
      {"", ""},
      {"a,b", "\"a,b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"two\nlines", "\"two\nlines\""},
      {"cr\rhere", "\"cr\rhere\""},
      {"=HYPERLINK(\"x\")", "\"'=HYPERLINK(\"\"x\"\")\""},
      {"+1", "\"'+1\""},
      {"-mac", "\"'-mac\""},
      {"@SUM(A1)", "\"'@SUM(A1)\""},
      {"\tcmd", "\"'\tcmd\""},
      {"a=b", "a=b"},  // only a leading sign starts a formula
  };
  for (const Case& c : cases) {
    std::string out;
    AppendCsvCell(out, c.in);
    EXPECT_EQ(out, c.out) << c.in;
  }
}

TEST(EscapeTest, GroupedCounts) {
  struct Case {
    int64_t in;
    std::string_view out;
  } cases[] = {{0, "0"},          {999, "999"},
               {1000, "1,000"},   {10000, "10,000"},
               {661, "661"},      {1234567, "1,234,567"},
               {-1000, "-1,000"}, {INT64_MIN, "-9,223,372,036,854,775,808"}};
  for (const Case& c : cases) EXPECT_EQ(Grouped(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace norvale::web
