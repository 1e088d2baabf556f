// The audit log's page: what administrators did, newest first, a page at a
// time. Every text in it came from a form or a name: all of it is escaped.
#include <fmt/format.h>

#include "internal/report/web/escape.h"
#include "internal/report/web/layout.h"
#include "internal/report/web/pages.h"

namespace norvale::web {

std::string RenderAudit(const AuditView& v) {
  std::string out;
  layout::Begin(out, &v.chrome, "Audit log", "{}");
  out +=
      "<h1>Audit log</h1><section class=\"card\"><div class=\"table-box\"><table id=\"audit\">"
      "<thead><tr><th>When (UTC)</th><th>Who</th><th>From</th><th>Action</th><th>On</th>"
      "<th>Outcome</th></tr></thead><tbody>";
  for (const report::AuditEntry& e : v.entries) {
    out += "<tr><td class=\"mono\">";
    AppendHtml(out, layout::UtcText(AtTime(e.at)));
    for (const std::string* cell : {&e.actor, &e.address, &e.action, &e.target}) {
      out += "</td><td>";
      AppendHtml(out, *cell);
    }
    out += e.outcome == report::audit::kOk ? "</td><td class=\"ok\">" : "</td><td class=\"warn\">";
    AppendHtml(out, e.outcome);
    out += "</td></tr>";
  }
  if (v.entries.empty())
    out += "<tr><td colspan=\"6\" class=\"empty\">Nothing recorded yet.</td></tr>";
  out += "</tbody></table></div>";
  if (v.older)
    fmt::format_to(std::back_inserter(out),
                   "<p><a class=\"button secondary\" id=\"audit-older\" "
                   "href=\"/audit?before={}\">Older</a></p>",
                   *v.older);
  out += "</section>";
  layout::End(out);
  return out;
}

}  // namespace norvale::web
