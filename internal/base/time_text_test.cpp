#include "internal/base/time_text.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>

#include <fmt/format.h>

namespace norvale {
namespace {

using std::chrono::system_clock;

// Instants whose UTC form is known. Four-digit years are read back to the
// same second; beyond them the text takes a sign and is not read back, and
// no second of the whole range fails or wraps.
TEST(TimeTextTest, UtcForms) {
  struct Case {
    int64_t seconds;
    const char* text;
    bool readBack = true;
  } cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {-1, "1969-12-31T23:59:59Z"},
      {1735689599, "2024-12-31T23:59:59Z"},
      {1735689600, "2025-01-01T00:00:00Z"},
      {1709164800, "2024-02-29T00:00:00Z"},   // leap day of a year divisible by 4
      {951782400, "2000-02-29T00:00:00Z"},    // and of one divisible by 400
      {4107542400, "2100-03-01T00:00:00Z"},   // 2100 has no February 29
      {-2203891200, "1900-03-01T00:00:00Z"},  // nor had 1900
      {1767323045, "2026-01-02T03:04:05Z"},
      {-62167219200, "0000-01-01T00:00:00Z"},
      {-59011459200, "0100-01-01T00:00:00Z"},
      {253402300799, "9999-12-31T23:59:59Z"},
      {253402300800, "+10000-01-01T00:00:00Z", false},
      {-62167219201, "-0001-12-31T23:59:59Z", false},
      {-62198755200, "-0001-01-01T00:00:00Z", false},
      {std::numeric_limits<int64_t>::max(), "+292277026596-12-04T15:30:07Z", false},
      {std::numeric_limits<int64_t>::min(), "-292277022657-01-27T08:29:52Z", false},
  };
  for (const auto& c : cases) {
    const std::string_view text(c.text);
    EXPECT_EQ(FormatRFC3339(c.seconds), text) << c.seconds;
    EXPECT_EQ(DayOf(c.seconds), text.substr(0, text.find('T'))) << c.seconds;
    EXPECT_EQ(ParseRFC3339(text), c.readBack ? std::optional(c.seconds) : std::nullopt) << text;
  }
}

// Every day of eight centuries against the standard library's calendar.
TEST(TimeTextTest, AgreesWithTheStandardCalendar) {
  using namespace std::chrono;
  const sys_days first = sys_days(year(1600) / January / 1);
  const sys_days last = sys_days(year(2400) / December / 31);
  for (sys_days d = first; d <= last; d += days(1)) {
    const year_month_day ymd(d);
    const std::string want = fmt::format("{:04d}-{:02d}-{:02d}", int(ymd.year()),
                                         unsigned(ymd.month()), unsigned(ymd.day()));
    const int64_t at = duration_cast<seconds>(d.time_since_epoch()).count();
    ASSERT_EQ(DayOf(at + 86399), want);
    ASSERT_EQ(ParseRFC3339(want + "T23:59:59Z"), at + 86399) << want;
  }
}

TEST(TimeTextTest, ClockReadingsAreCutTowardThePast) {
  using namespace std::chrono;
  struct Case {
    system_clock::time_point t;
    const char* text;
  } cases[] = {
      {sys_time<milliseconds>(milliseconds(1735689599999)), "2024-12-31T23:59:59Z"},
      {sys_time<milliseconds>(milliseconds(-1)), "1969-12-31T23:59:59Z"},
      {sys_time<milliseconds>(milliseconds(-1000)), "1969-12-31T23:59:59Z"},
      {sys_time<milliseconds>(milliseconds(-1001)), "1969-12-31T23:59:58Z"},
      {system_clock::time_point{}, "1970-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatRFC3339(c.t), c.text) << c.text;
}

TEST(TimeTextTest, ParserTakesOnlyTheUtcForm) {
  struct Case {
    const char* text;
    std::optional<int64_t> want;
  } cases[] = {
      {"2026-12-31T23:59:60Z", 1798761600},  // a leap second is the next minute's first
      {"", std::nullopt},
      {"2026-01-02T03:04:05", std::nullopt},
      {"2026-01-02T03:04:05z", std::nullopt},
      {"2026-01-02t03:04:05Z", std::nullopt},
      {"2026-01-02 03:04:05Z", std::nullopt},
      {"2026-01-02T03:04:05.5Z", std::nullopt},
      {"2026-01-02T03:04:05+00:00", std::nullopt},
      {" 2026-01-02T03:04:05Z", std::nullopt},
      {"2026-01-02T03:04:05Z ", std::nullopt},
      {"+026-01-02T03:04:05Z", std::nullopt},
      {"2026-01-+2T03:04:05Z", std::nullopt},
      {"2026/01/02T03:04:05Z", std::nullopt},
      {"2026-00-10T00:00:00Z", std::nullopt},
      {"2026-13-10T00:00:00Z", std::nullopt},
      {"2026-01-00T00:00:00Z", std::nullopt},
      {"2026-01-32T00:00:00Z", std::nullopt},
      {"2026-04-31T00:00:00Z", std::nullopt},
      {"2026-02-29T00:00:00Z", std::nullopt},
      {"2100-02-29T00:00:00Z", std::nullopt},
      {"2026-01-02T24:00:00Z", std::nullopt},
      {"2026-01-02T23:60:00Z", std::nullopt},
      {"2026-01-02T23:59:61Z", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseRFC3339(c.text), c.want) << '"' << c.text << '"';
}

// Sets TZ for one test and puts the previous zone back.
class ZoneScope {
 public:
  explicit ZoneScope(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ZoneScope() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

TEST(TimeTextTest, LocalFormCarriesTheOffset) {
  using namespace std::chrono;
  const system_clock::time_point newYear{milliseconds(1767225600999)};  // 2026-01-01T00:00:00.999Z
  const system_clock::time_point beforeEpoch{seconds(-1)};
  struct Case {
    const char* tz;
    system_clock::time_point t;
    const char* want;
  } cases[] = {
      {"UTC0", newYear, "2026-01-01T00:00:00Z"},
      {"XST-05:30", newYear, "2026-01-01T05:30:00+05:30"},
      {"XST-05:45", newYear, "2026-01-01T05:45:00+05:45"},
      {"YST8", newYear, "2025-12-31T16:00:00-08:00"},
      {"YST8", beforeEpoch, "1969-12-31T15:59:59-08:00"},
      {"ZST-14", newYear, "2026-01-01T14:00:00+14:00"},
      // An offset in seconds moves the wall clock; the suffix keeps minutes.
      {"LMT-0:09:21", newYear, "2026-01-01T00:09:21+00:09"},
  };
  for (const auto& c : cases) {
    ZoneScope zone(c.tz);
    EXPECT_EQ(FormatLocalRFC3339(c.t), c.want) << c.tz;
    EXPECT_EQ(FormatRFC3339(c.t).back(), 'Z') << c.tz;
  }
}

}  // namespace
}  // namespace norvale
