// The event loop's own clock: Asio timers on the steady clock.

#include "cmd/norvale-dns-bridge/loop_clock.h"

#include <asio/steady_timer.hpp>

namespace norvale::bridge {

namespace {

class TimerAlarm final : public Alarm {
 public:
  explicit TimerAlarm(asio::io_context& io) : timer_(io) {}
  ~TimerAlarm() override { *alive_ = false; }

  void Set(Clock::time_point when, std::function<void()> fn) override {
    fn_ = std::move(fn);
    ++generation_;
    timer_.expires_at(when);
    timer_.async_wait([this, alive = alive_, gen = generation_](const asio::error_code& ec) {
      // A wait that was replaced or cancelled may still complete without an
      // error when it was already due: the generation tells.
      if (ec || !*alive || gen != generation_) return;
      auto fn = std::move(fn_);
      fn_ = nullptr;
      fn();
    });
  }

  void Cancel() override {
    ++generation_;
    fn_ = nullptr;
    timer_.cancel();
  }

 private:
  asio::steady_timer timer_;
  std::function<void()> fn_;
  uint64_t generation_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace

std::unique_ptr<Alarm> SteadyLoopClock::NewAlarm() { return std::make_unique<TimerAlarm>(io_); }

}  // namespace norvale::bridge
