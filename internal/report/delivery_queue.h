#pragma once

// The delivery of alerts to one receiver (a webhook, a chat room, a mail
// server): in order, from a bounded queue that drops (and logs) what it
// cannot hold rather than grow without end, each alert retried with growing
// pauses and each attempt logged. What an attempt does is the sender's.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/report/records.h"

namespace norvale::report {

// Hands one alert to one receiver, once. Called from the queue's thread only.
class AlertSender {
 public:
  virtual ~AlertSender() = default;
  // On success, what the receiver answered ("status 200"); on failure, why.
  // Either text goes into the log as it is, so it must hold no secret (no
  // password, no URL that may carry a token). A stop request abandons the
  // attempt at once: an error with ECANCELED.
  virtual Result<std::string> send(const Alert& a, std::stop_token stop) = 0;
};

struct DeliveryOptions {
  size_t capacity = 10000;
  int maxAttempts = 8;
  std::chrono::milliseconds firstPause{500};
  std::chrono::milliseconds maxPause{60000};
};

// For the metrics page, since start.
struct DeliveryFigures {
  uint64_t delivered = 0;       // alerts the receiver took
  uint64_t failedAttempts = 0;  // attempts that failed
  uint64_t givenUp = 0;         // alerts abandoned after the last attempt
  uint64_t dropped = 0;         // alerts not queued: the queue was full
};

class DeliveryQueue {
 public:
  // `name` opens each of its log lines.
  DeliveryQueue(std::string name, std::unique_ptr<AlertSender> sender, DeliveryOptions opts,
                Logf log);
  // Stops, abandoning an attempt in flight; alerts still queued stay in the
  // alert table only.
  ~DeliveryQueue();
  DeliveryQueue(const DeliveryQueue&) = delete;
  DeliveryQueue& operator=(const DeliveryQueue&) = delete;

  // Never blocks on the network.
  void enqueue(const Alert& a);

  DeliveryFigures figures() const;
  const std::string& name() const { return name_; }

 private:
  void run(std::stop_token stop);
  void say(std::string_view line) const;

  const std::string name_;
  std::unique_ptr<AlertSender> sender_;
  const DeliveryOptions opts_;
  Logf log_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<Alert> queue_;
  std::atomic<uint64_t> delivered_{0}, failedAttempts_{0}, givenUp_{0}, dropped_{0};
  std::jthread thread_;  // last: it starts once everything above is in place
};

}  // namespace norvale::report
