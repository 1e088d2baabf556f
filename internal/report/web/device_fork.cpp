// A violation's evidence, decoded for people: JSON escapes become the text
// they stand for (then escaped again, for HTML), each member on its row,
// and, when the offending event contradicts a stored one, both side by side
// with the members that differ marked.
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/report/web/device_parts.h"
#include "internal/report/web/escape.h"

namespace norvale::web::device {

namespace {

struct Member {
  std::string name;
  std::string value;
};

std::string valueText(const nlohmann::ordered_json& j) {
  if (j.is_string()) return j.get<std::string>();
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// The event's members in the device's order, the payload's one level down
// ("payload.service") so that a single changed payload text stands out;
// nullopt for a line that is not a JSON object.
std::optional<std::vector<Member>> members(std::string_view line) {
  auto j = nlohmann::ordered_json::parse(line, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) return std::nullopt;
  std::vector<Member> out;
  for (const auto& [key, value] : j.items()) {
    if (key == "payload" && value.is_object() && !value.empty()) {
      for (const auto& [inner, v] : value.items()) out.push_back({key + "." + inner, valueText(v)});
    } else {
      out.push_back({key, valueText(value)});
    }
  }
  return out;
}

const Member* find(const std::vector<Member>& ms, std::string_view name) {
  for (const Member& m : ms)
    if (m.name == name) return &m;
  return nullptr;
}

// `label` names the column for a phone, where each row becomes a card.
void cell(std::string& out, std::string_view label, const Member* m) {
  out += "<td data-label=\"";
  out += label;
  if (m == nullptr) {
    out += "\" class=\"absent\">absent</td>";
    return;
  }
  out += "\">";
  AppendHtml(out, m->value);
  out += "</td>";
}

void row(std::string& out, std::string_view name, const Member* stored, const Member* offending,
         bool compare) {
  const bool differs = compare && (!stored || !offending || stored->value != offending->value);
  out += differs ? "<tr class=\"differs\"><th scope=\"row\">" : "<tr><th scope=\"row\">";
  AppendHtml(out, name);
  // Marked in words as well as colour.
  if (differs) out += " <span class=\"diff-mark\">≠ differs</span>";
  out += "</th>";
  if (compare) cell(out, "Stored", stored);
  cell(out, "Offending", offending);
  out += "</tr>";
}

}  // namespace

void Evidence(std::string& out, std::string_view offending, const std::string* stored) {
  auto got = members(offending);
  std::optional<std::vector<Member>> had;
  if (stored != nullptr) had = members(*stored);
  if (got) {
    const bool compare = had.has_value();
    out += compare ? "<div class=\"table-box\"><table class=\"compare\"><thead><tr><th "
                     "scope=\"col\">Member</th><th scope=\"col\">Stored event</th><th "
                     "scope=\"col\">Offending event</th></tr></thead><tbody>"
                   : "<div class=\"table-box\"><table class=\"compare\"><thead><tr><th "
                     "scope=\"col\">Member</th><th scope=\"col\">Offending event</th></tr>"
                     "</thead><tbody>";
    for (const Member& m : *got)
      row(out, m.name, compare ? find(*had, m.name) : nullptr, &m, compare);
    if (compare) {
      for (const Member& m : *had)
        if (find(*got, m.name) == nullptr) row(out, m.name, &m, nullptr, true);
    }
    out += "</tbody></table></div>";
  }
  // The bytes themselves stay at hand for an auditor, folded away.
  out += got ? "<details class=\"raw\">" : "<details class=\"raw\" open>";
  out += "<summary>The line as received</summary><pre class=\"evidence\">";
  AppendHtml(out, offending);
  out += "</pre></details>";
}

}  // namespace norvale::web::device
