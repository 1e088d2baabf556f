// Fills the pages' records from the store.
#pragma once

#include <optional>
#include <string_view>

#include "internal/base/error.h"
#include "internal/report/store.h"
#include "internal/report/web/view.h"

namespace norvale::web {

// The fleet query of a page URL's query text (state, q, sort, dir, size,
// page); most urgent first unless another order is asked for.
report::FleetQuery ParseFleetQuery(std::string_view query, int64_t page_size);

Result<FleetView> LoadFleet(report::Store& store, const report::FleetQuery& q,
                            report::UnixTime now);

// nullopt when the device is unknown. The timeline shows `epoch` (the
// current one when not given), paged by `before`.
Result<std::optional<DeviceView>> LoadDevice(report::Store& store, std::string_view id,
                                             std::optional<int64_t> epoch,
                                             std::optional<int64_t> before, int64_t page_size,
                                             report::UnixTime now);

// The alerts view of a page URL's query text (all, group, page).
Result<AlertsView> LoadAlerts(report::Store& store, std::string_view query, report::UnixTime now);

// Open alerts for the header's badge, all of them.
int64_t OpenAlertCount(report::Store& store);

}  // namespace norvale::web
