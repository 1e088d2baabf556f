#pragma once

// A clock for tests: time moves only when the test says so, and alarms fire
// in order as it passes them.

#include <algorithm>
#include <vector>

#include "cmd/norvale-dns-bridge/loop_clock.h"

namespace norvale::bridge::testing {

class ManualClock final : public LoopClock {
 public:
  Clock::time_point Now() const override { return now_; }
  WallClock::time_point WallNow() const override { return wall_; }
  std::unique_ptr<Alarm> NewAlarm() override { return std::make_unique<ManualAlarm>(*this); }

  // Moves both clocks forward by `d`, firing every alarm due on the way at
  // its own time.
  void Advance(Clock::duration d) {
    const auto target = now_ + d;
    for (;;) {
      ManualAlarm* next = nullptr;
      for (ManualAlarm* a : alarms_) {
        if (a->fn_ && a->when_ <= target && (next == nullptr || a->when_ < next->when_)) next = a;
      }
      if (next == nullptr) break;
      if (next->when_ > now_) step(next->when_ - now_);
      auto fn = std::move(next->fn_);
      next->fn_ = nullptr;
      fn();
    }
    step(target - now_);
  }

  // The machine sleeps for `d`: the calendar moves, the steady clock does
  // not (as on systems whose steady clock stops during sleep).
  void Sleep(Clock::duration d) { wall_ += std::chrono::duration_cast<WallClock::duration>(d); }

  // Alarms that exist, and those of them set and not yet fired.
  size_t Alarms() const { return alarms_.size(); }
  size_t AlarmsSet() const {
    return static_cast<size_t>(
        std::ranges::count_if(alarms_, [](auto* a) { return bool(a->fn_); }));
  }

 private:
  class ManualAlarm final : public Alarm {
   public:
    explicit ManualAlarm(ManualClock& c) : clock_(c) { clock_.alarms_.push_back(this); }
    ~ManualAlarm() override { std::erase(clock_.alarms_, this); }
    void Set(Clock::time_point when, std::function<void()> fn) override {
      when_ = when;
      fn_ = std::move(fn);
    }
    void Cancel() override { fn_ = nullptr; }

    ManualClock& clock_;
    Clock::time_point when_;
    std::function<void()> fn_;
  };

  void step(Clock::duration d) {
    now_ += d;
    wall_ += std::chrono::duration_cast<WallClock::duration>(d);
  }

  Clock::time_point now_ = Clock::time_point() + std::chrono::hours(1000);
  WallClock::time_point wall_ = WallClock::time_point() + std::chrono::hours(500000);
  std::vector<ManualAlarm*> alarms_;
};

}  // namespace norvale::bridge::testing
