// HTML renderers of the administrator's pages. Every text that came from a
// device or a form is escaped here; callers pass plain values.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/report/web/view.h"

namespace norvale::web {

std::string RenderSignIn(const SignInView& v);
std::string RenderFleet(const FleetView& v);
std::string RenderDevice(const DeviceView& v);
std::string RenderAlerts(const AlertsView& v);
std::string RenderAudit(const AuditView& v);
// A short page for "not found" and refusals; chrome may be null before
// sign-in.
std::string RenderMessage(const Chrome* chrome, std::string_view title, std::string_view text);

// The fleet page's URL for a query (only the parts that differ from the
// defaults), used by its links and by redirects.
std::string FleetUrl(const report::FleetQuery& q);
// The same parts as form fields (page aside), for forms that keep the view.
std::vector<std::pair<std::string, std::string>> FleetFields(const report::FleetQuery& q);
// The CSV export of the devices that pass the query's filter, in its order.
std::string FleetCsvUrl(const report::FleetQuery& q);
// The alerts page's URL for a page of a view.
std::string AlertsUrl(bool show_acknowledged, bool group_by_device, int64_t page);
// "/devices/<id>" with the id percent-encoded.
std::string DeviceUrl(std::string_view id);

}  // namespace norvale::web
