#pragma once

// What an operator and a load balancer ask of the server: whether the
// process is up (/healthz), whether it can serve (/readyz: its database
// answers with this program's schema), and its figures in the Prometheus
// text format (/metrics, on an address of its own).

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "internal/report/alert_channels.h"
#include "internal/report/http_message.h"
#include "internal/report/store.h"
#include "internal/report/webhook.h"

namespace norvale::report {

// Outcomes of an upload request, as its answer's status tells them.
enum class UploadOutcomeKind : uint8_t {
  Accepted,       // 200
  BadRequest,     // 400: not a batch, a bad device id
  UnknownDevice,  // 404: no key registered
  Unavailable,    // 503: the database could not be reached
  Other,
  Unsigned,  // 401: no valid signature of the device's
};
inline constexpr size_t kUploadOutcomeKinds = 6;

class Ops {
 public:
  // `webhook` and `channels`, when alerts are sent, lend their delivery figures.
  explicit Ops(Store& store, const Webhook* webhook = nullptr,
               const AlertChannels* channels = nullptr)
      : store_(store), webhook_(webhook), channels_(channels) {}

  // Answers /healthz and /readyz itself, hands any other request to `next`
  // and counts the uploads among them by outcome.
  std::function<Response(const Request&)> front(std::function<Response(const Request&)> next);
  // The metrics listener's handler: /metrics, and /healthz and /readyz as on the front.
  Response metricsEndpoint(const Request& r);

  std::string metricsText();

 private:
  Response health(const Request& r, bool& answered);
  void countUpload(int status);

  Store& store_;
  const Webhook* webhook_;
  const AlertChannels* channels_;
  std::array<std::atomic<uint64_t>, kUploadOutcomeKinds> uploads_{};
};

}  // namespace norvale::report
