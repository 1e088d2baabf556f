#include "internal/base/grid_ticker.h"

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace norvale {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = TickGrid::Clock;

const Clock::time_point kStart{};

// Drives a grid the way a ticker does, on a fake clock: wait until the tick
// is due, do the work (which takes cost(tick start) long), ask again.
std::vector<long> tickTimes(milliseconds period, milliseconds until,
                            const std::function<milliseconds(milliseconds)>& cost) {
  TickGrid grid(kStart, period);
  std::vector<long> ticks;
  Clock::time_point now = kStart;
  for (;;) {
    Clock::time_point due = grid.NextDue(now);
    if (due - kStart >= until) return ticks;
    now = std::max(now, due);
    auto at = std::chrono::duration_cast<milliseconds>(now - kStart);
    ticks.push_back(static_cast<long>(at.count()));
    now += cost(at);
  }
}

TEST(TickGridTest, TicksStayOnTheirGrid) {
  struct Case {
    const char* name;
    milliseconds period;
    std::function<milliseconds(milliseconds)> cost;
    milliseconds until;
    std::vector<long> want;  // ticks served before `until`, in ms
  };
  const std::vector<Case> cases = {
      {"short work keeps the grid, not the work's length",
       seconds(3),
       [](milliseconds) { return milliseconds(500); },
       seconds(16),
       {3000, 6000, 9000, 12000, 15000}},
      {"a 20 s overrun is followed by exactly one tick, then the grid resumes",
       seconds(3),
       [](milliseconds at) { return at == milliseconds(3000) ? seconds(20) : milliseconds(100); },
       seconds(29),
       {3000, 23000, 24000, 27000}},
      {"work longer than the period runs back to back without a backlog",
       seconds(3),
       [](milliseconds) { return seconds(4); },
       seconds(16),
       {3000, 7000, 11000, 15000}},
      {"work ending exactly on a grid point is followed by that point's tick",
       seconds(3),
       [](milliseconds at) { return at == milliseconds(3000) ? seconds(3) : milliseconds(0); },
       seconds(16),
       {3000, 6000, 9000, 12000, 15000}},
      {"an overrun spanning three points of a 30 s grid gives one tick",
       seconds(30),
       [](milliseconds at) { return at == milliseconds(30000) ? seconds(65) : milliseconds(0); },
       seconds(125),
       {30000, 95000, 120000}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tickTimes(c.period, c.until, c.cost), c.want) << c.name;
  }
}

TEST(TickGridTest, FirstTickIsOnePeriodAfterTheOrigin) {
  TickGrid grid(kStart, seconds(7));
  EXPECT_EQ(grid.NextDue(kStart), kStart + seconds(7));

  // Start-up work that already covered the first point: one tick at once.
  TickGrid late(kStart, seconds(7));
  EXPECT_EQ(late.NextDue(kStart + seconds(16)), kStart + seconds(16));
  EXPECT_EQ(late.NextDue(kStart + seconds(17)), kStart + seconds(21));
}

// A loop that runs its first pass at once and asks the grid when that pass
// is done, as the ledger's uploader does: when the next pass runs, and the
// one after it if that one is short.
TEST(TickGridTest, AfterAStartUpPassTheGridHoldsWhateverItsLength) {
  struct Case {
    seconds passEnded;
    seconds runAt, then;
  };
  const Case cases[] = {
      {seconds(1), seconds(30), seconds(60)},    // a short pass waits for the grid point
      {seconds(29), seconds(30), seconds(60)},   // so does a long one
      {seconds(30), seconds(30), seconds(60)},   // ended on the grid point: at once
      {seconds(45), seconds(45), seconds(60)},   // overran one point: at once, then the grid
      {seconds(95), seconds(95), seconds(120)},  // overran three: one pass, not three
  };
  for (const auto& c : cases) {
    TickGrid grid(kStart, seconds(30));
    const auto runAt = grid.NextDue(kStart + c.passEnded);
    EXPECT_EQ(runAt, kStart + c.runAt) << c.passEnded.count();
    EXPECT_EQ(grid.NextDue(runAt), kStart + c.then) << c.passEnded.count();
  }
}

// A real loop: the ticker's work runs on it, and Stop() inside the work
// leaves the loop with nothing to wait for, so run() returns.
TEST(GridTickerTest, TicksUntilStoppedFromItsOwnWork) {
  asio::io_context io;
  // A guard, so that a ticker that never ticks fails instead of hanging.
  asio::steady_timer guard(io, seconds(30));
  guard.async_wait([&](const asio::error_code& ec) {
    if (!ec) io.stop();
  });
  int ticks = 0;
  GridTicker* self = nullptr;
  GridTicker ticker(io, milliseconds(5), [&] {
    if (++ticks == 3) {
      self->Stop();
      guard.cancel();
    }
    if (ticks > 3) io.stop();  // it went on ticking
  });
  self = &ticker;
  ticker.Start();
  io.run();
  EXPECT_EQ(ticks, 3);
}

}  // namespace
}  // namespace norvale
