#include "cmd/norvale-watchdog/ticker.h"

#include <algorithm>
#include <functional>
#include <vector>

#include <gtest/gtest.h>

namespace norvale::watchdog {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

const Clock::time_point kStart{};  // the instant the tick sources start

struct Served {
  Work work;
  milliseconds at;  // since kStart
  bool operator==(const Served&) const = default;
};

// Drives a scheduler the way the loop does, on a fake clock: serve what is
// ready, let the work take its time, otherwise sleep until the next tick.
std::vector<Served> simulate(milliseconds until,
                             const std::function<milliseconds(const Served&)>& cost,
                             const std::function<bool(milliseconds)>& signal_at = nullptr) {
  Scheduler sched(kStart, seconds(3), seconds(30));
  std::vector<Served> served;
  Clock::time_point now = kStart;
  while (now - kStart < until) {
    auto at = std::chrono::duration_cast<milliseconds>(now - kStart);
    bool signal = signal_at && signal_at(at);
    if (auto work = sched.Next(now, signal)) {
      served.push_back({*work, at});
      now += cost(served.back());
    } else {
      now += sched.WaitFor(now);
    }
  }
  return served;
}

std::vector<long> repairTimes(const std::vector<Served>& served) {
  std::vector<long> ms;
  for (const auto& s : served) {
    if (s.work == Work::Repair) ms.push_back(static_cast<long>(s.at.count()));
  }
  return ms;
}

TEST(SchedulerTest, RepairTicksStayOnTheirGrid) {
  struct Case {
    const char* name;
    std::function<milliseconds(const Served&)> cost;
    milliseconds until;
    std::vector<long> want;  // repair ticks served before `until`, in ms
  };
  const std::vector<Case> cases = {
      {"short passes keep the grid, not the pass length",
       [](const Served&) { return milliseconds(500); },
       seconds(16),
       {3000, 6000, 9000, 12000, 15000}},
      {"a 20 s pass is followed by exactly one tick, then the grid resumes",
       [](const Served& s) { return s.at == milliseconds(3000) ? seconds(20) : milliseconds(100); },
       seconds(29),
       {3000, 23000, 24000, 27000}},
      {"passes longer than the interval run back to back without a backlog",
       [](const Served&) { return seconds(4); },
       seconds(16),
       {3000, 7000, 11000, 15000}},
      {"a pass ending exactly on a grid point is followed by that point's tick",
       [](const Served& s) { return s.at == milliseconds(3000) ? seconds(3) : milliseconds(0); },
       seconds(16),
       {3000, 6000, 9000, 12000, 15000}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(repairTimes(simulate(c.until, c.cost)), c.want) << c.name;
  }
}

TEST(SchedulerTest, FirstTicksComeOnePeriodAfterStart) {
  Scheduler sched(kStart, seconds(3), seconds(30));
  EXPECT_EQ(sched.Next(kStart, false), std::nullopt);
  EXPECT_EQ(sched.WaitFor(kStart), seconds(3));
  EXPECT_EQ(sched.Next(kStart + milliseconds(2999), false), std::nullopt);
  EXPECT_EQ(sched.Next(kStart + seconds(3), false), Work::Repair);

  auto served = simulate(seconds(61), [](const Served&) { return milliseconds(10); });
  std::vector<long> heartbeats;
  for (const auto& s : served) {
    if (s.work == Work::Heartbeat) heartbeats.push_back(static_cast<long>(s.at.count()));
  }
  // At 30 s the repair tick and the heartbeat tick fall due together; one
  // of them waits for the other's work (10 ms).
  ASSERT_EQ(heartbeats.size(), 2u);
  EXPECT_GE(heartbeats[0], 30000);
  EXPECT_LE(heartbeats[0], 30010);
  EXPECT_GE(heartbeats[1], 60000);
  EXPECT_LE(heartbeats[1], 60010);
}

TEST(SchedulerTest, HeartbeatHoldsOneTickDuringALongPass) {
  // One pass from 3 s to 95 s spans three heartbeat grid points (30, 60, 90):
  // one heartbeat is served after it, not three.
  auto served = simulate(seconds(100), [](const Served& s) {
    return s.at == milliseconds(3000) ? seconds(92) : milliseconds(0);
  });
  int heartbeats = 0;
  for (const auto& s : served) heartbeats += s.work == Work::Heartbeat;
  EXPECT_EQ(heartbeats, 1);
}

TEST(SchedulerTest, NoSourceHasPriority) {
  // All three ready at once: each is served once within three choices,
  // whichever comes first.
  Scheduler sched(kStart, seconds(3), seconds(30));
  auto t = kStart + seconds(30);
  std::vector<Work> order;
  for (int i = 0; i < 3; ++i) {
    bool signal = std::find(order.begin(), order.end(), Work::Signal) == order.end();
    auto work = sched.Next(t, signal);
    ASSERT_TRUE(work.has_value());
    order.push_back(*work);
  }
  std::sort(order.begin(), order.end());
  EXPECT_EQ(order, (std::vector<Work>{Work::Repair, Work::Heartbeat, Work::Signal}));
  EXPECT_EQ(sched.Next(t, false), std::nullopt);

  // A stream of signals does not starve the ticks, nor the ticks the signals.
  auto served = simulate(
      seconds(31), [](const Served&) { return milliseconds(1000); },
      [](milliseconds) { return true; });
  auto repairs = repairTimes(served);
  int signals = 0;
  for (const auto& s : served) signals += s.work == Work::Signal;
  EXPECT_EQ(repairs.size(), 10u);  // 3, 6, ..., 30 s
  EXPECT_GE(signals, 10);
}

TEST(SchedulerTest, StopEndsBothSources) {
  Scheduler sched(kStart, seconds(3), seconds(30));
  sched.Stop();
  EXPECT_EQ(sched.Next(kStart + seconds(60), false), std::nullopt);
  EXPECT_EQ(sched.WaitFor(kStart), Clock::duration::max());
  EXPECT_EQ(sched.Next(kStart + seconds(60), true), Work::Signal);
}

}  // namespace
}  // namespace norvale::watchdog
