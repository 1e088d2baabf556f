// The fixed-grid ticker on Asio's steady_timer.

#include "internal/base/grid_ticker.h"

#include <asio/error.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <utility>

namespace norvale {

TickGrid::TickGrid(Clock::time_point origin, Clock::duration period)
    : origin_(origin), period_(period), last_(origin) {}

TickGrid::Clock::time_point TickGrid::NextDue(Clock::time_point now) {
  auto next = last_ + period_;
  if (next > now) {
    last_ = next;
    return next;
  }
  // Late: one tick now, standing for the latest grid point reached.
  last_ = origin_ + ((now - origin_) / period_) * period_;
  return now;
}

struct GridTicker::State : std::enable_shared_from_this<State> {
  State(asio::io_context& io, Clock::duration period, std::function<void()> work,
        Clock::time_point origin)
      : timer(io), grid(origin, period), tick(std::move(work)) {}

  void arm() {
    timer.expires_at(grid.NextDue(Clock::now()));
    // A wait that had already ended when the ticker went away still
    // completes, so the handler holds the state only weakly.
    timer.async_wait([weak = weak_from_this()](const asio::error_code& ec) {
      auto self = weak.lock();
      if (ec || !self || self->stopped) return;
      self->tick();
      if (!self->stopped) self->arm();
    });
  }

  asio::steady_timer timer;
  TickGrid grid;
  std::function<void()> tick;
  bool stopped = false;
};

GridTicker::GridTicker(asio::io_context& io, Clock::duration period, std::function<void()> tick,
                       Clock::time_point origin)
    : state_(std::make_shared<State>(io, period, std::move(tick), origin)) {}

GridTicker::~GridTicker() { Stop(); }

void GridTicker::Start() {
  state_->stopped = false;
  state_->arm();
}

void GridTicker::Stop() {
  state_->stopped = true;
  state_->timer.cancel();
}

}  // namespace norvale
