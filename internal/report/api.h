#pragma once

// The server's JSON API over plain requests: the device protocol (no admin
// authentication; the device key is its identity) and the administrators'
// API behind bearer tokens. Knows nothing of sockets, so that tests and the
// fuzzer drive it directly.

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/report/http_message.h"
#include "internal/report/route.h"
#include "internal/report/secrets.h"
#include "internal/report/store.h"

namespace norvale::report {

inline constexpr size_t kMaxBatchEvents = 100;
inline constexpr size_t kMaxJsonDepth = 32;
inline constexpr size_t kMaxDeviceIdLength = 128;

// Letters, digits, '.', '_' and '-', 1 to 128 characters: every identifier
// the suite makes (UUIDs among them) and nothing a path or a page could
// misread.
bool validDeviceId(std::string_view id);

// Whether the JSON text nests objects and arrays no deeper than maxDepth
// (strings are skipped; the text need not be valid otherwise).
bool depthWithin(std::string_view json, size_t maxDepth);

// The raw events of an upload body {"events":[...]}; fails with a text for
// the device on anything else, on more than kMaxBatchEvents or on none.
Result<std::vector<std::string_view>> splitUploadBody(std::string_view body);

// Whether one element of an upload is an event object: a JSON object with
// each member of a ledger line (state_hash may be absent) once, of its type:
// texts are JSON strings, sequence an integer within 64 bits, payload any
// value. Other members are left to the event's check, where they break its
// canonical form. Anything that fails here is no evidence of anything.
Status checkEventObject(std::string_view element);

class Api {
 public:
  using Clock = std::function<UnixTime()>;
  explicit Api(Store& store, Clock clock = {});

  // Any request whose path begins with "/api/".
  Response handle(const Request& r);

 private:
  // What a route's function is given.
  struct Call {
    const Request& r;
    const PathParams& p;
    const std::string& who;  // the token's owner under /api/admin/, else empty
    UnixTime now;
  };
  using Handler = Response (Api::*)(const Call&);
  static const RouteTable<Handler>& routes();

  // The device protocol.
  // Who signed a device request among `keys` (the key's text, empty when
  // unsigned), or the 401 to answer: a signature that does not check, or
  // none from a device that signs its requests. A refusal is counted
  // against a known device.
  struct Signer {
    std::optional<Response> refusal;
    std::string_view key;
    size_t index = 0;
  };
  Signer signerOf(const Call& c, const std::optional<Store::RequestKeys>& known,
                  std::span<const std::string_view> keys);
  Response refuse(const Call& c, bool known, std::string_view why);
  Response deviceKey(const Call& c);
  Response deviceEvents(const Call& c);
  Response deviceOther(const Call& c);
  // The administrators' API.
  Response counts(const Call& c);
  Response fleet(const Call& c);
  Response device(const Call& c);
  Response events(const Call& c);
  Response repairs(const Call& c);
  Response standby(const Call& c);
  Response exportChain(const Call& c);
  Response exportKey(const Call& c);
  Response chainFile(const Call& c, bool lines);
  Response approveKey(const Call& c);
  Response rejectKey(const Call& c);
  Response deviceElse(const Call& c);
  Response violations(const Call& c);
  Response alerts(const Call& c);
  Response ackViolation(const Call& c);
  Response ackAlert(const Call& c);
  Response auditLog(const Call& c);
  // Records the caller's action in the audit log (a failure to is logged).
  void record(const Call& c, std::string_view action, std::string_view target,
              std::string_view outcome);

  Store& store_;
  Clock clock_;
};

// The server's whole handler: paths under /api/ go to the API, the others to
// the pages (404 without them).
std::function<Response(const Request&)> siteHandler(Api& api, PageHandler pages);

// A JSON answer {"error": text} with the given status.
Response jsonError(int status, std::string_view text);
Response jsonResponse(int status, std::string body);

}  // namespace norvale::report
