#pragma once

// Timing of the watchdog's loop, kept free of real clocks so that the rules
// can be checked by feeding it instants.

#include <chrono>
#include <optional>

namespace norvale::watchdog {

using Clock = std::chrono::steady_clock;

// A tick source on a fixed grid: ticks fall due at origin + k*period (k >= 1)
// however long the work between two looks takes. A tick that falls due
// while nobody looks is held; a source holds at most one tick, and further
// ticks that fall due meanwhile are dropped.
class TickSource {
 public:
  TickSource(Clock::time_point origin, Clock::duration period);

  // Brings the source up to `now`: holds a tick when a grid point has been
  // reached since the last look.
  void Advance(Clock::time_point now);
  bool Held() const { return held_; }
  // Serves the held tick.
  void Take() { held_ = false; }
  // The next grid point that has not yet been reached.
  Clock::time_point NextDue() const { return next_; }
  void Stop() { stopped_ = true, held_ = false; }
  bool Stopped() const { return stopped_; }

 private:
  Clock::time_point origin_;
  Clock::duration period_;
  Clock::time_point next_;
  bool held_ = false;
  bool stopped_ = false;
};

// What the loop serves next.
enum class Work { Repair, Heartbeat, Signal };

// The loop's choice among its three sources: the repair ticks, the
// heartbeat ticks and the queue of caught signals. One thing at a time, and
// no source has priority: the sources take turns when several are ready.
class Scheduler {
 public:
  Scheduler(Clock::time_point start, Clock::duration repair_period,
            Clock::duration heartbeat_period);

  // The work to serve at `now`, or nothing when no source is ready. A tick
  // that is returned counts as served.
  std::optional<Work> Next(Clock::time_point now, bool signal_pending);
  // How long the loop may wait at `now` before the next tick falls due.
  Clock::duration WaitFor(Clock::time_point now) const;

  // Stops the heartbeat ticks, then the repair ticks.
  void Stop();

 private:
  TickSource repair_;
  TickSource heartbeat_;
  int turn_ = 0;  // the source looked at first in the next choice
};

}  // namespace norvale::watchdog
