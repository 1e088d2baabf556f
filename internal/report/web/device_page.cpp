// One device's page: state and why, violations with their evidence,
// identity, posture, chain epochs, the event timeline, repairs chart and
// standby episodes.
#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/base/time_text.h"
#include "internal/report/web/device_parts.h"
#include "internal/report/web/escape.h"
#include "internal/report/web/layout.h"
#include "internal/report/web/pages.h"
#include "internal/report/web/timefmt.h"

namespace norvale::web {

namespace {

// The payload's members as "key value" chips; a payload that is not a JSON
// object (or not JSON at all) is shown as its text. Either way every byte
// from the device goes through the HTML escaper.
void payloadCell(std::string& out, std::string_view payload) {
  // Parses without exceptions, so bad JSON gives a discarded value that fails is_object and falls
  // through to the plain text path. Plain nlohmann::json keeps keys in a std::map, so chips come
  // out in sorted key order, not the device's order that Evidence keeps with ordered_json.
  nlohmann::json j = nlohmann::json::parse(payload, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) {
    out += "<code>";
    AppendHtml(out, payload);
    out += "</code>";
    return;
  }
  out += "<div class=\"payload\">";
  for (const auto& [key, value] : j.items()) {
    out += "<span><b>";
    AppendHtml(out, key);
    out += "</b> ";
    // Strings are shown bare, without JSON quotes. Any other value is dumped compactly, and the
    // replace handler substitutes invalid UTF-8 instead of letting dump throw.
    if (value.is_string()) {
      AppendHtml(out, value.get_ref<const std::string&>());
    } else {
      AppendHtml(out, value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    }
    out += "</span>";
  }
  out += "</div>";
}

// Besides the four exact names, any type ending in "_restored" counts as a repair. The timeline
// gives such rows the type-repair class.
bool isRepair(std::string_view type) {
  return type == "dns_repaired" || type == "proxy_disabled" || type == "pf_reloaded" ||
         type == "daemon_restarted" || type.ends_with("_restored");
}

// Two cards side by side: identity and chain facts from the device row, and the last reported
// posture. Empty texts get a fixed wording rather than an empty cell.
void facts(std::string& out, const DeviceView& v) {
  out +=
      "<div class=\"grid2\"><section class=\"card\"><h2>Identity and chain</h2><dl "
      "class=\"facts\"><dt>Key fingerprint</dt><dd class=\"mono\" id=\"fingerprint\">";
  AppendHtml(out, v.key_fingerprint.empty() ? "none registered" : v.key_fingerprint);
  out += "</dd>";
  if (!v.pending_key_fingerprint.empty()) {
    out += "<dt>Pending key</dt><dd class=\"mono warn\">";
    AppendHtml(out, v.pending_key_fingerprint);
    out += "</dd>";
  }
  fmt::format_to(std::back_inserter(out),
                 "<dt>Epoch</dt><dd>{}</dd><dt>Chain head</dt><dd><span id=\"head-seq\">{}</span> "
                 "<span class=\"mono muted\">",
                 v.epoch, v.head_sequence);
  AppendHtml(out, v.head_hash);
  out += "</span></dd><dt>Last seen</dt><dd>";
  layout::Ago(out, v.last_seen, v.now);
  out += "</dd><dt>Enrolled by</dt><dd id=\"enrolled-by\">";
  AppendHtml(out, v.enrolled_by.empty() ? "no enrollment secret" : v.enrolled_by);
  out += "</dd><dt>Requests</dt><dd id=\"signs-requests\">";
  out += v.signs_requests ? "signed by the device" : "<span class=\"warn\">not signed yet</span>";
  // A zero count is printed plainly. A nonzero count gets the warn class, and the check below adds
  // when the last refusal happened.
  fmt::format_to(std::back_inserter(out),
                 "</dd><dt>Refused requests</dt><dd><span id=\"refused-requests\"{}>{}</span>",
                 v.refused_requests ? " class=\"warn\"" : "", v.refused_requests);
  if (v.refused_requests) {
    out += " <span class=\"muted\">last ";
    layout::Ago(out, v.last_refused, v.now);
    out += "</span>";
  }
  out += "</dd></dl></section><section class=\"card\"><h2>Posture</h2>";
  // With no posture yet, the card keeps its heading and shows only the placeholder.
  if (!v.posture) {
    out += "<p class=\"muted\">No heartbeat received yet.</p>";
  } else {
    const report::Posture& p = *v.posture;
    out += "<dl class=\"facts\" id=\"posture\"><dt>Time zone</dt><dd>";
    AppendHtml(out, p.timezone.empty() ? "unknown" : p.timezone);
    out += "</dd><dt>Private relay</dt><dd>";
    out +=
        p.privateRelayActive ? "<span class=\"warn\">on</span>" : "<span class=\"ok\">off</span>";
    out += "</dd><dt>Profile</dt><dd>";
    out += p.profileInstalled ? "<span class=\"ok\">installed</span>"
                              : "<span class=\"warn\">removed</span>";
    out += "</dd><dt>Reported</dt><dd>";
    layout::Ago(out, AtTimeIfSet(p.at), v.now);
    out += "</dd></dl>";
  }
  out += "</section></div>";
}

// The whole section is omitted when there are no violations. Each violation shows who acknowledged
// it, or, while open, an Acknowledge form posting to the device URL plus /violations/{id}/ack with
// the CSRF token.
void violations(std::string& out, const DeviceView& v) {
  if (v.violations.empty()) return;
  out += "<section class=\"card\" id=\"violations\"><h2>Violations</h2>";
  for (const report::Violation& r : v.violations) {
    const bool acknowledged = r.acknowledgedAt.has_value();
    out += acknowledged ? "<div class=\"violation acked\">" : "<div class=\"violation\">";
    out += "<div class=\"head\"><div><span class=\"kind\">";
    AppendHtml(out, report::violationName(r.kind));
    fmt::format_to(std::back_inserter(out), "</span> at sequence {} · ", r.sequence);
    layout::Ago(out, AtTimeIfSet(r.at), v.now);
    out += " · <span class=\"detail\">";
    AppendHtml(out, r.detail);
    out += "</span></div>";
    if (acknowledged) {
      out += "<span class=\"muted\">acknowledged by ";
      AppendHtml(out, r.acknowledgedBy);
      out += "</span>";
    } else {
      layout::ActionForm(out, fmt::format("{}/violations/{}/ack", DeviceUrl(v.id), r.id),
                         v.chrome.csrf_token, "Acknowledge",
                         "Acknowledge this violation? The device leaves the tampered state once "
                         "every violation is acknowledged.",
                         "small");
    }
    out += "</div>";
    // A missing contradicted entry becomes a null pointer, so Evidence draws a single Offending
    // column and marks nothing. This happens for gaps and for sequences that have nothing stored.
    auto stored = v.contradicted.find(r.id);
    device::Evidence(out, r.evidence, stored == v.contradicted.end() ? nullptr : &stored->second);
    out += "</div>";
  }
  out += "</section>";
}

// Unlike violations, this card is always drawn and says so when empty. An open episode shows an
// "open" badge, plus its planned end only when plannedEnd is positive.
void standby(std::string& out, const DeviceView& v) {
  out += "<section class=\"card\"><h2>Standby episodes</h2>";
  if (v.standby.empty()) {
    out += "<p class=\"muted\">Never in standby.</p></section>";
    return;
  }
  out +=
      "<div class=\"table-box\"><table id=\"standby\"><thead><tr><th>Start</th><th>End</th><th "
      "class=\"num\">Length</th>"
      "</tr></thead><tbody>";
  for (const report::StandbyEpisode& e : v.standby) {
    const TimePoint start = AtTime(e.start);
    out += "<tr><td>";
    layout::Time(out, start);
    out += "</td><td>";
    if (e.end) {
      layout::Time(out, AtTime(*e.end));
    } else {
      out += "<span class=\"badge state-standby\">open</span>";
      if (e.plannedEnd > 0) {
        out += " until ";
        layout::Time(out, AtTime(e.plannedEnd));
      }
    }
    // An open episode is measured up to v.now, so one that started two hours before now shows a
    // length of two hours and keeps growing until it closes.
    const TimePoint end = e.end ? AtTime(*e.end) : v.now;
    out += "</td><td class=\"num\">" + LengthText(end - start) + "</td></tr>";
  }
  out += "</tbody></table></div></section>";
}

// The shown epoch counts as current only when events_epoch equals the device's epoch. Otherwise
// the heading marks it as an earlier key, and every link below keeps the epoch in its query.
void timeline(std::string& out, const DeviceView& v) {
  const bool current = v.events_epoch == v.epoch;
  fmt::format_to(std::back_inserter(out),
                 "<section class=\"card\" id=\"timeline\"><h2>Events of epoch <span "
                 "id=\"events-epoch\">{}</span>{}</h2>",
                 v.events_epoch, current ? "" : " <span class=\"muted\">(an earlier key)</span>");
  out +=
      "<div class=\"table-box\"><table id=\"events\"><thead><tr>"
      "<th class=\"num\">Seq</th><th>Time</th><th>Type</th><th>Payload</th><th>Verified</th>"
      "</tr></thead><tbody>";
  for (const EventRow& e : v.events) {
    fmt::format_to(std::back_inserter(out), "<tr><td class=\"num\">{}</td><td class=\"when\">",
                   e.sequence);
    // A created_at that parses as RFC 3339 is shown relative to now. Any other text is shown as it
    // came, escaped.
    if (auto t = ParseRFC3339(e.created_at)) {
      layout::Ago(out, std::chrono::sys_seconds(std::chrono::seconds(*t)), v.now);
    } else {
      AppendHtml(out, e.created_at);
    }
    out += isRepair(e.type) ? "</td><td class=\"type type-repair\">" : "</td><td class=\"type\">";
    AppendHtml(out, e.type);
    out += "</td><td>";
    payloadCell(out, e.payload);
    out += "</td><td class=\"verified\">";
    if (e.verified) {
      out +=
          "<span class=\"ok\" title=\"hash, signature and chain link checked\">✓ verified</span>";
    } else {
      out += "<span class=\"warn\">✗</span>";
    }
    out += "</td></tr>";
  }
  // The hint about earlier epochs only makes sense on the current epoch when more than one epoch
  // exists, which is the state right after a key approval.
  if (v.events.empty()) {
    // Right after a key approval the new epoch is empty; the old one is not gone.
    out += current && v.epochs.size() > 1
               ? "<tr><td colspan=\"5\" class=\"empty\">No event under this key yet; the earlier "
                 "epochs' events are listed under Chain epochs.</td></tr>"
               : "<tr><td colspan=\"5\" class=\"empty\">No events.</td></tr>";
  }
  out += "</tbody></table></div><nav class=\"pager\" aria-label=\"Event pages\">";
  // For an earlier epoch the base already carries "?epoch=N", so the cursor is joined with
  // "&amp;". That separator is written as already escaped because it bypasses Html. Epoch 1,
  // before 1800 gives /devices/mac-1?epoch=1&amp;before=1800#events.
  const std::string base =
      current ? DeviceUrl(v.id) : fmt::format("{}?epoch={}", DeviceUrl(v.id), v.events_epoch);
  const std::string_view sep = current ? "?" : "&amp;";
  // The range is printed as the back row's sequence, then the front row's. With events listed
  // newest first, it reads lowest to highest.
  if (!v.events.empty()) {
    fmt::format_to(std::back_inserter(out), "<span>sequences {}–{}</span>",
                   v.events.back().sequence, v.events.front().sequence);
  }
  // The Newest link appears only when this page is not the newest. The Older link appears only
  // when a cursor for the next page exists.
  if (!v.events_newest) {
    fmt::format_to(std::back_inserter(out), "<a href=\"{}#events\">↑ Newest</a>", Html(base));
  }
  if (v.events_next_before) {
    fmt::format_to(std::back_inserter(out),
                   "<a rel=\"next\" href=\"{}{}before={}#events\">Older →</a>", Html(base), sep,
                   *v.events_next_before);
  }
  out += "</nav></section>";
}

// Each key's chain with its files, so that an epoch closed by a key change
// stays readable and exportable; then the keys refused for the device.
void epochs(std::string& out, const DeviceView& v) {
  // The section is drawn if either list has rows. A table of epochs with no rejected keys still
  // prints the Rejected keys heading only when there are rejections.
  if (v.epochs.empty() && v.rejected_keys.empty()) return;
  out +=
      "<section class=\"card\" id=\"epochs\"><h2>Chain epochs</h2><div "
      "class=\"table-box\"><table><thead><tr><th class=\"num\">Epoch</th><th>Key</th>"
      "<th>Since</th><th>Approved by</th><th class=\"num\">Events</th><th>Files</th></tr>"
      "</thead><tbody>";
  const std::string base = DeviceUrl(v.id);
  for (const EpochRow& e : v.epochs) {
    // {0} is used twice, for data-epoch and the cell. The "shown" class follows the epoch being
    // viewed, while the "current" badge follows the device's own epoch, so both can land on
    // different rows.
    fmt::format_to(std::back_inserter(out), "<tr data-epoch=\"{0}\"{1}><td class=\"num\">{0}{2}",
                   e.epoch, e.epoch == v.events_epoch ? " class=\"shown\"" : "",
                   e.epoch == v.epoch ? " <span class=\"badge current\">current</span>" : "");
    out += "</td><td class=\"mono\">";
    AppendHtml(out, e.key_fingerprint);
    out += "</td><td>";
    if (e.since) layout::Time(out, *e.since);
    out += "</td><td>";
    // An epoch with no approver is labelled "first key", since only later keys go through
    // approval.
    if (e.approved_by.empty()) {
      out += "<span class=\"muted\">first key</span>";
    } else {
      AppendHtml(out, e.approved_by);
    }
    out += "</td><td class=\"num\">";
    // The count is digit-grouped, and the sequence range follows only for a nonzero count. For
    // example, first 1 and last 1800 gives "1,800 (1–1800)".
    out += Grouped(e.events());
    if (e.events() > 0)
      fmt::format_to(std::back_inserter(out), " <span class=\"muted\">({}–{})</span>",
                     e.first_sequence, e.last_sequence);
    // Only the Events link drops the query for the current epoch. The Chain and Key downloads
    // always name their epoch explicitly.
    const std::string events_url =
        e.epoch == v.epoch ? base : fmt::format("{}?epoch={}", base, e.epoch);
    fmt::format_to(
        std::back_inserter(out),
        "</td><td class=\"files\"><a class=\"events-link\" href=\"{0}#events\">Events</a> "
        "<a class=\"chain-link\" href=\"{1}/chain.jsonl?epoch={2}\" download>Chain</a> "
        "<a class=\"key-link\" href=\"{1}/device.pub?epoch={2}\" download>Key</a></td></tr>",
        Html(events_url), Html(base), e.epoch);
  }
  out += "</tbody></table></div>";
  if (!v.rejected_keys.empty()) {
    out +=
        "<h3>Rejected keys</h3><div class=\"table-box\"><table id=\"rejected-keys\"><thead><tr>"
        "<th>Key</th><th>Rejected by</th><th>When</th></tr></thead><tbody>";
    for (const RejectedKeyRow& r : v.rejected_keys) {
      out += "<tr><td class=\"mono\">";
      AppendHtml(out, r.key_fingerprint);
      out += "</td><td>";
      AppendHtml(out, r.by);
      out += "</td><td>";
      layout::Time(out, r.at);
      out += "</td></tr>";
    }
    out += "</tbody></table></div>";
  }
  out += "</section>";
}

// Drawn whatever it holds, but folded away when every day is zero.
void repairsChart(std::string& out, const DeviceView& v) {
  // One nonzero count on any day opens the box. The chart itself is always rendered, over 30 days
  // ending at the day containing now.
  bool any = false;
  for (const DayRepairs& d : v.repairs)
    for (int64_t n : d.counts) any = any || n > 0;
  out += any ? "<details class=\"card chart-box\" id=\"repairs\" open>"
             : "<details class=\"card chart-box\" id=\"repairs\">";
  out += "<summary><h2>Repairs per day, last 30 days";
  if (!any) out += " <span class=\"muted\">· none</span>";
  out += "</h2></summary>";
  out += RepairsChartSvg(v.repairs, std::chrono::floor<std::chrono::days>(v.now), 30);
  out += "</details>";
}

}  // namespace

// Builds the page in a single string. It reserves a base size plus an estimate of 600 bytes per
// event row, then appends sections in a fixed order: banner, violations, facts, epochs, event
// timeline, repairs chart, standby.
std::string RenderDevice(const DeviceView& v) {
  std::string out;
  out.reserve(16384 + v.events.size() * 600);
  layout::Begin(out, &v.chrome, "Device " + v.id,
                "{\"device\":" + JsonString(v.id) + ",\"refresh_seconds\":0}");
  out += "<h1>Device <span class=\"mono\" id=\"device-id\">";
  AppendHtml(out, v.id);
  out += "</span></h1>";
  device::Banner(out, v);
  violations(out, v);
  facts(out, v);
  epochs(out, v);
  timeline(out, v);
  repairsChart(out, v);
  standby(out, v);
  layout::End(out);
  return out;
}

}  // namespace norvale::web
