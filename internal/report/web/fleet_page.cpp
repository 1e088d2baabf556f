// The fleet page: counts per state, then the filtered, sorted, paged table.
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

}  // namespace

std::string FleetUrl(const FleetQuery& q) {
  std::string url = "/";
  char sep = '?';
  auto add = [&](std::string_view key, std::string_view value) {
    url += sep;
    url += key;
    url += '=';
    url += UrlComponent(value);
    sep = '&';
  };
  if (q.state) add("state", report::stateName(*q.state));
  if (!q.idContains.empty()) add("q", q.idContains);
  if (q.sort != FleetSort::Id) add("sort", report::fleetSortName(q.sort));
  if (q.descending) add("dir", "desc");
  if (pageOf(q) > 1) add("page", std::to_string(pageOf(q)));
  return url;
}

std::string DeviceUrl(std::string_view id) { return "/devices/" + UrlComponent(id); }

namespace {

void tiles(std::string& out, const FleetView& v) {
  int64_t total = 0;
  for (int64_t c : v.counts) total += c;
  out += "<section class=\"tiles\" aria-label=\"Devices per state\">";
  FleetQuery all = onPage(v.query, 1);
  all.state.reset();
  fmt::format_to(std::back_inserter(out),
                 "<a class=\"tile{}\" href=\"{}\" data-state=\"all\"><div class=\"figure\">{}</div>"
                 "<div class=\"label\">All devices</div></a>",
                 v.query.state ? "" : " selected", Html(FleetUrl(all)), total);
  for (DeviceState s : report::kAllStates) {
    FleetQuery q = onPage(v.query, 1);
    q.state = s;
    const int64_t count = v.counts[static_cast<size_t>(s)];
    fmt::format_to(std::back_inserter(out),
                   "<a class=\"tile state-{}{}{}\" href=\"{}\" data-state=\"{}\">"
                   "<div class=\"figure\">{}</div><div class=\"label\">{}</div></a>",
                   report::stateName(s), count == 0 ? " zero" : "",
                   v.query.state == s ? " selected" : "", Html(FleetUrl(q)), report::stateName(s),
                   count, report::stateLabel(s));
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
  out += "</select>";
  if (v.query.sort != FleetSort::Id) {
    out += "<input type=\"hidden\" name=\"sort\" value=\"";
    AppendHtml(out, report::fleetSortName(v.query.sort));
    out += "\">";
  }
  if (v.query.descending) out += "<input type=\"hidden\" name=\"dir\" value=\"desc\">";
  out += "<button type=\"submit\">Filter</button>";
  if (!v.query.idContains.empty() || v.query.state) {
    out += "<a class=\"button secondary\" href=\"/\">Clear</a>";
  }
  out += "</form>";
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

}  // namespace

std::string RenderFleet(const FleetView& v) {
  std::string out;
  out.reserve(4096 + v.rows.size() * 700);
  layout::Begin(out, &v.chrome, "Fleet", "{\"refresh_seconds\":30}");
  out += "<h1>Fleet</h1>";
  tiles(out, v);
  out += "<section class=\"card\">";
  filters(out, v);
  out += "<table id=\"devices\"><thead><tr>";
  header(out, v, FleetSort::Id, "Device", false);
  header(out, v, FleetSort::State, "State", false);
  header(out, v, FleetSort::LastSeen, "Last seen", false);
  header(out, v, FleetSort::LastEvent, "Last event", false);
  header(out, v, FleetSort::Repairs, "Repairs 24 h", true);
  header(out, v, FleetSort::Violations, "Open violations", true);
  out += "</tr></thead><tbody>";
  for (const report::DeviceSummary& r : v.rows) {
    out += "<tr class=\"row-";
    AppendHtml(out, report::stateName(r.state));
    out += "\" data-device=\"";
    AppendHtml(out, r.id);
    out += "\"><td class=\"id mono\"><a href=\"";
    AppendHtml(out, DeviceUrl(r.id));
    out += "\">";
    AppendHtml(out, r.id);
    out += "</a></td><td>";
    layout::StateBadge(out, r.state);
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
    fmt::format_to(std::back_inserter(out),
                   "</td><td class=\"num\">{}</td><td class=\"num{}\">{}</td></tr>", r.repairs24h,
                   r.openViolations > 0 ? " warn" : "", r.openViolations);
  }
  if (v.rows.empty()) {
    out += "<tr><td colspan=\"6\" class=\"empty\">No device matches.</td></tr>";
  }
  out += "</tbody></table>";
  // Pager: the table never holds more than one page of devices.
  const int64_t page_size = std::max<int64_t>(v.query.limit, 1);
  const int64_t page = pageOf(v.query);
  const int64_t pages = std::max<int64_t>(1, (v.matching + page_size - 1) / page_size);
  const int64_t first = v.matching == 0 ? 0 : (page - 1) * page_size + 1;
  const int64_t last = std::min(v.matching, page * page_size);
  fmt::format_to(std::back_inserter(out),
                 "<nav class=\"pager\" aria-label=\"Pages\"><span id=\"range\">{}–{} of {}</span>",
                 first, last, v.matching);
  if (page > 1) {
    fmt::format_to(std::back_inserter(out), "<a rel=\"prev\" href=\"{}\">← Previous</a>",
                   Html(FleetUrl(onPage(v.query, page - 1))));
  }
  if (page < pages) {
    fmt::format_to(std::back_inserter(out), "<a rel=\"next\" href=\"{}\">Next →</a>",
                   Html(FleetUrl(onPage(v.query, page + 1))));
  }
  out += "</nav></section>";
  layout::End(out);
  return out;
}

}  // namespace norvale::web
