#pragma once

// The server's JSON API over plain requests: the device protocol (no admin
// authentication; the device key is its identity) and the administrators'
// API behind bearer tokens. Knows nothing of sockets, so that tests and the
// fuzzer drive it directly.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/report/http_message.h"
#include "internal/report/store.h"

namespace norvale::report {

inline constexpr size_t kMaxBatchEvents = 100;
// The ledger caps a line at 64 KiB; a full batch of such lines fits.
inline constexpr size_t kMaxBodyBytes = 8 * 1024 * 1024;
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

// SHA-256 of a bearer token or a session cookie as stored.
std::string secretHash(std::string_view secret);
// A new random secret: 32 bytes as unpadded URL-safe base64 behind `prefix`.
std::string newSecret(std::string_view prefix);

class Api {
 public:
  using Clock = std::function<UnixTime()>;
  explicit Api(Store& store, Clock clock = {});

  // Any request whose path begins with "/api/".
  Response handle(const Request& r);

 private:
  Response deviceKey(const Request& r, std::string_view id);
  Response deviceEvents(const Request& r, std::string_view id);
  Response admin(const Request& r, std::string_view rest, const std::string& who);

  Store& store_;
  Clock clock_;
};

// A JSON answer {"error": text} with the given status.
Response jsonError(int status, std::string_view text);
Response jsonResponse(int status, std::string body);

}  // namespace norvale::report
