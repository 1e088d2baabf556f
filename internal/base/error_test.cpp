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

TEST(ErrorTest, KindIsFoundThroughWrapsAndNotInvented) {
  struct Case {
    Error error;
    ErrorKind kind;
  };
  const Case cases[] = {
      {Error("plain"), ErrorKind::None},
      {Error::Sys("open /x", ENOENT), ErrorKind::None},
      {Error(ErrorKind::NotFound, "no key").Wrap("upload").Wrap("device a"), ErrorKind::NotFound},
      {Error(ErrorKind::Unavailable, "db down").Wrap("read"), ErrorKind::Unavailable},
      // The outermost link with a kind wins: a refusal that was caused by an
      // unreachable database is still a refusal to the caller.
      {Error(ErrorKind::Unavailable, "db down").Wrap(ErrorKind::Refused, "check"),
       ErrorKind::Refused},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.Kind(), c.kind) << c.error.Text();
    if (c.kind != ErrorKind::None) {
      EXPECT_TRUE(c.error.Is(c.kind)) << c.error.Text();
    }
    EXPECT_FALSE(c.error.Is(ErrorKind::Overloaded)) << c.error.Text();
  }
  // Wrapping keeps the text and the kind apart: no text comparison needed.
  Error e = Error(ErrorKind::Overloaded, "in flight at bound").Wrap("forward");
  EXPECT_EQ(e.Text(), "forward: in flight at bound");
  EXPECT_TRUE(e.Is(ErrorKind::Overloaded));
}

}  // namespace
}  // namespace norvale
