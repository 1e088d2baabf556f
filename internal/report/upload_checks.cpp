// The checks of an upload's events that need no database row: signature,
// hash, canonical form and device of each event, and its payload's facts.

#include "internal/report/upload_checks.h"

#include "internal/compliance/verify.h"

namespace norvale::report {

namespace nc = norvale::compliance;

namespace {

std::string joinFindings(const nc::EventCheck& c) {
  std::string out;
  for (const auto& f : c.findings) {
    if (!out.empty()) out += "; ";
    out += f.text;
  }
  return out;
}

bool onlyBadSignature(const nc::EventCheck& c) {
  return c.event && c.findings.size() == 1 && c.findings[0].fault == nc::EventFault::BadSignature;
}

// What a verified event's payload tells the walk, read here so that the
// lane parses no JSON.
void noteFacts(CheckedEvent& c) { c.payload = readPayload(c.event->Type, c.event->Payload); }

}  // namespace

std::vector<CheckedEvent> checkBatch(const std::string& key, const std::string& pendingKey,
                                     std::string_view device,
                                     std::span<const IncomingEvent> events) {
  std::vector<CheckedEvent> out;
  out.reserve(events.size());
  auto pub = nc::parsePublicKeyFile(key);
  for (auto line : events) {
    CheckedEvent& c = out.emplace_back();
    c.line = line;
    if (!pub) {
      c.findings = "the stored key is unusable";
      break;
    }
    nc::EventCheck check = nc::checkEvent(*pub, line, device);
    c.verified = check.ok();
    if (!c.verified) {
      c.findings = joinFindings(check);
      if (!pendingKey.empty() && onlyBadSignature(check)) {
        auto pending = nc::parsePublicKeyFile(pendingKey);
        c.signedByPendingKey = pending && nc::checkEvent(*pending, line, device).ok();
      }
    }
    c.event = std::move(check.event);
    if (!c.verified) break;
    noteFacts(c);
  }
  return out;
}

std::vector<CheckedEvent> trustBatch(std::span<const IncomingEvent> events) {
  std::vector<CheckedEvent> out;
  out.reserve(events.size());
  for (auto line : events) {
    CheckedEvent& c = out.emplace_back();
    c.line = line;
    auto e = nc::decodeEvent(line);
    if (!e) {
      c.findings = "not a valid event: " + e.error().Text();
      break;
    }
    c.event = std::move(*e);
    c.verified = true;
    noteFacts(c);
  }
  return out;
}

}  // namespace norvale::report
