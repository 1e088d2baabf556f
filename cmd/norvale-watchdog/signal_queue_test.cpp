#include "cmd/norvale-watchdog/signal_queue.h"

#include <signal.h>

#include <vector>

#include <gtest/gtest.h>

namespace norvale::watchdog {
namespace {

TEST(SignalQueueTest, KeepsOrderAndDropsBeyondFour) {
  SignalQueue q;
  ASSERT_TRUE(q.Open());
  ASSERT_TRUE(q.Catch({SIGUSR1, SIGUSR2}));
  EXPECT_FALSE(q.Pending());

  // raise() runs the handler before it returns, so all six are offered.
  for (int sig : {SIGUSR1, SIGUSR2, SIGUSR2, SIGUSR1, SIGUSR2, SIGUSR1}) ::raise(sig);
  std::vector<int> got;
  while (q.Pending()) got.push_back(q.Pop());
  EXPECT_EQ(got, (std::vector<int>{SIGUSR1, SIGUSR2, SIGUSR2, SIGUSR1}));

  // Served signals free their places again.
  ::raise(SIGUSR2);
  q.Wait(std::chrono::steady_clock::duration::max());
  ASSERT_TRUE(q.Pending());
  EXPECT_EQ(q.Pop(), SIGUSR2);
  EXPECT_FALSE(q.Pending());

  signal(SIGUSR1, SIG_DFL);
  signal(SIGUSR2, SIG_DFL);
}

}  // namespace
}  // namespace norvale::watchdog
