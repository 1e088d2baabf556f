// What each page shows, as plain records: the request handler fills them
// from the store, the renderers turn them into HTML. Keeping the two apart
// lets the renderers be tested and measured without a database.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/report/web/chart.h"

namespace norvale::web {

using TimePoint = std::chrono::sys_seconds;

// Device states in the order the fleet page shows them, most reassuring first.
inline constexpr std::array<std::string_view, 7> kStates = {
    "enforcing", "standby", "tampered", "key_changed", "posture", "silent", "missing"};
inline constexpr std::array<std::string_view, 7> kStateLabels = {
    "Enforcing", "Standby", "Tampered", "Key changed", "Posture", "Silent", "Missing"};

// Index of a state word in kStates, or -1.
int StateIndex(std::string_view state);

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

struct FleetRow {
  std::string id;
  std::string state;
  std::optional<TimePoint> last_seen;
  std::string last_event_type;
  std::optional<TimePoint> last_event_at;
  int64_t repairs_24h = 0;
  int64_t open_violations = 0;
};

// The table's sort keys, as they appear in the URL.
inline constexpr std::array<std::string_view, 6> kFleetSortKeys = {
    "id", "state", "last_seen", "last_event", "repairs", "violations"};

struct FleetQuery {
  std::string state;   // empty: all
  std::string search;  // part of an id
  std::string sort = "id";
  bool descending = false;
  int64_t page = 1;  // 1-based
  int64_t page_size = 50;
};

struct FleetView {
  Chrome chrome;
  TimePoint now;
  std::array<int64_t, kStates.size()> counts{};
  FleetQuery query;
  int64_t matching = 0;  // devices that pass the filter, over all pages
  std::vector<FleetRow> rows;
};

struct Posture {
  bool known = false;  // no heartbeat yet
  std::string timezone;
  bool private_relay_active = false;
  bool profile_installed = true;
  std::optional<TimePoint> at;
};

struct StandbyEpisode {
  TimePoint start;
  std::optional<TimePoint> end;  // open while absent
  std::optional<TimePoint> until;
};

struct ViolationRow {
  int64_t id = 0;
  std::string kind;  // fork, forgery, gap, ...
  std::string detail;
  std::string evidence;  // the offending line as the device sent it
  std::optional<TimePoint> at;
  int64_t sequence = 0;
  bool acknowledged = false;
  std::string acknowledged_by;
};

struct EventRow {
  int64_t sequence = 0;
  std::string type;
  std::string created_at;
  std::string payload;  // the event's JSON payload text
  std::string event_hash;
  bool verified = true;
};

struct DeviceView {
  Chrome chrome;
  TimePoint now;
  std::string id;
  std::string state;
  std::string state_reason;
  std::optional<TimePoint> standby_until;
  std::string key_fingerprint;
  std::string pending_key_fingerprint;  // a changed key waiting for approval
  int64_t epoch = 0;
  int64_t head_sequence = 0;
  std::string head_hash;
  std::optional<TimePoint> last_seen;
  Posture posture;
  std::vector<DayRepairs> repairs;  // daily counts, any order
  std::vector<StandbyEpisode> standby;
  std::vector<ViolationRow> violations;
  std::vector<EventRow> events;               // newest first, one page
  bool events_newest = true;                  // the page starts at the chain head
  std::optional<int64_t> events_next_before;  // cursor of the older page, if any
};

struct AlertRow {
  int64_t id = 0;
  std::string device;
  std::string from_state;
  std::string to_state;
  std::string reason;
  std::optional<TimePoint> at;
  bool acknowledged = false;
  std::string acknowledged_by;
};

struct AlertsView {
  Chrome chrome;
  TimePoint now;
  bool show_acknowledged = false;
  std::vector<AlertRow> alerts;
};

struct SignInView {
  std::string error;       // shown above the form
  std::string name;        // kept after a failed attempt
  std::string next;        // where to go after signing in
  std::string csrf_token;  // pre-session token bound to a cookie
};

}  // namespace norvale::web
