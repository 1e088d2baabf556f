#pragma once

// Whether a device request carries its device's signature (the form is in
// internal/compliance/request_signing.h): which of the keys the server
// knows for the device signed it, and within what window of time.

#include <cstddef>
#include <span>
#include <string_view>

#include "internal/report/http_message.h"
#include "internal/report/model.h"

namespace norvale::report {

// A signed request is taken this many seconds either side of the server's
// clock. A replay inside the window repeats an upload that is idempotent.
inline constexpr UnixTime kSignatureWindowSeconds = 300;

enum class SignatureVerdict : uint8_t {
  Absent,     // no signature header
  Malformed,  // a header not of the form
  Stale,      // well formed, its time outside the window
  Bad,        // none of the keys signed it
  Good,
};

struct SignatureCheck {
  SignatureVerdict verdict = SignatureVerdict::Absent;
  size_t key = 0;  // with Good: the index of the key that signed
  // Whether the request counts as signed by that key.
  bool good() const { return verdict == SignatureVerdict::Good; }
};

// Checks the request's signature against each key (public key texts as
// registered; empty ones are passed over) in turn.
SignatureCheck checkRequestSignature(const Request& r, std::span<const std::string_view> keys,
                                     UnixTime now);

// Why a request with this verdict is refused, for the device's log.
std::string_view signatureRefusal(SignatureVerdict v);

}  // namespace norvale::report
