// The webhook sender: one thread, one HTTP client.

#include "internal/report/webhook.h"

#include <cerrno>

#include "internal/compliance/canonical.h"
#include "internal/report/api_util.h"

namespace norvale::report {

Webhook::Webhook(WebhookOptions opts, Logf log) : opts_(std::move(opts)), log_(std::move(log)) {
  thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

Webhook::~Webhook() {
  thread_.request_stop();
  cv_.notify_all();
}

Webhook::Figures Webhook::figures() const {
  return {delivered_.load(), failedAttempts_.load(), givenUp_.load(), dropped_.load()};
}

std::string Webhook::bodyOf(const Alert& a) {
  compliance::JsonWriter w;
  w.BeginObject();
  w.Key("alert_id");
  w.Int(a.id);
  api::writeAlertChange(w, a);
  w.Key("at");
  w.String(formatRFC3339(a.at));
  w.EndObject();
  return w.take();
}

void Webhook::enqueue(const Alert& a) {
  {
    std::lock_guard lock(mu_);
    if (queue_.size() >= opts_.capacity) {
      ++dropped_;
      if (log_) log_(fmt::format("webhook: queue full, alert {} for {} not sent", a.id, a.device));
      return;
    }
    queue_.push_back(a);
  }
  cv_.notify_one();
}

Result<long> Webhook::post(const std::string& body, std::stop_token stop) {
  HttpRequest request;
  request.url = opts_.url;
  request.body = body;
  request.headers = {"Content-Type: application/json"};
  request.limit = opts_.requestTimeout;
  // Only the status counts: the receiver's body is not read.
  request.keepOf200 = 0;
  request.keepOfOthers = 0;
  request.stop = std::move(stop);
  // The client's error texts leave out the URL, which often carries the
  // receiver's secret, so they can go into the log as they are.
  auto answer = client_.Post(request);
  if (!answer) return Fail(answer.error());
  return answer->status;
}

void Webhook::run(std::stop_token stop) {
  for (;;) {
    Alert a;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, stop, [&] { return !queue_.empty(); });
      if (stop.stop_requested()) return;
      a = queue_.front();
      queue_.pop_front();
    }
    std::string body = bodyOf(a);
    auto pause = opts_.firstPause;
    for (int attempt = 1;; ++attempt) {
      auto status = post(body, stop);
      if (!status && status.error().Is(ECANCELED)) {
        // Stopping; the alert stays in the alert table.
        if (log_) log_(fmt::format("webhook: alert {} abandoned: stopping", a.id));
        return;
      }
      if (log_)
        log_(fmt::format("webhook: alert {} for {} ({} -> {}) attempt {}: {}", a.id, a.device,
                         stateName(a.from), stateName(a.to), attempt,
                         status ? fmt::format("status {}", *status) : status.error().Text()));
      if (status && *status >= 200 && *status < 300) {
        ++delivered_;
        break;
      }
      ++failedAttempts_;
      if (attempt >= opts_.maxAttempts) {
        ++givenUp_;
        if (log_) log_(fmt::format("webhook: alert {} given up", a.id));
        break;
      }
      std::unique_lock lock(mu_);
      if (cv_.wait_for(lock, stop, pause, [] { return false; }), stop.stop_requested()) return;
      pause = std::min(pause * 2, opts_.maxPause);
    }
  }
}

}  // namespace norvale::report
