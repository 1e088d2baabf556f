// The server's check of a device request's signature.

#include "internal/report/request_signature.h"

#include "internal/compliance/request_signing.h"
#include "internal/report/route.h"

namespace norvale::report {

namespace nc = norvale::compliance;

SignatureCheck checkRequestSignature(const Request& r, std::span<const std::string_view> keys,
                                     UnixTime now) {
  std::string_view header = r.header("x-norvale-signature");
  if (header.empty()) return {SignatureVerdict::Absent};
  auto sig = nc::parseRequestSignature(header);
  if (!sig) return {SignatureVerdict::Malformed};
  // Compared by difference, so that no time sent can overflow the check.
  if (sig->unixTime > now + kSignatureWindowSeconds ||
      sig->unixTime < now - kSignatureWindowSeconds)
    return {SignatureVerdict::Stale};
  // The path as routed: a base URL ending in '/' sends "//api/...".
  std::string text = nc::requestSigningText(r.method, cleanPath(r.path), sig->unixTime, r.body);
  for (size_t i = 0; i < keys.size(); ++i) {
    if (keys[i].empty()) continue;
    auto pub = nc::parsePublicKeyFile(keys[i]);
    if (pub && nc::verifySignature(*pub, text, sig->signature)) return {SignatureVerdict::Good, i};
  }
  return {SignatureVerdict::Bad};
}

std::string_view signatureRefusal(SignatureVerdict v) {
  switch (v) {
    case SignatureVerdict::Absent:
      return "this device signs its requests: an unsigned request is refused";
    case SignatureVerdict::Malformed:
      return "the request signature is not of the form v1;t=UNIX;sig=BASE64URL";
    case SignatureVerdict::Stale:
      return "the request signature's time is more than 5 minutes from the server's clock";
    case SignatureVerdict::Bad:
    case SignatureVerdict::Good:
      break;
  }
  return "the request signature does not verify with this device's key";
}

}  // namespace norvale::report
