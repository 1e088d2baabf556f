// What a device's upload body must be before any of it counts as evidence:
// the envelope, and events that are at least shaped like ledger lines.

#include <array>

#include <nlohmann/json.hpp>

#include "internal/base/text.h"
#include "internal/compliance/canonical.h"
#include "internal/report/api.h"

namespace norvale::report {

namespace nc = norvale::compliance;

namespace {

bool jsonInteger(std::string_view v) {
  if (!v.empty() && v.front() == '-') v.remove_prefix(1);
  if (v.empty() || v.size() > 19 || v.find_first_not_of("0123456789") != std::string_view::npos)
    return false;
  // 19 digits reach past INT64_MAX only from "9223372036854775808" on.
  return v.size() < 19 || v <= "9223372036854775807";
}

// A JSON string that decodes: escapes of lone surrogates do not.
bool jsonText(std::string_view v) {
  if (v.empty() || v.front() != '"') return false;
  if (v.find('\\') == std::string_view::npos) return true;
  return nlohmann::json::parse(v, nullptr, false).is_string();
}

enum class Kind { Text, Integer, Any };

struct Member {
  std::string_view name;
  Kind kind;
  bool required;
};

// The members of a ledger line, as the ledger writes them.
constexpr std::array<Member, 11> kEventMembers = {{
    {"device_uuid", Kind::Text, true},
    {"sequence", Kind::Integer, true},
    {"type", Kind::Text, true},
    {"created_at", Kind::Text, true},
    {"boot_id", Kind::Text, true},
    {"process", Kind::Text, true},
    {"previous_hash", Kind::Text, true},
    {"event_hash", Kind::Text, true},
    {"state_hash", Kind::Text, false},
    {"payload", Kind::Any, true},
    {"signature", Kind::Text, true},
}};

}  // namespace

Status checkEventObject(std::string_view element) {
  auto members = nc::objectMembers(element);
  if (!members) return Fail("an event is not a JSON object");
  std::array<bool, kEventMembers.size()> seen{};
  for (const auto& m : *members) {
    for (size_t k = 0; k < kEventMembers.size(); ++k) {
      const Member& want = kEventMembers[k];
      if (m.key != want.name) continue;
      if (seen[k]) return Fail(fmt::format("an event has member \"{}\" twice", want.name));
      seen[k] = true;
      bool ok = want.kind == Kind::Any ||
                (want.kind == Kind::Text ? jsonText(m.value) : jsonInteger(m.value));
      if (!ok)
        return Fail(fmt::format("an event's \"{}\" must be {}", want.name,
                                want.kind == Kind::Text ? "a string" : "a 64-bit integer"));
    }
  }
  for (size_t k = 0; k < kEventMembers.size(); ++k) {
    if (kEventMembers[k].required && !seen[k])
      return Fail(fmt::format("an event lacks member \"{}\"", kEventMembers[k].name));
  }
  return {};
}

Result<std::vector<std::string_view>> splitUploadBody(std::string_view body) {
  // The scanner below checks the syntax but passes any byte inside a text.
  if (!ValidUTF8(body)) return Fail("body is not UTF-8");
  if (!depthWithin(body, kMaxJsonDepth)) return Fail("JSON nested too deeply");
  auto members = nc::objectMembers(body);
  if (!members) return Fail("body is not a JSON object: " + members.error().Text());
  std::string_view events;
  bool found = false;
  for (const auto& m : *members) {
    if (m.key == "events") {
      if (found) return Fail("body has \"events\" twice");
      events = m.value;
      found = true;
    }
  }
  if (!found || events.empty() || events.front() != '[')
    return Fail("body has no \"events\" array");
  std::vector<std::string_view> out;
  auto space = [&](size_t i) {
    while (i < events.size() &&
           (events[i] == ' ' || events[i] == '\t' || events[i] == '\n' || events[i] == '\r'))
      ++i;
    return i;
  };
  size_t i = space(1);
  if (i < events.size() && events[i] == ']') return Fail("no events in the batch");
  for (;;) {
    auto end = nc::scanValue(events, i, nullptr);
    if (!end) return Fail("bad events array: " + end.error().Text());
    out.push_back(events.substr(i, *end - i));
    if (out.size() > kMaxBatchEvents)
      return Fail(fmt::format("more than {} events in one batch", kMaxBatchEvents));
    i = space(*end);
    if (i < events.size() && events[i] == ',') {
      i = space(i + 1);
      continue;
    }
    break;  // objectMembers already checked that the array closes here
  }
  return out;
}

}  // namespace norvale::report
