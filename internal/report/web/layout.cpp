// The document frame and small shared fragments of the pages.
#include "internal/report/web/layout.h"

#include <algorithm>

#include <fmt/format.h>

#include "internal/report/web/escape.h"
#include "internal/report/web/pages.h"
#include "internal/report/web/timefmt.h"

namespace norvale::web {

namespace layout {

void Begin(std::string& out, const Chrome* chrome, std::string_view title,
           std::string_view page_data) {
  out +=
      "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
      "<title>";
  AppendHtml(out, title);
  out +=
      " · Norvale</title><link rel=\"stylesheet\" href=\"/static/app.css\">"
      "<script src=\"/static/app.js\" defer></script></head><body>";
  if (chrome != nullptr) {
    out += "<header class=\"top\"><a class=\"brand\" href=\"/\">Norvale</a><nav>";
    out += fmt::format("<a href=\"/\"{}>Fleet</a>",
                       chrome->active == "fleet" ? " class=\"active\"" : "");
    out += fmt::format("<a href=\"/alerts\"{}>Alerts",
                       chrome->active == "alerts" ? " class=\"active\"" : "");
    if (chrome->open_alerts > 0) {
      out += fmt::format("<span class=\"count-badge\">{}</span>", Grouped(chrome->open_alerts));
    }
    out += fmt::format("</a><a href=\"/audit\"{}>Audit log",
                       chrome->active == "audit" ? " class=\"active\"" : "");
    out += "</a></nav><div class=\"who\"><span>";
    AppendHtml(out, chrome->admin);
    out += "</span><form method=\"post\" action=\"/signout\">";
    CsrfField(out, chrome->csrf_token);
    out += "<button class=\"small\" type=\"submit\">Sign out</button></form></div></header>";
  }
  out += "<main>";
  if (chrome != nullptr && !chrome->flash.empty()) {
    out += chrome->flash_error ? "<div class=\"flash error\" role=\"alert\">"
                               : "<div class=\"flash info\" role=\"status\">";
    AppendHtml(out, chrome->flash);
    out += "</div>";
  }
  out += "<script type=\"application/json\" id=\"page-data\">";
  out += page_data;
  out += "</script>";
}

void End(std::string& out) { out += "</main></body></html>\n"; }

void StateBadge(std::string& out, DeviceState state) {
  out += "<span class=\"badge state-";
  AppendHtml(out, report::stateName(state));
  out += "\">";
  AppendHtml(out, report::stateLabel(state));
  out += "</span>";
}

void DeviceLink(std::string& out, std::string_view id) {
  out += "<a href=\"";
  AppendHtml(out, DeviceUrl(id));
  out += "\">";
  AppendHtml(out, id);
  out += "</a>";
}

std::string UtcText(TimePoint t) {
  const auto day = std::chrono::floor<std::chrono::days>(t);
  const std::chrono::year_month_day ymd(day);
  const std::chrono::hh_mm_ss hms(t - day);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02} UTC", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     hms.hours().count(), hms.minutes().count(), hms.seconds().count());
}

void Time(std::string& out, TimePoint t) {
  const std::string utc = UtcText(t);
  fmt::format_to(std::back_inserter(out), "<time datetime=\"{}\" title=\"{}\">{}</time>",
                 report::formatRFC3339(t.time_since_epoch().count()), utc, utc);
}

void Ago(std::string& out, std::optional<TimePoint> t, TimePoint now) {
  if (!t) {
    out += "<span class=\"muted\">never</span>";
    return;
  }
  auto elapsed = std::max(now - *t, std::chrono::seconds(0));
  fmt::format_to(std::back_inserter(out), "<span data-age=\"{}\" title=\"{}\">{}</span>",
                 elapsed.count(), UtcText(*t), AgoText(elapsed));
}

void CsrfField(std::string& out, std::string_view token) { HiddenField(out, "csrf", token); }

void HiddenField(std::string& out, std::string_view name, std::string_view value) {
  out += "<input type=\"hidden\" name=\"";
  AppendHtml(out, name);
  out += "\" value=\"";
  AppendHtml(out, value);
  out += "\">";
}

std::string WithQuery(std::string path, const Fields& fields) {
  char sep = '?';
  for (const auto& [key, value] : fields) {
    path += sep;
    path += key;
    path += '=';
    path += UrlComponent(value);
    sep = '&';
  }
  return path;
}

void ActionForm(std::string& out, std::string_view action, std::string_view csrf,
                std::string_view label, std::string_view confirm, std::string_view button_class) {
  out += "<form method=\"post\" action=\"";
  AppendHtml(out, action);
  out += "\"";
  if (!confirm.empty()) {
    out += " data-confirm=\"";
    AppendHtml(out, confirm);
    out += "\"";
  }
  out += ">";
  CsrfField(out, csrf);
  out += "<button type=\"submit\" class=\"";
  AppendHtml(out, button_class);
  out += "\">";
  AppendHtml(out, label);
  out += "</button></form>";
}

void Pager(std::string& out, const PagerSpec& p) {
  const int64_t size = std::max<int64_t>(p.page_size, 1);
  const int64_t pages = std::max<int64_t>(1, (p.total + size - 1) / size);
  const int64_t first = p.total == 0 ? 0 : std::min(p.total, (p.page - 1) * size + 1);
  const int64_t last = std::min(p.total, p.page * size);
  out += "<nav class=\"pager\" aria-label=\"Pages\"><span id=\"range\">";
  out += Grouped(first);
  out += "–";
  out += Grouped(last);
  out += " of ";
  out += Grouped(p.total);
  out += "</span>";
  auto link = [&](int64_t page, std::string_view rel, std::string_view label) {
    fmt::format_to(std::back_inserter(out), "<a rel=\"{}\" href=\"{}\">{}</a>", rel,
                   Html(p.url(page)), label);
  };
  if (p.page > 1) {
    link(1, "first", "« First");
    link(std::min(p.page - 1, pages), "prev", "← Previous");
  }
  if (pages > 1) {
    out += "<form class=\"jump\" method=\"get\" action=\"";
    AppendHtml(out, p.action);
    out += "\">";
    for (const auto& [name, value] : p.hidden) HiddenField(out, name, value);
    fmt::format_to(std::back_inserter(out),
                   "<label>Page <input type=\"number\" name=\"page\" min=\"1\" max=\"{}\" "
                   "value=\"{}\" inputmode=\"numeric\"> of {}</label>"
                   "<button type=\"submit\" class=\"small\">Go</button></form>",
                   pages, std::min(p.page, pages), Grouped(pages));
  }
  if (p.page < pages) {
    link(p.page + 1, "next", "Next →");
    link(pages, "last", "Last »");
  }
  out += "</nav>";
}

}  // namespace layout
}  // namespace norvale::web
