// The request signature's text and header form, shared by the device's
// uploader and the server that checks it.

#include "internal/compliance/request_signing.h"

#include <fmt/format.h>

#include "internal/base/text.h"

namespace norvale::compliance {

std::string requestSigningText(std::string_view method, std::string_view path, int64_t unixTime,
                               std::string_view body) {
  return fmt::format("v1\n{}\n{}\n{}\n{}", method, path, unixTime, sha256Base64(body));
}

std::string signRequest(const PrivateKey& priv, std::string_view method, std::string_view path,
                        int64_t unixTime, std::string_view body) {
  return fmt::format("v1;t={};sig={}", unixTime,
                     sign(priv, requestSigningText(method, path, unixTime, body)));
}

Result<RequestSignature> parseRequestSignature(std::string_view header) {
  // Exactly "v1;t=DIGITS;sig=TEXT": a second form is a second thing to get wrong.
  constexpr std::string_view kStart = "v1;t=";
  if (!header.starts_with(kStart)) return Fail("signature is not of the form v1;t=...;sig=...");
  header.remove_prefix(kStart.size());
  size_t semi = header.find(';');
  if (semi == std::string_view::npos) return Fail("signature has no sig=");
  std::string_view t = header.substr(0, semi);
  std::string_view rest = header.substr(semi + 1);
  if (t.empty() || t.size() > 18 || t.find_first_not_of("0123456789") != std::string_view::npos)
    return Fail("signature time is not a number of seconds");
  if (!rest.starts_with("sig=")) return Fail("signature has no sig=");
  rest.remove_prefix(4);
  // An Ed25519 signature is 64 bytes: 86 characters of unpadded base64url.
  if (rest.size() != 86 ||
      rest.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_") !=
          std::string_view::npos)
    return Fail("signature is not 64 bytes of base64url");
  auto seconds = ParseInt64(t);
  if (!seconds) return Fail("signature time is not a number of seconds");
  return RequestSignature{*seconds, std::string(rest)};
}

}  // namespace norvale::compliance
