#pragma once

// The JSON writing of stored records, shared by the administrators' API
// routes and the alert webhook.

#include "internal/compliance/canonical.h"
#include "internal/report/store.h"

namespace norvale::report::api {

void writeSummary(compliance::JsonWriter& w, const DeviceSummary& s);
// With `trust`, also whom the server believes for the device: "enrolled_by",
// "signs_requests", "refused_requests" and "last_refused_at".
void writeDetail(compliance::JsonWriter& w, const DeviceDetail& d,
                 const Store::DeviceTrust* trust = nullptr);
void writeViolation(compliance::JsonWriter& w, const Violation& v);
void writeAlert(compliance::JsonWriter& w, const Alert& a);
// The members every rendering of an alert has: device, from, to, reason.
void writeAlertChange(compliance::JsonWriter& w, const Alert& a);

}  // namespace norvale::report::api
