// The request checks that stand between a device's bytes and the store.

#include "internal/report/api.h"

#include <gtest/gtest.h>

namespace norvale::report {
namespace {

TEST(Api, DeviceIds) {
  struct Case {
    std::string id;
    bool ok;
  };
  const Case cases[] = {
      {"6F1C2D3E-0000-4000-8000-00000000ABCD", true},
      {"mac_01.lab", true},
      {std::string(128, 'a'), true},
      {std::string(129, 'a'), false},
      {"", false},
      {"..", false},
      {"a/b", false},
      {"a%2Fb", false},
      {"<script>", false},
      {"a b", false},
      {"é", false},
  };
  for (const auto& c : cases) EXPECT_EQ(validDeviceId(c.id), c.ok) << c.id;
}

TEST(Api, UploadBodies) {
  struct Case {
    const char* name;
    std::string body;
    size_t events;  // 0: refused
  };
  std::string hundred = R"({"events":[)", hundredOne;
  for (int i = 0; i < 100; ++i) hundred += (i ? "," : "") + std::string("{}");
  hundredOne = hundred + ",{}]}";
  hundred += "]}";
  const Case cases[] = {
      {"two", R"({"events":[{"a":"]"},{"b":[1,2]}]})", 2},
      {"spaces", " {\"x\":1, \"events\" : [ {} , {} ] } ", 2},
      {"hundred", hundred, 100},
      {"hundred and one", hundredOne, 0},
      {"empty", R"({"events":[]})", 0},
      {"not an array", R"({"events":{}})", 0},
      {"missing", R"({"event":[{}]})", 0},
      {"trailing data", R"({"events":[{}]} x)", 0},
      {"unterminated", R"({"events":[{})", 0},
      {"deep", R"({"events":[)" + std::string(40, '[') + std::string(40, ']') + "]}", 0},
      {"deep inside a text is fine", R"({"events":[")" + std::string(40, '[') + "\"]}", 1},
  };
  for (const auto& c : cases) {
    auto r = splitUploadBody(c.body);
    EXPECT_EQ(r ? r->size() : 0, c.events) << c.name << (r ? "" : ": " + r.error().Text());
  }
  auto two = splitUploadBody(R"({"events":[{"a":"]"} , {"b":[1,2]}]})");
  ASSERT_TRUE(two);
  EXPECT_EQ((*two)[0], R"({"a":"]"})");
  EXPECT_EQ((*two)[1], R"({"b":[1,2]})");
}

}  // namespace
}  // namespace norvale::report
