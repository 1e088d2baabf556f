// The health answers and the metrics exposition.

#include "internal/report/ops.h"

#include <fmt/format.h>

#include "internal/report/model.h"

namespace norvale::report {
namespace {

Response text(int status, std::string body, std::string_view type = "text/plain; charset=utf-8") {
  Response r;
  r.status = status;
  r.headers.emplace_back("Content-Type", std::string(type));
  r.headers.emplace_back("Cache-Control", "no-store");
  r.body = std::move(body);
  return r;
}

bool isUpload(const Request& r) {
  return r.method == "POST" && r.path.starts_with("/api/devices/") &&
         r.path.ends_with("/compliance/events");
}

constexpr std::array<std::string_view, kUploadOutcomeKinds> kOutcomeNames = {
    "accepted", "bad_request", "unknown_device", "unavailable", "other", "unsigned"};

// A delivery queue's outcomes as lines of one family; `labels` go before
// the outcome's ("channel=\"mail\",").
void deliveryLines(std::string& out, std::string_view name, std::string_view labels,
                   const DeliveryFigures& f) {
  for (auto [what, n] : {std::pair<std::string_view, uint64_t>{"delivered", f.delivered},
                         {"failed_attempt", f.failedAttempts},
                         {"given_up", f.givenUp},
                         {"dropped", f.dropped}})
    out += fmt::format("{}{{{}outcome=\"{}\"}} {}\n", name, labels, what, n);
}

void family(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  out += fmt::format("# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
}

}  // namespace

Response Ops::health(const Request& r, bool& answered) {
  answered = r.method == "GET" && (r.path == "/healthz" || r.path == "/readyz");
  if (!answered) return {};
  if (r.path == "/healthz") return text(200, "ok\n");
  // Readiness reads the database: a load balancer sends no device to a
  // server that would only answer 503.
  if (auto ok = store_.ready(); !ok) return text(503, "not ready: " + ok.error().Text() + "\n");
  return text(200, "ready\n");
}

void Ops::countUpload(int status) {
  UploadOutcomeKind k = UploadOutcomeKind::Other;
  if (status == 200) k = UploadOutcomeKind::Accepted;
  if (status == 400) k = UploadOutcomeKind::BadRequest;
  if (status == 404) k = UploadOutcomeKind::UnknownDevice;
  if (status == 401) k = UploadOutcomeKind::Unsigned;
  if (status == 503) k = UploadOutcomeKind::Unavailable;
  uploads_[static_cast<size_t>(k)].fetch_add(1, std::memory_order_relaxed);
}

std::function<Response(const Request&)> Ops::front(std::function<Response(const Request&)> next) {
  return [this, next = std::move(next)](const Request& r) {
    bool answered = false;
    Response h = health(r, answered);
    if (answered) return h;
    Response resp = next(r);
    if (isUpload(r)) countUpload(resp.status);
    return resp;
  };
}

Response Ops::metricsEndpoint(const Request& r) {
  bool answered = false;
  Response h = health(r, answered);
  if (answered) return h;
  if (r.path != "/metrics") return text(404, "not found\n");
  if (r.method != "GET") return text(405, "use GET\n");
  return text(200, metricsText(), "text/plain; version=0.0.4; charset=utf-8");
}

std::string Ops::metricsText() {
  std::string out;
  family(out, "norvale_uploads_total", "counter", "Upload requests by outcome.");
  for (size_t i = 0; i < kUploadOutcomeKinds; ++i)
    out += fmt::format("norvale_uploads_total{{outcome=\"{}\"}} {}\n", kOutcomeNames[i],
                       uploads_[i].load());
  StoreFigures f = store_.figures();
  family(out, "norvale_events_stored_total", "counter", "Events newly stored by uploads.");
  out += fmt::format("norvale_events_stored_total {}\n", f.eventsStored);
  family(out, "norvale_events_refused_total", "counter", "Uploaded events not stored, by reason.");
  out += fmt::format("norvale_events_refused_total{{reason=\"verification\"}} {}\n",
                     f.eventsUnverified);
  out += fmt::format("norvale_events_refused_total{{reason=\"unavailable\"}} {}\n",
                     f.eventsUnavailable);
  family(out, "norvale_lane_queue_depth", "gauge", "Uploads waiting for a shared commit.");
  out += fmt::format("norvale_lane_queue_depth {}\n", f.laneQueued);
  family(out, "norvale_lane_wait_seconds", "summary",
         "Time of an upload from its arrival in a lane to its commit.");
  out += fmt::format("norvale_lane_wait_seconds_sum {:.6f}\nnorvale_lane_wait_seconds_count {}\n",
                     f.laneWaitMicros / 1e6, f.laneJobs);
  family(out, "norvale_db_statement_seconds", "summary", "Time of the database's statements.");
  out += fmt::format(
      "norvale_db_statement_seconds_sum {:.6f}\nnorvale_db_statement_seconds_count {}\n",
      f.dbMicros / 1e6, f.dbStatements);
  family(out, "norvale_db_connections", "gauge", "Open database connections.");
  out += fmt::format("norvale_db_connections {}\n", f.dbConnections);
  family(out, "norvale_db_up", "gauge", "1 when the database was reachable at last use.");
  out += fmt::format("norvale_db_up {}\n", f.dbDown ? 0 : 1);
  family(out, "norvale_db_outages_total", "counter", "Times the database became unreachable.");
  out += fmt::format("norvale_db_outages_total {}\n", f.dbOutages);
  // Devices per state read the database; while it is away the family is
  // left out rather than shown as zeros.
  if (auto counts = store_.stateCounts()) {
    family(out, "norvale_devices", "gauge", "Devices by compliance state.");
    for (DeviceState s : kAllStates)
      out += fmt::format("norvale_devices{{state=\"{}\"}} {}\n", stateName(s),
                         (*counts)[static_cast<size_t>(s)]);
  }
  if (webhook_) {
    family(out, "norvale_webhook_deliveries_total", "counter", "Alert deliveries by outcome.");
    deliveryLines(out, "norvale_webhook_deliveries_total", "", webhook_->figures());
  }
  if (channels_) {
    family(out, "norvale_alert_channel_deliveries_total", "counter",
           "Alert deliveries by channel and outcome.");
    for (const auto& c : channels_->figures())
      deliveryLines(out, "norvale_alert_channel_deliveries_total",
                    fmt::format("channel=\"{}\",", c.channel), c.figures);
  }
  return out;
}

}  // namespace norvale::report
