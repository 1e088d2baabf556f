#pragma once

// The signature a device puts on each of its requests to the reporting
// server, so that the server can tell the device's own requests from anyone
// else's who merely knows its id. One header:
//
//   X-Norvale-Signature: v1;t=UNIX;sig=BASE64URL
//
// sig is the device key's Ed25519 signature of the text
//   "v1\n" METHOD "\n" PATH "\n" UNIX "\n" BASE64URL(SHA-256(body))
// where PATH is the request's path from "/api/" on (a prefix in front of
// it, as a proxy adds, is left out; each run of '/' counts as one) and UNIX
// the decimal seconds in t.

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/compliance/signer.h"

namespace norvale::compliance {

inline constexpr std::string_view kRequestSignatureHeader = "X-Norvale-Signature";

// The text that is signed.
std::string requestSigningText(std::string_view method, std::string_view path, int64_t unixTime,
                               std::string_view body);

// The header's value for a request signed now by `priv`.
std::string signRequest(const PrivateKey& priv, std::string_view method, std::string_view path,
                        int64_t unixTime, std::string_view body);

struct RequestSignature {
  int64_t unixTime = 0;
  std::string signature;  // base64url, as sent
};
// The parts of a header value; fails on anything but the form above.
Result<RequestSignature> parseRequestSignature(std::string_view header);

}  // namespace norvale::compliance
