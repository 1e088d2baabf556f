#pragma once

// Time as the upstream code sees it: "now" and one-shot alarms that fire on
// the event loop. The bridge uses the steady clock and Asio timers; tests
// use a manual clock (testing/manual_clock.h) so deadlines, liveness probes
// and idle closes can be stepped through without waiting.

#include <asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <memory>

#include "cmd/norvale-dns-bridge/doh_types.h"

namespace norvale::bridge {

using WallClock = std::chrono::system_clock;

class Alarm {
 public:
  virtual ~Alarm() = default;
  // Calls `fn` from the loop at `when` or soon after, replacing an earlier
  // setting. Never calls it from inside Set, nor after Cancel or the
  // alarm's destruction.
  virtual void Set(Clock::time_point when, std::function<void()> fn) = 0;
  virtual void Cancel() = 0;
};

class LoopClock {
 public:
  virtual ~LoopClock() = default;
  virtual Clock::time_point Now() const = 0;
  // The calendar clock. Beside Now() it shows a sleep of the machine: on
  // some systems the steady clock stands still while asleep.
  virtual WallClock::time_point WallNow() const = 0;
  virtual std::unique_ptr<Alarm> NewAlarm() = 0;
};

class SteadyLoopClock final : public LoopClock {
 public:
  explicit SteadyLoopClock(asio::io_context& io) : io_(io) {}
  Clock::time_point Now() const override { return Clock::now(); }
  WallClock::time_point WallNow() const override { return WallClock::now(); }
  std::unique_ptr<Alarm> NewAlarm() override;

 private:
  asio::io_context& io_;
};

}  // namespace norvale::bridge
