#include "internal/report/sha256.h"

#include <openssl/evp.h>
#include <sodium.h>

#include <memory>

namespace norvale::report {

namespace {

struct MdFree {
  void operator()(EVP_MD* md) const { EVP_MD_free(md); }
};
struct CtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// Fetched once: an implicit fetch on every digest would take libcrypto's
// global lock each time.
const EVP_MD* sha256Method() {
  static const std::unique_ptr<EVP_MD, MdFree> md(EVP_MD_fetch(nullptr, "SHA256", nullptr));
  return md.get();
}

}  // namespace

void Sha256Ready() { (void)sha256Method(); }

Sha256Digest Sha256(std::string_view bytes) {
  Sha256Digest out{};
  thread_local const std::unique_ptr<EVP_MD_CTX, CtxFree> ctx(EVP_MD_CTX_new());
  unsigned int n = 0;
  const EVP_MD* md = sha256Method();
  if (md && ctx && EVP_DigestInit_ex(ctx.get(), md, nullptr) == 1 &&
      EVP_DigestUpdate(ctx.get(), bytes.data(), bytes.size()) == 1 &&
      EVP_DigestFinal_ex(ctx.get(), out.data(), &n) == 1 && n == out.size())
    return out;
  // Never expected (SHA-256 is in libcrypto's default provider); the
  // portable digest gives the same bytes.
  crypto_hash_sha256(out.data(), reinterpret_cast<const unsigned char*>(bytes.data()),
                     bytes.size());
  return out;
}

}  // namespace norvale::report
