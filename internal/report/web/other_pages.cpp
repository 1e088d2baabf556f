// The sign-in, alerts and message pages.
#include <fmt/format.h>

#include "internal/report/web/escape.h"
#include "internal/report/web/layout.h"
#include "internal/report/web/pages.h"

namespace norvale::web {

std::string RenderSignIn(const SignInView& v) {
  std::string out;
  layout::Begin(out, nullptr, "Sign in");
  out +=
      "<section class=\"card signin\"><h1>Norvale</h1><p class=\"muted\">Sign in to see the "
      "fleet.</p>";
  if (!v.error.empty()) {
    out += "<div class=\"flash error\" role=\"alert\" id=\"signin-error\">";
    AppendHtml(out, v.error);
    out += "</div>";
  }
  out += "<form method=\"post\" action=\"/signin\">";
  layout::CsrfField(out, v.csrf_token);
  out += "<input type=\"hidden\" name=\"next\" value=\"";
  AppendHtml(out, v.next);
  out +=
      "\"><label for=\"name\">Name</label><input type=\"text\" id=\"name\" name=\"name\" "
      "autocomplete=\"username\" required autofocus value=\"";
  AppendHtml(out, v.name);
  out +=
      "\"><label for=\"password\">Password</label><input type=\"password\" id=\"password\" "
      "name=\"password\" autocomplete=\"current-password\" required>"
      "<button type=\"submit\">Sign in</button></form></section>";
  layout::End(out);
  return out;
}

std::string RenderAlerts(const AlertsView& v) {
  std::string out;
  layout::Begin(out, &v.chrome, "Alerts", "{\"refresh_seconds\":30}");
  out +=
      "<h1>Alerts</h1><section class=\"card\"><form class=\"filters\" method=\"get\" "
      "action=\"/alerts\"><label><input type=\"checkbox\" name=\"all\" value=\"1\" "
      "data-autosubmit";
  if (v.show_acknowledged) out += " checked";
  out +=
      "> show acknowledged</label></form><table id=\"alerts\"><thead><tr><th>When</th>"
      "<th>Device</th><th>Change</th><th>Why</th><th></th></tr></thead><tbody>";
  for (const report::Alert& a : v.alerts) {
    const bool acknowledged = a.acknowledgedAt.has_value();
    out += acknowledged ? "<tr class=\"acked\"><td>" : "<tr><td>";
    layout::Ago(out, AtTimeIfSet(a.at), v.now);
    out += "</td><td class=\"id mono\"><a href=\"";
    AppendHtml(out, DeviceUrl(a.device));
    out += "\">";
    AppendHtml(out, a.device);
    out += "</a></td><td>";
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
      layout::ActionForm(out, fmt::format("/alerts/{}/ack", a.id), v.chrome.csrf_token,
                         "Acknowledge", "", "small");
    }
    out += "</td></tr>";
  }
  if (v.alerts.empty()) {
    out += "<tr><td colspan=\"5\" class=\"empty\">No open alerts.</td></tr>";
  }
  out += "</tbody></table></section>";
  layout::End(out);
  return out;
}

std::string RenderMessage(const Chrome* chrome, std::string_view title, std::string_view text) {
  std::string out;
  layout::Begin(out, chrome, title);
  out += "<section class=\"card\"><h1>";
  AppendHtml(out, title);
  out += "</h1><p>";
  AppendHtml(out, text);
  out += "</p><p><a href=\"/\">Back to the fleet</a></p></section>";
  layout::End(out);
  return out;
}

}  // namespace norvale::web
