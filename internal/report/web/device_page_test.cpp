// The device page's parts: a contradicted event beside the stored one, the
// banner after an administrator's action and in standby, the key actions,
// the epochs with their files, and the order and folding of the sections.
#include <gtest/gtest.h>

#include "internal/report/web/pages.h"

namespace norvale::web {
namespace {

using namespace std::chrono_literals;

// A fixed now at 10:00 UTC, so derived instants render predictably: kNow - 60s shows as 09:59:00Z
// and kNow + 1h as 11:00:00Z.
const TimePoint kNow = std::chrono::sys_days(std::chrono::year(2026) / 12 / 17) + 10h;

// The baseline every test starts from: enforcing on epoch 1 with that epoch shown, and no
// violations, action, pending key or standby. Each test then sets only what it checks.
DeviceView plainDevice() {
  DeviceView v;
  v.chrome.admin = "alice";
  v.chrome.csrf_token = "TOKEN123";
  v.now = kNow;
  v.id = "mac-1";
  v.state = DeviceState::Enforcing;
  v.state_reason = "uploads verify and the posture holds";
  v.key_fingerprint = "FP-CURRENT";
  v.epoch = 1;
  v.events_epoch = 1;
  return v;
}

// The <tr> whose row header is `name`, or "" when there is none.
std::string rowOf(const std::string& html, const std::string& name) {
  size_t at = html.find("<th scope=\"row\">" + name + "<");
  if (at == std::string::npos) at = html.find("<th scope=\"row\">" + name + " ");
  if (at == std::string::npos) return {};
  size_t start = html.rfind("<tr", at);
  return html.substr(start, html.find("</tr>", at) - start);
}

// Cuts from the banner's id to the first closing section after it. The action forms and download
// links fall inside that cut.
std::string bannerOf(const std::string& html) {
  size_t at = html.find("id=\"state\"");
  return html.substr(at, html.find("</section>", at) - at);
}

// Restarting at p + 1 means overlapping matches are counted too, which makes no difference for
// markers such as "<time".
size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

// The stored line is keyed by the violation's id, 9, as LoadContradicted fills it. The offending
// event lacks state_hash, so that row comes from the stored-only pass after the offending members.
TEST(DevicePageTest, AForkIsSetBesideTheStoredEventDecodedWithItsDifferencesMarked) {
  DeviceView v = plainDevice();
  v.state = DeviceState::Tampered;
  report::Violation& x = v.violations.emplace_back();
  x.id = 9;
  x.kind = report::ViolationKind::Fork;
  x.sequence = 7;
  // As devices write them: markup characters as \u escapes.
  x.evidence = R"({"sequence":7,"type":"dns_repaired","payload":{"service":"\u003cWi-Fi\u003e",)"
               R"("new":"8.8.8.8"},"event_hash":"HASH-B"})";
  v.contradicted[9] =
      R"({"sequence":7,"type":"dns_repaired","payload":{"service":"\u003cWi-Fi\u003e",)"
      R"("new":"127.0.0.1"},"event_hash":"HASH-A","state_hash":"S"})";
  const std::string html = RenderDevice(v);
  const size_t table = html.find("<table class=\"compare\">");
  ASSERT_NE(table, std::string::npos);
  const std::string compared = html.substr(table, html.find("</table>", table) - table);
  EXPECT_NE(compared.find("Stored event</th><th scope=\"col\">Offending event"), std::string::npos);
  // Decoded, then escaped for HTML: no JSON escape reaches the reader.
  EXPECT_EQ(compared.find("\\u003c"), std::string::npos);

  struct Row {
    const char* name;
    bool differs;
    const char* cells;
  };
  // The first two rows are equal on both sides and stay unmarked. A different value or a member
  // present on one side only marks the row, and the missing side's cell reads "absent".
  const Row rows[] = {
      {"sequence", false, "<td data-label=\"Stored\">7</td><td data-label=\"Offending\">7</td>"},
      {"payload.service", false,
       "<td data-label=\"Stored\">&lt;Wi-Fi&gt;</td><td "
       "data-label=\"Offending\">&lt;Wi-Fi&gt;</td>"},
      {"payload.new", true,
       "<td data-label=\"Stored\">127.0.0.1</td><td data-label=\"Offending\">8.8.8.8</td>"},
      {"event_hash", true,
       "<td data-label=\"Stored\">HASH-A</td><td data-label=\"Offending\">HASH-B</td>"},
      {"state_hash", true,
       "<td data-label=\"Stored\">S</td><td data-label=\"Offending\" class=\"absent\">absent</td>"},
  };
  // The trace names the failing row, since all rows are checked in one loop.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string tr = rowOf(compared, r.name);
    ASSERT_FALSE(tr.empty());
    EXPECT_EQ(tr.starts_with("<tr class=\"differs\">"), r.differs) << tr;
    EXPECT_EQ(tr.find("≠ differs") != std::string::npos, r.differs) << tr;
    EXPECT_NE(tr.find(r.cells), std::string::npos) << tr;
  }
  // The bytes as received stay available, folded.
  EXPECT_NE(html.find("<details class=\"raw\"><summary>The line as received</summary><pre "
                      "class=\"evidence\">{&quot;sequence&quot;:7"),
            std::string::npos);
}

// The gap has no contradicted entry, so it gets one column. The second line is not JSON, so it
// gets no table, only the raw bytes left open.
TEST(DevicePageTest, EvidenceWithoutAStoredEventOrThatIsNoObject) {
  DeviceView v = plainDevice();
  report::Violation& gap = v.violations.emplace_back();
  gap.id = 1;
  gap.kind = report::ViolationKind::Gap;
  gap.evidence = R"({"sequence":12,"type":"x"})";
  report::Violation& junk = v.violations.emplace_back();
  junk.id = 2;
  junk.evidence = "not json <b>";
  const std::string html = RenderDevice(v);
  // One column, nothing marked, for an event with nothing stored to contradict.
  EXPECT_NE(html.find("<th scope=\"col\">Member</th><th scope=\"col\">Offending event</th></tr>"),
            std::string::npos);
  // An exact match: with compare off, the row has no differs class or mark and no Stored cell.
  EXPECT_EQ(rowOf(html, "sequence"),
            "<tr><th scope=\"row\">sequence</th><td data-label=\"Offending\">12</td>");
  // Neither violation is compared, so "differs" appears nowhere on the page.
  EXPECT_EQ(html.find("differs"), std::string::npos);
  // A line that is no object is shown as it came, unfolded.
  EXPECT_NE(html.find("<details class=\"raw\" open><summary>The line as received</summary><pre "
                      "class=\"evidence\">not json &lt;b&gt;</pre>"),
            std::string::npos);
}

// times counts <time> elements in the banner. Standby and an action each show exactly one, and the
// plain state shows none. The standby reason also contains the instant, which why() never prints.
TEST(DevicePageTest, TheBannerSaysWhatHappenedWithOneTimeAtMost) {
  struct Case {
    const char* name;
    DeviceState state;
    std::string reason;
    std::optional<TimePoint> standby_until;
    std::optional<AdminAction> action;
    std::vector<std::string> want;
    std::vector<std::string> not_want;
    size_t times;
  };
  // Both actions are a minute old. The copy differs only in uploaded_since, which switches nowText
  // between its two Enforcing texts.
  const AdminAction acked{"bob", "acknowledged the fork at sequence 7", kNow - 60s, false};
  AdminAction acked_then_uploaded = acked;
  acked_then_uploaded.uploaded_since = true;
  const AdminAction approved{"bob", "approved the new key FP-NEW, which began epoch 2", kNow - 60s,
                             false};
  const Case cases[] = {
      {"plain",
       DeviceState::Enforcing,
       "uploads verify and the posture holds",
       std::nullopt,
       std::nullopt,
       {"<p>uploads verify and the posture holds</p>"},
       {},
       0},
      {"standby names its end once",
       DeviceState::Standby,
       "standby until 2026-12-17T11:00:00Z",
       kNow + 1h,
       std::nullopt,
       {"<p>until <time datetime=\"2026-12-17T11:00:00Z\" title=\"2026-12-17 11:00:00 UTC\">"
        "2026-12-17 11:00:00 UTC</time></p>"},
       {"standby until 2026"},
       1},
      {"acknowledged, nothing uploaded since",
       DeviceState::Enforcing,
       "uploads verify and the posture holds",
       std::nullopt,
       acked,
       {"<b>bob</b> acknowledged the fork at sequence 7 <time datetime=\"2026-12-17T09:59:00Z\"",
        "Now <b>enforcing</b>: no violation is open; no upload has arrived since."},
       {"uploads verify and the posture holds"},
       1},
      {"acknowledged, uploads since",
       DeviceState::Enforcing,
       "uploads verify and the posture holds",
       std::nullopt,
       acked_then_uploaded,
       {"Now <b>enforcing</b>: uploads since then verify and the posture holds."},
       {},
       1},
      {"acknowledged one of two",
       DeviceState::Tampered,
       "1 unacknowledged chain violation",
       std::nullopt,
       acked,
       {"Now <b>tampered</b>: 1 unacknowledged chain violation."},
       {},
       1},
      {"approved, awaiting the new key's first upload",
       DeviceState::KeyChanged,
       "the new key is approved; no upload has verified under it yet",
       std::nullopt,
       approved,
       {"<b>bob</b> approved the new key FP-NEW, which began epoch 2",
        "Now <b>key changed</b>: the new key is approved; no upload has verified under it yet."},
       {"enforcing"},
       1},
  };
  // Only the banner's inputs vary per case; everything else comes from plainDevice.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeviceView v = plainDevice();
    v.state = c.state;
    v.state_reason = c.reason;
    v.standby_until = c.standby_until;
    v.last_action = c.action;
    const std::string banner = bannerOf(RenderDevice(v));
    for (const std::string& w : c.want) EXPECT_NE(banner.find(w), std::string::npos) << w;
    for (const std::string& w : c.not_want) EXPECT_EQ(banner.find(w), std::string::npos) << w;
    EXPECT_EQ(count(banner, "<time"), c.times) << banner;
  }
}

// Both forms appear only while a key is pending, and the reject form carries the CSRF token as
// well. Clearing the fingerprint must remove both.
TEST(DevicePageTest, APendingKeyCanBeApprovedOrRejected) {
  DeviceView v = plainDevice();
  v.state = DeviceState::KeyChanged;
  v.pending_key_fingerprint = "FP-NEW";
  std::string banner = bannerOf(RenderDevice(v));
  const size_t approve = banner.find("action=\"/devices/mac-1/approve-key\"");
  const size_t reject = banner.find("action=\"/devices/mac-1/reject-key\"");
  ASSERT_NE(approve, std::string::npos);
  ASSERT_NE(reject, std::string::npos);
  EXPECT_NE(banner.find("Reject the new key FP-NEW? The device stays on its key"),
            std::string::npos);
  EXPECT_NE(banner.substr(reject).find("name=\"csrf\" value=\"TOKEN123\""), std::string::npos);

  v.pending_key_fingerprint.clear();
  banner = bannerOf(RenderDevice(v));
  EXPECT_EQ(banner.find("approve-key"), std::string::npos);
  EXPECT_EQ(banner.find("reject-key"), std::string::npos);
}

// The device is on epoch 2 while epoch 1 is viewed. This checks that the shown mark and the
// current badge land on different rows, and that links and paging keep epoch 1 in their query.
TEST(DevicePageTest, EpochsKeepTheirEventsAndFiles) {
  DeviceView v = plainDevice();
  v.epoch = 2;
  v.events_epoch = 1;
  // Aggregate order: epoch, key fingerprint, since, approver, first sequence, last sequence. An
  // empty approver is rendered as "first key".
  v.epochs.push_back({2, "FP-NEW", kNow - 1h, "bob", 0, 0});
  v.epochs.push_back({1, "FP-OLD", kNow - 48h, "", 1, 1800});
  v.rejected_keys.push_back({"FP-ROGUE", kNow - 2h, "carol"});
  v.events.push_back({1800, "heartbeat", "2026-12-17T08:00:00Z", "{}", "h", true});
  // Marked as the newest page, so no Newest link. The cursor 1800 yields the Older link.
  v.events_newest = true;
  v.events_next_before = 1800;
  const std::string html = RenderDevice(v);
  for (const char* want : {
           "<tr data-epoch=\"2\"><td class=\"num\">2 <span class=\"badge current\">current</span>",
           "<tr data-epoch=\"1\" class=\"shown\"><td class=\"num\">1</td>",
           "<td class=\"num\">1,800 <span class=\"muted\">(1–1800)</span>",
           "href=\"/devices/mac-1?epoch=1#events\">Events</a>",
           "href=\"/devices/mac-1/chain.jsonl?epoch=1\" download>Chain</a>",
           "href=\"/devices/mac-1/device.pub?epoch=1\" download>Key</a>",
           "href=\"/devices/mac-1#events\">Events</a>",  // the current epoch: the plain page
           "<tr><td class=\"mono\">FP-ROGUE</td><td>carol</td><td><time",
           "Events of epoch <span id=\"events-epoch\">1</span> <span class=\"muted\">(an earlier "
           "key)</span>",
           // Paging stays in the epoch shown.
           "href=\"/devices/mac-1?epoch=1&amp;before=1800#events\">Older",
       }) {
    EXPECT_NE(html.find(want), std::string::npos) << want;
  }
}

// Without any repair counts, the chart box is folded and labelled "· none". The event table must
// still come before it.
TEST(DevicePageTest, EventsComeBeforeTheChartWhichFoldsWhenEmpty) {
  DeviceView v = plainDevice();
  std::string html = RenderDevice(v);
  EXPECT_NE(html.find("<details class=\"card chart-box\" id=\"repairs\"><summary>"),
            std::string::npos);
  EXPECT_NE(html.find("· none"), std::string::npos);
  EXPECT_LT(html.find("id=\"events\""), html.find("id=\"repairs\""));

  // A single nonzero count on one day is enough to open the box and drop the "· none" label.
  DayRepairs today{std::chrono::floor<std::chrono::days>(kNow), {}};
  today.counts[0] = 3;
  v.repairs.push_back(today);
  html = RenderDevice(v);
  EXPECT_NE(html.find("<details class=\"card chart-box\" id=\"repairs\" open><summary>"),
            std::string::npos);
  EXPECT_EQ(html.find("· none"), std::string::npos);
}

}  // namespace
}  // namespace norvale::web
