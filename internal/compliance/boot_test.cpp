#include "internal/compliance/boot.h"

#include <sodium.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "internal/compliance/test_support.h"

namespace norvale::compliance {
namespace {

TEST(BootTime, ParsesTheSecondsField) {
  struct Case {
    std::string output;
    int64_t want;
  };
  const Case cases[] = {
      {"{ sec = 1733000000, usec = 123456 } Sat Nov 30 20:53:20 2024\n", 1733000000},
      {"{ sec = 1426005997, usec = 0 } Tue Mar 10 11:46:37 2015\n", 1426005997},  // a Mac's
      {"{ sec=1733000000, usec=5 }", 1733000000},
      {"{ sec   =\t42, usec = 7 }", 42},
      {"{ usec = 99 }", 99},  // the first field whose name ends in "sec"
      {"nothing here", 0},
      {"sec = 99999999999999999999999", 0},  // overflow
      {"", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(parseBootTime(c.output), c.want) << c.output;
}

TEST(BootTime, RunsTheCommand) {
  testing::TempDir tmp;
  std::string sysctl = tmp / "sysctl";
  testing::writeFakeSysctl(sysctl, testing::kBootOutput);
  EXPECT_EQ(kernBootTimeSec(sysctl), 1733000000);
  testing::writeFakeSysctl(sysctl, testing::kBootOutput, 1);
  EXPECT_EQ(kernBootTimeSec(sysctl), 0);  // non-zero exit
  EXPECT_EQ(kernBootTimeSec(tmp / "missing"), 0);
}

TEST(BootID, KnownValueForBootTimeZero) {
  bootState s{0, "AAAAAAAAAAAAAAAAAAAAAA"};
  std::string text = "0:AAAAAAAAAAAAAAAAAAAAAA";
  unsigned char digest[32];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  char hex[65];
  sodium_bin2hex(hex, sizeof hex, digest, 32);
  EXPECT_EQ(bootIDOf(s), std::string(hex, 16));
  EXPECT_EQ(encodeBootState(s), R"({"boot_time_sec":0,"nonce":"AAAAAAAAAAAAAAAAAAAAAA"})");
}

class BootFile : public ::testing::Test {
 protected:
  void SetUp() override { testing::writeFakeSysctl(sysctl, testing::kBootOutput); }
  testing::TempDir tmp;
  std::string sysctl = tmp / "sysctl";
  std::string boot = tmp / "boot.json";
};

TEST_F(BootFile, CreatedThenReused) {
  std::string id = deriveBootID(sysctl, boot);
  EXPECT_EQ(id.size(), 16u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  auto saved = loadBootState(boot);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->BootTimeSec, 1733000000);
  EXPECT_EQ(saved->Nonce.size(), 22u);
  struct stat st {};
  ASSERT_EQ(::stat(boot.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  std::string before = *ReadFile(boot);
  EXPECT_EQ(deriveBootID(sysctl, boot), id);
  EXPECT_EQ(*ReadFile(boot), before);
}

TEST_F(BootFile, ReplacedAfterRebootOrDamage) {
  std::string first = deriveBootID(sysctl, boot);
  for (std::string_view content :
       {R"({"boot_time_sec":1,"nonce":"AAAAAAAAAAAAAAAAAAAAAA"})", "not json", ""}) {
    ASSERT_TRUE(WriteFile(boot, content, 0644));
    std::string id = deriveBootID(sysctl, boot);
    EXPECT_NE(id, first) << content;
    auto saved = loadBootState(boot);
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->BootTimeSec, 1733000000);
    EXPECT_EQ(bootIDOf(*saved), id);
  }
}

TEST_F(BootFile, UnknownBootTimeKeepsAZeroRecord) {
  testing::writeFakeSysctl(sysctl, "garbage");
  std::string id = deriveBootID(sysctl, boot);
  EXPECT_EQ(loadBootState(boot)->BootTimeSec, 0);
  EXPECT_EQ(deriveBootID(sysctl, boot), id);
}

}  // namespace
}  // namespace norvale::compliance
