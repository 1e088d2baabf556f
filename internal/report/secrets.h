#pragma once

// The server's secrets: bearer tokens, session and form tokens, and
// administrators' passwords. One place decides how each is made and kept.

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace norvale::report {

// A new random secret: 32 bytes as unpadded URL-safe base64 (43 characters)
// behind `prefix`.
std::string newSecret(std::string_view prefix = {});
// SHA-256 of a bearer token or a session cookie as stored.
std::string secretHash(std::string_view secret);

// A password as stored: a crypto_pwhash_str string (Argon2id with the
// interactive limits, salted).
Result<std::string> hashPassword(std::string_view password);
// Whether a password matches a stored hash; an empty hash matches nothing.
bool passwordMatches(std::string_view storedHash, std::string_view password);

}  // namespace norvale::report
