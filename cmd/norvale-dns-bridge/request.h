#pragma once

// Building the RFC 8484 GET URL for a query. The endpoint URL is fixed for
// the life of the process, so it is taken apart once and every query only
// splices its own "dns" parameter into the sorted parameter list.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace norvale::bridge {

// HTML form encoding of one key or value: letters, digits and "-_.~" stay,
// a blank becomes "+", every other byte %XX (upper-case hex).
void appendQueryEscape(std::string& out, std::string_view s);
// The reverse; nullopt for a malformed % escape.
std::optional<std::string> queryUnescape(std::string_view s);

// The endpoint's host name as it appears in the URL (without brackets for an
// IPv6 literal), and its port (explicit, or the scheme's default).
struct EndpointAddress {
  std::string host;
  std::string port;
};

class DoHRequestTemplate {
 public:
  // Never fails; a URL that does not parse makes every URLFor fail with the
  // parse error.
  static DoHRequestTemplate Parse(const std::string& url);

  // The endpoint URL with its parameters decoded, "dns" set to the base64url
  // text of `wire` (replacing any earlier value), and encoded again sorted by
  // key.
  Result<std::string> URLFor(std::span<const uint8_t> wire) const;
  // Same, appending to `out` (which is cleared first); avoids an allocation
  // per query when `out` is reused.
  Status BuildURL(std::span<const uint8_t> wire, std::string& out) const;

  const std::optional<Error>& ParseError() const { return parseError_; }
  // Set when the URL parsed.
  const std::optional<EndpointAddress>& Endpoint() const { return endpoint_; }

 private:
  std::optional<Error> parseError_;
  std::optional<EndpointAddress> endpoint_;
  std::string base_;    // everything before the query string, "?" included
  std::string before_;  // encoded pairs whose keys sort before "dns", "&"-terminated
  std::string after_;   // encoded pairs whose keys sort after "dns", "&"-led
};

}  // namespace norvale::bridge
