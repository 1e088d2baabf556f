#pragma once

// Reading the text of a request: percent-escapes, query strings and form
// bodies, numbers in them. Shared by the API and the pages so that both read
// a URL the same way (numbers: ParseInt64 of internal/base/text.h).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace norvale::report {

// Decodes %XX in a path segment; '+' stays and malformed escapes are kept as
// they are.
std::string percentDecode(std::string_view s);
// Decodes %XX and '+' (as a blank) in a query value or form field; malformed
// escapes are kept as they are.
std::string formDecode(std::string_view s);

// The decoded value of the first `name=` in a query string or an
// application/x-www-form-urlencoded body (names are decoded too); nullopt
// when the name is absent, empty for "name" or "name=".
std::optional<std::string> queryValue(std::string_view query, std::string_view name);
// The same, with an absent name read as empty.
std::string queryText(std::string_view query, std::string_view name);
// Every value of a repeated name (a form's ticked checkboxes), in order.
std::vector<std::string> queryValues(std::string_view query, std::string_view name);

// Whether every name and value of a query string or form body decodes to
// well-formed UTF-8 without NUL: what the databases and the pages can hold.
// A request failing it is refused whole (400) before any handler reads it.
bool formIsClean(std::string_view query);

}  // namespace norvale::report
