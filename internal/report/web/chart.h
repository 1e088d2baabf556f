// The device page's chart of repairs per day, drawn as inline SVG on the
// server so it needs no script and no data request.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace norvale::web {

// The kinds of repair the chart stacks, bottom to top.
inline constexpr std::array<std::string_view, 5> kRepairKinds = {"dns", "proxies", "pf", "files",
                                                                 "daemons"};
inline constexpr std::array<std::string_view, 5> kRepairLabels = {"DNS", "Proxies", "pf", "Files",
                                                                  "Daemons"};

struct DayRepairs {
  std::chrono::sys_days day;
  std::array<int64_t, kRepairKinds.size()> counts{};
};

// Index of a repair kind word ("dns", ...) in kRepairKinds, or -1.
int RepairKindIndex(std::string_view kind);

// An <svg> element with one stacked bar per day for the `days_shown` days
// ending with `last_day` (days absent from `days` count as zero), a y axis
// with round steps, a date under every fifth bar, a legend, and a <title> on
// each segment for the exact figure. Days outside the range are ignored.
std::string RepairsChartSvg(std::span<const DayRepairs> days, std::chrono::sys_days last_day,
                            int days_shown = 30);

}  // namespace norvale::web
