// The device rules: how a key, an upload, a violation or the clock moves a
// device, decided on plain records for the store to write.

#include "internal/report/domain.h"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/compliance/verify.h"

namespace norvale::report {

namespace nc = norvale::compliance;
using nlohmann::json;

namespace {

// A payload member that is a truth value; anything else (a device may sign
// whatever it likes) counts as absent.
bool flag(const json& o, const char* key, bool absent) {
  auto it = o.find(key);
  return it != o.end() && it->is_boolean() ? it->get<bool>() : absent;
}

// What a stored event changes in the device beyond its head.
void noteEvent(DeviceRecord& d, const nc::Event& e, const PayloadFacts& p, UnixTime createdAt) {
  d.lastEventType = e.Type;
  d.lastEventAt = createdAt;
  if (e.Type == "heartbeat") {
    d.postureAt = createdAt;
    if (p.heartbeat) {
      d.profileMissing = p.heartbeat->profileMissing;
      d.relayOn = p.heartbeat->relayOn;
    }
  } else if (e.Type == "profile_removed") {
    d.profileMissing = true;
  } else if (e.Type == "profile_installed") {
    d.profileMissing = false;
  } else if (e.Type == "private_relay_active") {
    d.relayOn = true;
  } else if (e.Type == "standby_entered") {
    d.standbyUntil = p.standbyUntil.value_or(createdAt);
  } else if (e.Type == "standby_exited") {
    d.standbyUntil = 0;
  }
}

void tally(std::vector<RepairTally>& out, int64_t hour, RepairKind kind) {
  for (auto& t : out)
    if (t.hour == hour && t.kind == kind) {
      ++t.count;
      return;
    }
  out.push_back({hour, kind, 1});
}

}  // namespace

DeviceFacts factsOf(const DeviceRecord& d) {
  DeviceFacts f;
  f.openViolations = d.openViolations;
  f.keyPending = !d.pendingKey.empty();
  f.newKeyUnproven = d.epochOpen;
  f.lastSeen = d.lastSeen;
  f.profileMissing = d.profileMissing;
  f.relayOn = d.relayOn;
  f.standbyUntil = d.standbyUntil;
  // The stored heartbeat is the device's canonical JSON: no blanks to expect.
  f.standbyReported = d.posture.find("\"standby_active\":true") != std::string::npos;
  return f;
}

std::optional<Alert> settle(DeviceRecord& d, UnixTime now, std::string_view byAdmin) {
  Verdict v = evaluate(factsOf(d), now);
  d.stateReason = v.reason;
  if (v.state == d.state) return std::nullopt;
  Alert a;
  a.device = d.id;
  a.from = d.state;
  a.to = v.state;
  a.reason = v.reason;
  a.at = now;
  if (!byAdmin.empty()) {
    a.acknowledgedAt = now;
    a.acknowledgedBy = byAdmin;
  }
  d.state = v.state;
  d.stateSince = now;
  return a;
}

DeviceRecord enrollDevice(std::string_view id, std::string_view publicKey, UnixTime now) {
  DeviceRecord d;
  d.id = id;
  d.publicKey = publicKey;
  d.epoch = 1;
  d.registeredAt = now;
  d.lastSeen = now;
  d.state = DeviceState::Enforcing;
  d.stateSince = now;
  d.stateReason = "registered, no events yet";
  return d;
}

KeyOutcome offerKey(DeviceRecord& d, std::string_view publicKey, UnixTime now, bool rejected) {
  if (d.publicKey == publicKey) {
    d.lastSeen = now;
    return KeyOutcome::Same;
  }
  if (rejected) return KeyOutcome::Rejected;
  d.lastSeen = now;
  d.pendingKey = publicKey;
  return KeyOutcome::Conflict;
}

bool approvePendingKey(DeviceRecord& d) {
  if (d.pendingKey.empty()) return false;
  // The old chain stays stored under its epoch; the new key starts an
  // empty one, anchored by its first verified event.
  d.epoch += 1;
  d.publicKey = std::move(d.pendingKey);
  d.pendingKey.clear();
  d.headSeq = 0;
  d.headHash.clear();
  d.epochOpen = true;
  return true;
}

bool rejectPendingKey(DeviceRecord& d) {
  if (d.pendingKey.empty()) return false;
  d.pendingKey.clear();
  return true;
}

void noteViolationRecorded(DeviceRecord& d) { ++d.openViolations; }

void noteViolationAcknowledged(DeviceRecord& d) {
  if (d.openViolations > 0) --d.openViolations;
}

PayloadFacts readPayload(std::string_view type, std::string_view payload) {
  PayloadFacts out;
  bool heartbeat = type == "heartbeat";
  if (!heartbeat && type != "standby_entered") return out;
  auto p = json::parse(payload, nullptr, false);
  if (!p.is_object()) return out;
  if (heartbeat) {
    out.heartbeat = PayloadFacts::Heartbeat{!flag(p, "profile_installed", true),
                                            flag(p, "private_relay_active", false)};
  } else if (auto until = p.find("until"); until != p.end() && until->is_string()) {
    out.standbyUntil = parseRFC3339(until->get_ref<const std::string&>());
  }
  return out;
}

std::optional<Posture> postureOf(std::string_view payload, UnixTime at) {
  if (payload.empty()) return std::nullopt;
  auto p = json::parse(payload, nullptr, false);
  if (!p.is_object()) return std::nullopt;
  Posture out;
  out.at = at;
  out.bridgeListening = flag(p, "bridge_listening", false);
  out.pfLoaded = flag(p, "pf_loaded", false);
  out.standbyActive = flag(p, "standby_active", false);
  out.profileInstalled = flag(p, "profile_installed", false);
  out.privateRelayActive = flag(p, "private_relay_active", false);
  if (auto tz = p.find("timezone"); tz != p.end() && tz->is_string())
    out.timezone = tz->get<std::string>();
  auto dns = p.find("dns_per_interface");
  out.dnsPerInterface = dns != p.end() ? dns->dump() : "null";
  return out;
}

std::vector<int64_t> sequencesToCompare(const DeviceRecord& d,
                                        std::span<const CheckedEvent> batch) {
  std::vector<int64_t> out;
  for (const auto& c : batch)
    if (c.verified && c.event->Sequence <= d.headSeq) out.push_back(c.event->Sequence);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

UploadPlan planUpload(DeviceRecord& d, std::span<const CheckedEvent> batch,
                      const StoredHashes& stored, UnixTime now, bool evidence) {
  UploadPlan plan;
  // Events stored by this walk have consecutive sequences from firstHere on.
  int64_t firstHere = 0;
  auto hashAt = [&](int64_t seq) -> std::optional<std::string_view> {
    if (!plan.events.empty() && seq >= firstHere && seq <= d.headSeq)
      return batch[plan.events[static_cast<size_t>(seq - firstHere)].index].event->EventHash;
    if (auto it = stored.find(seq); it != stored.end()) return it->second;
    return std::nullopt;
  };
  const std::string* lastHeartbeat = nullptr;
  bool stoppedAtRejectedKey = false;
  auto refuse = [&](ViolationKind kind, int64_t seq, std::string detail, std::string_view line) {
    if (evidence) plan.violation = ViolationFinding{kind, seq, std::move(detail), line};
  };

  for (size_t i = 0; i < batch.size(); ++i) {
    const CheckedEvent& c = batch[i];
    if (!c.event) {
      refuse(ViolationKind::Forgery, 0, c.findings, c.line);
      break;
    }
    const nc::Event& e = *c.event;
    // A bad event is a forgery wherever it claims to stand; one signed by
    // a key that waits for approval is refused, not a forgery.
    if (!c.verified) {
      if (!c.signedByPendingKey && !c.signedByRejectedKey)
        refuse(ViolationKind::Forgery, e.Sequence, c.findings, c.line);
      stoppedAtRejectedKey = c.signedByRejectedKey;
      break;
    }
    bool anchor = d.epochOpen && d.headSeq == 0;
    if (!anchor && e.Sequence <= d.headSeq) {
      auto have = hashAt(e.Sequence);
      if (!have || *have == e.EventHash) continue;  // before an anchored epoch's start, or a resend
      refuse(ViolationKind::Fork, e.Sequence,
             fmt::format("another event at stored sequence {}", e.Sequence), c.line);
      break;
    }
    if (!anchor) {
      nc::LinkCheck link = nc::checkLink({d.headSeq, d.headHash}, e);
      if (!link.sequenceOk) {
        refuse(ViolationKind::Gap, e.Sequence,
               fmt::format("sequence {} after stored head {}", e.Sequence, d.headSeq), c.line);
        break;
      }
      if (!link.previousHashOk) {
        refuse(ViolationKind::Fork, e.Sequence,
               fmt::format("previous_hash does not match the stored event {}", d.headSeq), c.line);
        break;
      }
    }

    UnixTime created = parseRFC3339(e.CreatedAt).value_or(now);
    if (plan.events.empty()) firstHere = e.Sequence;
    plan.events.push_back({i, created});
    if (auto kind = repairKindOf(e.Type)) tally(plan.repairs, created / 3600, *kind);
    if (e.Type == "standby_entered") {
      // A new standby ends an open one.
      plan.standby.push_back({false, created, 0});
      plan.standby.push_back({true, created, c.payload.standbyUntil.value_or(created)});
    } else if (e.Type == "standby_exited") {
      plan.standby.push_back({false, created, 0});
    }
    if (e.Type == "heartbeat") lastHeartbeat = &e.Payload;
    noteEvent(d, e, c.payload, created);
    d.headSeq = e.Sequence;
    d.headHash = e.EventHash;
    d.epochOpen = false;
  }
  if (lastHeartbeat) d.posture = *lastHeartbeat;
  // A request that is not the device's own shows it alive only by new
  // events; events under a rejected key are not the trusted device's word
  // either, so a Mac that keeps only that key turns silent, then missing.
  if (!plan.events.empty() || (evidence && !stoppedAtRejectedKey)) d.lastSeen = now;
  return plan;
}

}  // namespace norvale::report
