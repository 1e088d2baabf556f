#pragma once

// Instants as RFC 3339 text: the UTC form the ledger hashes and the server
// stores ("2025-03-07T08:05:09Z"), the administrator's local form with its
// offset, the UTC day, and the UTC form read back.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace norvale {

// "YYYY-MM-DDTHH:MM:SSZ" of whole seconds since 1970-01-01T00:00:00Z, on the
// proleptic Gregorian calendar. Years outside 0000..9999 have no such form;
// they are written as expanded years, a sign and at least four digits
// ("+10000-01-01T00:00:00Z", "-0001-12-31T00:00:00Z"), which ParseRFC3339
// does not take back.
std::string FormatRFC3339(int64_t unixSeconds);
// The same of a clock reading, cut to its second toward the past
// (23:59:59.999 is still second 59, also before 1970).
std::string FormatRFC3339(std::chrono::system_clock::time_point t);

// The local wall time with the zone's offset, "2025-03-07T09:05:09+01:00",
// or with "Z" where the offset is zero; seconds of an offset (old local
// mean times) are left out of the suffix. A time the system cannot place in
// its zone is written in UTC.
std::string FormatLocalRFC3339(std::chrono::system_clock::time_point t);

// Seconds since 1970 of exactly "YYYY-MM-DDTHH:MM:SSZ"; nullopt for any
// other form (an offset, fractions, lower-case letters) or a day the month
// does not have. Second 60, a leap second, counts as the next minute's first.
std::optional<int64_t> ParseRFC3339(std::string_view text);

// "YYYY-MM-DD", the UTC day of an instant (years as FormatRFC3339 writes them).
std::string DayOf(int64_t unixSeconds);

}  // namespace norvale
