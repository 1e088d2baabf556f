// Reading request texts: escapes, query strings and form bodies.

#include "internal/report/http_text.h"

#include <gtest/gtest.h>

namespace norvale::report {
namespace {

TEST(HttpText, Decoding) {
  struct Case {
    std::string in, path, form;
  };
  const Case cases[] = {
      {"plain", "plain", "plain"},
      {"a+b%20c", "a+b c", "a b c"},
      {"%41%62%2f%2F", "Ab//", "Ab//"},
      {"%00x", std::string("\0x", 2), std::string("\0x", 2)},
      // Broken escapes stay as typed rather than eating neighbours.
      {"100%", "100%", "100%"},
      {"%zz%4", "%zz%4", "%zz%4"},
      {"%4", "%4", "%4"},
      {"%%41", "%A", "%A"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(percentDecode(c.in), c.path) << c.in;
    EXPECT_EQ(formDecode(c.in), c.form) << c.in;
  }
}

TEST(HttpText, QueryValues) {
  struct Case {
    std::string query, name;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"state=tampered&q=mac", "state", "tampered"},
      {"state=tampered&q=mac", "q", "mac"},
      {"state=tampered&q=mac", "sort", std::nullopt},
      {"", "q", std::nullopt},
      // The first of two wins; a bare name or "name=" is present but empty.
      {"q=a&q=b", "q", "a"},
      {"q", "q", ""},
      {"q=&x=1", "q", ""},
      // Values and names are form-decoded; '=' in a value is kept.
      {"q=a+b%26c", "q", "a b&c"},
      {"n%61me=x", "name", "x"},
      {"next=%2Fdevices%2Fa%3Fb%3Dc", "next", "/devices/a?b=c"},
      {"a=1=2", "a", "1=2"},
      {"&&q=1&", "q", "1"},
      // A name is matched whole.
      {"qq=1&q2=2", "q", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(queryValue(c.query, c.name), c.want) << c.query << " " << c.name;
    EXPECT_EQ(queryText(c.query, c.name), c.want.value_or("")) << c.query << " " << c.name;
  }
}

TEST(HttpText, CleanForms) {
  const std::pair<std::string_view, bool> cases[] = {
      {"", true},
      {"q=abc&state=tampered", true},
      {"q=caf%C3%A9+bar", true},
      {"q=caf\xC3\xA9", true},  // raw UTF-8, as some clients send it
      {"q=%00", false},
      {"q=a%00b", false},
      {"%00=x", false},  // names count too
      {"q=%FF%FE", false},
      {"device=%FF", false},
      {"q=%C3", false},  // cut short
      {"q=\xFF", false},
      {"q=%ED%A0%80", false},  // a surrogate
      {"q=%zz", true},         // malformed escapes stay as text
  };
  for (const auto& [query, clean] : cases) EXPECT_EQ(formIsClean(query), clean) << query;
}

}  // namespace
}  // namespace norvale::report
