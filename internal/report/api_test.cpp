// The request checks that stand between a device's bytes and the store, and
// the answer every path and method gets from the API's route table.

#include "internal/report/api.h"

#include <gtest/gtest.h>

#include "internal/report/test_support.h"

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

// The forms the API answers in, path by path: the device protocol says 405
// before it looks at the id; the admin API asks for a token before it says
// anything; a bad device id is refused before the rest of its path is read;
// only paths at most one piece below a device say 405. Runs on SQLite.
TEST(Api, AnswerFormsOfTheRouteTable) {
  testing::TestDatabase db;
  ASSERT_EQ(db.error(), "");
  auto store = Store::open(db.url(), 1);
  ASSERT_TRUE(store) << store.error().Text();
  std::string token = newSecret("nvr_");
  ASSERT_TRUE((*store)->createToken("ops", secretHash(token), 1));
  Api api(**store, [] { return UnixTime{1767323045}; });
  auto site = siteHandler(api, {});

  struct Case {
    std::string method, path;
    bool signed_;
    int status;
    std::string body;
  };
  const std::string notFound = R"({"error":"not found"})";
  const std::string badId = R"({"error":"bad device id"})";
  const std::string noToken = R"({"error":"a bearer token is required"})";
  const Case cases[] = {
      {"GET", "/api/", false, 404, notFound},
      {"GET", "/api/devices", false, 404, notFound},
      {"GET", "/api/devices/mac-1/compliance", false, 404, notFound},
      {"GET", "/api/devices/mac-1/compliance/key", false, 405, R"({"error":"use POST"})"},
      {"GET", "/api/devices/bad!/compliance/other", false, 405, R"({"error":"use POST"})"},
      {"POST", "/api/devices/bad!/compliance/other", false, 400,
       R"({"error":"device id must be 1 to 128 letters, digits, '.', '_' or '-'"})"},
      {"POST", "/api/devices/a%2Eb/compliance/key", false, 400,
       R"({"error":"device id must be 1 to 128 letters, digits, '.', '_' or '-'"})"},
      {"POST", "/api/devices/mac-1/compliance/other", false, 404, notFound},
      {"POST", "//api//devices/mac-1/compliance/key/", false, 400,
       R"({"error":"body is not a JSON object"})"},
      {"GET", "/api/admin/counts", false, 401, noToken},
      {"GET", "/api/admin/nothing/here", false, 401, noToken},
      {"GET", "//api/admin/counts", false, 401, noToken},
      {"GET", "/api/admin", true, 404, notFound},
      {"GET", "/api/admin/counts", true, 200,
       R"({"enforcing":0,"standby":0,"tampered":0,"key_changed":0,"posture":0,"silent":0,)"
       R"("missing":0})"},
      {"POST", "/api/admin/counts", true, 404, notFound},
      {"POST", "/api/admin/devices", true, 404, notFound},
      {"GET", "/api/admin/devices?sort=size", true, 400, R"({"error":"unknown sort key"})"},
      {"GET", "/api/admin/devices?state=", true, 200, R"({"total":0,"devices":[]})"},
      {"GET", "/api/admin/devices/mac-1", true, 404, R"({"error":"no such device"})"},
      {"POST", "/api/admin/devices/mac-1", true, 404, notFound},
      {"PUT", "/api/admin/devices/mac-1", true, 405, notFound},
      {"PUT", "/api/admin/devices/mac-1/events", true, 405, notFound},
      {"GET", "/api/admin/devices/mac-1/nothing", true, 404, notFound},
      {"PUT", "/api/admin/devices/mac-1/a/b", true, 404, notFound},
      {"GET", "/api/admin/devices/bad!/a/b", true, 400, badId},
      {"PUT", "/api/admin/devices/bad!", true, 400, badId},
      {"GET", "/api/admin/devices/../counts", true, 400, badId},
      {"GET", "/api/admin/devices/a%2Fb/events", true, 400, badId},
      {"GET", "/api/admin/devices/mac-1/events?limit=ten", true, 400,
       R"({"error":"epoch, before and limit are numbers; from and to are times"})"},
      {"GET", "/api/admin/devices/mac-1/repairs?days=0", true, 400,
       R"({"error":"days is a number from 1 to 366"})"},
      {"GET", "/api/admin/devices/mac-1/key", true, 404, R"({"error":"no such device or epoch"})"},
      {"POST", "/api/admin/devices/mac-1/approve-key", true, 404,
       R"({"error":"no key waits for approval on this device"})"},
      {"POST", "/api/admin/devices/mac-1/reject-key", true, 404,
       R"({"error":"no key waits for approval on this device"})"},
      {"POST", "/api/admin/devices/bad!/reject-key", true, 400, badId},
      {"POST", "/api/admin/devices/mac-1/reject-key", false, 401, noToken},
      {"GET", "/api/admin/alerts?offset=-", true, 400,
       R"({"error":"limit and offset are numbers"})"},
      {"GET", "/api/admin/violations?open=1", true, 200, "[]"},
      {"GET", "/api/admin/violations/1/ack", true, 404, notFound},
      {"POST", "/api/admin/violations/x/ack", true, 400, R"({"error":"bad id"})"},
      {"POST", "/api/admin/alerts/7/ack", true, 404, R"({"error":"nothing open with that id"})"},
      // Without pages, whatever is not under /api/ is not found.
      {"GET", "/api", false, 404, notFound},
      {"GET", "/", false, 404, notFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    Request r;
    r.method = c.method;
    size_t q = c.path.find('?');
    r.path = c.path.substr(0, q);
    if (q != std::string::npos) r.query = c.path.substr(q + 1);
    if (c.signed_) r.headers.emplace_back("authorization", "Bearer " + token);
    Response resp = site(r);
    EXPECT_EQ(resp.status, c.status);
    EXPECT_EQ(resp.body, c.body);
    ASSERT_FALSE(resp.headers.empty());
    EXPECT_EQ(resp.headers[0].first, "Content-Type");
  }
}

TEST(Api, SiteHandlerSendsTheRestToThePages) {
  testing::TestDatabase db;
  ASSERT_EQ(db.error(), "");
  auto store = Store::open(db.url(), 1);
  ASSERT_TRUE(store) << store.error().Text();
  Api api(**store);
  std::vector<std::string> seen;
  auto site = siteHandler(api, [&seen](const Request& r) {
    seen.push_back(r.path);
    return Response{.status = 299};
  });
  for (std::string path : {"/", "/api", "/apix/y", "/signin", "/x/api/y"}) {
    Request r;
    r.method = "GET";
    r.path = path;
    EXPECT_EQ(site(r).status, 299) << path;
  }
  // The pages see the path as sent.
  EXPECT_EQ(seen, (std::vector<std::string>{"/", "/api", "/apix/y", "/signin", "/x/api/y"}));
}

}  // namespace
}  // namespace norvale::report
