// A fleet export read in pages, so that ten thousand devices never sit in
// the server's memory as one text.
#include "internal/report/web/fleet_csv.h"

#include <memory>

#include "internal/report/web/escape.h"

namespace norvale::web {

namespace {

// The most the store gives at once.
constexpr int64_t kSlice = 1000;

void appendTime(std::string& out, report::UnixTime t) {
  if (t > 0) out += report::formatRFC3339(t);
}

void appendRow(std::string& out, const report::DeviceSummary& d) {
  AppendCsvCell(out, d.id);
  out += ',';
  AppendCsvCell(out, report::stateName(d.state));
  out += ',';
  appendTime(out, d.stateSince);
  out += ',';
  appendTime(out, d.lastSeen);
  out += ',';
  AppendCsvCell(out, d.lastEventType);
  out += ',';
  appendTime(out, d.lastEventAt);
  out += ',';
  out += std::to_string(d.repairs24h);
  out += ',';
  out += std::to_string(d.openViolations);
  out += ',';
  if (d.oldestOpenViolation) AppendCsvCell(out, report::violationName(*d.oldestOpenViolation));
  out += ',';
  appendTime(out, d.oldestOpenViolationAt);
  out += "\r\n";
}

}  // namespace

report::BodySource FleetCsvBody(report::Store& store, report::FleetQuery q) {
  // Offset paging: a device whose state changes while the file is read may
  // appear twice or not at all under a state order; an export is a view of
  // a moving fleet either way, and each row is right as of its read.
  q.limit = kSlice;
  q.offset = 0;
  struct Cursor {
    report::FleetQuery q;
    bool header = true;
    bool done = false;
  };
  auto cursor = std::make_shared<Cursor>(Cursor{q});
  return [&store, cursor]() -> std::optional<std::string> {
    if (cursor->done) return std::string();
    std::string piece;
    if (cursor->header) {
      piece =
          "device,state,state_since,last_seen,last_event,last_event_at,repairs_24h,"
          "open_violations,oldest_open_violation,oldest_open_violation_at\r\n";
      cursor->header = false;
    }
    auto page = store.fleet(cursor->q);
    if (!page) return std::nullopt;
    for (const report::DeviceSummary& d : page->devices) appendRow(piece, d);
    if (static_cast<int64_t>(page->devices.size()) < kSlice) cursor->done = true;
    cursor->q.offset += kSlice;
    return piece;
  };
}

}  // namespace norvale::web
