// What the device page reads beyond the device row: its chain epochs and
// their keys, the stored events its violations contradict, and the last
// thing an administrator did to it.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/report/store.h"
#include "internal/report/web/view.h"

namespace norvale::web {

// Fingerprint of a base64 public key as the store shows the current one:
// SHA-256 of the key bytes, base64, first 16 characters.
std::string KeyFingerprint(std::string_view key);

// Fills v.epochs (with each epoch's run of sequences) and v.rejected_keys;
// returns the key of `epoch`, empty when the device has no such epoch.
Result<std::string> LoadEpochs(report::Store& store, DeviceView& v, int64_t epoch);

// Fills v.contradicted from v.violations.
Status LoadContradicted(report::Store& store, DeviceView& v);

// Fills v.last_action from the violations, epochs and rejected keys already
// in `v`, when the latest action is no older than the state shown.
Status LoadLastAction(report::Store& store, DeviceView& v, int64_t current_epoch);

}  // namespace norvale::web
