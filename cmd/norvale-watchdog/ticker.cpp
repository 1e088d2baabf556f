#include "cmd/norvale-watchdog/ticker.h"

#include <algorithm>
#include <array>

namespace norvale::watchdog {

TickSource::TickSource(Clock::time_point origin, Clock::duration period)
    : origin_(origin), period_(period), next_(origin + period) {}

void TickSource::Advance(Clock::time_point now) {
  if (stopped_ || now < next_) return;
  held_ = true;
  // Skip every grid point up to now: those ticks found the one slot taken.
  auto passed = (now - origin_) / period_;
  next_ = origin_ + (passed + 1) * period_;
}

Scheduler::Scheduler(Clock::time_point start, Clock::duration repair_period,
                     Clock::duration heartbeat_period)
    : repair_(start, repair_period), heartbeat_(start, heartbeat_period) {}

std::optional<Work> Scheduler::Next(Clock::time_point now, bool signal_pending) {
  repair_.Advance(now);
  heartbeat_.Advance(now);
  const std::array<bool, 3> ready = {repair_.Held(), heartbeat_.Held(), signal_pending};
  for (int i = 0; i < 3; ++i) {
    int source = (turn_ + i) % 3;
    if (!ready[source]) continue;
    // The source just served goes to the back of the line.
    turn_ = (source + 1) % 3;
    switch (source) {
      case 0:
        repair_.Take();
        return Work::Repair;
      case 1:
        heartbeat_.Take();
        return Work::Heartbeat;
      default:
        return Work::Signal;
    }
  }
  return std::nullopt;
}

Clock::duration Scheduler::WaitFor(Clock::time_point now) const {
  auto wait = Clock::duration::max();
  for (const TickSource* source : {&repair_, &heartbeat_}) {
    if (source->Stopped()) continue;
    if (source->Held()) return Clock::duration::zero();
    wait = std::min(wait, std::max(Clock::duration::zero(), source->NextDue() - now));
  }
  return wait;
}

void Scheduler::Stop() {
  heartbeat_.Stop();
  repair_.Stop();
}

}  // namespace norvale::watchdog
