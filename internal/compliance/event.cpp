#include "internal/compliance/event.h"

#include <nlohmann/json.hpp>

#include "internal/base/time_text.h"

namespace norvale::compliance {

Signable signableOf(const Event& e) {
  return Signable{e.DeviceUUID, e.Sequence,     e.Type,      e.CreatedAt, e.BootID,
                  e.Process,    e.PreviousHash, e.StateHash, e.Payload};
}

namespace {

// The members every form of an event opens with, in their canonical order,
// up to previous_hash; Signable and Event name them alike.
template <typename T>
void writeLeadingMembers(JsonWriter& w, const T& x) {
  w.Key("device_uuid");
  w.String(x.DeviceUUID);
  w.Key("sequence");
  w.Int(x.Sequence);
  w.Key("type");
  w.String(x.Type);
  w.Key("created_at");
  w.String(x.CreatedAt);
  w.Key("boot_id");
  w.String(x.BootID);
  w.Key("process");
  w.String(x.Process);
  w.Key("previous_hash");
  w.String(x.PreviousHash);
}

// state_hash is written only when there is one.
template <typename T>
void writeStateHash(JsonWriter& w, const T& x) {
  if (x.StateHash.empty()) return;
  w.Key("state_hash");
  w.String(x.StateHash);
}

// A missing payload is encoded as null, like an absent value.
Status writePayload(JsonWriter& w, const std::string& payload) {
  w.Key("payload");
  if (payload.empty()) {
    w.Null();
    return {};
  }
  return w.Raw(payload);
}

}  // namespace

Result<std::string> encodeSignable(const Signable& s) {
  JsonWriter w;
  w.BeginObject();
  writeLeadingMembers(w, s);
  writeStateHash(w, s);
  if (auto ok = writePayload(w, s.Payload); !ok) return Fail(ok.error());
  w.EndObject();
  return w.take();
}

Status writeEvent(JsonWriter& w, const Event& e) {
  w.BeginObject();
  writeLeadingMembers(w, e);
  w.Key("event_hash");
  w.String(e.EventHash);
  writeStateHash(w, e);
  if (auto ok = writePayload(w, e.Payload); !ok) return ok;
  w.Key("signature");
  w.String(e.Signature);
  w.EndObject();
  return {};
}

Result<std::string> encodeEvent(const Event& e) {
  JsonWriter w;
  if (auto ok = writeEvent(w, e); !ok) return Fail(ok.error());
  return w.take();
}

Result<EventForms> encodeForms(const Event& e) {
  // The stored line is the signable object with event_hash inserted after
  // previous_hash and signature appended, so it is spliced from the signable
  // bytes instead of encoding the members (and the payload) a second time.
  JsonWriter w;
  w.BeginObject();
  writeLeadingMembers(w, e);
  size_t afterPrevious = w.str().size();
  writeStateHash(w, e);
  w.Key("payload");
  EventForms out;
  out.payloadAt = w.str().size();
  if (e.Payload.empty()) {
    w.Null();
  } else if (auto ok = w.Raw(e.Payload); !ok) {
    return Fail(ok.error());
  }
  out.payloadSize = w.str().size() - out.payloadAt;
  w.EndObject();
  out.signable = w.take();

  const std::string& s = out.signable;
  std::string& l = out.line;
  l.reserve(s.size() + e.EventHash.size() + e.Signature.size() + 32);
  l.append(s, 0, afterPrevious);
  l += ",\"event_hash\":";
  appendQuoted(l, e.EventHash);
  l.append(s, afterPrevious, s.size() - 1 - afterPrevious);  // without the closing brace
  l += ",\"signature\":";
  appendQuoted(l, e.Signature);
  l += '}';
  return out;
}

namespace {

// Printable ASCII without escapes, the form of nearly every member the
// suite writes, is taken as it stands; anything else goes through the
// JSON decoder.
bool plainText(std::string_view raw) {
  if (raw.size() < 2 || raw.front() != '"' || raw.back() != '"') return false;
  for (size_t i = 1; i + 1 < raw.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(raw[i]);
    if (c < 0x20 || c > 0x7e || c == '\\' || c == '"') return false;
  }
  return true;
}

Status decodeText(std::string_view raw, std::string_view key, std::string& out) {
  if (plainText(raw)) {
    out.assign(raw.substr(1, raw.size() - 2));
    return {};
  }
  auto v = nlohmann::json::parse(raw, nullptr, false);
  if (v.is_null()) return {};  // null leaves the field as it was
  if (!v.is_string()) return Fail(fmt::format("member {} is not a text", key));
  out = v.get<std::string>();
  return {};
}

Status decodeInt(std::string_view raw, std::string_view key, int64_t& out) {
  if (!raw.empty() && raw.size() < 19 &&
      raw.find_first_not_of("0123456789") == std::string_view::npos &&
      (raw.size() == 1 || raw[0] != '0')) {
    out = 0;
    for (char c : raw) out = out * 10 + (c - '0');
    return {};
  }
  auto v = nlohmann::json::parse(raw, nullptr, false);
  if (v.is_null()) return {};
  if (v.is_number_integer() && !(v.is_number_unsigned() && v.get<uint64_t>() > INT64_MAX)) {
    out = v.get<int64_t>();
    return {};
  }
  return Fail(fmt::format("member {} is not a 64-bit integer", key));
}

}  // namespace

Result<Event> decodeEvent(std::string_view line) {
  auto members = objectMembers(line);
  if (!members) return Fail(members.error());
  Event e;
  for (const auto& m : *members) {
    Status ok;
    if (m.key == "device_uuid") {
      ok = decodeText(m.value, m.key, e.DeviceUUID);
    } else if (m.key == "sequence") {
      ok = decodeInt(m.value, m.key, e.Sequence);
    } else if (m.key == "type") {
      ok = decodeText(m.value, m.key, e.Type);
    } else if (m.key == "created_at") {
      ok = decodeText(m.value, m.key, e.CreatedAt);
    } else if (m.key == "boot_id") {
      ok = decodeText(m.value, m.key, e.BootID);
    } else if (m.key == "process") {
      ok = decodeText(m.value, m.key, e.Process);
    } else if (m.key == "previous_hash") {
      ok = decodeText(m.value, m.key, e.PreviousHash);
    } else if (m.key == "event_hash") {
      ok = decodeText(m.value, m.key, e.EventHash);
    } else if (m.key == "state_hash") {
      ok = decodeText(m.value, m.key, e.StateHash);
    } else if (m.key == "payload") {
      e.Payload = std::string(m.value);
    } else if (m.key == "signature") {
      ok = decodeText(m.value, m.key, e.Signature);
    }
    if (!ok) return Fail(ok.error());
  }
  return e;
}

std::string formatRFC3339(std::chrono::system_clock::time_point t) { return FormatRFC3339(t); }

std::string nowRFC3339() { return formatRFC3339(std::chrono::system_clock::now()); }

Result<std::string> hashOf(const Signable& s) {
  auto bytes = encodeSignable(s);
  if (!bytes) return Fail(bytes.error());
  return sha256Base64(*bytes);
}

std::string encodeJSON(const Payload& p) {
  JsonWriter w;
  w.StringMap(p);
  return w.take();
}

std::string encodeJSON(const HeartbeatPayload& p) {
  JsonWriter w;
  w.BeginObject();
  w.Key("dns_per_interface");
  if (p.DNSPerInterface) {
    w.StringMap(*p.DNSPerInterface);
  } else {
    w.Null();
  }
  w.Key("bridge_listening");
  w.Bool(p.BridgeListening);
  w.Key("pf_loaded");
  w.Bool(p.PFLoaded);
  w.Key("standby_active");
  w.Bool(p.StandbyActive);
  w.Key("profile_installed");
  w.Bool(p.ProfileInstalled);
  w.Key("private_relay_active");
  w.Bool(p.PrivateRelayActive);
  if (!p.Timezone.empty()) {
    w.Key("timezone");
    w.String(p.Timezone);
  }
  w.EndObject();
  return w.take();
}

std::string encodeJSON(const StartupPayload& p) {
  JsonWriter w;
  w.BeginObject();
  w.Key("pid");
  w.Int(p.PID);
  w.Key("version");
  w.String(p.Version);
  w.Key("system_boot_time");
  w.String(p.SystemBootTime);
  w.EndObject();
  return w.take();
}

std::string encodeJSON(const ShutdownPayload& p) {
  JsonWriter w;
  w.BeginObject();
  w.Key("signal");
  w.String(p.Signal);
  w.Key("uptime_seconds");
  w.Int(p.Uptime);
  w.EndObject();
  return w.take();
}

}  // namespace norvale::compliance
