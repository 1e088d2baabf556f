#pragma once

// The daemons' periodic work: ticks on a fixed grid (origin + k * period),
// never a backlog. A tick whose work overruns the next grid point is
// followed at once by one more tick; the other points it covered are
// dropped, and the grid itself never drifts.

#include <chrono>
#include <functional>
#include <memory>

namespace asio {
class io_context;
}

namespace norvale {

// The grid's arithmetic, free of real clocks so that it can be checked by
// feeding it instants.
class TickGrid {
 public:
  using Clock = std::chrono::steady_clock;

  TickGrid(Clock::time_point origin, Clock::duration period);

  // When the next tick is due, asked at `now` (when the previous tick's work
  // is done, or at the start): the next grid point after the last tick's, or
  // `now` itself when that point has already been reached. In that case the
  // tick stands for the latest grid point reached, and those before it are
  // dropped.
  Clock::time_point NextDue(Clock::time_point now);

 private:
  Clock::time_point origin_;
  Clock::duration period_;
  Clock::time_point last_;  // the grid point of the latest tick handed out
};

// A TickGrid driven by a steady_timer on an Asio loop: `tick` runs on the
// loop's thread, one call at a time.
class GridTicker {
 public:
  using Clock = TickGrid::Clock;

  GridTicker(asio::io_context& io, Clock::duration period, std::function<void()> tick,
             Clock::time_point origin = Clock::now());
  ~GridTicker();
  GridTicker(const GridTicker&) = delete;
  GridTicker& operator=(const GridTicker&) = delete;

  // Arms the first tick, due one period after the origin.
  void Start();
  // No tick runs after this; may be called from inside `tick`.
  void Stop();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace norvale
