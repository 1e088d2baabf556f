#include "internal/base/error.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace norvale {
namespace {

TEST(ErrorTest, WrapKeepsCauseAndJoinsText) {
  Error base = Error::Sys("open /x", ENOENT);
  Error wrapped = base.Wrap("open ledger").Wrap("start");
  EXPECT_EQ(wrapped.Text(), "start: open ledger: open /x: No such file or directory");
  EXPECT_TRUE(wrapped.IsNotExist());
  ASSERT_NE(wrapped.Cause(), nullptr);
  EXPECT_EQ(wrapped.Cause()->Message(), "open ledger");
  EXPECT_EQ(fmt::format("{}", wrapped), wrapped.Text());
}

TEST(ErrorTest, NotExistOnlyForEnoent) {
  EXPECT_FALSE(Error::Sys("open /x", EACCES).Wrap("ctx").IsNotExist());
  EXPECT_FALSE(Error("plain").IsNotExist());
  EXPECT_TRUE(Error::Sys("open /x", EACCES).Wrap("ctx").Is(EACCES));
}

}  // namespace
}  // namespace norvale
