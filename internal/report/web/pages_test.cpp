// Rendering of the pages: untrusted values stay text, forms carry their CSRF
// token, the fleet table's links keep the filter, the timeline pages.
#include "internal/report/web/pages.h"

#include <gtest/gtest.h>

namespace norvale::web {
namespace {

using namespace std::chrono_literals;

const TimePoint kNow = std::chrono::sys_days(std::chrono::year(2026) / 12 / 17) + 10h;
const std::string kEvil = "<script>alert(\"x\")</script>";

report::UnixTime secs(TimePoint t) { return t.time_since_epoch().count(); }

Chrome chrome() {
  Chrome c;
  c.admin = "alice";
  c.csrf_token = "TOKEN123";
  return c;
}

// Every <form method="post"> has the session's CSRF field.
void expectEveryPostFormHasToken(const std::string& html, const std::string& token) {
  size_t forms = 0;
  for (size_t p = html.find("<form method=\"post\""); p != std::string::npos;
       p = html.find("<form method=\"post\"", p + 1)) {
    ++forms;
    size_t end = html.find("</form>", p);
    ASSERT_NE(end, std::string::npos);
    EXPECT_NE(html.substr(p, end - p).find("name=\"csrf\" value=\"" + token + "\""),
              std::string::npos)
        << html.substr(p, end - p);
  }
  EXPECT_GT(forms, 0u);
}

DeviceView hostileDevice() {
  DeviceView v;
  v.chrome = chrome();
  v.now = kNow;
  v.id = "dev</script><script>alert(1)</script>";
  v.state = DeviceState::Tampered;
  v.state_reason = "a forged event " + kEvil;
  v.key_fingerprint = "SHA256:abc";
  v.pending_key_fingerprint = "SHA256:\"new";
  v.posture.emplace();
  v.posture->timezone = "Europe/Paris\"><img src=x onerror=alert(1)>";
  v.posture->profileInstalled = true;
  v.posture->at = secs(kNow - 30s);
  report::Violation& x = v.violations.emplace_back();
  x.id = 7;
  x.kind = report::ViolationKind::Forgery;
  x.detail = "signature does not verify";
  x.evidence = "{\"type\":\"" + kEvil + "\"}";
  x.at = secs(kNow - 60s);
  x.sequence = 12;
  v.events.push_back({12, kEvil, "2026-12-17T09:59:00Z",
                      R"({"path":"<script>alert(2)</script>","n":1})", "h", true});
  v.events.push_back({11, "dns_repaired", "2026-12-17T09:58:00Z", "not json <b>", "h", true});
  report::StandbyEpisode& e = v.standby.emplace_back();
  e.start = secs(kNow - 2h);
  e.plannedEnd = secs(kNow - 1h);
  e.end = secs(kNow - 1h);
  return v;
}

TEST(PagesTest, DeviceValuesAreTextEverywhere) {
  const std::string html = RenderDevice(hostileDevice());
  // No device text opens an element or closes the page-data script.
  EXPECT_EQ(html.find("<script>alert"), std::string::npos);
  EXPECT_EQ(html.find("<img src=x"), std::string::npos);
  EXPECT_EQ(html.find("not json <b>"), std::string::npos);
  EXPECT_NE(html.find("not json &lt;b&gt;"), std::string::npos);
  EXPECT_NE(html.find("&lt;script&gt;alert(&quot;x&quot;)&lt;/script&gt;"), std::string::npos);
  // The only script elements are the page's own.
  size_t scripts = 0;
  for (size_t p = html.find("<script"); p != std::string::npos; p = html.find("<script", p + 1)) {
    ++scripts;
  }
  EXPECT_EQ(scripts, 2u);
  EXPECT_NE(html.find(R"("device":"dev\u003c/script\u003e\u003cscript\u003ealert(1))"),
            std::string::npos);
  // The id inside URLs is percent-encoded, so it cannot break the attribute.
  EXPECT_NE(html.find("/devices/dev%3C%2Fscript%3E"), std::string::npos);
  expectEveryPostFormHasToken(html, "TOKEN123");
}

TEST(PagesTest, DeviceShowsViolationEvidenceActionsAndPager) {
  DeviceView v = hostileDevice();
  v.events_newest = false;
  v.events_next_before = 11;
  const std::string html = RenderDevice(v);
  EXPECT_NE(html.find("<span class=\"kind\">forgery</span> at sequence 12"), std::string::npos);
  EXPECT_NE(html.find("<pre class=\"evidence\">{&quot;type&quot;:&quot;&lt;script&gt;"),
            std::string::npos);
  EXPECT_NE(html.find("/violations/7/ack"), std::string::npos);
  EXPECT_NE(html.find("/approve-key"), std::string::npos);
  EXPECT_NE(html.find("chain.jsonl"), std::string::npos);
  EXPECT_NE(html.find("sequences 11–12"), std::string::npos);
  EXPECT_NE(html.find("#events\">↑ Newest"), std::string::npos);
  EXPECT_NE(html.find("?before=11#events\">Older"), std::string::npos);
  EXPECT_NE(html.find("<td class=\"num\">1 h 00 min</td>"), std::string::npos);

  v.violations[0].acknowledgedAt = secs(kNow);
  v.violations[0].acknowledgedBy = "bob";
  v.pending_key_fingerprint.clear();
  const std::string acked = RenderDevice(v);
  EXPECT_EQ(acked.find("/violations/7/ack"), std::string::npos);
  EXPECT_EQ(acked.find("/approve-key"), std::string::npos);
  EXPECT_NE(acked.find("acknowledged by bob"), std::string::npos);
}

FleetView fleet() {
  FleetView v;
  v.chrome = chrome();
  v.now = kNow;
  v.counts = {5, 1, 2, 0, 0, 3, 1};
  v.query.state = DeviceState::Tampered;
  v.query.idContains = "a&b";
  v.query.sort = report::FleetSort::LastSeen;
  v.query.descending = true;
  v.query.limit = 2;
  v.query.offset = 2;  // page 2
  v.matching = 5;
  report::DeviceSummary& one = v.rows.emplace_back();
  one.id = "mac-1";
  one.state = DeviceState::Tampered;
  one.lastSeen = one.lastEventAt = secs(kNow - 120s);
  one.lastEventType = "heartbeat";
  one.repairs24h = 4;
  one.openViolations = 1;
  report::DeviceSummary& two = v.rows.emplace_back();
  two.id = "mac-<2>";
  two.state = DeviceState::Tampered;
  return v;
}

TEST(PagesTest, FleetCountsRowsAndPaging) {
  const std::string html = RenderFleet(fleet());
  EXPECT_NE(html.find("data-state=\"all\"><div class=\"figure\">12</div>"), std::string::npos);
  EXPECT_NE(html.find("data-state=\"silent\"><div class=\"figure\">3</div>"), std::string::npos);
  EXPECT_NE(html.find(">2 min ago<"), std::string::npos);
  EXPECT_NE(html.find("mac-&lt;2&gt;"), std::string::npos);
  EXPECT_NE(html.find("<span id=\"range\">3–4 of 5</span>"), std::string::npos);
  // Pager and sort links keep the filter and search; the search text is
  // percent-encoded and then HTML-escaped.
  EXPECT_NE(html.find("href=\"/?state=tampered&amp;q=a%26b&amp;sort=last_seen&amp;dir=desc&amp;"
                      "page=3\">Next"),
            std::string::npos);
  EXPECT_NE(html.find("href=\"/?state=tampered&amp;q=a%26b&amp;sort=last_seen&amp;dir=desc\">← "
                      "Previous"),
            std::string::npos);
  // Clicking the sorted column flips its direction and returns to page 1.
  EXPECT_NE(html.find("href=\"/?state=tampered&amp;q=a%26b&amp;sort=last_seen\" "
                      "class=\"sorted\">Last seen ▼"),
            std::string::npos);
  expectEveryPostFormHasToken(html, "TOKEN123");
}

TEST(PagesTest, FleetLastPageHasNoNext) {
  FleetView v = fleet();
  v.query.offset = 4;  // page 3
  const std::string html = RenderFleet(v);
  EXPECT_NE(html.find("5–5 of 5"), std::string::npos);
  EXPECT_EQ(html.find("rel=\"next\""), std::string::npos);
}

TEST(PagesTest, FleetCountsAreGroupedByThousands) {
  FleetView v = fleet();
  v.counts = {9000, 300, 7, 10, 40, 500, 143};
  v.matching = 10'000;
  v.query.limit = 500;
  v.query.offset = 9'500;
  v.rows[0].repairs24h = 1234;
  v.chrome.open_alerts = 661;
  const std::string html = RenderFleet(v);
  EXPECT_NE(html.find("data-state=\"all\"><div class=\"figure\">10,000</div>"), std::string::npos);
  EXPECT_NE(html.find("data-state=\"enforcing\"><div class=\"figure\">9,000</div>"),
            std::string::npos);
  EXPECT_NE(html.find("<span id=\"range\">9,501–10,000 of 10,000</span>"), std::string::npos);
  EXPECT_NE(html.find("<td class=\"num\">1,234</td>"), std::string::npos);
  EXPECT_NE(html.find("<span class=\"count-badge\">661</span>"), std::string::npos);
  EXPECT_NE(html.find("max=\"20\" value=\"20\""), std::string::npos);  // the jump form
}

TEST(PagesTest, SignInAndAlerts) {
  SignInView s{"wrong name or password", "\"><script>", "/devices/x", "PRE"};
  const std::string signin = RenderSignIn(s);
  EXPECT_NE(signin.find("value=\"&quot;&gt;&lt;script&gt;\""), std::string::npos);
  expectEveryPostFormHasToken(signin, "PRE");

  AlertsView a;
  a.chrome = chrome();
  a.now = kNow;
  report::Alert& first = a.alerts.emplace_back();
  first.id = 3;
  first.device = "mac<1>";
  first.to = DeviceState::Tampered;
  first.reason = "fork at 5";
  first.at = secs(kNow - 10s);
  report::Alert& second = a.alerts.emplace_back();
  second.id = 4;
  second.device = "mac-2";
  second.to = DeviceState::Silent;
  second.at = secs(kNow);
  second.acknowledgedAt = secs(kNow);
  second.acknowledgedBy = "bob";
  const std::string alerts = RenderAlerts(a);
  EXPECT_NE(alerts.find("/alerts/3/ack"), std::string::npos);
  EXPECT_EQ(alerts.find("/alerts/4/ack"), std::string::npos);
  EXPECT_NE(alerts.find("/devices/mac%3C1%3E"), std::string::npos);
  expectEveryPostFormHasToken(alerts, "TOKEN123");
}

}  // namespace
}  // namespace norvale::web
