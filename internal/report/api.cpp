// The API's route table, the server's split between the API and the pages,
// and the device protocol's two endpoints (their bodies: api_upload.cpp).

#include "internal/report/api.h"

#include <array>
#include <ctime>

#include "internal/compliance/canonical.h"
#include "internal/compliance/signer.h"
#include "internal/report/http_text.h"
#include "internal/report/request_signature.h"

namespace norvale::report {

namespace nc = norvale::compliance;

// Answers the API side of the server. handle refuses a query that is not clean text, proves the
// bearer token of any /api/admin/ request through the store, then finds a route and calls its
// member function with a Call that holds the request, the path parameters, the token's owner and
// one reading of the clock. siteHandler sends /api/ paths here and every other path to the pages.
// The device protocol's key registration and event upload check the body first, then the device's
// known keys, then the request signature through signerOf, and only then hand the work to the
// store.
bool validDeviceId(std::string_view id) {
  if (id.empty() || id.size() > kMaxDeviceIdLength) return false;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  // "." and ".." pass the character test above but would read as path steps.
  return id != "." && id != "..";
}

bool depthWithin(std::string_view json, size_t maxDepth) {
  size_t depth = 0;
  bool inString = false;
  for (size_t i = 0; i < json.size(); ++i) {
    char c = json[i];
    if (inString) {
      if (c == '\\') {
        // The escaped character is skipped, so in "a\"{" the quote does not end the string and the
        // brace is not counted.
        ++i;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      if (++depth > maxDepth) return false;
    } else if ((c == '}' || c == ']') && depth > 0) {
      --depth;
    }
  }
  // Unbalanced or invalid text still passes; only the nesting depth is judged.
  return true;
}

Response jsonResponse(int status, std::string body) {
  Response r;
  r.status = status;
  r.headers.emplace_back("Content-Type", "application/json");
  r.headers.emplace_back("Cache-Control", "no-store");
  r.body = std::move(body);
  return r;
}

Response jsonError(int status, std::string_view text) {
  nc::JsonWriter w;
  w.BeginObject();
  w.Key("error");
  w.String(text);
  w.EndObject();
  return jsonResponse(status, w.take());
}

Api::Api(Store& store, Clock clock) : store_(store), clock_(std::move(clock)) {
  // Without a clock the API reads wall time in whole seconds.
  if (!clock_) clock_ = [] { return static_cast<UnixTime>(std::time(nullptr)); };
}

// The "*" rows close a family of device paths with its own refusals: a bad
// device id before anything else, and 405 where the API never takes that
// method.
const RouteTable<Api::Handler>& Api::routes() {
  // A function-local static, so the table is built once, on the first call.
  static const RouteTable<Handler> table({
      {"POST", "/api/devices/{id}/compliance/key", &Api::deviceKey},
      {"POST", "/api/devices/{id}/compliance/events", &Api::deviceEvents},
      {"*", "/api/devices/{id}/compliance/{what}", &Api::deviceOther},
      {"GET", "/api/admin/counts", &Api::counts},
      {"GET", "/api/admin/devices", &Api::fleet},
      {"GET", "/api/admin/devices/{id}", &Api::device},
      {"GET", "/api/admin/devices/{id}/events", &Api::events},
      {"GET", "/api/admin/devices/{id}/repairs", &Api::repairs},
      {"GET", "/api/admin/devices/{id}/standby", &Api::standby},
      {"GET", "/api/admin/devices/{id}/export", &Api::exportChain},
      {"GET", "/api/admin/devices/{id}/key", &Api::exportKey},
      {"POST", "/api/admin/devices/{id}/approve-key", &Api::approveKey},
      {"POST", "/api/admin/devices/{id}/reject-key", &Api::rejectKey},
      {"*", "/api/admin/devices/{id}", &Api::deviceElse},
      {"*", "/api/admin/devices/{id}/{what}", &Api::deviceElse},
      {"*", "/api/admin/devices/{id}/{what}/{rest...}", &Api::deviceElse},
      {"GET", "/api/admin/violations", &Api::violations},
      {"GET", "/api/admin/alerts", &Api::alerts},
      {"POST", "/api/admin/violations/{id}/ack", &Api::ackViolation},
      {"POST", "/api/admin/alerts/{id}/ack", &Api::ackAlert},
      {"GET", "/api/admin/audit", &Api::auditLog},
  });
  return table;
}

Response Api::handle(const Request& r) {
  // The query is judged before anything else, so a bad query gets 400 even on an admin path
  // without a token.
  if (!formIsClean(r.query))
    return jsonError(400, "query parameters must be UTF-8 text without NUL");
  auto segments = pathSegments(r.path);
  std::string who;
  if (segments.size() >= 2 && segments[0] == "api" && segments[1] == "admin") {
    // Every admin request proves its token first, and learns nothing else without one.
    std::string_view auth = r.header("authorization");
    // "Bearer " is 7 characters; a header of exactly "Bearer " is refused, so the token passed on
    // is never empty.
    if (!auth.starts_with("Bearer ") || auth.size() <= 7)
      return jsonError(401, "a bearer token is required");
    // Only the token's hash is looked up. An error means storage failed, while an empty answer
    // means no such token.
    auto owner = store_.tokenOwner(secretHash(auth.substr(7)));
    if (!owner) return jsonError(503, "storage unavailable");
    // An unknown token gets the same answer as a missing one.
    if (!*owner) return jsonError(401, "a bearer token is required");
    who = std::move(**owner);
  }
  // The API answers a known path with another method as it answers an
  // unknown one; the routes that say 405 do it themselves.
  auto m = routes().find(r.method, segments);
  if (m.outcome != RouteOutcome::Found) return jsonError(404, "not found");
  // The clock is read once here, so every step of the handler sees the same time.
  return (this->*(*m.handler))(Call{r, m.params, who, clock_()});
}

std::function<Response(const Request&)> siteHandler(Api& api, PageHandler pages) {
  return [&api, pages = std::move(pages)](const Request& r) -> Response {
    // The /api/ test looks at the path as cleanPath gives it, not the raw one.
    if (cleanPath(r.path).starts_with("/api/")) return api.handle(r);
    if (pages) return pages(r);
    // With no page handler, every path outside /api/ gets this JSON 404.
    return jsonError(404, "not found");
  };
}

namespace {

Response badDeviceId() {
  // The wording matches validDeviceId's rules and kMaxDeviceIdLength.
  return jsonError(400, "device id must be 1 to 128 letters, digits, '.', '_' or '-'");
}

}  // namespace

Response Api::refuse(const Call& c, bool known, std::string_view why) {
  // A refusal is noted only for a device the store already holds, under the path's id and the
  // request's time.
  if (known) store_.noteRefused(c.p["id"], c.now);
  return jsonError(401, why);
}

Api::Signer Api::signerOf(const Call& c, const std::optional<Store::RequestKeys>& known,
                          std::span<const std::string_view> keys) {
  SignatureCheck check = checkRequestSignature(c.r, keys, c.now);
  Signer s;
  if (check.good()) {
    // check.key indexes `keys`, so index tells the caller which slot signed: in deviceKey 0 is the
    // current key, 1 the pending one and 2 the offered one.
    s.key = keys[check.key];
    s.index = check.key;
    return s;
  }
  // A device that never signed may still send unsigned requests (one not
  // yet upgraded), but a signature that is there must hold.
  if (check.verdict != SignatureVerdict::Absent || (known && known->signsRequests))
    s.refusal = refuse(c, known.has_value(), signatureRefusal(check.verdict));
  return s;
}

Response Api::deviceOther(const Call& c) {
  // The method is checked before the id, so a PUT to a bad id gets 405, not 400.
  if (c.r.method != "POST") return jsonError(405, "use POST");
  if (!validDeviceId(c.p["id"])) return badDeviceId();
  // A POST with a valid id to a path the device protocol does not have.
  return jsonError(404, "not found");
}

Response Api::deviceKey(const Call& c) {
  const Request& r = c.r;
  std::string_view id = c.p["id"];
  if (!validDeviceId(id)) return badDeviceId();
  // Depth is checked before objectMembers parses, so the parser never meets nesting deeper than
  // kMaxJsonDepth.
  if (!depthWithin(r.body, kMaxJsonDepth)) return jsonError(400, "JSON nested too deeply");
  auto members = nc::objectMembers(r.body);
  if (!members) return jsonError(400, "body is not a JSON object");
  std::string algorithm, key, secret;
  for (const auto& m : *members) {
    // Only a plain string with no escapes is taken; anything else leaves the field empty, and the
    // checks below then refuse it.
    auto text = [&](std::string& out) {
      if (m.value.size() >= 2 && m.value.front() == '"' && m.value.back() == '"' &&
          m.value.find('\\') == std::string_view::npos)
        out.assign(m.value.substr(1, m.value.size() - 2));
    };
    if (m.key == "algorithm") text(algorithm);
    if (m.key == "public_key") text(key);
    if (m.key == "enrollment_secret") text(secret);
  }
  if (algorithm != "ed25519") return jsonError(400, "algorithm must be \"ed25519\"");
  // 32 bytes are 256 bits, which need 43 base64 digits of 6 bits each when unpadded.
  if (key.size() != 43 || !nc::parsePublicKeyFile(key))
    return jsonError(400, "public_key must be 32 bytes in unpadded URL-safe base64");
  auto known = store_.requestKeys(id);
  if (!known) return jsonError(503, "storage unavailable");
  // The offered key last: its signature proves possession, not authority.
  std::array<std::string_view, 3> keys = {std::string_view(), std::string_view(), key};
  if (*known) keys = {(*known)->publicKey, (*known)->pendingKey, key};
  Signer signer = signerOf(c, *known, keys);
  if (signer.refusal) return std::move(*signer.refusal);
  // A missing secret stays empty rather than being hashed.
  std::string secretDigest = secret.empty() ? std::string() : secretHash(secret);
  // The store gets the secret's digest and the text of the key that signed, if any.
  auto out = store_.registerKey(id, key, c.now, {secretDigest, signer.key});
  if (!out) return jsonError(503, "storage unavailable");
  // Signed by the key that is now the device's: from here on it signs.
  if (signer.key == key && (*out == KeyOutcome::Created || *out == KeyOutcome::Same) &&
      !(*known && (*known)->signsRequests)) {
    if (auto ok = store_.noteSigning(id, c.now); !ok) return jsonError(503, "storage unavailable");
  }
  switch (*out) {
    case KeyOutcome::Created:
      return jsonResponse(201, R"({"status":"registered"})");
    case KeyOutcome::Same:
      return jsonResponse(200, R"({"status":"unchanged"})");
    case KeyOutcome::Refused:
      // known->has_value() counts the refusal only against a device that existed before this
      // request.
      return refuse(c, known->has_value(),
                    *known ? "a new key for a known device must be signed by its current key or "
                             "carry a valid enrollment secret"
                           : "this server registers a new device only with a valid enrollment "
                             "secret (NORVALE_ENROLL_SECRET)");
    case KeyOutcome::Conflict:
      // Falls out of the switch to the key_changed 409 below.
      break;
    case KeyOutcome::Rejected:
      return jsonResponse(409, R"({"status":"key_rejected","error":"an administrator rejected )"
                               R"(this key for this device"})");
  }
  return jsonResponse(409, R"({"status":"key_changed","error":"another key is registered for )"
                           R"(this device; an administrator must approve the new one"})");
}

Response Api::deviceEvents(const Call& c) {
  std::string_view id = c.p["id"];
  if (!validDeviceId(id)) return badDeviceId();
  // splitUploadBody refuses a body without events, with none, or with more than kMaxBatchEvents.
  auto events = splitUploadBody(c.r.body);
  if (!events) return jsonError(400, events.error().Text());
  // Only event objects can be evidence: anything else is refused whole
  // before the store hears of the upload.
  for (std::string_view e : *events) {
    if (auto ok = checkEventObject(e); !ok) return jsonError(400, ok.error().Text());
  }
  auto known = store_.requestKeys(id);
  if (!known) return jsonError(503, "storage unavailable");
  // An unregistered device gets 404 before any signature is checked, so nothing is counted against
  // it.
  if (!*known)
    return jsonError(404, "unknown device: register its key first (POST .../compliance/key)");
  // Only the current and pending keys can sign an upload; a signature by any other key does not
  // check.
  std::array<std::string_view, 2> keys = {(*known)->publicKey, (*known)->pendingKey};
  Signer signer = signerOf(c, *known, keys);
  if (signer.refusal) return std::move(*signer.refusal);
  auto out = store_.upload(id, *events, c.now, signer.key);
  // Only a successful upload signed by the current key (index 0) marks the device as signing; a
  // pending-key signature does not.
  if (out && !signer.key.empty() && signer.index == 0 && !(*known)->signsRequests) {
    if (auto ok = store_.noteSigning(id, c.now); !ok) return jsonError(503, "storage unavailable");
  }
  if (!out) {
    // The store can still find no such device; that gets the same 404 as the check above.
    if (out.error().Is(ErrorKind::NotFound))
      return jsonError(404, "unknown device: register its key first (POST .../compliance/key)");
    return jsonError(503, "storage unavailable");
  }
  nc::JsonWriter w;
  w.BeginObject();
  w.Key("accepted_through_sequence");
  // The reply gives the highest sequence the store accepted and the device's state after the
  // upload.
  w.Int(out->acceptedThrough);
  w.Key("device_compliance_state");
  w.String(stateName(out->state));
  w.EndObject();
  return jsonResponse(200, w.take());
}

}  // namespace norvale::report
