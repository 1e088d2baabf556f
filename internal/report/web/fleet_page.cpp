// The fleet page: counts per state, then the filtered, sorted, paged table.
#include <algorithm>

#include <fmt/format.h>

#include "internal/report/web/escape.h"
#include "internal/report/web/layout.h"
#include "internal/report/web/pages.h"

namespace norvale::web {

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
  if (!q.state.empty()) add("state", q.state);
  if (!q.search.empty()) add("q", q.search);
  if (q.sort != "id") add("sort", q.sort);
  if (q.descending) add("dir", "desc");
  if (q.page > 1) add("page", std::to_string(q.page));
  return url;
}

std::string DeviceUrl(std::string_view id) { return "/devices/" + UrlComponent(id); }

namespace {

void tiles(std::string& out, const FleetView& v) {
  int64_t total = 0;
  for (int64_t c : v.counts) total += c;
  out += "<section class=\"tiles\" aria-label=\"Devices per state\">";
  FleetQuery all = v.query;
  all.state.clear();
  all.page = 1;
  fmt::format_to(std::back_inserter(out),
                 "<a class=\"tile{}\" href=\"{}\" data-state=\"all\"><div class=\"figure\">{}</div>"
                 "<div class=\"label\">All devices</div></a>",
                 v.query.state.empty() ? " selected" : "", Html(FleetUrl(all)), total);
  for (size_t i = 0; i < kStates.size(); ++i) {
    FleetQuery q = v.query;
    q.state = kStates[i];
    q.page = 1;
    fmt::format_to(std::back_inserter(out),
                   "<a class=\"tile state-{}{}{}\" href=\"{}\" data-state=\"{}\">"
                   "<div class=\"figure\">{}</div><div class=\"label\">{}</div></a>",
                   kStates[i], v.counts[i] == 0 ? " zero" : "",
                   v.query.state == kStates[i] ? " selected" : "", Html(FleetUrl(q)), kStates[i],
                   v.counts[i], kStateLabels[i]);
  }
  out += "</section>";
}

void filters(std::string& out, const FleetView& v) {
  out +=
      "<form class=\"filters\" method=\"get\" action=\"/\" role=\"search\">"
      "<input type=\"search\" name=\"q\" placeholder=\"Search device id\" "
      "aria-label=\"Search device id\" value=\"";
  AppendHtml(out, v.query.search);
  out +=
      "\"><select name=\"state\" aria-label=\"State\" data-autosubmit><option value=\"\">All "
      "states</option>";
  for (size_t i = 0; i < kStates.size(); ++i) {
    fmt::format_to(std::back_inserter(out), "<option value=\"{}\"{}>{}</option>", kStates[i],
                   v.query.state == kStates[i] ? " selected" : "", kStateLabels[i]);
  }
  out += "</select>";
  if (v.query.sort != "id") {
    out += "<input type=\"hidden\" name=\"sort\" value=\"";
    AppendHtml(out, v.query.sort);
    out += "\">";
  }
  if (v.query.descending) out += "<input type=\"hidden\" name=\"dir\" value=\"desc\">";
  out += "<button type=\"submit\">Filter</button>";
  if (!v.query.search.empty() || !v.query.state.empty()) {
    out += "<a class=\"button secondary\" href=\"/\">Clear</a>";
  }
  out += "</form>";
}

void header(std::string& out, const FleetView& v, std::string_view key, std::string_view label,
            bool numeric) {
  FleetQuery q = v.query;
  q.page = 1;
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
  header(out, v, "id", "Device", false);
  header(out, v, "state", "State", false);
  header(out, v, "last_seen", "Last seen", false);
  header(out, v, "last_event", "Last event", false);
  header(out, v, "repairs", "Repairs 24 h", true);
  header(out, v, "violations", "Open violations", true);
  out += "</tr></thead><tbody>";
  for (const FleetRow& r : v.rows) {
    out += "<tr class=\"row-";
    AppendHtml(out, r.state);
    out += "\" data-device=\"";
    AppendHtml(out, r.id);
    out += "\"><td class=\"id mono\"><a href=\"";
    AppendHtml(out, DeviceUrl(r.id));
    out += "\">";
    AppendHtml(out, r.id);
    out += "</a></td><td>";
    layout::StateBadge(out, r.state);
    out += "</td><td>";
    layout::Ago(out, r.last_seen, v.now);
    out += "</td><td>";
    if (r.last_event_type.empty()) {
      out += "<span class=\"muted\">none</span>";
    } else {
      out += "<span class=\"type\">";
      AppendHtml(out, r.last_event_type);
      out += "</span> <span class=\"muted\">";
      layout::Ago(out, r.last_event_at, v.now);
      out += "</span>";
    }
    fmt::format_to(std::back_inserter(out),
                   "</td><td class=\"num\">{}</td><td class=\"num{}\">{}</td></tr>", r.repairs_24h,
                   r.open_violations > 0 ? " warn" : "", r.open_violations);
  }
  if (v.rows.empty()) {
    out += "<tr><td colspan=\"6\" class=\"empty\">No device matches.</td></tr>";
  }
  out += "</tbody></table>";
  // Pager: the table never holds more than one page of devices.
  const int64_t page_size = std::max<int64_t>(v.query.page_size, 1);
  const int64_t pages = std::max<int64_t>(1, (v.matching + page_size - 1) / page_size);
  const int64_t first = v.matching == 0 ? 0 : (v.query.page - 1) * page_size + 1;
  const int64_t last = std::min(v.matching, v.query.page * page_size);
  fmt::format_to(std::back_inserter(out),
                 "<nav class=\"pager\" aria-label=\"Pages\"><span id=\"range\">{}–{} of {}</span>",
                 first, last, v.matching);
  if (v.query.page > 1) {
    FleetQuery q = v.query;
    q.page = v.query.page - 1;
    fmt::format_to(std::back_inserter(out), "<a rel=\"prev\" href=\"{}\">← Previous</a>",
                   Html(FleetUrl(q)));
  }
  if (v.query.page < pages) {
    FleetQuery q = v.query;
    q.page = v.query.page + 1;
    fmt::format_to(std::back_inserter(out), "<a rel=\"next\" href=\"{}\">Next →</a>",
                   Html(FleetUrl(q)));
  }
  out += "</nav></section>";
  layout::End(out);
  return out;
}

}  // namespace norvale::web
