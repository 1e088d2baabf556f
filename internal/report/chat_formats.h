#pragma once

// The two incoming-webhook formats chat services take: a JSON object with a
// `text` member, and a card with a title, a colour, a list of facts (name,
// value) and a button that opens the device's page. The README shows both.

#include <string>
#include <string_view>

#include "internal/report/records.h"

namespace norvale::report {

// {"text":"Norvale: <sentence> <link>"}.
std::string chatTextBody(const Alert& a, std::string_view deviceLink);

// The card; its button only when there is a link.
std::string chatCardBody(const Alert& a, std::string_view deviceLink);

}  // namespace norvale::report
