/*
 * Wraps libsodium to provide unpadded URL-safe base64, SHA-256 digests and Ed25519 signatures, and
 * keeps the device key pair on disk. The key file holds only the 32-byte seed, and each load
 * rebuilds the full pair from it. That makes the public key file derived text, which
 * restorePublicKeyFile can rewrite. To create a key, generateKey writes the seed through a Storage
 * to a unique temporary name, syncs it and hard-links it to the key path, so concurrent first
 * starts settle on whichever seed links first. Only after the directory is synced is the public
 * key text written.
 */
#include "internal/compliance/signer.h"

#include <sodium.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "internal/base/file.h"
#include "internal/base/words.h"
#include "internal/compliance/files.h"
#include "internal/compliance/storage.h"

namespace norvale::compliance {

void initSodium() {
  static std::once_flag once;
  // call_once makes concurrent first callers wait until sodium_init has finished, so no thread
  // goes on with an uninitialised library.
  std::call_once(once, [] {
    if (sodium_init() < 0) std::abort();  // no usable random source: nothing can be signed safely
  });
}

std::string base64url(std::string_view bytes) { return Base64URL(bytes); }

Result<std::string> base64urlDecode(std::string_view text) {
  // Decoded bytes never outnumber the input characters, so text.size() bytes always suffice; the
  // string is shrunk to the real length afterwards.
  std::string out(text.size(), '\0');
  size_t len = 0;
  const char* end = nullptr;
  // sodium_base642bin stops at the first character it cannot use, such as '=' or '+', and reports
  // where through end. Comparing end with the end of the text rejects input that decoded only in
  // part.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_URLSAFE_NO_PADDING) != 0 ||
      end != text.data() + text.size()) {
    return Fail("invalid base64 text");
  }
  out.resize(len);
  return out;
}

std::string sha256Base64(std::string_view bytes) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  return base64url(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

std::string sign(const PrivateKey& priv, std::string_view msg) {
  unsigned char sig[crypto_sign_BYTES];
  crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(msg.data()), msg.size(),
                       priv.data());
  return base64url(std::string_view(reinterpret_cast<const char*>(sig), sizeof sig));
}

bool verifySignature(const PublicKey& pub, std::string_view msg, std::string_view sig) {
  auto raw = base64urlDecode(sig);
  // A decoded signature must be exactly crypto_sign_BYTES (64) long; any other length returns
  // false without calling libsodium.
  if (!raw || raw->size() != crypto_sign_BYTES) return false;
  return crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(raw->data()),
                                     reinterpret_cast<const unsigned char*>(msg.data()), msg.size(),
                                     pub.data()) == 0;
}

KeyPair keyPairFromSeed(std::string_view seed) {
  initSodium();
  KeyPair kp{};
  // Reads exactly 32 bytes from seed, so callers must pass kSeedSize bytes; keyFromFileContent
  // checks this for file content. The private key comes out as the seed followed by the public
  // key.
  crypto_sign_seed_keypair(kp.pub.data(), kp.priv.data(),
                           reinterpret_cast<const unsigned char*>(seed.data()));
  return kp;
}

std::string publicKeyBase64(const PublicKey& pub) {
  return base64url(std::string_view(reinterpret_cast<const char*>(pub.data()), pub.size()));
}

Result<PublicKey> parsePublicKeyFile(std::string_view content) {
  // One trailing line feed is dropped because publicKeyFileText adds one. A second line feed or a
  // carriage return is not in the alphabet and makes decoding fail.
  if (!content.empty() && content.back() == '\n') content.remove_suffix(1);
  auto raw = base64urlDecode(content);
  if (!raw) return Fail(raw.error().Wrap("public key"));
  if (raw->size() != kPublicKeySize) {
    return Fail(
        fmt::format("public key has wrong length {} (want {})", raw->size(), kPublicKeySize));
  }
  PublicKey pub{};
  std::copy(raw->begin(), raw->end(), pub.begin());
  return pub;
}

namespace {

Result<KeyPair> keyFromFileContent(const std::string& content) {
  // Length is the only check, since any 32 bytes form a valid seed. For example, files of 0, 31,
  // 33 or 64 bytes fail here and are left untouched, not replaced by a new key.
  if (content.size() != kSeedSize) {
    return Fail(fmt::format("key file has wrong length {} (want {})", content.size(), kSeedSize));
  }
  return keyPairFromSeed(content);
}

Result<KeyPair> loadKeyFile(const std::string& keyPath) {
  auto content = ReadFile(keyPath);
  if (!content) return Fail(content.error());
  return keyFromFileContent(*content);
}

}  // namespace

Result<KeyPair> loadOrGenerateKey(const std::string& keyPath, const std::string& pubPath,
                                  Storage& fs) {
  auto content = ReadFile(keyPath);
  if (!content) {
    // Only a missing file leads to a new key. Any other read error, such as a directory in the
    // key's place, fails, so an unreadable key is never overwritten.
    if (content.error().IsNotExist()) return generateKey(keyPath, pubPath, fs);
    return Fail(content.error().Wrap("read key"));
  }
  return keyFromFileContent(*content);
}

Result<KeyPair> generateKey(const std::string& keyPath, const std::string& pubPath, Storage& fs) {
  // The directory must exist before the temporary file can be created beside the key.
  if (auto made = mkdirAll(dirOf(keyPath), 0755); !made) return Fail(made.error().Wrap("mkdir"));
  initSodium();
  // The local seed is wiped once written, but kp still holds it as the first half of priv.
  unsigned char seed[kSeedSize];
  randombytes_buf(seed, sizeof seed);
  std::string_view seedView(reinterpret_cast<const char*>(seed), sizeof seed);
  KeyPair kp = keyPairFromSeed(seedView);

  // The seed is written to a private temporary file and then linked into
  // place: link() never replaces an existing file, so when two programs
  // start together on a fresh device exactly one seed becomes device.key and
  // the other program adopts it instead of signing with a key nobody keeps.
  std::string tmp = fmt::format("{}.tmp-{}-{}", keyPath, ::getpid(), randombytes_random());
  auto fd = fs.Open(tmp, Storage::OpenMode::CreateNew, 0600);
  if (!fd) return Fail(fd.error().Wrap("write key"));
  auto written = fs.Write(*fd, seedView);
  // On stable storage before it is linked into place: a key file that a
  // crash leaves empty would stop every later start.
  if (written) written = fs.Sync(*fd);
  sodium_memzero(seed, sizeof seed);
  auto closed = fs.Close(*fd);
  if (!written || !closed) {
    ::unlink(tmp.c_str());
    return Fail((written ? closed.error() : written.error()).Wrap("write key"));
  }
  auto linked = fs.Link(tmp, keyPath);
  (void)fs.Remove(tmp);  // a leftover name costs 32 bytes, never a wrong key
  // EEXIST means another caller linked its seed first. This caller's fresh pair is dropped and the
  // winner's file is read back, so every caller returns the same key.
  if (!linked && linked.error().Errno() == EEXIST) {
    auto winner = loadKeyFile(keyPath);
    if (!winner) return Fail(winner.error().Wrap("read key"));
    return winner;
  }
  if (!linked) return Fail(linked.error().Wrap("write key"));

  // The key's name is durable before anything can be signed with it.
  if (auto synced = fs.SyncDir(dirOf(keyPath)); !synced) {
    return Fail(synced.error().Wrap("write key"));
  }
  // The public key is written only after the key's name is durable; a crash before this leaves
  // device.pub missing, which restorePublicKeyFile repairs.
  if (auto pub = replaceFileDurably(fs, pubPath, publicKeyFileText(kp.pub), 0644); !pub) {
    return Fail(pub.error().Wrap("write pubkey"));
  }
  return kp;
}

// 43 base64 characters for 32 bytes plus the line feed, 44 bytes in all.
std::string publicKeyFileText(const PublicKey& pub) { return publicKeyBase64(pub) + "\n"; }

Result<bool> restorePublicKeyFile(Storage& fs, const std::string& pubPath, const PublicKey& pub) {
  std::string want = publicKeyFileText(pub);
  auto have = ReadFile(pubPath);
  // false means the file already matched and nothing was written; a file with other or cut-short
  // content falls through and is rewritten.
  if (have && *have == want) return false;
  // A missing file is expected after a crash and is rewritten; any other read error is returned.
  if (!have && !have.error().IsNotExist()) return Fail(have.error().Wrap("read pubkey"));
  if (auto st = replaceFileDurably(fs, pubPath, want, 0644); !st) {
    return Fail(st.error().Wrap("write pubkey"));
  }
  return true;
}

}  // namespace norvale::compliance
