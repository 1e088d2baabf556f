// The pack pool stops only when nothing it was given is left undone: a
// block posted just before shutdown is still packed, and no thread
// outlives the pool.

#include "internal/report/pack_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

namespace norvale::report {
namespace {

TEST(PackPoolTest, StopsOnlyAfterRunningEverythingPosted) {
  constexpr int kWork = 200;
  std::atomic<int> ran{0};
  std::mutex mu;
  std::set<std::thread::id> threads;
  {
    PackPool pool(3);
    for (int i = 0; i < kWork; ++i)
      pool.post([&] {
        ++ran;
        std::lock_guard lock(mu);
        threads.insert(std::this_thread::get_id());
      });
  }
  EXPECT_EQ(ran.load(), kWork);
  EXPECT_FALSE(threads.contains(std::this_thread::get_id()));
}

}  // namespace
}  // namespace norvale::report
