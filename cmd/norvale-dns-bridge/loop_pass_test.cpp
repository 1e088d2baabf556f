#include "cmd/norvale-dns-bridge/loop_pass.h"

#include <gtest/gtest.h>

#include <string>

namespace norvale::bridge {
namespace {

TEST(LoopPass, NoOpenPassDeclinesAndKeepsTheWork) {
  int ran = 0;
  std::function<void()> work = [&] { ++ran; };
  EXPECT_FALSE(DeferToPassEnd(work));
  ASSERT_TRUE(work);  // still the caller's, to post instead
  work();
  EXPECT_EQ(ran, 1);
}

TEST(LoopPass, WorkRunsOnceWhenTheOutermostScopeCloses) {
  std::string log;
  {
    PassScope outer;
    std::function<void()> a = [&] {
      log += "a";
      // Deferred while the pass is closing: runs in the same round, not lost.
      std::function<void()> c = [&] { log += "c"; };
      EXPECT_TRUE(DeferToPassEnd(c));
    };
    EXPECT_TRUE(DeferToPassEnd(a));
    {
      PassScope inner;
      std::function<void()> b = [&] { log += "b"; };
      EXPECT_TRUE(DeferToPassEnd(b));
    }
    EXPECT_EQ(log, "");  // the inner scope does not end the pass
  }
  EXPECT_EQ(log, "abc");
  // Nothing is left over for the next pass.
  { PassScope next; }
  EXPECT_EQ(log, "abc");
  std::function<void()> late = [] {};
  EXPECT_FALSE(DeferToPassEnd(late));
}

}  // namespace
}  // namespace norvale::bridge
