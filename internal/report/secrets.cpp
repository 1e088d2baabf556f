// Tokens, their stored hashes and password hashing, over libsodium.

#include "internal/report/secrets.h"

#include <sodium.h>

#include "internal/compliance/signer.h"

namespace norvale::report {

namespace nc = norvale::compliance;

std::string newSecret(std::string_view prefix) {
  nc::initSodium();
  std::string bytes(32, '\0');
  randombytes_buf(bytes.data(), bytes.size());
  return std::string(prefix) + nc::base64url(bytes);
}

std::string secretHash(std::string_view secret) { return nc::sha256Base64(secret); }

Result<std::string> hashPassword(std::string_view password) {
  nc::initSodium();
  char hash[crypto_pwhash_STRBYTES];
  if (crypto_pwhash_str(hash, password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                        crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0)
    return Fail("out of memory hashing the password");
  return std::string(hash);
}

bool passwordMatches(std::string_view storedHash, std::string_view password) {
  // crypto_pwhash_str_verify reads a C string.
  std::string stored(storedHash);
  return !stored.empty() &&
         crypto_pwhash_str_verify(stored.c_str(), password.data(), password.size()) == 0;
}

}  // namespace norvale::report
