#include "internal/compliance/canonical.h"

#include <gtest/gtest.h>

namespace norvale::compliance {
namespace {

struct TextCase {
  std::string in;
  std::string want;
};

TEST(CanonicalText, Escaping) {
  const TextCase cases[] = {
      {"plain", R"("plain")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\x00\x01\x1f\x0b", 4), R"("\u0000\u0001\u001f\u000b")"},
      {"<a&b>", R"("\u003ca\u0026b\u003e")"},
      {"\xe2\x80\xa8|\xe2\x80\xa9", R"("\u2028|\u2029")"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \x7f",
       "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \x7f\""},
      // Each invalid byte becomes one replacement character.
      {"a\xff"
       "b",
       R"("a\ufffdb")"},
      {"\xe2\x82", R"("\ufffd\ufffd")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
  };
  for (const auto& c : cases) {
    std::string out;
    appendQuoted(out, c.in);
    EXPECT_EQ(out, c.want) << "input " << ::testing::PrintToString(c.in);
  }
}

TEST(CanonicalWriter, RecordsMapsAndScalars) {
  JsonWriter w;
  w.BeginObject();
  w.Key("z");
  w.Int(-42);
  w.Key("a");
  w.StringMap({{"b", "2"}, {"a", "1"}, {"\xc3\xa9", "3"}, {"B", "0"}});
  w.Key("list");
  w.BeginArray();
  w.Bool(true);
  w.Bool(false);
  w.Null();
  w.BeginObject();
  w.EndObject();
  w.Int(INT64_MIN);
  w.EndArray();
  w.EndObject();
  // Record members keep the caller's order, map members sort by key bytes.
  EXPECT_EQ(
      w.str(),
      R"({"z":-42,"a":{"B":"0","a":"1","b":"2","é":"3"},"list":[true,false,null,{},-9223372036854775808]})");
}

TEST(CompactJSON, RawValues) {
  const TextCase cases[] = {
      {"{}", "{}"},
      {" { \"b\" : 1 ,\n\t\"a\" : [ 1 , 2.5e-3 , -0 ] } ", R"({"b":1,"a":[1,2.5e-3,-0]})"},
      // Member order and escapes of the source are kept; only the
      // HTML-sensitive characters and the separators are escaped.
      {R"({"x":"<b> & \u0041\n"})", R"({"x":"\u003cb\u003e \u0026 \u0041\n"})"},
      {"[\"\xe2\x80\xa8\"]", R"(["\u2028"])"},
      {"\"a b\"", "\"a b\""},
      {"null", "null"},
      {"[[[]]]", "[[[]]]"},
  };
  for (const auto& c : cases) {
    auto out = compactJSON(c.in);
    ASSERT_TRUE(out) << c.in << ": " << out.error().Text();
    EXPECT_EQ(*out, c.want);
  }
}

TEST(CompactJSON, RejectsInvalid) {
  for (std::string_view bad :
       {"", "{", "{\"a\":}", "[1,]", "{\"a\" 1}", "01", "1.", "-", "tru", "\"a\nb\"", "\"\\x\"",
        "\"\\u12g4\"", "{} {}", "{'a':1}", "[1 2]", "{\"a\":1,}"}) {
    EXPECT_FALSE(compactJSON(bad)) << bad;
  }
}

TEST(CompactJSON, DeepNestingDoesNotRecurse) {
  std::string deep(200000, '[');
  deep += std::string(200000, ']');
  auto out = compactJSON(deep);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->size(), deep.size());
}

TEST(ObjectMembers, KeepsOrderAndRawValues) {
  auto members = objectMembers(R"( {"b": [1, 2], "a\u0041": {"x" : null}, "c":"t"} )");
  ASSERT_TRUE(members);
  ASSERT_EQ(members->size(), 3u);
  EXPECT_EQ((*members)[0].key, "b");
  EXPECT_EQ((*members)[0].value, "[1, 2]");
  EXPECT_EQ((*members)[1].key, "aA");
  EXPECT_EQ((*members)[1].value, R"({"x" : null})");
  EXPECT_EQ((*members)[2].value, R"("t")");
  EXPECT_FALSE(objectMembers("[1]"));
  EXPECT_FALSE(objectMembers(R"({"a":1} x)"));
}

}  // namespace
}  // namespace norvale::compliance
