// The device page's history reads: epochs, contradicted events, the last
// administrator's action.
#include "internal/report/web/device_history.h"

#include <climits>

#include <fmt/format.h>

#include "internal/compliance/signer.h"
#include "internal/compliance/verify.h"

namespace norvale::web {

namespace nc = norvale::compliance;

std::string KeyFingerprint(std::string_view key) {
  auto pub = nc::parsePublicKeyFile(key);
  if (!pub) return std::string(key);
  std::string_view bytes(reinterpret_cast<const char*>(pub->data()), pub->size());
  return nc::sha256Base64(bytes).substr(0, 16);
}

namespace {

// The newest stored event of an epoch at or below `at_most`, if any.
Result<std::optional<report::StoredEvent>> newestEvent(report::Store& store, std::string_view id,
                                                       int64_t epoch,
                                                       std::optional<int64_t> at_most) {
  report::EventQuery q;
  q.device = std::string(id);
  q.epoch = epoch;
  if (at_most) q.beforeSequence = *at_most + 1;
  q.limit = 1;
  auto page = store.events(q);
  if (!page) return Fail(page.error());
  if (page->events.empty()) return std::optional<report::StoredEvent>();
  return std::optional<report::StoredEvent>(std::move(page->events.front()));
}

}  // namespace

Result<std::string> LoadEpochs(report::Store& store, DeviceView& v, int64_t epoch) {
  auto keys = store.keyEpochs(v.id);
  if (!keys) return Fail(keys.error().Wrap("read keys"));
  std::string shown_key;
  for (const report::KeyEpoch& k : *keys) {
    EpochRow row;
    row.epoch = k.epoch;
    row.key_fingerprint = KeyFingerprint(k.publicKey);
    row.since = AtTimeIfSet(k.since);
    row.approved_by = k.approvedBy;
    // An epoch's events follow one another, so its first and last
    // sequences give its size.
    auto last = newestEvent(store, v.id, k.epoch, std::nullopt);
    if (!last) return Fail(last.error().Wrap("read epoch"));
    if (*last) {
      auto first = store.chainSlice(v.id, k.epoch, INT64_MIN, 1);
      if (!first) return Fail(first.error().Wrap("read epoch"));
      row.last_sequence = (*last)->sequence;
      row.first_sequence = first->empty() ? row.last_sequence : first->front().sequence;
    }
    if (k.epoch == epoch) shown_key = k.publicKey;
    v.epochs.push_back(std::move(row));
  }
  auto rejected = store.rejectedKeys(v.id);
  if (!rejected) return Fail(rejected.error().Wrap("read rejected keys"));
  for (const report::RejectedKey& r : *rejected)
    v.rejected_keys.push_back({KeyFingerprint(r.publicKey), AtTime(r.at), r.by});
  return shown_key;
}

Status LoadContradicted(report::Store& store, DeviceView& v) {
  for (const report::Violation& x : v.violations) {
    // A gap lies beyond the stored head: nothing stored to set beside it.
    if (x.kind == report::ViolationKind::Gap || x.sequence <= 0) continue;
    auto stored = newestEvent(store, v.id, x.epoch, x.sequence);
    if (!stored) return Fail(stored.error().Wrap("read contradicted event"));
    if (*stored && (*stored)->sequence == x.sequence) v.contradicted[x.id] = (*stored)->line;
  }
  return {};
}

Status LoadLastAction(report::Store& store, DeviceView& v, int64_t current_epoch) {
  std::optional<AdminAction> latest;
  bool began_current_epoch = false;
  auto consider = [&](std::string_view admin, std::string what, TimePoint at,
                      bool begins_current = false) {
    if (admin.empty() || (latest && latest->at > at)) return;
    latest = AdminAction{std::string(admin), std::move(what), at, false};
    began_current_epoch = begins_current;
  };
  for (const report::Violation& x : v.violations) {
    if (!x.acknowledgedAt) continue;
    consider(x.acknowledgedBy,
             fmt::format("acknowledged the {} at sequence {}", report::violationName(x.kind),
                         x.sequence),
             AtTime(*x.acknowledgedAt));
  }
  for (const EpochRow& e : v.epochs) {
    if (e.since)
      consider(
          e.approved_by,
          fmt::format("approved the new key {}, which began epoch {}", e.key_fingerprint, e.epoch),
          *e.since, e.epoch == current_epoch);
  }
  for (const RejectedKeyRow& r : v.rejected_keys)
    consider(r.by,
             fmt::format("rejected the new key {}; the device stays on key {}", r.key_fingerprint,
                         v.key_fingerprint),
             r.at);
  // An action older than the state shown is history, not its cause.
  if (!latest || (v.state_since && latest->at < *v.state_since)) return {};
  auto head = newestEvent(store, v.id, current_epoch, std::nullopt);
  if (!head) return Fail(head.error().Wrap("read chain head"));
  // Every event of an epoch an approval began came after it; otherwise only
  // a later second says so, the clock having no finer grain.
  latest->uploaded_since =
      *head && (began_current_epoch || AtTime((*head)->receivedAt) > latest->at);
  v.last_action = std::move(latest);
  return {};
}

}  // namespace norvale::web
