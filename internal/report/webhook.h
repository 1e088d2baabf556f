#pragma once

// Delivery of alerts as JSON POSTs: the administrator's webhook (one JSON
// object per alert) and, through the same poster, the chat formats. Queueing
// and retries are the delivery queue's.

#include <chrono>
#include <functional>
#include <string>

#include "internal/base/http_client.h"
#include "internal/base/log.h"
#include "internal/report/delivery_queue.h"
#include "internal/report/store.h"

namespace norvale::report {

// Posts one JSON rendering of each alert to a URL; a 2xx answer is a
// delivery. The URL often carries the receiver's secret: it is never logged.
class JsonPoster final : public AlertSender {
 public:
  using Render = std::function<std::string(const Alert&)>;
  JsonPoster(std::string url, Render render, std::chrono::milliseconds limit);
  Result<std::string> send(const Alert& a, std::stop_token stop) override;

 private:
  std::string url_;
  Render render_;
  std::chrono::milliseconds limit_;
  HttpClient client_;
};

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

  // Never blocks on the network.
  void enqueue(const Alert& a) { queue_.enqueue(a); }

  // The body posted for an alert.
  static std::string bodyOf(const Alert& a);

  using Figures = DeliveryFigures;
  Figures figures() const { return queue_.figures(); }

 private:
  DeliveryQueue queue_;
};

}  // namespace norvale::report
