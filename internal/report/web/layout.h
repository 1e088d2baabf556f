// Pieces shared by the page renderers: the document frame, state badges,
// relative-time cells and the hidden CSRF field.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/report/web/view.h"

namespace norvale::web::layout {

// Opens <html> up to the start of <main>; `page_data` is a JSON object text
// (already encoded) placed in a non-executable script element for app.js.
void Begin(std::string& out, const Chrome* chrome, std::string_view title,
           std::string_view page_data = "{}");
void End(std::string& out);

void StateBadge(std::string& out, DeviceState state);
// The id as a link to its device page.
void DeviceLink(std::string& out, std::string_view id);
// "<span data-age=..>2 min ago</span>" with the exact time as its tooltip, or
// "never".
void Ago(std::string& out, std::optional<TimePoint> t, TimePoint now);
void CsrfField(std::string& out, std::string_view token);
void HiddenField(std::string& out, std::string_view name, std::string_view value);
using Fields = std::vector<std::pair<std::string, std::string>>;
// `path` with the fields as its query, each value percent-encoded.
std::string WithQuery(std::string path, const Fields& fields);
std::string UtcText(TimePoint t);
// A <time> element: UTC in its text and title, which the page script turns
// into the reader's own time zone, leaving UTC on hover.
void Time(std::string& out, TimePoint t);
// A POST form with one button, carrying the CSRF token and hidden fields.
void ActionForm(std::string& out, std::string_view action, std::string_view csrf,
                std::string_view label, std::string_view confirm, std::string_view button_class);

// The pager under a long table: "a–b of N", first / previous / next / last
// links, and a small GET form (hidden fields keep the filter) that jumps to
// a page, so that it works without a script.
struct PagerSpec {
  int64_t total = 0;      // rows over all pages
  int64_t page_size = 1;  // at least 1
  int64_t page = 1;       // from 1
  std::function<std::string(int64_t page)> url;
  std::string_view action;  // the jump form's path
  Fields hidden;            // filter fields
};
void Pager(std::string& out, const PagerSpec& p);

}  // namespace norvale::web::layout
