/*
 * Checks signing against fixed known-answer Ed25519 vectors and checks the exact base64 forms. It
 * then exercises the key files in a fresh temporary directory per test: creation with sizes, modes
 * and no leftovers, reloading, refusal of wrong-length or unreadable key files, and six concurrent
 * first starts that must agree on one key.
 */
#include "internal/compliance/signer.h"

#include <sodium.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <thread>

#include "internal/compliance/test_support.h"

namespace norvale::compliance {
namespace {

std::string fromHex(std::string_view hex) {
  // Two hex digits make one byte, so a 64-digit seed gives 32 bytes.
  std::string out(hex.size() / 2, '\0');
  sodium_hex2bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), hex.data(), hex.size(),
                 nullptr, nullptr, nullptr);
  return out;
}

TEST(Signer, Rfc8032Vectors) {
  struct Vector {
    std::string_view seed, pub, msg, sig;
  };
  // Each entry holds the seed, expected public key, message and expected signature as hex. The
  // first message is empty, so signing zero bytes is covered.
  const Vector vectors[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf"
       "9b46bd25bf5f0595bbe24"
       "655141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f"
       "11d8c387b2eaeb4302aeeb0"
       "0d291612bb0c00"},
      {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
       "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984"
       "dc6594a7c15e9716ed28dc0"
       "27beceea1ec40a"},
      {"833fe62409237b9d62ec77587520911e9a759cec1d19755b7da901b96dca3d42",
       "ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf",
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3f"
       "eebbd454d4423643ce80e2a"
       "9ac94fa54ca49f",
       "dc2a4459e7369633a52b1bf277839a00201009a3efbf3ecb69bea2186c26b58909351fc9ac90b3ecfdfbc7c6643"
       "1e0303dca179c138ac17ad9"
       "bef1177331a704"},
  };
  for (const auto& v : vectors) {
    KeyPair kp = keyPairFromSeed(fromHex(v.seed));
    EXPECT_EQ(publicKeyBase64(kp.pub), base64url(fromHex(v.pub)));
    std::string sig = sign(kp.priv, fromHex(v.msg));
    // 64 signature bytes in unpadded base64 take 86 characters: 21 groups of three bytes give 84,
    // and the last byte adds 2.
    EXPECT_EQ(sig.size(), 86u);
    EXPECT_EQ(sig, base64url(fromHex(v.sig))) << v.seed;
    EXPECT_TRUE(verifySignature(kp.pub, fromHex(v.msg), sig));
    // Appending one byte to the message must make the same signature fail.
    EXPECT_FALSE(verifySignature(kp.pub, fromHex(v.msg) + "x", sig));
  }
}

TEST(Signer, Base64UrlWithoutPadding) {
  // The bytes 0xfb 0xff split into the six-bit values 62, 63 and 60, which the URL-safe alphabet
  // writes as '-', '_' and '8'; no '=' is added.
  EXPECT_EQ(base64url("\xfb\xff"), "-_8");
  EXPECT_EQ(sha256Base64("abc"), "ungWv48Bz-pBQUDeXa4iI7ADYaOWF3qctBD_YfIAFa0");
  auto back = base64urlDecode("-_8");
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, "\xfb\xff");
  // Padding is refused, and so are the standard alphabet's '+' and '/' on the next line.
  EXPECT_FALSE(base64urlDecode("-_8="));
  EXPECT_FALSE(base64urlDecode("+/8"));
}

class KeyFiles : public ::testing::Test {
 protected:
  testing::TempDir tmp;
  // generateKey creates this directory itself; tests that write a key file first create it with
  // mkdirAllForTest.
  std::string dir = tmp / "norvale";  // missing until the key is made
  std::string key = dir + "/device.key";
  std::string pub = dir + "/device.pub";
  bool mkdirAllForTest() { return ::mkdir(dir.c_str(), 0755) == 0; }
};

TEST_F(KeyFiles, FreshDeviceCreatesBothFiles) {
  auto kp = loadOrGenerateKey(key, pub);
  ASSERT_TRUE(kp) << kp.error().Text();
  struct stat st {};
  ASSERT_EQ(::stat(key.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 32);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(pub.c_str(), &st), 0);
  // 43 base64 characters plus the line feed.
  EXPECT_EQ(st.st_size, 44);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(*ReadFile(pub), publicKeyBase64(kp->pub) + "\n");
  // The private key is the seed followed by the public key.
  EXPECT_EQ(std::string(kp->priv.begin(), kp->priv.begin() + 32), *ReadFile(key));
  EXPECT_TRUE(std::equal(kp->pub.begin(), kp->pub.end(), kp->priv.begin() + 32));

  // Loading again gives the same pair, and no temporary file is left.
  auto again = loadOrGenerateKey(key, pub);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->pub, kp->pub);
  // nftw takes a plain function pointer, so the counting lambda cannot capture; a static counter,
  // reset before the walk, carries the count.
  static int entries;
  entries = 0;
  ::nftw(
      dir.c_str(), [](const char*, const struct stat*, int, struct FTW*) { return ++entries, 0; },
      4, FTW_PHYS);
  // A temporary file left by either the key write or the public key write would raise the count
  // above three.
  EXPECT_EQ(entries, 3);  // the directory and the two key files
}

TEST_F(KeyFiles, ExistingSeedLoadsWithoutWritingPub) {
  ASSERT_TRUE(mkdirAllForTest());
  std::string seed(32, '\x07');
  ASSERT_TRUE(WriteFile(key, seed, 0600));
  auto kp = loadOrGenerateKey(key, pub);
  ASSERT_TRUE(kp);
  EXPECT_EQ(kp->pub, keyPairFromSeed(seed).pub);
  // Loading an existing seed never writes device.pub; only generateKey does.
  EXPECT_NE(::access(pub.c_str(), F_OK), 0);
}

TEST_F(KeyFiles, WrongLengthIsRefusedAndKept) {
  ASSERT_TRUE(mkdirAllForTest());
  // Lengths just below and above 32, empty, and 64 (a full private key's size) must all fail with
  // the same message and leave the file as it was.
  for (size_t len : {0, 31, 33, 64}) {
    std::string content(len, 'k');
    ASSERT_TRUE(WriteFile(key, content, 0600));
    auto kp = loadOrGenerateKey(key, pub);
    ASSERT_FALSE(kp);
    EXPECT_EQ(kp.error().Text(), fmt::format("key file has wrong length {} (want 32)", len));
    EXPECT_EQ(*ReadFile(key), content);
  }
}

TEST_F(KeyFiles, UnreadableKeyIsAnErrorNotANewKey) {
  // A directory where the key should be cannot be read, even by root.
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  // A directory at the key path gives a read error other than not-existing, which must fail with a
  // "read key: " prefix rather than make a new key.
  ASSERT_EQ(::mkdir(key.c_str(), 0755), 0);
  auto kp = loadOrGenerateKey(key, pub);
  ASSERT_FALSE(kp);
  EXPECT_EQ(kp.error().Text().rfind("read key: ", 0), 0u) << kp.error().Text();
  EXPECT_NE(::access(pub.c_str(), F_OK), 0);
}

TEST_F(KeyFiles, ConcurrentFirstStartsAgreeOnOneKey) {
  for (int round = 0; round < 20; ++round) {
    ::unlink(key.c_str());
    ::unlink(pub.c_str());
    std::vector<PublicKey> got(6);
    std::vector<char> ok(6);
    {
      // The jthreads join when this block ends, so every result is stored before it is compared.
      std::vector<std::jthread> threads;
      for (size_t i = 0; i < got.size(); ++i) {
        threads.emplace_back([&, i] {
          auto kp = loadOrGenerateKey(key, pub);
          ok[i] = kp.has_value();
          if (kp) got[i] = kp->pub;
        });
      }
    }
    // Reading back from disk gives the pair that actually won, which every thread must have
    // returned.
    auto onDisk = loadOrGenerateKey(key, pub);
    ASSERT_TRUE(onDisk);
    for (size_t i = 0; i < got.size(); ++i) {
      ASSERT_TRUE(ok[i]);
      EXPECT_EQ(got[i], onDisk->pub) << "round " << round << " caller " << i;
    }
  }
}

}  // namespace
}  // namespace norvale::compliance
