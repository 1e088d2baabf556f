#pragma once

// The words every human-facing rendering of an alert shares (an e-mail, a
// chat message, a card): its title, its one-line summary and the link to
// the device's page.

#include <string>
#include <string_view>

#include "internal/report/records.h"

namespace norvale::report {

// "DEV-1: enforcing -> tampered"; plain ASCII, fit for a mail subject.
std::string alertTitle(const Alert& a);

// "DEV-1 went from enforcing to tampered (1 violation) at 2026-03-07T08:05:09Z".
std::string alertSentence(const Alert& a);

// The device's page under the server's public address ("https://r.example.com:8443"),
// or "" when no address is configured. Device ids need no escaping in a path.
std::string devicePageUrl(std::string_view baseUrl, std::string_view device);

// The reason as one line of text: line breaks and other control characters
// become spaces, so that it cannot open a header or a line of its own.
std::string oneLine(std::string_view text);

}  // namespace norvale::report
