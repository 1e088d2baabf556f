// The webhook sender on libcurl, one thread.

#include "internal/report/webhook.h"

#include <curl/curl.h>

#include <memory>

#include "internal/compliance/canonical.h"

namespace norvale::report {

namespace {
struct EasyCleanup {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
size_t discard(char*, size_t size, size_t n, void*) { return size * n; }
}  // namespace

Webhook::Webhook(WebhookOptions opts, Logf log) : opts_(std::move(opts)), log_(std::move(log)) {
  thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

Webhook::~Webhook() {
  thread_.request_stop();
  cv_.notify_all();
}

std::string Webhook::bodyOf(const Alert& a) {
  compliance::JsonWriter w;
  w.BeginObject();
  w.Key("alert_id");
  w.Int(a.id);
  w.Key("device");
  w.String(a.device);
  w.Key("from");
  w.String(stateName(a.from));
  w.Key("to");
  w.String(stateName(a.to));
  w.Key("reason");
  w.String(a.reason);
  w.Key("at");
  w.String(formatRFC3339(a.at));
  w.EndObject();
  return w.take();
}

void Webhook::enqueue(const Alert& a) {
  {
    std::lock_guard lock(mu_);
    if (queue_.size() >= opts_.capacity) {
      if (log_) log_(fmt::format("webhook: queue full, alert {} for {} not sent", a.id, a.device));
      return;
    }
    queue_.push_back(a);
  }
  cv_.notify_one();
}

bool Webhook::post(const std::string& body, std::string& outcome) {
  std::unique_ptr<CURL, EasyCleanup> curl(curl_easy_init());
  if (!curl) {
    outcome = "cannot start a request";
    return false;
  }
  std::unique_ptr<curl_slist, ListFree> headers(
      curl_slist_append(nullptr, "Content-Type: application/json"));
  char err[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(curl.get(), CURLOPT_URL, opts_.url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(opts_.requestTimeout.count()));
  curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, discard);
  curl_easy_setopt(curl.get(), CURLOPT_ERRORBUFFER, err);
  CURLcode rc = curl_easy_perform(curl.get());
  if (rc != CURLE_OK) {
    outcome = err[0] ? err : curl_easy_strerror(rc);
    return false;
  }
  long status = 0;
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
  outcome = fmt::format("status {}", status);
  return status >= 200 && status < 300;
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
      std::string outcome;
      bool ok = post(body, outcome);
      if (log_)
        log_(fmt::format("webhook: alert {} for {} ({} -> {}) attempt {}: {}", a.id, a.device,
                         stateName(a.from), stateName(a.to), attempt, outcome));
      if (ok) break;
      if (attempt >= opts_.maxAttempts) {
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
