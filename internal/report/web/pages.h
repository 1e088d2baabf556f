// HTML renderers of the administrator's pages. Every text that came from a
// device or a form is escaped here; callers pass plain values.
#pragma once

#include <string>
#include <string_view>

#include "internal/report/web/view.h"

namespace norvale::web {

std::string RenderSignIn(const SignInView& v);
std::string RenderFleet(const FleetView& v);
std::string RenderDevice(const DeviceView& v);
std::string RenderAlerts(const AlertsView& v);
// A short page for "not found" and refusals; chrome may be null before
// sign-in.
std::string RenderMessage(const Chrome* chrome, std::string_view title, std::string_view text);

// The fleet page's URL for a query (only the parts that differ from the
// defaults), used by its links and by redirects.
std::string FleetUrl(const report::FleetQuery& q);
// "/devices/<id>" with the id percent-encoded.
std::string DeviceUrl(std::string_view id);

}  // namespace norvale::web
