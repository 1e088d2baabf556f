// The delivery thread of one receiver.

#include "internal/report/delivery_queue.h"

#include <cerrno>

#include "internal/report/model.h"

namespace norvale::report {

// The thread is built last in the initializer list, so run starts only once every other member is
// ready; it then waits for the first alert.
DeliveryQueue::DeliveryQueue(std::string name, std::unique_ptr<AlertSender> sender,
                             DeliveryOptions opts, Logf log)
    : name_(std::move(name)),
      sender_(std::move(sender)),
      opts_(opts),
      log_(std::move(log)),
      thread_([this](std::stop_token stop) { run(stop); }) {}

// Stop is requested before the wake-up so that a thread blocked in either wait sees it. The
// jthread joins in its own destructor, after this body, so the sender and the queue outlive run.
DeliveryQueue::~DeliveryQueue() {
  thread_.request_stop();
  cv_.notify_all();
}

DeliveryFigures DeliveryQueue::figures() const {
  return {delivered_.load(), failedAttempts_.load(), givenUp_.load(), dropped_.load()};
}

void DeliveryQueue::say(std::string_view line) const {
  if (log_) log_(fmt::format("{}: {}", name_, line));
}

void DeliveryQueue::enqueue(const Alert& a) {
  {
    std::lock_guard lock(mu_);
    // When the queue is full the new alert is the one dropped, so alerts already queued keep their
    // order; the counter and the log line are its only trace.
    if (queue_.size() >= opts_.capacity) {
      ++dropped_;
      say(fmt::format("queue full, alert {} for {} not sent", a.id, a.device));
      return;
    }
    queue_.push_back(a);
  }
  cv_.notify_one();
}

void DeliveryQueue::run(std::stop_token stop) {
  for (;;) {
    Alert a;
    {
      std::unique_lock lock(mu_);
      // Wakes when an alert is queued or a stop is requested; the check below lets a stop win even
      // with alerts waiting, and those stay unsent.
      cv_.wait(lock, stop, [&] { return !queue_.empty(); });
      if (stop.stop_requested()) return;
      a = queue_.front();
      queue_.pop_front();
    }
    auto pause = opts_.firstPause;
    for (int attempt = 1;; ++attempt) {
      auto outcome = sender_->send(a, stop);
      if (!outcome && outcome.error().Is(ECANCELED)) {
        // Stopping; the alert stays in the alert table.
        say(fmt::format("alert {} abandoned: stopping", a.id));
        return;
      }
      say(fmt::format("alert {} for {} ({} -> {}) attempt {}: {}", a.id, a.device,
                      stateName(a.from), stateName(a.to), attempt,
                      outcome ? *outcome : outcome.error().Text()));
      if (outcome) {
        ++delivered_;
        break;
      }
      ++failedAttempts_;
      if (attempt >= opts_.maxAttempts) {
        ++givenUp_;
        say(fmt::format("alert {} given up", a.id));
        break;
      }
      std::unique_lock lock(mu_);
      // The predicate is never true, so this sleeps the whole pause unless a stop comes; the comma
      // makes the condition the stop check alone.
      if (cv_.wait_for(lock, stop, pause, [] { return false; }), stop.stop_requested()) return;
      // With the defaults the pauses after attempts one to seven are 500, 1000, 2000 … 32000 ms,
      // and the eighth failure gives up before the 60000 cap is reached.
      pause = std::min(pause * 2, opts_.maxPause);
    }
  }
}

}  // namespace norvale::report
