#pragma once

// Delivery of alerts to an administrator's webhook: one JSON POST per
// alert, in order, retried with growing pauses, from a bounded queue that
// drops (and logs) what it cannot hold rather than grow without end.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "internal/base/http_client.h"
#include "internal/base/log.h"
#include "internal/report/store.h"

namespace norvale::report {

struct WebhookOptions {
  std::string url;
  size_t capacity = 10000;
  int maxAttempts = 8;
  std::chrono::milliseconds firstPause{500};
  std::chrono::milliseconds maxPause{60000};
  std::chrono::milliseconds requestTimeout{10000};
};

class Webhook {
 public:
  Webhook(WebhookOptions opts, Logf log);
  ~Webhook();  // stops, abandoning a request in flight; alerts still queued stay in the alert table
               // only

  // Never blocks on the network.
  void enqueue(const Alert& a);

  // The body posted for an alert.
  static std::string bodyOf(const Alert& a);

  // For the metrics page, since start.
  struct Figures {
    uint64_t delivered = 0;       // alerts the receiver took (2xx)
    uint64_t failedAttempts = 0;  // attempts answered otherwise or not at all
    uint64_t givenUp = 0;         // alerts abandoned after the last attempt
    uint64_t dropped = 0;         // alerts not queued: the queue was full
  };
  Figures figures() const;

 private:
  void run(std::stop_token stop);
  // One attempt: the receiver's HTTP status. A stop request abandons it at
  // once (an error with ECANCELED).
  Result<long> post(const std::string& body, std::stop_token stop);

  WebhookOptions opts_;
  Logf log_;
  HttpClient client_;  // used by the sender thread only
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<Alert> queue_;
  std::atomic<uint64_t> delivered_{0}, failedAttempts_{0}, givenUp_{0}, dropped_{0};
  std::jthread thread_;
};

}  // namespace norvale::report
