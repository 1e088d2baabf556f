// The fleet and alerts pages over a real store: the order a fleet is shown
// in, its paging and CSV export, and acknowledging many things at once.
#include <algorithm>

#include <gtest/gtest.h>

#include "internal/report/web/handler_fixture.h"

namespace norvale::web {
namespace {

using pagetest::header;
using pagetest::kNow;
using report::DeviceState;
using report::Request;
using report::Response;

// The device ids of a page's fleet table, top to bottom.
std::vector<std::string> deviceOrder(const std::string& html) {
  std::vector<std::string> out;
  const std::string marker = "data-device=\"";
  for (size_t at = html.find(marker); at != std::string::npos; at = html.find(marker, at)) {
    at += marker.size();
    out.push_back(html.substr(at, html.find('"', at) - at));
  }
  return out;
}

class FleetPagesTest : public pagetest::HandlerTest {
 protected:
  void enrolled(const std::string& id, report::UnixTime at, char seed = 'e') {
    report::testing::FakeDevice d(id, seed);
    ASSERT_TRUE(store_->registerKey(id, d.publicKey(), at));
  }
  // One device in each state the clock and the devices can bring about.
  void mixedFleet() {
    enrolled("a-enforcing", kNow);
    enrolled("b-silent", kNow - 600);
    enrolled("c-missing", kNow - 8 * 86400);
    enrolled("f-enforcing-older", kNow - 100);
    tamperedDevice("d-tampered");
    enrolled("e-key", kNow - 50, 'a');
    report::testing::FakeDevice other("e-key", 'b');
    ASSERT_EQ(*store_->registerKey("e-key", other.publicKey(), kNow - 40),
              report::KeyOutcome::Conflict);
    ASSERT_TRUE(store_->sweep(kNow));
  }
  std::vector<int64_t> openAlertIds(std::optional<std::string> device = std::nullopt) {
    std::vector<int64_t> out;
    auto alerts = store_->alerts({device, true, 1000, 0});
    EXPECT_TRUE(alerts);
    for (const auto& a : *alerts) out.push_back(a.id);
    return out;
  }
};

TEST_F(FleetPagesTest, OrderMostUrgentFirstThenLastSeen) {
  mixedFleet();
  auto [cookie, csrf] = session();
  const std::vector<std::string> severity = {"d-tampered", "e-key",       "b-silent",
                                             "c-missing",  "a-enforcing", "f-enforcing-older"};
  struct Case {
    std::string query;
    std::vector<std::string> order;
  } cases[] = {
      {"", severity},
      {"sort=severity", severity},
      {"sort=severity&dir=desc",
       {"f-enforcing-older", "a-enforcing", "c-missing", "b-silent", "e-key", "d-tampered"}},
      {"sort=id",
       {"a-enforcing", "b-silent", "c-missing", "d-tampered", "e-key", "f-enforcing-older"}},
      {"state=enforcing", {"a-enforcing", "f-enforcing-older"}},
      {"q=enforcing&sort=last_seen", {"f-enforcing-older", "a-enforcing"}},
  };
  for (const Case& c : cases) {
    Response r = get("/", c.query, cookie);
    ASSERT_EQ(r.status, 200) << c.query;
    EXPECT_EQ(deviceOrder(r.body), c.order) << c.query;
  }
  // The tampered row says what and since when, without a click.
  Response page = get("/", {}, cookie);
  EXPECT_NE(page.body.find("<div class=\"why\"><span class=\"kind\">forgery</span> since "),
            std::string::npos);
}

TEST_F(FleetPagesTest, PageSizesAndJumping) {
  for (int i = 0; i < 120; ++i) enrolled(fmt::format("mac-{:03}", i), kNow - i);
  auto [cookie, csrf] = session();
  struct Case {
    std::string query;
    size_t rows;
    std::string range;
    std::string first;  // top row
    bool last_link;
  } cases[] = {
      {"", 50, "1–50 of 120", "mac-000", true},
      {"size=100", 100, "1–100 of 120", "mac-000", true},
      {"size=50&page=3", 20, "101–120 of 120", "mac-100", false},
      {"size=100&page=2", 20, "101–120 of 120", "mac-100", false},
      {"size=7", 50, "1–50 of 120", "mac-000", true},       // not an offered size
      {"page=-4", 50, "1–50 of 120", "mac-000", true},      // no such page: the first
      {"size=500", 120, "1–120 of 120", "mac-000", false},  // one page, no jump form
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    Response r = get("/", c.query, cookie);
    ASSERT_EQ(r.status, 200);
    auto order = deviceOrder(r.body);
    ASSERT_EQ(order.size(), c.rows);
    EXPECT_EQ(order.front(), c.first);
    EXPECT_NE(r.body.find("<span id=\"range\">" + c.range + "</span>"), std::string::npos);
    EXPECT_EQ(r.body.find("rel=\"last\"") != std::string::npos, c.last_link);
  }
  // The last-page link and the jump form keep the chosen size.
  Response r = get("/", "size=100", cookie);
  EXPECT_NE(r.body.find("<a rel=\"last\" href=\"/?size=100&amp;page=2\">"), std::string::npos);
  EXPECT_NE(r.body.find("<input type=\"hidden\" name=\"size\" value=\"100\"><label>Page "),
            std::string::npos);
}

TEST_F(FleetPagesTest, CsvExportOfTheFilterIsStreamedAndDisarmed) {
  mixedFleet();
  // The store takes any id; the device endpoints are what restrict them.
  enrolled("=HYPERLINK(\"x\"),\nnext", kNow - 30);
  enrolled("-mac", kNow - 20);
  auto [cookie, csrf] = session();

  Request req;
  req.method = "GET";
  req.path = "/fleet.csv";
  req.headers.emplace_back("cookie", cookie);
  Response streamed = handler_(req);
  ASSERT_EQ(streamed.status, 200);
  EXPECT_TRUE(streamed.source) << "the file is read while it is sent";
  EXPECT_TRUE(streamed.body.empty());

  struct Case {
    std::string query;
    std::vector<std::string> lines;  // after the header line
  } cases[] = {
      {"state=tampered",
       {"d-tampered,tampered,2027-01-15T08:00:00Z,2027-01-15T08:00:00Z,dns_repaired,"
        "2027-01-15T07:59:10Z,1,1,forgery,2027-01-15T08:00:00Z"}},
      {"q=mac&sort=id", {"\"'-mac\",enforcing,2027-01-15T07:59:40Z,2027-01-15T07:59:40Z,,,0,0,,"}},
      {"state=missing", {"c-missing,missing,2027-01-15T08:00:00Z,2027-01-07T08:00:00Z,,,0,0,,"}},
      {"q=HYPERLINK",
       {"\"'=HYPERLINK(\"\"x\"\"),\nnext\",enforcing,2027-01-15T07:59:30Z,"
        "2027-01-15T07:59:30Z,,,0,0,,"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    Response r = get("/fleet.csv", c.query, cookie);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(header(r, "Content-Type"), "text/csv; charset=utf-8");
    EXPECT_EQ(header(r, "Content-Disposition"), "attachment; filename=\"fleet.csv\"");
    std::string expected =
        "device,state,state_since,last_seen,last_event,last_event_at,repairs_24h,"
        "open_violations,oldest_open_violation,oldest_open_violation_at\r\n";
    for (const auto& line : c.lines) expected += line + "\r\n";
    EXPECT_EQ(r.body, expected);
  }
  // The page's export link carries its filter.
  EXPECT_NE(get("/", "state=tampered&size=100", cookie)
                .body.find("id=\"export\" href=\"/fleet.csv?state=tampered\""),
            std::string::npos);
}

TEST_F(FleetPagesTest, AcknowledgingTheViolationsOfSelectedDevices) {
  tamperedDevice("mac-a");
  tamperedDevice("mac-b");
  tamperedDevice("mac-c");
  auto [cookie, csrf] = session();
  auto openOf = [&](const std::string& id) {
    return store_->violations({id, true, 10, 0})->size();
  };
  // Without the token nothing happens.
  EXPECT_EQ(post("/violations/ack", "device=mac-a", cookie).status, 403);
  EXPECT_EQ(post("/violations/ack", "csrf=x&device=mac-a", cookie).status, 403);
  EXPECT_EQ(openOf("mac-a"), 1u);

  Response r = post("/violations/ack",
                    "csrf=" + csrf + "&state=tampered&size=100&device=mac-a&device=mac-c", cookie);
  EXPECT_EQ(r.status, 303);
  EXPECT_EQ(header(r, "Location"), "/?state=tampered&size=100&done=violations-acked");
  EXPECT_EQ(openOf("mac-a"), 0u);
  EXPECT_EQ(openOf("mac-b"), 1u);  // not selected
  EXPECT_EQ(openOf("mac-c"), 0u);
  EXPECT_EQ((*store_->device("mac-a", kNow))->summary.state, DeviceState::Enforcing);
  EXPECT_EQ(header(post("/violations/ack", "csrf=" + csrf, cookie), "Location"),
            "/?done=none-selected");
  EXPECT_EQ(header(post("/violations/ack", "csrf=" + csrf + "&device=mac-a", cookie), "Location"),
            "/?done=nothing");
  // The page offers the box only on rows with something to acknowledge.
  Response page = get("/", {}, cookie);
  EXPECT_NE(page.body.find("form=\"fleet-ack\" value=\"mac-b\""), std::string::npos);
  EXPECT_EQ(page.body.find("form=\"fleet-ack\" value=\"mac-a\""), std::string::npos);
}

TEST_F(FleetPagesTest, AnAdministratorsOwnActionRaisesNoOpenAlert) {
  tamperedDevice("mac-t");
  auto [cookie, csrf] = session();
  ASSERT_EQ(openAlertIds().size(), 1u);  // enforcing → tampered: the device's doing
  auto open = store_->violations({std::string("mac-t"), true, 10, 0});
  ASSERT_EQ(open->size(), 1u);
  post("/devices/mac-t/violations/" + std::to_string((*open)[0].id) + "/ack", "csrf=" + csrf,
       cookie);
  auto all = store_->alerts({std::string("mac-t"), false, 10, 0});
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ(all->front().to, DeviceState::Enforcing);
  EXPECT_EQ(all->front().acknowledgedBy, "alice");
  EXPECT_EQ(all->front().acknowledgedAt, kNow);
  EXPECT_EQ(openAlertIds().size(), 1u);  // only the tampering itself
}

TEST_F(FleetPagesTest, AlertsArePagedCountedAndAcknowledgedInBulk) {
  for (int i = 0; i < 105; ++i) tamperedDevice(fmt::format("mac-{:03}", i));
  auto [cookie, csrf] = session();
  // The badge counts every open alert, not the first hundred.
  Response first = get("/alerts", {}, cookie);
  ASSERT_EQ(first.status, 200);
  EXPECT_NE(first.body.find("<span class=\"count-badge\">105</span>"), std::string::npos);
  EXPECT_NE(first.body.find("id=\"alerts-total\">105 open<"), std::string::npos);
  EXPECT_NE(first.body.find("<span id=\"range\">1–100 of 105</span>"), std::string::npos);
  Response second = get("/alerts", "page=2", cookie);
  EXPECT_NE(second.body.find("<span id=\"range\">101–105 of 105</span>"), std::string::npos);
  EXPECT_NE(second.body.find("Acknowledge all 5 shown"), std::string::npos);

  const std::vector<int64_t> ids = openAlertIds();  // newest first
  const std::vector<int64_t> of7 = openAlertIds(std::string("mac-007"));
  ASSERT_EQ(of7.size(), 1u);
  struct Case {
    std::string body;  // after the token
    std::string location;
    std::vector<int64_t> acked;
  } cases[] = {
      {"scope=selected", "/alerts?done=none-selected", {}},
      {fmt::format("scope=selected&id={}&id={}&page=2", ids[0], ids[3]),
       "/alerts?page=2&done=alerts-acked",
       {ids[0], ids[3]}},
      {fmt::format("scope=selected&id={}", ids[0]), "/alerts?done=nothing", {}},
      {"scope=device&device=mac-007&group=device",
       "/alerts?group=device&done=alerts-acked",
       {of7[0]}},
      {fmt::format("scope=shown&id={}&id={}&all=1", ids[5], ids[6]),
       "/alerts?all=1&done=alerts-acked",
       {ids[5], ids[6]}},
  };
  size_t open = ids.size();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(post("/alerts/ack", c.body, cookie).status, 403);  // no token
    Response r = post("/alerts/ack", "csrf=" + csrf + "&" + c.body, cookie);
    EXPECT_EQ(header(r, "Location"), c.location);
    open -= c.acked.size();
    const std::vector<int64_t> now_open = openAlertIds();
    EXPECT_EQ(now_open.size(), open);
    for (int64_t id : c.acked) EXPECT_EQ(std::ranges::count(now_open, id), 0) << id;
  }
  EXPECT_NE(get("/alerts", {}, cookie).body.find("id=\"alerts-total\">100 open<"),
            std::string::npos);
  // Grouped: one heading per device, with its own acknowledgement.
  Response grouped = get("/alerts", "group=device&all=1", cookie);
  EXPECT_NE(grouped.body.find("<tr class=\"group\"><th colspan=\"5\" scope=\"rowgroup\" "
                              "class=\"mono\"><a href=\"/devices/mac-104\">"),
            std::string::npos);
  // mac-104's alert is acknowledged already; mac-103's is not.
  EXPECT_EQ(grouped.body.find("name=\"device\" value=\"mac-104\""), std::string::npos);
  EXPECT_NE(grouped.body.find("name=\"device\" value=\"mac-103\""), std::string::npos);
}

}  // namespace
}  // namespace norvale::web
