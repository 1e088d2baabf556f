// What each page shows, as plain records: the request handler fills them
// from the store, the renderers turn them into HTML. Keeping the two apart
// lets the renderers be tested and measured without a database.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/report/store.h"
#include "internal/report/web/chart.h"

// The pages speak the server's own vocabulary: states in report::kAllStates'
// order (the fleet page's tiles), with stateName() and stateLabel(), and the
// store's records where a page shows one as it is.
namespace norvale::web {

using report::DeviceState;
using TimePoint = std::chrono::sys_seconds;

// The store's Unix seconds as the pages' time points; 0 is "never".
inline TimePoint AtTime(report::UnixTime t) { return TimePoint(std::chrono::seconds(t)); }
inline std::optional<TimePoint> AtTimeIfSet(report::UnixTime t) {
  return t > 0 ? std::optional<TimePoint>(AtTime(t)) : std::nullopt;
}

// Header of every signed-in page.
struct Chrome {
  std::string title;
  std::string admin;       // signed-in administrator
  std::string csrf_token;  // the session's, for the sign-out form
  std::string active;      // "fleet" or "alerts"
  int64_t open_alerts = 0;
  std::string flash;  // one-line notice after an action, may be empty
  bool flash_error = false;
};

// The page sizes the fleet page offers; the first is the default.
inline constexpr std::array<int64_t, 4> kFleetPageSizes = {50, 100, 200, 500};
inline constexpr int64_t kAlertsPageSize = 100;

struct FleetView {
  Chrome chrome;
  TimePoint now;
  report::StateCounts counts{};  // indexed by DeviceState
  // The page shown: limit is the page size, offset / limit + 1 the page.
  report::FleetQuery query;
  int64_t matching = 0;  // devices that pass the filter, over all pages
  std::vector<report::DeviceSummary> rows;
};

struct EventRow {
  int64_t sequence = 0;
  std::string type;
  std::string created_at;
  std::string payload;  // the event's JSON payload text
  std::string event_hash;
  bool verified = true;
};

// One chain epoch on the device page: its key and the run of events it holds.
struct EpochRow {
  int64_t epoch = 0;
  std::string key_fingerprint;
  std::optional<TimePoint> since;
  std::string approved_by;     // empty for the key trusted on first use
  int64_t first_sequence = 0;  // 0 when the epoch holds no event yet
  int64_t last_sequence = 0;
  int64_t events() const { return first_sequence > 0 ? last_sequence - first_sequence + 1 : 0; }
};

struct RejectedKeyRow {
  std::string key_fingerprint;
  TimePoint at;
  std::string by;
};

// The latest thing an administrator did to the device, shown in the banner
// while the state it left is the device's state.
struct AdminAction {
  std::string admin;
  std::string what;  // "acknowledged the fork at sequence 7"
  TimePoint at;
  bool uploaded_since = false;  // an event of the current epoch arrived after it
};

struct DeviceView {
  Chrome chrome;
  TimePoint now;
  std::string id;
  DeviceState state = DeviceState::Enforcing;
  std::string state_reason;
  std::optional<TimePoint> standby_until;
  std::optional<TimePoint> state_since;
  std::optional<AdminAction> last_action;
  std::string key_fingerprint;
  std::string pending_key_fingerprint;  // a changed key waiting for approval
  int64_t epoch = 0;
  int64_t head_sequence = 0;
  std::string head_hash;
  std::optional<TimePoint> last_seen;
  std::optional<report::Posture> posture;  // none before the first heartbeat
  std::vector<DayRepairs> repairs;         // daily counts, any order
  std::vector<report::StandbyEpisode> standby;
  std::vector<report::Violation> violations;  // open ones first, newest first in each
  // The stored event at a violation's epoch and sequence, by violation id,
  // for the violations that contradict one.
  std::map<int64_t, std::string> contradicted;
  std::vector<EpochRow> epochs;  // newest first
  std::vector<RejectedKeyRow> rejected_keys;
  int64_t events_epoch = 0;                   // the epoch whose events the table shows
  std::vector<EventRow> events;               // newest first, one page
  bool events_newest = true;                  // the page starts at the chain head
  std::optional<int64_t> events_next_before;  // cursor of the older page, if any
  // Whom the server believes for this device.
  std::string enrolled_by;  // the enrollment secret's name; empty when none
  bool signs_requests = false;
  int64_t refused_requests = 0;  // requests in its name without its valid signature
  std::optional<TimePoint> last_refused;
};

struct AlertsView {
  Chrome chrome;
  TimePoint now;
  bool show_acknowledged = false;
  bool group_by_device = false;       // rows gathered under their device
  int64_t page = 1;                   // from 1, kAlertsPageSize alerts each
  int64_t matching = 0;               // alerts that pass the filter, over all pages
  std::vector<report::Alert> alerts;  // newest first
};

// One page of the audit log, newest first.
struct AuditView {
  Chrome chrome;
  std::vector<report::AuditEntry> entries;
  std::optional<int64_t> older;  // the before= of the next page, if any
};

struct SignInView {
  std::string error;       // shown above the form
  std::string name;        // kept after a failed attempt
  std::string next;        // where to go after signing in
  std::string csrf_token;  // pre-session token bound to a cookie
};

}  // namespace norvale::web
