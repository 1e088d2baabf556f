#pragma once

// Digests, signatures and the device key pair.

#include <array>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/compliance/storage.h"

namespace norvale::compliance {

inline constexpr size_t kSeedSize = 32;
inline constexpr size_t kPublicKeySize = 32;
inline constexpr size_t kPrivateKeySize = 64;  // seed followed by public key

using PrivateKey = std::array<unsigned char, kPrivateKeySize>;
using PublicKey = std::array<unsigned char, kPublicKeySize>;

struct KeyPair {
  PrivateKey priv;
  PublicKey pub;
};

// Unpadded URL-safe base64 and its inverse (nullopt-like failure on bad input).
std::string base64url(std::string_view bytes);
Result<std::string> base64urlDecode(std::string_view text);

// SHA-256 of bytes as unpadded URL-safe base64 (43 characters).
std::string sha256Base64(std::string_view bytes);

// Ed25519 signature of msg, as unpadded URL-safe base64 (86 characters).
std::string sign(const PrivateKey& priv, std::string_view msg);
// Whether sig (base64 text) is a valid signature of msg under pub.
bool verifySignature(const PublicKey& pub, std::string_view msg, std::string_view sig);

// The key pair whose seed is the given 32 bytes.
KeyPair keyPairFromSeed(std::string_view seed);

std::string publicKeyBase64(const PublicKey& pub);
// The 32-byte key of a device.pub text (43 base64 characters, one optional
// trailing line feed).
Result<PublicKey> parsePublicKeyFile(std::string_view content);

// Loads the key pair from keyPath, or creates one (seed in keyPath, mode
// 0600; public key text in pubPath, mode 0644) when keyPath does not exist.
// An existing key file is never replaced: when another program creates it
// first, its key is loaded and used. A created key is on stable storage
// before it is returned.
Result<KeyPair> loadOrGenerateKey(const std::string& keyPath, const std::string& pubPath,
                                  Storage& fs = systemStorage());
Result<KeyPair> generateKey(const std::string& keyPath, const std::string& pubPath,
                            Storage& fs = systemStorage());

// The content of a device.pub file: the public key in base64 and a line feed.
std::string publicKeyFileText(const PublicKey& pub);
// Rewrites pubPath (durably, never half-written) unless it already holds
// the key's text; true when it had to. A crash while a new key was being
// stored can leave device.pub missing or cut short behind a whole key file.
Result<bool> restorePublicKeyFile(Storage& fs, const std::string& pubPath, const PublicKey& pub);

// Makes sure libsodium is initialised; safe to call from any thread.
void initSodium();

}  // namespace norvale::compliance
