// Percent-decoding and query values of request texts.

#include "internal/report/http_text.h"

#include "internal/base/text.h"
#include "internal/base/words.h"

namespace norvale::report {

namespace {

std::string decode(std::string_view s, bool plusIsBlank) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (plusIsBlank && s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && HexValue(s[i + 1]) >= 0 &&
               HexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

std::string percentDecode(std::string_view s) { return decode(s, false); }
std::string formDecode(std::string_view s) { return decode(s, true); }

namespace {

// Calls `value` with each decoded value of `name` until it returns false.
template <typename F>
void eachValue(std::string_view query, std::string_view name, F value) {
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    size_t eq = pair.find('=');
    if (formDecode(pair.substr(0, eq)) == name &&
        !value(eq == std::string_view::npos ? std::string() : formDecode(pair.substr(eq + 1))))
      return;
  }
}

}  // namespace

std::optional<std::string> queryValue(std::string_view query, std::string_view name) {
  std::optional<std::string> out;
  eachValue(query, name, [&](std::string v) {
    out = std::move(v);
    return false;
  });
  return out;
}

std::vector<std::string> queryValues(std::string_view query, std::string_view name) {
  std::vector<std::string> out;
  eachValue(query, name, [&](std::string v) {
    out.push_back(std::move(v));
    return true;
  });
  return out;
}

std::string queryText(std::string_view query, std::string_view name) {
  return queryValue(query, name).value_or(std::string());
}

bool formIsClean(std::string_view query) {
  std::string decoded = formDecode(query);
  return decoded.find('\0') == std::string::npos && ValidUTF8(decoded);
}

}  // namespace norvale::report
