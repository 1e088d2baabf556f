// Pieces shared by the page renderers: the document frame, state badges,
// relative-time cells and the hidden CSRF field.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/report/web/view.h"

namespace norvale::web::layout {

// Opens <html> up to the start of <main>; `page_data` is a JSON object text
// (already encoded) placed in a non-executable script element for app.js.
void Begin(std::string& out, const Chrome* chrome, std::string_view title,
           std::string_view page_data = "{}");
void End(std::string& out);

void StateBadge(std::string& out, DeviceState state);
// "<span data-age=..>2 min ago</span>" with the exact time as its tooltip, or
// "never".
void Ago(std::string& out, std::optional<TimePoint> t, TimePoint now);
void CsrfField(std::string& out, std::string_view token);
std::string UtcText(TimePoint t);
// A POST form with one button, carrying the CSRF token and hidden fields.
void ActionForm(std::string& out, std::string_view action, std::string_view csrf,
                std::string_view label, std::string_view confirm, std::string_view button_class);

}  // namespace norvale::web::layout
