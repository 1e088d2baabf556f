#pragma once

// The bridge's own reader of absolute URLs: enough to take the configured DoH
// endpoint apart and put it back together for the request line, without
// pulling in an HTTP library for it.

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace norvale::bridge {

// An absolute URL taken apart (scheme "://" authority path [? query] [# fragment]).
struct URL {
  std::string scheme;        // lower case
  bool hasUserinfo = false;  // "user[:password]@" present (even if empty)
  std::string userinfo;      // as written, without the "@"
  // As written (letter case kept); an IPv6 literal without brackets and without zone.
  std::string host;
  std::string zoneId;  // IPv6 zone id ("%25eth0" in the URL gives "eth0"); empty if none
  std::string port;    // explicit port, digits only; empty if none
  std::string path;    // dot segments removed; "/" when empty
  bool hasQuery = false;
  std::string query;  // without "?", as written
  bool hasFragment = false;
  std::string fragment;  // without "#", as written
  bool ipv6() const;     // host is an IPv6 literal
  // The explicit port, else the scheme's default ("443" https, "80" http); empty if neither.
  std::string PortOrDefault() const;
  // "scheme://[userinfo@]host[:port]" with IPv6 hosts in brackets (zone as "%25id").
  std::string Origin() const;
  // Origin() + path, then "?query" if hasQuery (no fragment).
  std::string String() const;
};

// Parses an absolute URL. Errors (clear messages, no exceptions): no scheme, scheme not
// [A-Za-z][A-Za-z0-9+.-]*, missing "//" authority, empty host for http/https, a blank, control
// byte or other byte not allowed in URLs (anything <= 0x20, 0x7f, and >= 0x80), bad IPv6 literal
// (one inet_pton refuses), port not digits or > 65535, bad percent escapes in the host.
//
// A host name has its percent escapes decoded and may then hold none of the
// characters that mark other parts of a URL (or a blank, quote or the like). A
// port with leading zeros is kept without them; "host:" counts as no port.
// A zone id may also be written after a bare "%".
Result<URL> ParseURL(std::string_view text);

}  // namespace norvale::bridge
