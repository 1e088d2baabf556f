// The administrators' API: fleet, one device, its events, counters and
// chain export, violations, alerts and key approval.

#include <charconv>

#include "internal/report/api.h"
#include "internal/report/api_util.h"
#include "internal/report/chain_body.h"

namespace norvale::report {

namespace nc = norvale::compliance;

namespace api {

namespace {
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 &&
               hexValue(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}
}  // namespace

std::optional<std::string> queryParam(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    size_t eq = pair.find('=');
    if (pair.substr(0, eq) == name)
      return eq == std::string_view::npos ? std::string() : percentDecode(pair.substr(eq + 1));
  }
  return std::nullopt;
}

std::optional<int64_t> parseInt(std::string_view text) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}

std::vector<std::string_view> pathPieces(std::string_view path) {
  std::vector<std::string_view> out;
  while (!path.empty()) {
    size_t slash = path.find('/');
    std::string_view piece = path.substr(0, slash);
    if (!piece.empty()) out.push_back(piece);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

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

void writeDetail(nc::JsonWriter& w, const DeviceDetail& d) {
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

void writeAlert(nc::JsonWriter& w, const Alert& a) {
  w.BeginObject();
  w.Key("id");
  w.Int(a.id);
  w.Key("device");
  w.String(a.device);
  w.Key("from");
  w.String(stateName(a.from));
  w.Key("to");
  w.String(stateName(a.to));
  w.Key("reason");
  w.String(a.reason);
  timeOrNull(w, "at", a.at);
  timeOrNull(w, "acknowledged_at", a.acknowledgedAt.value_or(0));
  w.Key("acknowledged_by");
  w.String(a.acknowledgedBy);
  w.EndObject();
}

}  // namespace api

namespace {

Response unavailable(const Error&) { return jsonError(503, "storage unavailable"); }

std::optional<FleetSort> sortOf(std::string_view word) {
  if (word.empty() || word == "id") return FleetSort::Id;
  if (word == "state") return FleetSort::State;
  if (word == "last_seen") return FleetSort::LastSeen;
  if (word == "last_event") return FleetSort::LastEvent;
  if (word == "repairs") return FleetSort::Repairs;
  if (word == "violations") return FleetSort::Violations;
  return std::nullopt;
}

// A numeric query parameter, or the default; false when present but bad.
bool intParam(std::string_view query, std::string_view name, std::optional<int64_t>& out) {
  auto v = api::queryParam(query, name);
  if (!v) return true;
  out = api::parseInt(*v);
  return out.has_value();
}

// A time parameter: RFC 3339 ("2026-01-02T03:04:05Z") or Unix seconds.
bool timeParam(std::string_view query, std::string_view name, std::optional<UnixTime>& out) {
  auto v = api::queryParam(query, name);
  if (!v) return true;
  out = parseRFC3339(*v);
  if (!out) out = api::parseInt(*v);
  return out.has_value();
}

}  // namespace

Response Api::admin(const Request& r, std::string_view rest, const std::string& who) {
  auto parts = api::pathPieces(rest);
  const std::string& q = r.query;
  bool get = r.method == "GET", post = r.method == "POST";
  UnixTime now = clock_();
  nc::JsonWriter w;

  if (parts.size() == 1 && parts[0] == "counts" && get) {
    auto counts = store_.stateCounts();
    if (!counts) return unavailable(counts.error());
    w.BeginObject();
    for (DeviceState s : kAllStates) {
      w.Key(stateName(s));
      w.Int((*counts)[static_cast<size_t>(s)]);
    }
    w.EndObject();
    return jsonResponse(200, w.take());
  }

  if (parts.size() == 1 && parts[0] == "devices" && get) {
    FleetQuery fq;
    if (auto s = api::queryParam(q, "state"); s && !s->empty()) {
      fq.state = parseState(*s);
      if (!fq.state) return jsonError(400, "unknown state");
    }
    fq.idContains = api::queryParam(q, "q").value_or("");
    auto sort = sortOf(api::queryParam(q, "sort").value_or(""));
    if (!sort) return jsonError(400, "unknown sort key");
    fq.sort = *sort;
    fq.descending = api::queryParam(q, "order").value_or("") == "desc";
    std::optional<int64_t> limit, offset;
    if (!intParam(q, "limit", limit) || !intParam(q, "offset", offset))
      return jsonError(400, "limit and offset are numbers");
    fq.limit = limit.value_or(100);
    fq.offset = offset.value_or(0);
    fq.now = now;
    auto page = store_.fleet(fq);
    if (!page) return unavailable(page.error());
    w.BeginObject();
    w.Key("total");
    w.Int(page->total);
    w.Key("devices");
    w.BeginArray();
    for (const auto& d : page->devices) api::writeSummary(w, d);
    w.EndArray();
    w.EndObject();
    return jsonResponse(200, w.take());
  }

  if (parts.size() >= 2 && parts[0] == "devices") {
    std::string id(parts[1]);
    if (!validDeviceId(id)) return jsonError(400, "bad device id");
    std::string_view what = parts.size() == 3 ? parts[2] : "";
    if (parts.size() > 3) return jsonError(404, "not found");

    if (what.empty() && get) {
      auto d = store_.device(id, now);
      if (!d) return unavailable(d.error());
      if (!*d) return jsonError(404, "no such device");
      api::writeDetail(w, **d);
      return jsonResponse(200, w.take());
    }
    if (what == "events" && get) {
      EventQuery eq;
      eq.device = id;
      std::optional<int64_t> limit;
      if (!intParam(q, "epoch", eq.epoch) || !intParam(q, "before", eq.beforeSequence) ||
          !intParam(q, "limit", limit) || !timeParam(q, "from", eq.from) ||
          !timeParam(q, "to", eq.to))
        return jsonError(400, "epoch, before and limit are numbers; from and to are times");
      eq.limit = limit.value_or(50);
      auto page = store_.events(eq);
      if (!page) return unavailable(page.error());
      w.BeginObject();
      w.Key("events");
      w.BeginArray();
      for (const auto& e : page->events) {
        w.BeginObject();
        w.Key("epoch");
        w.Int(e.epoch);
        w.Key("sequence");
        w.Int(e.sequence);
        w.Key("type");
        w.String(e.type);
        w.Key("created_at");
        w.String(formatRFC3339(e.createdAt));
        w.Key("received_at");
        w.String(formatRFC3339(e.receivedAt));
        // Stored events passed every check on the way in.
        w.Key("verified");
        w.Bool(true);
        w.Key("event");
        if (!w.Raw(e.line)) w.Null();
        w.EndObject();
      }
      w.EndArray();
      w.Key("next_before");
      if (page->nextBefore) {
        w.Int(*page->nextBefore);
      } else {
        w.Null();
      }
      w.EndObject();
      return jsonResponse(200, w.take());
    }
    if (what == "repairs" && get) {
      std::optional<int64_t> days;
      if (!intParam(q, "days", days) || days.value_or(30) < 1 || days.value_or(30) > 366)
        return jsonError(400, "days is a number from 1 to 366");
      auto rows = store_.repairsByDay(id, now - (days.value_or(30) - 1) * 86400, now);
      if (!rows) return unavailable(rows.error());
      w.BeginArray();
      for (const auto& d : *rows) {
        w.BeginObject();
        w.Key("day");
        w.String(d.day);
        for (size_t k = 0; k < kRepairKinds; ++k) {
          w.Key(repairKindName(static_cast<RepairKind>(k)));
          w.Int(d.counts[k]);
        }
        w.EndObject();
      }
      w.EndArray();
      return jsonResponse(200, w.take());
    }
    if (what == "standby" && get) {
      auto eps = store_.standbyEpisodes(id, 100);
      if (!eps) return unavailable(eps.error());
      w.BeginArray();
      for (const auto& e : *eps) {
        w.BeginObject();
        w.Key("epoch");
        w.Int(e.epoch);
        w.Key("start");
        w.String(formatRFC3339(e.start));
        w.Key("planned_end");
        w.String(formatRFC3339(e.plannedEnd));
        w.Key("end");
        if (e.end) {
          w.String(formatRFC3339(*e.end));
        } else {
          w.Null();
        }
        w.Key("length_seconds");
        w.Int(e.lengthSeconds());
        w.EndObject();
      }
      w.EndArray();
      return jsonResponse(200, w.take());
    }
    if ((what == "export" || what == "key") && get) {
      std::optional<int64_t> epoch;
      if (!intParam(q, "epoch", epoch)) return jsonError(400, "epoch is a number");
      bool lines = what == "export";
      auto key = store_.chainKey(id, epoch);
      if (!key) return unavailable(key.error());
      if (!*key) return jsonError(404, "no such device or epoch");
      Response resp;
      // The chain as norvale-ledger reads it, and the key as device.pub holds it.
      resp.headers.emplace_back("Content-Type",
                                lines ? "application/x-ndjson" : "text/plain; charset=utf-8");
      resp.headers.emplace_back("X-Norvale-Public-Key", (*key)->publicKey);
      resp.headers.emplace_back("Content-Disposition", fmt::format("attachment; filename=\"{}.{}\"",
                                                                   id, lines ? "jsonl" : "pub"));
      if (lines) {
        resp.source = chainBody(store_, id, (*key)->epoch);
      } else {
        resp.body = (*key)->publicKey + "\n";
      }
      return resp;
    }
    if (what == "approve-key" && post) {
      auto ok = store_.approveKey(id, who, now);
      if (!ok) return unavailable(ok.error());
      if (!*ok) return jsonError(404, "no key waits for approval on this device");
      return jsonResponse(200, R"({"status":"approved"})");
    }
    return jsonError(get || post ? 404 : 405, "not found");
  }

  if (parts.size() == 1 && (parts[0] == "violations" || parts[0] == "alerts") && get) {
    std::optional<int64_t> limit, offset;
    if (!intParam(q, "limit", limit) || !intParam(q, "offset", offset))
      return jsonError(400, "limit and offset are numbers");
    auto device = api::queryParam(q, "device");
    bool open = api::queryParam(q, "open").value_or("") == "1";
    w.BeginArray();
    if (parts[0] == "violations") {
      auto v = store_.violations({device, open, limit.value_or(100), offset.value_or(0)});
      if (!v) return unavailable(v.error());
      for (const auto& x : *v) api::writeViolation(w, x);
    } else {
      auto a = store_.alerts({device, open, limit.value_or(100), offset.value_or(0)});
      if (!a) return unavailable(a.error());
      for (const auto& x : *a) api::writeAlert(w, x);
    }
    w.EndArray();
    return jsonResponse(200, w.take());
  }

  if (parts.size() == 3 && (parts[0] == "violations" || parts[0] == "alerts") &&
      parts[2] == "ack" && post) {
    auto id = api::parseInt(parts[1]);
    if (!id) return jsonError(400, "bad id");
    auto ok = parts[0] == "violations" ? store_.acknowledgeViolation(*id, who, now)
                                       : store_.acknowledgeAlert(*id, who, now);
    if (!ok) return unavailable(ok.error());
    if (!*ok) return jsonError(404, "nothing open with that id");
    return jsonResponse(200, R"({"status":"acknowledged"})");
  }
  return jsonError(404, "not found");
}

}  // namespace norvale::report
