// RFC 3339 text on our own calendar arithmetic: gmtime_r and strftime fail
// or differ between C libraries outside four-digit years, and the UTC form
// is hashed into every event, so its bytes must not depend on the platform.

#include "internal/base/time_text.h"

#include <ctime>

#include <fmt/format.h>

namespace norvale {

namespace {

constexpr int64_t kSecondsPerDay = 86400;

struct CivilDate {
  int64_t year;
  int month;  // 1..12
  int day;    // 1..31
};

bool isLeapYear(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

int daysInMonth(int64_t y, int m) {
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && isLeapYear(y) ? 29 : kDays[m - 1];
}

// Days since 1970-01-01 of a civil date and back, counted in 400-year eras
// of 146097 days so that every int64_t second has a date.
int64_t daysFromCivil(int64_t y, int m, int d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

CivilDate civilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return {yoe + era * 400 + (month <= 2), month, day};
}

// Whole days and the second within the day, both rounded toward the past.
std::pair<int64_t, int64_t> splitDays(int64_t unixSeconds) {
  int64_t days = unixSeconds / kSecondsPerDay;
  int64_t second = unixSeconds % kSecondsPerDay;
  if (second < 0) {
    second += kSecondsPerDay;
    --days;
  }
  return {days, second};
}

std::string dateText(const CivilDate& d) {
  if (d.year >= 0 && d.year <= 9999)
    return fmt::format("{:04d}-{:02d}-{:02d}", d.year, d.month, d.day);
  return fmt::format("{:+05d}-{:02d}-{:02d}", d.year, d.month, d.day);
}

// "YYYY-MM-DDTHH:MM:SS" of a wall clock that reads `seconds` past 1970.
std::string wallText(int64_t seconds) {
  auto [days, second] = splitDays(seconds);
  return fmt::format("{}T{:02d}:{:02d}:{:02d}", dateText(civilFromDays(days)), second / 3600,
                     second / 60 % 60, second % 60);
}

int64_t secondsOf(std::chrono::system_clock::time_point t) {
  return std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
}

// The number in text[at, at + n), all of it decimal digits.
std::optional<int> digitsAt(std::string_view text, size_t at, size_t n) {
  int value = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

}  // namespace

std::string FormatRFC3339(int64_t unixSeconds) { return wallText(unixSeconds) + "Z"; }

std::string FormatRFC3339(std::chrono::system_clock::time_point t) {
  return FormatRFC3339(secondsOf(t));
}

std::string FormatLocalRFC3339(std::chrono::system_clock::time_point t) {
  const int64_t seconds = secondsOf(t);
  const std::time_t tt = static_cast<std::time_t>(seconds);
  std::tm tm{};
  if (localtime_r(&tt, &tm) == nullptr) return FormatRFC3339(seconds);
  long offset = tm.tm_gmtoff;
  std::string text = wallText(seconds + offset);
  if (offset == 0) return text + "Z";
  const char sign = offset < 0 ? '-' : '+';
  if (offset < 0) offset = -offset;
  return text + fmt::format("{}{:02d}:{:02d}", sign, offset / 3600, offset % 3600 / 60);
}

std::optional<int64_t> ParseRFC3339(std::string_view s) {
  if (s.size() != 20 || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' ||
      s[16] != ':' || s[19] != 'Z')
    return std::nullopt;
  auto y = digitsAt(s, 0, 4), mo = digitsAt(s, 5, 2), d = digitsAt(s, 8, 2), h = digitsAt(s, 11, 2),
       mi = digitsAt(s, 14, 2), se = digitsAt(s, 17, 2);
  if (!y || !mo || !d || !h || !mi || !se) return std::nullopt;
  if (*mo < 1 || *mo > 12 || *d < 1 || *d > daysInMonth(*y, *mo) || *h > 23 || *mi > 59 || *se > 60)
    return std::nullopt;
  return daysFromCivil(*y, *mo, *d) * kSecondsPerDay + *h * 3600 + *mi * 60 + *se;
}

std::string DayOf(int64_t unixSeconds) {
  return dateText(civilFromDays(splitDays(unixSeconds).first));
}

}  // namespace norvale
