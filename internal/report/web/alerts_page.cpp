// The alerts page: state changes newest first, a page at a time, with
// acknowledgement one by one, of the selected, of all shown, or of a device.
#include <algorithm>

#include <fmt/format.h>

#include "internal/report/web/escape.h"
#include "internal/report/web/layout.h"
#include "internal/report/web/pages.h"

namespace norvale::web {

namespace {

layout::Fields alertsFields(bool all, bool group) {
  layout::Fields out;
  if (all) out.emplace_back("all", "1");
  if (group) out.emplace_back("group", "device");
  return out;
}

void filters(std::string& out, const AlertsView& v) {
  // A real submit button: the checkboxes also submit themselves when the
  // script runs, but the form must not depend on it.
  out +=
      "<form class=\"filters\" method=\"get\" action=\"/alerts\"><label><input type=\"checkbox\" "
      "name=\"all\" value=\"1\" data-autosubmit";
  if (v.show_acknowledged) out += " checked";
  out +=
      "> show acknowledged</label><label><input type=\"checkbox\" name=\"group\" "
      "value=\"device\" data-autosubmit";
  if (v.group_by_device) out += " checked";
  out += "> group by device</label><button type=\"submit\" class=\"small\">Show</button></form>";
}

// The checkboxes of the rows belong to this form through their form
// attribute; "all shown" sends the open alerts of the page as hidden ids, so
// that an alert raised after the page was drawn is never acknowledged unseen.
void bulkForm(std::string& out, const AlertsView& v) {
  std::vector<int64_t> open;
  for (const report::Alert& a : v.alerts)
    if (!a.acknowledgedAt) open.push_back(a.id);
  if (open.empty()) return;
  out += "<form id=\"alerts-ack\" class=\"bulk\" method=\"post\" action=\"/alerts/ack\">";
  layout::CsrfField(out, v.chrome.csrf_token);
  for (const auto& [name, value] : alertsFields(v.show_acknowledged, v.group_by_device))
    layout::HiddenField(out, name, value);
  if (v.page > 1) layout::HiddenField(out, "page", std::to_string(v.page));
  out +=
      "<button type=\"submit\" class=\"small\" name=\"scope\" value=\"selected\">"
      "Acknowledge selected</button></form>";
  out += "<form class=\"bulk\" method=\"post\" action=\"/alerts/ack\">";
  layout::CsrfField(out, v.chrome.csrf_token);
  layout::HiddenField(out, "scope", "shown");
  for (int64_t id : open) layout::HiddenField(out, "id", std::to_string(id));
  for (const auto& [name, value] : alertsFields(v.show_acknowledged, v.group_by_device))
    layout::HiddenField(out, name, value);
  if (v.page > 1) layout::HiddenField(out, "page", std::to_string(v.page));
  fmt::format_to(std::back_inserter(out),
                 "<button type=\"submit\" class=\"small secondary\">Acknowledge all {} shown"
                 "</button></form>",
                 Grouped(static_cast<int64_t>(open.size())));
}

void row(std::string& out, const AlertsView& v, const report::Alert& a) {
  const bool acknowledged = a.acknowledgedAt.has_value();
  out += acknowledged ? "<tr class=\"acked\"><td class=\"select\">" : "<tr><td class=\"select\">";
  if (!acknowledged) {
    fmt::format_to(std::back_inserter(out),
                   "<input type=\"checkbox\" name=\"id\" value=\"{0}\" form=\"alerts-ack\" "
                   "aria-label=\"Select alert {0}\">",
                   a.id);
  }
  out += "</td><td>";
  layout::Ago(out, AtTimeIfSet(a.at), v.now);
  out += "</td><td class=\"id mono\">";
  layout::DeviceLink(out, a.device);
  out += "</td><td>";
  layout::StateBadge(out, a.from);
  out += " → ";
  layout::StateBadge(out, a.to);
  out += "</td><td>";
  AppendHtml(out, a.reason);
  out += "</td><td>";
  if (acknowledged) {
    out += "<span class=\"muted\">acknowledged by ";
    AppendHtml(out, a.acknowledgedBy);
    out += "</span>";
  } else {
    layout::ActionForm(out, fmt::format("/alerts/{}/ack", a.id), v.chrome.csrf_token, "Acknowledge",
                       "", "small");
  }
  out += "</td></tr>";
}

// A device's heading row in the grouped view, with its own acknowledgement.
void groupRow(std::string& out, const AlertsView& v, std::string_view device, int64_t open) {
  out += "<tr class=\"group\"><th colspan=\"5\" scope=\"rowgroup\" class=\"mono\">";
  layout::DeviceLink(out, device);
  out += "</th><td>";
  if (open > 0) {
    out += "<form method=\"post\" action=\"/alerts/ack\">";
    layout::CsrfField(out, v.chrome.csrf_token);
    layout::HiddenField(out, "scope", "device");
    layout::HiddenField(out, "device", device);
    for (const auto& [name, value] : alertsFields(v.show_acknowledged, v.group_by_device))
      layout::HiddenField(out, name, value);
    out +=
        "<button type=\"submit\" class=\"small secondary\">Acknowledge all of this device"
        "</button></form>";
  }
  out += "</td></tr>";
}

}  // namespace

std::string AlertsUrl(bool show_acknowledged, bool group_by_device, int64_t page) {
  auto fields = alertsFields(show_acknowledged, group_by_device);
  if (page > 1) fields.emplace_back("page", std::to_string(page));
  return layout::WithQuery("/alerts", fields);
}

std::string RenderAlerts(const AlertsView& v) {
  std::string out;
  layout::Begin(out, &v.chrome, "Alerts", "{\"refresh_seconds\":30}");
  fmt::format_to(std::back_inserter(out),
                 "<h1>Alerts <span class=\"muted total\" id=\"alerts-total\">{} {}</span></h1>"
                 "<section class=\"card\">",
                 Grouped(v.matching), v.show_acknowledged ? "in all" : "open");
  filters(out, v);
  bulkForm(out, v);
  out +=
      "<div class=\"table-box\"><table id=\"alerts\"><thead><tr><th class=\"select\" "
      "data-form=\"alerts-ack\">"
      "<span class=\"visually-hidden\">Select</span></th><th>When</th><th>Device</th>"
      "<th>Change</th><th>Why</th><th><span class=\"visually-hidden\">Action</span></th></tr>"
      "</thead><tbody>";
  if (v.group_by_device) {
    // Devices in the order of their newest alert on this page.
    std::vector<const report::Alert*> rows;
    for (const report::Alert& a : v.alerts) rows.push_back(&a);
    std::vector<std::string_view> order;
    for (const report::Alert* a : rows)
      if (std::ranges::find(order, a->device) == order.end()) order.push_back(a->device);
    for (std::string_view device : order) {
      int64_t open = 0;
      for (const report::Alert* a : rows) open += a->device == device && !a->acknowledgedAt;
      groupRow(out, v, device, open);
      for (const report::Alert* a : rows)
        if (a->device == device) row(out, v, *a);
    }
  } else {
    for (const report::Alert& a : v.alerts) row(out, v, a);
  }
  if (v.alerts.empty()) {
    out += "<tr><td colspan=\"6\" class=\"empty\">No open alerts.</td></tr>";
  }
  out += "</tbody></table></div>";
  layout::Pager(
      out,
      {.total = v.matching,
       .page_size = kAlertsPageSize,
       .page = v.page,
       .url = [&](int64_t page) { return AlertsUrl(v.show_acknowledged, v.group_by_device, page); },
       .action = "/alerts",
       .hidden = alertsFields(v.show_acknowledged, v.group_by_device)});
  out += "</section>";
  layout::End(out);
  return out;
}

}  // namespace norvale::web
