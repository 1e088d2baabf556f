// The fleet as a CSV file: the devices that pass a filter, in its order,
// read from the store a page at a time while the file is sent.
#pragma once

#include "internal/report/http_message.h"
#include "internal/report/store.h"

namespace norvale::web {

// The store must outlive the body. `q`'s limit and offset are the body's own.
report::BodySource FleetCsvBody(report::Store& store, report::FleetQuery q);

}  // namespace norvale::web
