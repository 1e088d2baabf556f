// The JSON poster and the webhook's body.

#include "internal/report/webhook.h"

#include "internal/compliance/canonical.h"
#include "internal/report/api_util.h"

namespace norvale::report {

JsonPoster::JsonPoster(std::string url, Render render, std::chrono::milliseconds limit)
    : url_(std::move(url)), render_(std::move(render)), limit_(limit) {}

Result<std::string> JsonPoster::send(const Alert& a, std::stop_token stop) {
  HttpRequest request;
  request.url = url_;
  request.body = render_(a);
  request.headers = {"Content-Type: application/json"};
  request.limit = limit_;
  // Only the status counts: the receiver's body is not read.
  request.keepOf200 = 0;
  request.keepOfOthers = 0;
  request.stop = std::move(stop);
  // The client's error texts leave out the URL, so they can go into the
  // log as they are.
  auto answer = client_.Post(request);
  if (!answer) return Fail(answer.error());
  std::string said = fmt::format("status {}", answer->status);
  if (answer->status < 200 || answer->status >= 300) return Fail(said);
  return said;
}

Webhook::Webhook(WebhookOptions opts, Logf log)
    : queue_(
          "webhook",
          std::make_unique<JsonPoster>(std::move(opts.url), &Webhook::bodyOf, opts.requestTimeout),
          {.capacity = opts.capacity,
           .maxAttempts = opts.maxAttempts,
           .firstPause = opts.firstPause,
           .maxPause = opts.maxPause},
          std::move(log)) {}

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

}  // namespace norvale::report
