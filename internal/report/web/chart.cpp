// Stacked bar chart of daily repair counts as SVG.
#include "internal/report/web/chart.h"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

namespace norvale::web {

namespace {

// One colour per repair kind, readable on white and distinct for the common
// forms of colour blindness (blue, purple, orange, teal, olive).
constexpr std::array<std::string_view, kRepairKinds.size()> kColors = {
    "#2563eb", "#9333ea", "#ea580c", "#0d9488", "#a16207"};

// The smallest "nice" step (1, 2 or 5 times a power of ten) that splits max
// into at most four intervals.
int64_t niceStep(int64_t max) {
  int64_t magnitude = 1;
  while (true) {
    for (int64_t f : {1, 2, 5}) {
      if (f * magnitude * 4 >= max) return f * magnitude;
    }
    magnitude *= 10;
  }
}

// "2026-03-07", or "03-07" when short.
std::string dateText(std::chrono::sys_days day, bool short_form) {
  const std::chrono::year_month_day ymd(day);
  if (short_form) {
    return fmt::format("{:02}-{:02}", static_cast<unsigned>(ymd.month()),
                       static_cast<unsigned>(ymd.day()));
  }
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
}

}  // namespace

int RepairKindIndex(std::string_view kind) {
  for (size_t i = 0; i < kRepairKinds.size(); ++i) {
    if (kRepairKinds[i] == kind) return static_cast<int>(i);
  }
  return -1;
}

std::string RepairsChartSvg(std::span<const DayRepairs> days, std::chrono::sys_days last_day,
                            int days_shown) {
  days_shown = std::max(days_shown, 1);
  const std::chrono::sys_days first_day = last_day - std::chrono::days(days_shown - 1);
  std::vector<std::array<int64_t, kRepairKinds.size()>> grid(days_shown);
  for (const DayRepairs& d : days) {
    if (d.day < first_day || d.day > last_day) continue;
    auto& slot = grid[(d.day - first_day).count()];
    for (size_t k = 0; k < slot.size(); ++k) slot[k] += std::max<int64_t>(d.counts[k], 0);
  }
  int64_t max_total = 0, sum = 0;
  for (const auto& slot : grid) {
    int64_t total = 0;
    for (int64_t c : slot) total += c;
    max_total = std::max(max_total, total);
    sum += total;
  }

  // Across, every position is a percentage of the drawn width and there is
  // no viewBox: the chart fills any width while its text keeps its size in
  // pixels, readable on a phone. The axis figures therefore sit inside the
  // plot, over their grid lines, with a white halo where a bar passes.
  constexpr int kHeight = 210, kTop = 12, kBottom = 48, kPlotH = kHeight - kTop - kBottom;
  constexpr double kLeftPct = 0.5, kPlotPct = 99.0;
  const int64_t step = niceStep(std::max<int64_t>(max_total, 1));
  const int64_t top = std::max<int64_t>(step, (max_total + step - 1) / step * step);
  const double slot_w = kPlotPct / days_shown;
  const double bar_w = slot_w * 0.7;

  std::string out = fmt::format(
      R"(<svg class="chart" width="100%" height="{}" role="img" aria-label="Repairs per day, last {} days: {} in all" xmlns="http://www.w3.org/2000/svg">)",
      kHeight, days_shown, sum);
  std::string labels;
  for (int64_t v = 0; v <= top; v += step) {
    double y = kTop + kPlotH - static_cast<double>(v) / top * kPlotH;
    fmt::format_to(std::back_inserter(out),
                   R"(<line x1="{}%" x2="{}%" y1="{:.1f}" y2="{:.1f}" stroke="#e5e7eb"/>)",
                   kLeftPct, kLeftPct + kPlotPct, y, y);
    fmt::format_to(
        std::back_inserter(labels),
        R"(<text x="{}%" y="{:.1f}" stroke="#fff" stroke-width="3" paint-order="stroke" )"
        R"(text-anchor="start" font-size="11" fill="#6b7280">{}</text>)",
        kLeftPct, y - 3, v);
  }
  for (int i = 0; i < days_shown; ++i) {
    const std::chrono::sys_days day = first_day + std::chrono::days(i);
    const double x = kLeftPct + i * slot_w + (slot_w - bar_w) / 2;
    double y = kTop + kPlotH;
    for (size_t k = 0; k < kRepairKinds.size(); ++k) {
      int64_t c = grid[i][k];
      if (c == 0) continue;
      double h = static_cast<double>(c) / top * kPlotH;
      y -= h;
      fmt::format_to(std::back_inserter(out),
                     R"(<rect x="{:.2f}%" y="{:.1f}" width="{:.2f}%" height="{:.1f}" fill="{}">)"
                     R"(<title>{}: {} {}</title></rect>)",
                     x, y, bar_w, h, kColors[k], dateText(day, false), c, kRepairLabels[k]);
    }
    if ((days_shown - 1 - i) % 5 == 0) {
      // The last date ends at its bar's right edge: centred, it would pass
      // the edge of a narrow chart.
      const bool last = i == days_shown - 1;
      fmt::format_to(
          std::back_inserter(out),
          R"(<text x="{:.2f}%" y="{}" text-anchor="{}" font-size="11" fill="#6b7280">{}</text>)",
          last ? x + bar_w : x + bar_w / 2, kTop + kPlotH + 16, last ? "end" : "middle",
          dateText(day, true));
    }
  }
  out += labels;  // over the bars
  // Legend along the bottom, a fifth of the width each (the swatch and its
  // word a few pixels apart in an inner frame).
  for (size_t k = 0; k < kRepairKinds.size(); ++k) {
    const double lx = kLeftPct + static_cast<double>(k) * 19.5;
    fmt::format_to(
        std::back_inserter(out),
        R"(<svg x="{}%" y="{}" overflow="visible"><rect width="10" height="10" fill="{}"/>)"
        R"(<text x="14" y="9" font-size="12" fill="#374151">{}</text></svg>)",
        lx, kHeight - 14, kColors[k], kRepairLabels[k]);
  }
  if (sum == 0) {
    fmt::format_to(
        std::back_inserter(out),
        R"(<text x="50%" y="{}" text-anchor="middle" font-size="13" fill="#6b7280">No repairs in these {} days</text>)",
        kTop + kPlotH / 2, days_shown);
  }
  out += "</svg>";
  return out;
}

}  // namespace norvale::web
