// Store records turned into page records, including the re-check of each
// shown event's hash, signature and link.
#include "internal/report/web/store_views.h"

#include <algorithm>

#include "internal/base/text.h"
#include "internal/compliance/signer.h"
#include "internal/compliance/verify.h"
#include "internal/report/fleet_sort.h"
#include "internal/report/http_text.h"
#include "internal/report/web/device_history.h"

namespace norvale::web {

namespace nc = norvale::compliance;
using report::UnixTime;

namespace {

// A page number of a URL: from 1, and small enough that the offset stays
// well inside int64.
int64_t pageNumber(std::string_view query) {
  auto page = ParseInt64(report::queryText(query, "page"));
  return page && *page >= 1 && *page <= 10'000'000 ? *page : 1;
}

}  // namespace

report::FleetQuery ParseFleetQuery(std::string_view query, int64_t page_size) {
  report::FleetQuery q;
  q.limit = page_size;
  q.state = report::parseState(report::queryText(query, "state"));
  q.idContains = report::queryText(query, "q").substr(0, 128);
  if (auto size = ParseInt64(report::queryText(query, "size"));
      size && std::ranges::find(kFleetPageSizes, *size) != kFleetPageSizes.end())
    q.limit = page_size = *size;
  q.sort = report::parseFleetSort(report::queryText(query, "sort"))
               .value_or(report::FleetSort::Severity);
  q.descending = report::queryText(query, "dir") == "desc";
  // A page far beyond the fleet is harmless (an empty table).
  q.offset = (pageNumber(query) - 1) * page_size;
  return q;
}

Result<FleetView> LoadFleet(report::Store& store, const report::FleetQuery& q, UnixTime now) {
  FleetView v;
  v.now = AtTime(now);
  v.query = q;
  v.query.now = now;
  auto counts = store.stateCounts();
  if (!counts) return Fail(counts.error().Wrap("count devices"));
  v.counts = *counts;
  auto page = store.fleet(v.query);
  if (!page) return Fail(page.error().Wrap("list devices"));
  v.matching = page->total;
  v.rows = std::move(page->devices);
  return v;
}

Result<std::optional<DeviceView>> LoadDevice(report::Store& store, std::string_view id,
                                             std::optional<int64_t> epoch,
                                             std::optional<int64_t> before, int64_t page_size,
                                             UnixTime now) {
  auto detail = store.device(id, now);
  if (!detail) return Fail(detail.error().Wrap("read device"));
  if (!*detail) return std::optional<DeviceView>();
  const report::DeviceDetail& d = **detail;
  DeviceView v;
  v.now = AtTime(now);
  v.id = d.summary.id;
  v.state = d.summary.state;
  v.state_reason = d.stateReason;
  if (d.summary.state == report::DeviceState::Standby)
    v.standby_until = AtTimeIfSet(d.summary.standbyUntil);
  v.state_since = AtTimeIfSet(d.summary.stateSince);
  v.key_fingerprint = d.keyFingerprint;
  if (!d.pendingKey.empty()) v.pending_key_fingerprint = KeyFingerprint(d.pendingKey);
  v.epoch = d.epoch;
  v.head_sequence = d.headSequence;
  v.head_hash = d.headHash;
  v.last_seen = AtTimeIfSet(d.summary.lastSeen);
  v.posture = d.posture;

  // The chart reads the daily counters, never the events.
  auto repairs = store.repairsByDay(id, now - 29 * 86400, now);
  if (!repairs) return Fail(repairs.error().Wrap("read repairs"));
  for (const report::RepairDay& r : *repairs) {
    auto t = report::parseRFC3339(r.day + "T00:00:00Z");
    if (!t) continue;
    DayRepairs day{std::chrono::floor<std::chrono::days>(AtTime(*t)), {}};
    for (size_t k = 0; k < report::kRepairKinds && k < day.counts.size(); ++k) {
      int i = RepairKindIndex(report::repairKindName(static_cast<report::RepairKind>(k)));
      if (i >= 0) day.counts[i] = r.counts[k];
    }
    v.repairs.push_back(day);
  }

  auto episodes = store.standbyEpisodes(id, 20);
  if (!episodes) return Fail(episodes.error().Wrap("read standby episodes"));
  v.standby = std::move(*episodes);

  report::ViolationQuery vq;
  vq.device = std::string(id);
  vq.limit = 50;
  auto violations = store.violations(vq);
  if (!violations) return Fail(violations.error().Wrap("read violations"));
  v.violations = std::move(*violations);
  // Open ones first, newest first within each group.
  std::stable_sort(v.violations.begin(), v.violations.end(),
                   [](const report::Violation& a, const report::Violation& b) {
                     bool openA = !a.acknowledgedAt, openB = !b.acknowledgedAt;
                     if (openA != openB) return openA;
                     return a.at > b.at;
                   });
  if (auto ok = LoadContradicted(store, v); !ok) return Fail(ok.error());
  // Epochs run from 1 to the current one; any other shows the current one.
  v.events_epoch = epoch && *epoch >= 1 && *epoch <= d.epoch ? *epoch : d.epoch;
  auto shown_key = LoadEpochs(store, v, v.events_epoch);
  if (!shown_key) return Fail(shown_key.error());
  if (auto ok = LoadLastAction(store, v, d.epoch); !ok) return Fail(ok.error());

  report::EventQuery eq;
  eq.device = std::string(id);
  eq.epoch = v.events_epoch;
  eq.beforeSequence = before;
  eq.limit = page_size;
  auto events = store.events(eq);
  if (!events) return Fail(events.error().Wrap("read events"));
  v.events_newest = !before.has_value();
  v.events_next_before = events->nextBefore;
  // Each shown event is checked again here, against its epoch's key and
  // against its neighbour on the page, so the mark reflects the stored bytes
  // as they are now and not only as they were on arrival.
  auto pub = nc::parsePublicKeyFile(shown_key->empty() ? d.publicKey : *shown_key);
  const std::vector<report::StoredEvent>& rows = events->events;
  std::vector<nc::EventCheck> checks;
  checks.reserve(rows.size());
  for (const report::StoredEvent& e : rows) {
    checks.push_back(pub ? nc::checkEvent(*pub, e.line, id) : nc::EventCheck{});
  }
  for (size_t i = 0; i < rows.size(); ++i) {
    EventRow row;
    row.sequence = rows[i].sequence;
    row.type = rows[i].type;
    row.created_at = report::formatRFC3339(rows[i].createdAt);
    row.verified = checks[i].ok() && checks[i].event->Sequence == rows[i].sequence;
    if (checks[i].event) {
      row.payload = checks[i].event->Payload;
      row.event_hash = checks[i].event->EventHash;
    } else {
      row.payload = rows[i].line;
    }
    // The next row is the older neighbour: this event must link to it.
    if (row.verified && i + 1 < rows.size() && checks[i + 1].event &&
        rows[i + 1].sequence + 1 == rows[i].sequence) {
      nc::ChainHead head{rows[i + 1].sequence, checks[i + 1].event->EventHash};
      row.verified = nc::checkLink(head, *checks[i].event).ok();
    }
    v.events.push_back(std::move(row));
  }
  auto trust = store.deviceTrust(id);
  if (!trust) return Fail(trust.error().Wrap("read device"));
  if (*trust) {
    v.enrolled_by = (*trust)->enrolledBy;
    v.signs_requests = (*trust)->signsSince != 0;
    v.refused_requests = (*trust)->refusedRequests;
    v.last_refused = AtTimeIfSet((*trust)->lastRefusedAt);
  }
  return std::optional<DeviceView>(std::move(v));
}

Result<AlertsView> LoadAlerts(report::Store& store, std::string_view query, UnixTime now) {
  AlertsView v;
  v.now = AtTime(now);
  v.show_acknowledged = report::queryText(query, "all") == "1";
  v.group_by_device = report::queryText(query, "group") == "device";
  v.page = pageNumber(query);
  report::AlertQuery q;
  q.openOnly = !v.show_acknowledged;
  q.limit = kAlertsPageSize;
  q.offset = (v.page - 1) * kAlertsPageSize;
  auto total = store.alertCount(q);
  if (!total) return Fail(total.error().Wrap("count alerts"));
  v.matching = *total;
  auto alerts = store.alerts(q);
  if (!alerts) return Fail(alerts.error().Wrap("read alerts"));
  v.alerts = std::move(*alerts);
  return v;
}

int64_t OpenAlertCount(report::Store& store) {
  report::AlertQuery q;
  q.openOnly = true;
  return store.alertCount(q).value_or(0);
}

}  // namespace norvale::web
