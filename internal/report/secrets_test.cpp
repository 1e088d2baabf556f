// Tokens and password hashes as the server makes and checks them.

#include "internal/report/secrets.h"

#include <gtest/gtest.h>

#include <set>

namespace norvale::report {
namespace {

TEST(Secrets, NewSecretsAreUnpaddedUrlSafeAndFresh) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    std::string s = newSecret("nvr_");
    ASSERT_EQ(s.size(), 4u + 43u) << s;
    EXPECT_TRUE(s.starts_with("nvr_")) << s;
    EXPECT_EQ(
        s.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", 4),
        std::string::npos)
        << s;
    EXPECT_TRUE(seen.insert(s).second) << s;
  }
  // Cookies and form tokens are bare: the sign-in form checks for 43 characters.
  EXPECT_EQ(newSecret().size(), 43u);
}

TEST(Secrets, StoredHashOfASecret) {
  // SHA-256 of "abc", unpadded URL-safe base64.
  EXPECT_EQ(secretHash("abc"), "ungWv48Bz-pBQUDeXa4iI7ADYaOWF3qctBD_YfIAFa0");
  EXPECT_NE(secretHash("nvr_a"), secretHash("nvr_b"));
}

TEST(Secrets, Passwords) {
  auto hash = hashPassword("correct horse battery");
  ASSERT_TRUE(hash) << hash.error().Text();
  auto again = hashPassword("correct horse battery");
  ASSERT_TRUE(again);
  EXPECT_NE(*hash, *again) << "each hash has its own salt";
  struct Case {
    std::string stored, password;
    bool match;
  };
  const Case cases[] = {
      {*hash, "correct horse battery", true},
      {*again, "correct horse battery", true},
      {*hash, "correct horse batterY", false},
      {*hash, "", false},
      {"", "", false},
      {"", "correct horse battery", false},
      {"not a hash", "correct horse battery", false},
      {hash->substr(0, hash->size() - 1), "correct horse battery", false},
  };
  for (const Case& c : cases) EXPECT_EQ(passwordMatches(c.stored, c.password), c.match) << c.stored;
}

}  // namespace
}  // namespace norvale::report
