// The administrators' API, one function per route: fleet, one device, its
// events, counters and chain export, violations, alerts, key approval and
// rejection.

#include "internal/base/log.h"
#include "internal/base/text.h"
#include "internal/report/api.h"
#include "internal/report/api_util.h"
#include "internal/report/chain_body.h"
#include "internal/report/fleet_sort.h"
#include "internal/report/http_text.h"

namespace norvale::report {

namespace nc = norvale::compliance;

namespace {

// Answers the administrators' routes. Each handler checks its path id and query first and returns
// 400 before the store is asked. It then makes one store call, or a few, and maps a storage error
// through unavailable to 500 for damaged data or 503 otherwise. The result is written with
// JsonWriter, except the chain export, which streams its body. Key approvals and rejections, like
// acknowledgements, act as the caller the token named (c.who) and write an audit entry through
// record.
Response unavailable(const Error& e) {
  // Stored bytes that no longer read back are the server's fault, not an
  // outage to wait out, and never the device's doing.
  if (e.Is(ErrorKind::Damaged)) {
    LogLine("api: " + e.Text());
    return jsonError(500, "stored chain damaged");
  }
  return jsonError(503, "storage unavailable");
}

// A numeric query parameter, or the default; false when present but bad.
bool intParam(std::string_view query, std::string_view name, std::optional<int64_t>& out) {
  auto v = queryValue(query, name);
  // An absent parameter leaves out untouched, so the caller's value_or default applies.
  if (!v) return true;
  // A parameter that is present but does not parse returns false, and the handler answers 400.
  out = ParseInt64(*v);
  return out.has_value();
}

// A time parameter: RFC 3339 ("2026-01-02T03:04:05Z") or Unix seconds.
bool timeParam(std::string_view query, std::string_view name, std::optional<UnixTime>& out) {
  auto v = queryValue(query, name);
  if (!v) return true;
  out = parseRFC3339(*v);
  // Unix seconds are tried only when RFC 3339 fails, so "1700000000" lands here.
  if (!out) out = ParseInt64(*v);
  return out.has_value();
}

// The device a /api/admin/devices/{id}/... route names, or the answer to a
// bad one (which every such route gives before anything else).
std::optional<Response> badDevice(std::string_view id) {
  if (validDeviceId(id)) return std::nullopt;
  return jsonError(400, "bad device id");
}

}  // namespace

Response Api::counts(const Call&) {
  // The store's counts are indexed by each state's enum value.
  auto counts = store_.stateCounts();
  if (!counts) return unavailable(counts.error());
  nc::JsonWriter w;
  w.BeginObject();
  for (DeviceState s : kAllStates) {
    w.Key(stateName(s));
    w.Int((*counts)[static_cast<size_t>(s)]);
  }
  w.EndObject();
  return jsonResponse(200, w.take());
}

Response Api::fleet(const Call& c) {
  const std::string& q = c.r.query;
  FleetQuery fq;
  // "state=" with nothing after it means no filter at all, not a bad state.
  if (auto s = queryValue(q, "state"); s && !s->empty()) {
    fq.state = parseState(*s);
    if (!fq.state) return jsonError(400, "unknown state");
  }
  fq.idContains = queryText(q, "q");
  std::string word = queryText(q, "sort");
  // Without sort the fleet is sorted by id; an unknown word is refused.
  auto sort = word.empty() ? FleetSort::Id : parseFleetSort(word);
  if (!sort) return jsonError(400, "unknown sort key");
  fq.sort = *sort;
  // Any order other than "desc" sorts ascending.
  fq.descending = queryText(q, "order") == "desc";
  std::optional<int64_t> limit, offset;
  if (!intParam(q, "limit", limit) || !intParam(q, "offset", offset))
    return jsonError(400, "limit and offset are numbers");
  // The defaults are 100 and 0; no range is enforced here.
  fq.limit = limit.value_or(100);
  fq.offset = offset.value_or(0);
  fq.now = c.now;
  auto page = store_.fleet(fq);
  if (!page) return unavailable(page.error());
  nc::JsonWriter w;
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

Response Api::device(const Call& c) {
  std::string_view id = c.p["id"];
  if (auto bad = badDevice(id)) return *bad;
  auto d = store_.device(id, c.now);
  if (!d) return unavailable(d.error());
  if (!*d) return jsonError(404, "no such device");
  // Missing trust data is not an error: writeDetail gets a null pointer.
  auto trust = store_.deviceTrust(id);
  if (!trust) return unavailable(trust.error());
  nc::JsonWriter w;
  api::writeDetail(w, **d, *trust ? &**trust : nullptr);
  return jsonResponse(200, w.take());
}

Response Api::events(const Call& c) {
  std::string_view id = c.p["id"];
  if (auto bad = badDevice(id)) return *bad;
  const std::string& q = c.r.query;
  EventQuery eq;
  eq.device = std::string(id);
  std::optional<int64_t> limit;
  // Every parameter is parsed before the store is asked, and the first bad one stops the request
  // with one combined message.
  if (!intParam(q, "epoch", eq.epoch) || !intParam(q, "before", eq.beforeSequence) ||
      !intParam(q, "limit", limit) || !timeParam(q, "from", eq.from) || !timeParam(q, "to", eq.to))
    return jsonError(400, "epoch, before and limit are numbers; from and to are times");
  eq.limit = limit.value_or(50);
  auto page = store_.events(eq);
  if (!page) return unavailable(page.error());
  nc::JsonWriter w;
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
    // If Raw does not take the stored line, the event is null and the rest of the row still goes
    // out.
    if (!w.Raw(e.line)) w.Null();
    w.EndObject();
  }
  w.EndArray();
  w.Key("next_before");
  // The store's nextBefore is the value to pass as before for the next page; null when it gives
  // none.
  if (page->nextBefore) {
    w.Int(*page->nextBefore);
  } else {
    w.Null();
  }
  w.EndObject();
  return jsonResponse(200, w.take());
}

Response Api::repairs(const Call& c) {
  std::string_view id = c.p["id"];
  if (auto bad = badDevice(id)) return *bad;
  std::optional<int64_t> days;
  // The default is 30; 0 and 367 are refused.
  if (!intParam(c.r.query, "days", days) || days.value_or(30) < 1 || days.value_or(30) > 366)
    return jsonError(400, "days is a number from 1 to 366");
  // The window ends at now and starts days−1 days earlier: days=30 covers now−29×86400 to now.
  auto rows = store_.repairsByDay(id, c.now - (days.value_or(30) - 1) * 86400, c.now);
  if (!rows) return unavailable(rows.error());
  nc::JsonWriter w;
  w.BeginArray();
  for (const auto& d : *rows) {
    w.BeginObject();
    w.Key("day");
    w.String(d.day);
    // Each row has one count per repair kind, keyed by that kind's name.
    for (size_t k = 0; k < kRepairKinds; ++k) {
      w.Key(repairKindName(static_cast<RepairKind>(k)));
      w.Int(d.counts[k]);
    }
    w.EndObject();
  }
  w.EndArray();
  return jsonResponse(200, w.take());
}

Response Api::standby(const Call& c) {
  std::string_view id = c.p["id"];
  if (auto bad = badDevice(id)) return *bad;
  // At most 100 episodes are asked for.
  auto eps = store_.standbyEpisodes(id, 100);
  if (!eps) return unavailable(eps.error());
  nc::JsonWriter w;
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
    // end is null when the episode has none recorded.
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

// The chain as norvale-ledger reads it (lines), or the key as device.pub
// holds it.
Response Api::chainFile(const Call& c, bool lines) {
  // The id is kept as a std::string because it feeds the file name and chainBody after this point.
  std::string id(c.p["id"]);
  if (auto bad = badDevice(id)) return *bad;
  std::optional<int64_t> epoch;
  if (!intParam(c.r.query, "epoch", epoch)) return jsonError(400, "epoch is a number");
  // The store resolves the epoch, whether given or not; the body streams the epoch that chainKey
  // returns.
  auto key = store_.chainKey(id, epoch);
  if (!key) return unavailable(key.error());
  if (!*key) return jsonError(404, "no such device or epoch");
  Response resp;
  resp.headers.emplace_back("Content-Type",
                            lines ? "application/x-ndjson" : "text/plain; charset=utf-8");
  resp.headers.emplace_back("X-Norvale-Public-Key", (*key)->publicKey);
  // The id can sit inside the quoted file name because validDeviceId admits no quote.
  resp.headers.emplace_back("Content-Disposition", fmt::format("attachment; filename=\"{}.{}\"", id,
                                                               lines ? "jsonl" : "pub"));
  if (lines) {
    // The chain is streamed through resp.source rather than built in memory; the key file is one
    // line.
    resp.source = chainBody(store_, id, (*key)->epoch);
  } else {
    resp.body = (*key)->publicKey + "\n";
  }
  return resp;
}

Response Api::exportChain(const Call& c) { return chainFile(c, true); }
Response Api::exportKey(const Call& c) { return chainFile(c, false); }

namespace {

// Approval or rejection of a device's pending key; `audit` records the
// decision's outcome.
template <typename Call, typename Decide, typename Audit>
Response keyDecision(const Call& c, Decide decide, Audit audit, std::string_view answer) {
  std::string_view id = c.p["id"];
  if (auto bad = badDevice(id)) return *bad;
  // decide answers false when no key is pending. A storage error returns before anything is
  // audited.
  auto ok = decide(id, c.who, c.now);
  if (!ok) return unavailable(ok.error());
  // The audit comes before the 404 check, so a decision with nothing pending is recorded too, with
  // outcomeOf(false).
  audit(*ok);
  if (!*ok) return jsonError(404, "no key waits for approval on this device");
  return jsonResponse(200, std::string(answer));
}

}  // namespace

Response Api::approveKey(const Call& c) {
  return keyDecision(
      c, [this](auto... a) { return store_.approveKey(a...); },
      [&](bool done) { record(c, audit::kApproveKey, c.p["id"], audit::outcomeOf(done)); },
      R"({"status":"approved"})");
}

Response Api::rejectKey(const Call& c) {
  return keyDecision(
      c, [this](auto... a) { return store_.rejectKey(a...); },
      [&](bool done) { record(c, audit::kRejectKey, c.p["id"], audit::outcomeOf(done)); },
      R"({"status":"rejected"})");
}

// Any other path under a device: a bad id first; then, for a path one piece
// below the device at most, 405 to a method the API never takes there.
Response Api::deviceElse(const Call& c) {
  if (auto bad = badDevice(c.p["id"])) return *bad;
  bool getOrPost = c.r.method == "GET" || c.r.method == "POST";
  // For example, DELETE on .../devices/DEV-1 gets 405, while the same method on .../DEV-1/events/x
  // gets 404, since rest is not empty.
  return jsonError(getOrPost || !c.p["rest"].empty() ? 404 : 405, "not found");
}

namespace {

// The violations or the alerts: the same filters and paging, then one JSON
// object per row.
template <typename Query, typename Read, typename Write>
Response listAnswer(std::string_view q, Read read, Write write) {
  std::optional<int64_t> limit, offset;
  if (!intParam(q, "limit", limit) || !intParam(q, "offset", offset))
    return jsonError(400, "limit and offset are numbers");
  // The query holds an optional device filter, open rows only when open=1, and paging that
  // defaults to 100 and 0.
  auto rows = read(Query{queryValue(q, "device"), queryText(q, "open") == "1", limit.value_or(100),
                         offset.value_or(0)});
  if (!rows) return unavailable(rows.error());
  nc::JsonWriter w;
  w.BeginArray();
  for (const auto& x : *rows) write(w, x);
  w.EndArray();
  return jsonResponse(200, w.take());
}

}  // namespace

Response Api::violations(const Call& c) {
  return listAnswer<ViolationQuery>(
      c.r.query, [this](const ViolationQuery& q) { return store_.violations(q); },
      api::writeViolation);
}

Response Api::alerts(const Call& c) {
  return listAnswer<AlertQuery>(
      c.r.query, [this](const AlertQuery& q) { return store_.alerts(q); }, api::writeAlert);
}

namespace {

Response acknowledged(const Result<bool>& ok) {
  if (!ok) return unavailable(ok.error());
  // false from the store means no open row had that id.
  if (!*ok) return jsonError(404, "nothing open with that id");
  return jsonResponse(200, R"({"status":"acknowledged"})");
}

}  // namespace

Response Api::ackViolation(const Call& c) {
  // Here the path id is a numeric row id, not a device id.
  auto id = ParseInt64(c.p["id"]);
  if (!id) return jsonError(400, "bad id");
  auto done = store_.acknowledgeViolation(*id, c.who, c.now);
  // Only an answer from the store is audited, false included; a storage failure is not.
  if (done) record(c, audit::kAckViolation, c.p["id"], audit::outcomeOf(*done));
  return acknowledged(done);
}

Response Api::ackAlert(const Call& c) {
  auto id = ParseInt64(c.p["id"]);
  if (!id) return jsonError(400, "bad id");
  auto done = store_.acknowledgeAlert(*id, c.who, c.now);
  if (done) record(c, audit::kAckAlert, c.p["id"], audit::outcomeOf(*done));
  return acknowledged(done);
}

void Api::record(const Call& c, std::string_view action, std::string_view target,
                 std::string_view outcome) {
  // The entry is stamped with the request's time, the token's owner and the peer's address.
  AuditEntry e{.at = c.now,
               .actor = c.who,
               .address = auditAddress(c.r.peer),
               .action = std::string(action),
               .target = std::string(target),
               .outcome = std::string(outcome)};
  // A failed audit write is logged only and does not change the response.
  if (auto ok = store_.audit(e); !ok)
    Logfmt("audit log: {} {} by {}: {}", e.action, e.target, e.actor, ok.error());
}

// The audit log, newest first: ?limit=N&before=ID pages back.
Response Api::auditLog(const Call& c) {
  std::optional<int64_t> limit, before;
  // limit runs from 1 to 1000 with 100 as the default; before has no range check.
  if (!intParam(c.r.query, "limit", limit) || !intParam(c.r.query, "before", before) ||
      limit.value_or(100) < 1 || limit.value_or(100) > 1000)
    return jsonError(400, "limit is a number from 1 to 1000; before is an id");
  auto rows = store_.auditLog({.beforeId = before, .limit = limit.value_or(100)});
  if (!rows) return unavailable(rows.error());
  nc::JsonWriter w;
  w.BeginArray();
  for (const AuditEntry& e : *rows) {
    w.BeginObject();
    w.Key("id");
    w.Int(e.id);
    w.Key("at");
    w.String(formatRFC3339(e.at));
    // The five text fields are written the same way, each under its own key.
    for (auto [k, v] : {std::pair{"actor", &e.actor}, std::pair{"address", &e.address},
                        std::pair{"action", &e.action}, std::pair{"target", &e.target},
                        std::pair{"outcome", &e.outcome}}) {
      w.Key(k);
      w.String(*v);
    }
    w.EndObject();
  }
  w.EndArray();
  return jsonResponse(200, w.take());
}

}  // namespace norvale::report
