// The fleet page: counts per state, then the filtered, sorted, paged table
// with its bulk acknowledgement and CSV export.
#include <algorithm>

#include <fmt/format.h>

#include "internal/report/fleet_sort.h"
#include "internal/report/web/escape.h"
#include "internal/report/web/layout.h"
#include "internal/report/web/pages.h"

namespace norvale::web {

using report::FleetQuery;
using report::FleetSort;

namespace {

// Pages count from 1; the query holds them as limit and offset.
int64_t pageOf(const FleetQuery& q) { return q.offset / std::max<int64_t>(q.limit, 1) + 1; }
FleetQuery onPage(FleetQuery q, int64_t page) {
  q.offset = (page - 1) * std::max<int64_t>(q.limit, 1);
  return q;
}

// Only a size the page offers is written; other sizes are the server's own.
bool offeredSize(int64_t size) {
  return size != kFleetPageSizes[0] &&
         std::ranges::find(kFleetPageSizes, size) != kFleetPageSizes.end();
}

}  // namespace

layout::Fields FleetFields(const FleetQuery& q) {
  layout::Fields out;
  if (q.state) out.emplace_back("state", report::stateName(*q.state));
  if (!q.idContains.empty()) out.emplace_back("q", q.idContains);
  if (q.sort != FleetSort::Severity) out.emplace_back("sort", report::fleetSortName(q.sort));
  if (q.descending) out.emplace_back("dir", "desc");
  if (offeredSize(q.limit)) out.emplace_back("size", std::to_string(q.limit));
  return out;
}

std::string FleetUrl(const FleetQuery& q) {
  auto fields = FleetFields(q);
  if (pageOf(q) > 1) fields.emplace_back("page", std::to_string(pageOf(q)));
  return layout::WithQuery("/", fields);
}

std::string FleetCsvUrl(const FleetQuery& q) {
  auto fields = FleetFields(q);
  std::erase_if(fields, [](const auto& f) { return f.first == "size"; });
  return layout::WithQuery("/fleet.csv", fields);
}

std::string DeviceUrl(std::string_view id) { return "/devices/" + UrlComponent(id); }

namespace {

// The tile of the filter in force is marked for the eye and for screen
// readers alike.
std::string_view selectedClass(bool selected) { return selected ? " selected" : ""; }
std::string_view selectedAttr(bool selected) { return selected ? " aria-current=\"true\"" : ""; }

void tiles(std::string& out, const FleetView& v) {
  int64_t total = 0;
  for (int64_t c : v.counts) total += c;
  out += "<section class=\"tiles\" aria-label=\"Devices per state\">";
  FleetQuery all = onPage(v.query, 1);
  all.state.reset();
  fmt::format_to(
      std::back_inserter(out),
      "<a class=\"tile{}\"{} href=\"{}\" data-state=\"all\"><div class=\"figure\">{}</div>"
      "<div class=\"label\">All devices</div></a>",
      selectedClass(!v.query.state), selectedAttr(!v.query.state), Html(FleetUrl(all)),
      Grouped(total));
  for (DeviceState s : report::kAllStates) {
    FleetQuery q = onPage(v.query, 1);
    q.state = s;
    const int64_t count = v.counts[static_cast<size_t>(s)];
    fmt::format_to(std::back_inserter(out),
                   "<a class=\"tile state-{}{}{}\"{} href=\"{}\" data-state=\"{}\">"
                   "<div class=\"figure\">{}</div><div class=\"label\">{}</div></a>",
                   report::stateName(s), count == 0 ? " zero" : "",
                   selectedClass(v.query.state == s), selectedAttr(v.query.state == s),
                   Html(FleetUrl(q)), report::stateName(s), Grouped(count), report::stateLabel(s));
  }
  out += "</section>";
}

void filters(std::string& out, const FleetView& v) {
  out +=
      "<form class=\"filters\" method=\"get\" action=\"/\" role=\"search\">"
      "<input type=\"search\" name=\"q\" placeholder=\"Search device id\" "
      "aria-label=\"Search device id\" value=\"";
  AppendHtml(out, v.query.idContains);
  out +=
      "\"><select name=\"state\" aria-label=\"State\" data-autosubmit><option value=\"\">All "
      "states</option>";
  for (DeviceState s : report::kAllStates) {
    fmt::format_to(std::back_inserter(out), "<option value=\"{}\"{}>{}</option>",
                   report::stateName(s), v.query.state == s ? " selected" : "",
                   report::stateLabel(s));
  }
  out += "</select><select name=\"size\" aria-label=\"Devices per page\" data-autosubmit>";
  for (int64_t size : kFleetPageSizes) {
    fmt::format_to(std::back_inserter(out), "<option value=\"{}\"{}>{} a page</option>", size,
                   v.query.limit == size ? " selected" : "", size);
  }
  out += "</select>";
  if (v.query.sort != FleetSort::Severity) {
    out += "<input type=\"hidden\" name=\"sort\" value=\"";
    AppendHtml(out, report::fleetSortName(v.query.sort));
    out += "\">";
  }
  if (v.query.descending) out += "<input type=\"hidden\" name=\"dir\" value=\"desc\">";
  out += "<button type=\"submit\">Filter</button>";
  if (!v.query.idContains.empty() || v.query.state) {
    out += "<a class=\"button secondary\" href=\"/\">Clear</a>";
  }
  out += "<a class=\"button secondary\" id=\"export\" href=\"";
  AppendHtml(out, FleetCsvUrl(v.query));
  out += "\" download>Export CSV</a></form>";
}

void header(std::string& out, const FleetView& v, FleetSort key, std::string_view label,
            bool numeric) {
  FleetQuery q = onPage(v.query, 1);
  const bool sorted = v.query.sort == key;
  q.sort = key;
  q.descending = sorted ? !v.query.descending : numeric;
  const char* arrow = !sorted ? "" : (v.query.descending ? " ▼" : " ▲");
  fmt::format_to(
      std::back_inserter(out), "<th{}{}><a href=\"{}\"{}>{}{}</a></th>",
      numeric ? " class=\"num\"" : "",
      sorted ? (v.query.descending ? " aria-sort=\"descending\"" : " aria-sort=\"ascending\"") : "",
      Html(FleetUrl(q)), sorted ? " class=\"sorted\"" : "", label, arrow);
}

// The form the rows' checkboxes belong to (by their form attribute, since a
// form cannot wrap a table's rows); it carries the filter back so that the
// answer returns to the same page.
void bulkForm(std::string& out, const FleetView& v) {
  out += "<form id=\"fleet-ack\" class=\"bulk\" method=\"post\" action=\"/violations/ack\">";
  layout::CsrfField(out, v.chrome.csrf_token);
  auto fields = FleetFields(v.query);
  if (pageOf(v.query) > 1) fields.emplace_back("page", std::to_string(pageOf(v.query)));
  for (const auto& [name, value] : fields) layout::HiddenField(out, name, value);
  out +=
      "<button type=\"submit\" class=\"small\">Acknowledge violations of the selected "
      "devices</button></form>";
}

void row(std::string& out, const FleetView& v, const report::DeviceSummary& r) {
  out += "<tr class=\"row-";
  AppendHtml(out, report::stateName(r.state));
  out += "\" data-device=\"";
  AppendHtml(out, r.id);
  out += "\"><td class=\"select\">";
  if (r.openViolations > 0) {
    out += "<input type=\"checkbox\" name=\"device\" form=\"fleet-ack\" value=\"";
    AppendHtml(out, r.id);
    out += "\" aria-label=\"Select ";
    AppendHtml(out, r.id);
    out += "\">";
  }
  out += "</td><td class=\"id mono\">";
  layout::DeviceLink(out, r.id);
  out += "</td><td>";
  layout::StateBadge(out, r.state);
  if (r.state == DeviceState::Tampered && r.oldestOpenViolation) {
    // What tampered it and since when, so a row tells without a click.
    out += "<div class=\"why\"><span class=\"kind\">";
    AppendHtml(out, report::violationName(*r.oldestOpenViolation));
    out += "</span> since ";
    layout::Ago(out, AtTimeIfSet(r.oldestOpenViolationAt), v.now);
    out += "</div>";
  }
  out += "</td><td>";
  layout::Ago(out, AtTimeIfSet(r.lastSeen), v.now);
  out += "</td><td>";
  if (r.lastEventType.empty()) {
    out += "<span class=\"muted\">none</span>";
  } else {
    out += "<span class=\"type\">";
    AppendHtml(out, r.lastEventType);
    out += "</span> <span class=\"muted\">";
    layout::Ago(out, AtTimeIfSet(r.lastEventAt), v.now);
    out += "</span>";
  }
  fmt::format_to(
      std::back_inserter(out), "</td><td class=\"num\">{}</td><td class=\"num{}\">{}</td></tr>",
      Grouped(r.repairs24h), r.openViolations > 0 ? " warn" : "", Grouped(r.openViolations));
}

}  // namespace

std::string RenderFleet(const FleetView& v) {
  std::string out;
  out.reserve(4096 + v.rows.size() * 800);
  layout::Begin(out, &v.chrome, "Fleet", "{\"refresh_seconds\":30}");
  out += "<h1>Fleet</h1>";
  tiles(out, v);
  out += "<section class=\"card\">";
  filters(out, v);
  bulkForm(out, v);
  out +=
      "<div class=\"table-box\"><table id=\"devices\"><thead><tr><th class=\"select\" "
      "data-form=\"fleet-ack\">"
      "<span class=\"visually-hidden\">Select</span></th>";
  header(out, v, FleetSort::Id, "Device", false);
  header(out, v, FleetSort::State, "State", false);
  header(out, v, FleetSort::LastSeen, "Last seen", false);
  header(out, v, FleetSort::LastEvent, "Last event", false);
  header(out, v, FleetSort::Repairs, "Repairs 24 h", true);
  header(out, v, FleetSort::Violations, "Open violations", true);
  out += "</tr></thead><tbody>";
  for (const report::DeviceSummary& r : v.rows) row(out, v, r);
  if (v.rows.empty()) {
    out += "<tr><td colspan=\"7\" class=\"empty\">No device matches.</td></tr>";
  }
  out += "</tbody></table></div>";
  // Pager: the table never holds more than one page of devices.
  layout::Pager(out, {.total = v.matching,
                      .page_size = v.query.limit,
                      .page = pageOf(v.query),
                      .url = [&](int64_t page) { return FleetUrl(onPage(v.query, page)); },
                      .action = "/",
                      .hidden = FleetFields(v.query)});
  out += "</section>";
  layout::End(out);
  return out;
}

}  // namespace norvale::web
