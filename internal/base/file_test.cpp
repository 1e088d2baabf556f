#include "internal/base/file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

namespace norvale {
namespace {

class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/norvale-file-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }
  std::string dir_;
};

TEST_F(FileTest, WriteThenReadRoundTrips) {
  std::string path = dir_ + "/f";
  ASSERT_TRUE(WriteFile(path, std::string("a\0b", 3), 0640));
  auto got = ReadFile(path);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, std::string("a\0b", 3));
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST_F(FileTest, MissingFileIsNotExist) {
  auto got = ReadFile(dir_ + "/none");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().IsNotExist());
}

// A named pipe at a watched path must give an error at once, not block the
// reader (a daemon pass) forever.
TEST_F(FileTest, NamedPipeIsRefusedWithoutBlocking) {
  std::string path = dir_ + "/fifo";
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  auto got = ReadFile(path);
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().Text().find("not a regular file"), std::string::npos) << got.error().Text();
}

TEST_F(FileTest, DirectoryIsAnError) {
  auto got = ReadFile(dir_);
  ASSERT_FALSE(got);
  EXPECT_FALSE(got.error().IsNotExist());
}

}  // namespace
}  // namespace norvale
