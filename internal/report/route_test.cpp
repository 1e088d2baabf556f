// The route table on its own: which route a method and a path reach, what
// the named segments capture, and the paths a client should not be able to
// bend into another route.

#include "internal/report/route.h"

#include <gtest/gtest.h>

namespace norvale::report {
namespace {

const RouteTable<std::string>& table() {
  static const RouteTable<std::string> t({
      {"GET", "/", "home"},
      {"GET", "/api/admin/devices", "fleet"},
      {"GET", "/api/admin/devices/{id}", "device"},
      {"GET", "/api/admin/devices/{id}/events", "events"},
      {"POST", "/api/admin/devices/{id}/approve-key", "approve"},
      {"PUT", "/api/admin/devices/{id}/approve-key", "approve-put"},
      {"*", "/api/admin/devices/{id}/{what}", "device-other"},
      {"*", "/api/admin/devices/{id}/{what}/{rest...}", "device-deep"},
      {"POST", "/alerts/{id}/ack", "ack"},
  });
  return t;
}

TEST(RouteTable, Matching) {
  struct Case {
    std::string method, path;
    RouteOutcome outcome;
    std::string route;  // when found
    std::string id, what, rest;
  };
  const Case cases[] = {
      {"GET", "/", RouteOutcome::Found, "home"},
      {"GET", "", RouteOutcome::Found, "home"},
      {"GET", "//", RouteOutcome::Found, "home"},
      {"GET", "/api/admin/devices", RouteOutcome::Found, "fleet"},
      {"GET", "/api/admin/devices/mac-1", RouteOutcome::Found, "device", "mac-1"},
      {"GET", "/api/admin/devices/mac-1/events", RouteOutcome::Found, "events", "mac-1"},
      // Empty segments and a trailing slash add nothing; a device whose base
      // URL ends in '/' asks for "//api/...".
      {"GET", "//api//admin/devices/mac-1/events/", RouteOutcome::Found, "events", "mac-1"},
      // The first route that takes the method wins; "*" takes any.
      {"POST", "/api/admin/devices/mac-1/approve-key", RouteOutcome::Found, "approve", "mac-1"},
      {"PUT", "/api/admin/devices/mac-1/approve-key", RouteOutcome::Found, "approve-put", "mac-1"},
      {"DELETE", "/api/admin/devices/mac-1/approve-key", RouteOutcome::Found, "device-other",
       "mac-1", "approve-key"},
      {"GET", "/api/admin/devices/mac-1/export", RouteOutcome::Found, "device-other", "mac-1",
       "export"},
      // A tail takes one segment or more, as sent.
      {"GET", "/api/admin/devices/mac-1/a/b//c", RouteOutcome::Found, "device-deep", "mac-1", "a",
       "b//c"},
      // Nothing is decoded: an escaped '/' stays inside its segment and an
      // escaped letter is no literal.
      {"GET", "/api/admin/devices/a%2Fb", RouteOutcome::Found, "device", "a%2Fb"},
      {"GET", "/api/admin/devices/a%2Fb/events", RouteOutcome::Found, "events", "a%2Fb"},
      {"GET", "/api/%61dmin/devices", RouteOutcome::NotFound, ""},
      // Dot segments are never resolved: they are plain values of a
      // parameter, and they match no literal, so no path climbs out.
      {"GET", "/api/admin/devices/../x", RouteOutcome::Found, "device-other", "..", "x"},
      {"GET", "/api/admin/devices/..", RouteOutcome::Found, "device", ".."},
      {"GET", "/api/admin/../admin/devices", RouteOutcome::NotFound, ""},
      {"GET", "/x/../api/admin/devices", RouteOutcome::NotFound, ""},
      {"GET", "/api/admin/devices/./events", RouteOutcome::Found, "events", "."},
      // Known paths with another method; unknown paths.
      {"POST", "/", RouteOutcome::WrongMethod, ""},
      {"DELETE", "/api/admin/devices/mac-1", RouteOutcome::WrongMethod, ""},
      {"GET", "/alerts/7/ack", RouteOutcome::WrongMethod, ""},
      {"GET", "/api/admin", RouteOutcome::NotFound, ""},
      {"GET", "/api/admin/devicesx", RouteOutcome::NotFound, ""},
      {"GET", "/API/admin/devices", RouteOutcome::NotFound, ""},
      {"get", "/", RouteOutcome::WrongMethod, ""},
      {"POST", "/alerts//ack", RouteOutcome::NotFound, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto m = table().find(c.method, c.path);
    EXPECT_EQ(m.outcome, c.outcome);
    if (c.outcome != RouteOutcome::Found) {
      EXPECT_EQ(m.handler, nullptr);
      continue;
    }
    ASSERT_NE(m.handler, nullptr);
    EXPECT_EQ(*m.handler, c.route);
    EXPECT_EQ(m.params["id"], c.id);
    EXPECT_EQ(m.params["what"], c.what);
    EXPECT_EQ(m.params["rest"], c.rest);
    EXPECT_EQ(m.params["absent"], "");
  }
}

TEST(RouteTable, WrongMethodListsTheMethodsThePathTakes) {
  struct Case {
    std::string method, path, allow;
  };
  const Case cases[] = {
      {"POST", "/", "GET"},
      {"DELETE", "/api/admin/devices/mac-1", "GET"},
      {"GET", "/alerts/1/ack", "POST"},
  };
  for (const Case& c : cases) {
    auto m = table().find(c.method, c.path);
    EXPECT_EQ(m.outcome, RouteOutcome::WrongMethod) << c.path;
    EXPECT_EQ(m.allow, c.allow) << c.path;
  }
  // Each method once, in table order.
  RouteTable<int> t({{"GET", "/x", 1}, {"POST", "/x", 2}, {"GET", "/{any}", 3}});
  EXPECT_EQ(t.find("PUT", "/x").allow, "GET, POST");
  std::string allow = "GET, POST";
  addAllowed(allow, "PO");
  EXPECT_EQ(allow, "GET, POST, PO");
}

TEST(RoutePath, SegmentsAndCleaning) {
  struct Case {
    std::string path;
    std::vector<std::string_view> segments;
    std::string clean;
  };
  const Case cases[] = {
      {"", {}, ""},
      {"/", {}, "/"},
      {"///", {}, "/"},
      {"/api/x", {"api", "x"}, "/api/x"},
      {"//api//x/", {"api", "x"}, "/api/x/"},
      {"api/x", {"api", "x"}, "api/x"},
      {"/a%2F/b", {"a%2F", "b"}, "/a%2F/b"},
      {"/a/../b", {"a", "..", "b"}, "/a/../b"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pathSegments(c.path), c.segments) << c.path;
    EXPECT_EQ(cleanPath(c.path), c.clean) << c.path;
  }
}

}  // namespace
}  // namespace norvale::report
