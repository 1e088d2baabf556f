// The device page's banner: the state, and either why it holds or what an
// administrator last did and what it left.
#include <cctype>

#include <fmt/format.h>

#include "internal/report/web/device_parts.h"
#include "internal/report/web/escape.h"
#include "internal/report/web/layout.h"
#include "internal/report/web/pages.h"

namespace norvale::web::device {

namespace {

// What the state is now, after an administrator's action. "Enforcing" right
// after an acknowledgement only says that nothing is open any more; whether
// the device holds shows with its next upload.
std::string nowText(const DeviceView& v, const AdminAction& a) {
  if (v.state != DeviceState::Enforcing) return v.state_reason;
  return a.uploaded_since ? "uploads since then verify and the posture holds"
                          : "no violation is open; no upload has arrived since";
}

void why(std::string& out, const DeviceView& v) {
  out += "<div class=\"why\">";
  if (v.standby_until) {
    // The reason repeats the same instant in UTC: the element alone says it.
    out += "<p>until ";
    layout::Time(out, *v.standby_until);
    out += "</p>";
  } else if (v.last_action) {
    const AdminAction& a = *v.last_action;
    fmt::format_to(std::back_inserter(out),
                   "<p class=\"last-action\" id=\"last-action\"><b>{}</b> {} ", Html(a.admin),
                   Html(a.what));
    layout::Time(out, a.at);
    out += ".</p><p class=\"now\">Now <b>";
    std::string label(report::stateLabel(v.state));
    if (!label.empty()) label[0] = static_cast<char>(std::tolower(label[0]));
    AppendHtml(out, label);
    out += "</b>: ";
    AppendHtml(out, nowText(v, a));
    out += ".</p>";
  } else {
    out += "<p>";
    AppendHtml(out, v.state_reason);
    out += "</p>";
  }
  out += "</div>";
}

}  // namespace

void Banner(std::string& out, const DeviceView& v) {
  out += "<section class=\"card state-banner state-";
  AppendHtml(out, report::stateName(v.state));
  out += "\" id=\"state\"><div class=\"state-word\">";
  AppendHtml(out, report::stateLabel(v.state));
  out += "</div>";
  why(out, v);
  out += "<div class=\"actions\">";
  const std::string base = DeviceUrl(v.id);
  if (!v.pending_key_fingerprint.empty()) {
    layout::ActionForm(out, base + "/approve-key", v.chrome.csrf_token, "Approve new key",
                       "Approve the new key " + v.pending_key_fingerprint +
                           "? Its events start a new chain epoch.",
                       "danger");
    layout::ActionForm(out, base + "/reject-key", v.chrome.csrf_token, "Reject new key",
                       "Reject the new key " + v.pending_key_fingerprint +
                           "? The device stays on its key, and this one is refused from now on.",
                       "secondary");
  }
  fmt::format_to(std::back_inserter(out),
                 "<a class=\"button secondary\" id=\"download-chain\" href=\"{0}/chain.jsonl\" "
                 "download>Download chain</a><a class=\"button secondary\" id=\"download-key\" "
                 "href=\"{0}/device.pub\" download>Public key</a>",
                 Html(base));
  out += "</div></section>";
}

}  // namespace norvale::web::device
