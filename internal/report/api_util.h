#pragma once

// Helpers of the API's two halves: query strings, numbers, path pieces and
// the JSON writing of stored records.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/compliance/canonical.h"
#include "internal/report/store.h"

namespace norvale::report::api {

// The decoded value of the first `name=` in a query string.
std::optional<std::string> queryParam(std::string_view query, std::string_view name);
// A decimal int64 or nullopt (no sign but '-', no blanks, no overflow).
std::optional<int64_t> parseInt(std::string_view text);
// The path split at '/', empty pieces kept out.
std::vector<std::string_view> pathPieces(std::string_view path);

void writeSummary(compliance::JsonWriter& w, const DeviceSummary& s);
void writeDetail(compliance::JsonWriter& w, const DeviceDetail& d);
void writeViolation(compliance::JsonWriter& w, const Violation& v);
void writeAlert(compliance::JsonWriter& w, const Alert& a);

}  // namespace norvale::report::api
