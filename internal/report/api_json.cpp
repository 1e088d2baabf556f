// The JSON form of the stored records the administrators' API returns.

#include "internal/report/api_util.h"

namespace norvale::report::api {

namespace nc = norvale::compliance;

namespace {
void timeOrNull(nc::JsonWriter& w, std::string_view key, UnixTime t) {
  w.Key(key);
  if (t == 0) {
    w.Null();
  } else {
    w.String(formatRFC3339(t));
  }
}
}  // namespace

void writeSummary(nc::JsonWriter& w, const DeviceSummary& s) {
  w.BeginObject();
  w.Key("id");
  w.String(s.id);
  w.Key("state");
  w.String(stateName(s.state));
  timeOrNull(w, "state_since", s.stateSince);
  timeOrNull(w, "standby_until", s.standbyUntil);
  timeOrNull(w, "last_seen", s.lastSeen);
  w.Key("last_event_type");
  w.String(s.lastEventType);
  timeOrNull(w, "last_event_at", s.lastEventAt);
  w.Key("repairs_24h");
  w.Int(s.repairs24h);
  w.Key("open_violations");
  w.Int(s.openViolations);
  w.EndObject();
}

void writeDetail(nc::JsonWriter& w, const DeviceDetail& d, const Store::DeviceTrust* trust) {
  w.BeginObject();
  w.Key("device");
  writeSummary(w, d.summary);
  w.Key("state_reason");
  w.String(d.stateReason);
  w.Key("public_key");
  w.String(d.publicKey);
  w.Key("key_fingerprint");
  w.String(d.keyFingerprint);
  w.Key("epoch");
  w.Int(d.epoch);
  w.Key("pending_key");
  if (d.pendingKey.empty()) {
    w.Null();
  } else {
    w.String(d.pendingKey);
  }
  w.Key("head_sequence");
  w.Int(d.headSequence);
  w.Key("head_hash");
  w.String(d.headHash);
  timeOrNull(w, "registered_at", d.registeredAt);
  w.Key("posture");
  if (!d.posture) {
    w.Null();
  } else {
    const Posture& p = *d.posture;
    w.BeginObject();
    timeOrNull(w, "at", p.at);
    w.Key("bridge_listening");
    w.Bool(p.bridgeListening);
    w.Key("pf_loaded");
    w.Bool(p.pfLoaded);
    w.Key("standby_active");
    w.Bool(p.standbyActive);
    w.Key("profile_installed");
    w.Bool(p.profileInstalled);
    w.Key("private_relay_active");
    w.Bool(p.privateRelayActive);
    w.Key("timezone");
    w.String(p.timezone);
    w.Key("dns_per_interface");
    if (!w.Raw(p.dnsPerInterface)) w.Null();
    w.EndObject();
  }
  if (trust) {
    w.Key("enrolled_by");
    if (trust->enrolledBy.empty()) {
      w.Null();
    } else {
      w.String(trust->enrolledBy);
    }
    w.Key("signs_requests");
    w.Bool(trust->signsSince != 0);
    w.Key("refused_requests");
    w.Int(trust->refusedRequests);
    timeOrNull(w, "last_refused_at", trust->lastRefusedAt);
  }
  w.EndObject();
}

void writeViolation(nc::JsonWriter& w, const Violation& v) {
  w.BeginObject();
  w.Key("id");
  w.Int(v.id);
  w.Key("device");
  w.String(v.device);
  w.Key("epoch");
  w.Int(v.epoch);
  w.Key("kind");
  w.String(violationName(v.kind));
  w.Key("sequence");
  w.Int(v.sequence);
  w.Key("detail");
  w.String(v.detail);
  // The offending bytes as a text: they may not even be JSON.
  w.Key("evidence");
  w.String(v.evidence);
  timeOrNull(w, "at", v.at);
  timeOrNull(w, "acknowledged_at", v.acknowledgedAt.value_or(0));
  w.Key("acknowledged_by");
  w.String(v.acknowledgedBy);
  w.EndObject();
}

void writeAlertChange(nc::JsonWriter& w, const Alert& a) {
  w.Key("device");
  w.String(a.device);
  w.Key("from");
  w.String(stateName(a.from));
  w.Key("to");
  w.String(stateName(a.to));
  w.Key("reason");
  w.String(a.reason);
}

void writeAlert(nc::JsonWriter& w, const Alert& a) {
  w.BeginObject();
  w.Key("id");
  w.Int(a.id);
  writeAlertChange(w, a);
  timeOrNull(w, "at", a.at);
  timeOrNull(w, "acknowledged_at", a.acknowledgedAt.value_or(0));
  w.Key("acknowledged_by");
  w.String(a.acknowledgedBy);
  w.EndObject();
}

}  // namespace norvale::report::api
