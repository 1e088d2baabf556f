#pragma once

// Small pieces of text every program needs the same way: ASCII case, hex
// digits, base64url, percent-encoding of a URL path segment and host:port
// addresses.
// Locale-free on purpose: these texts are protocol, not language.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/error.h"

namespace norvale {

// s with A-Z turned into a-z; every other byte (UTF-8 included) as it is.
std::string AsciiLower(std::string_view s);
// Whether a and b are equal when A-Z and a-z count as the same.
bool AsciiEqualFold(std::string_view a, std::string_view b);

// The hex digit of a value 0-15, lower or upper case.
char HexDigit(unsigned value, bool upper = false);
// The value of a hex digit of either case, or -1.
int HexValue(char c);
// Two digits per byte.
std::string HexEncode(std::string_view bytes, bool upper = false);

// Appends base64url (RFC 4648 section 5) of `bytes` without "=" padding:
// DoH's "dns" parameter, the ledger's keys, hashes and signatures.
void AppendBase64URL(std::string& out, std::span<const uint8_t> bytes);
void AppendBase64URL(std::string& out, std::string_view bytes);
std::string Base64URL(std::string_view bytes);

// One URL path segment with everything but the unreserved characters
// (A-Z a-z 0-9 - . _ ~) written as %XX in upper case. A segment of only dots
// would be taken out of the path, so its dots are escaped too.
std::string PercentEncodeSegment(std::string_view s);

// "host:port" and "[v6 host]:port" taken apart, and put together again
// (brackets when the host holds a colon). Errors name the address.
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport);
std::string JoinHostPort(std::string_view host, std::string_view port);

}  // namespace norvale
