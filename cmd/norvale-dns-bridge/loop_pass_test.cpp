#include "cmd/norvale-dns-bridge/loop_pass.h"

#include <gtest/gtest.h>

#include <string>

namespace norvale::bridge {
namespace {

TEST(LoopPass, WithNoPassOpenTheWorkIsPostedToTheLoop) {
  asio::io_context io;
  int ran = 0;
  AtPassEnd(io, [&] { ++ran; });
  EXPECT_EQ(ran, 0);  // never at once
  io.poll();
  EXPECT_EQ(ran, 1);
}

TEST(LoopPass, WorkRunsOnceWhenTheOutermostScopeCloses) {
  asio::io_context io;
  std::string log;
  {
    PassScope outer;
    AtPassEnd(io, [&] {
      log += "a";
      // Deferred while the pass is closing: runs in the same round, not lost
      // and not left to a later poll.
      AtPassEnd(io, [&] { log += "c"; });
    });
    {
      PassScope inner;
      AtPassEnd(io, [&] { log += "b"; });
    }
    EXPECT_EQ(log, "");  // the inner scope does not end the pass
  }
  EXPECT_EQ(log, "abc");
  // Nothing was posted, and nothing is left over for the next pass.
  EXPECT_EQ(io.poll(), 0u);
  { PassScope next; }
  EXPECT_EQ(log, "abc");
}

}  // namespace
}  // namespace norvale::bridge
