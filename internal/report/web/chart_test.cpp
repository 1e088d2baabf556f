// The repairs chart: stacking, range and scale.
#include "internal/report/web/chart.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace norvale::web {
namespace {

using std::chrono::days;
using std::chrono::sys_days;

const sys_days kToday = sys_days(std::chrono::year(2026) / 3 / 31);

size_t count(const std::string& s, const std::string& what) {
  size_t n = 0;
  for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) ++n;
  return n;
}

TEST(ChartTest, OneSegmentPerNonZeroKindPerDayInsideTheRange) {
  std::vector<DayRepairs> days_in = {
      {kToday, {3, 0, 1, 0, 0}},
      {kToday - days(29), {0, 0, 0, 2, 0}},  // first day shown
      {kToday - days(30), {9, 9, 9, 9, 9}},  // one day too old
      {kToday + days(1), {9, 0, 0, 0, 0}},   // tomorrow (clock skew)
  };
  std::string svg = RepairsChartSvg(days_in, kToday, 30);
  EXPECT_EQ(count(svg, "<title>"), 3u) << svg;
  EXPECT_NE(svg.find("<title>2026-03-31: 3 DNS</title>"), std::string::npos);
  EXPECT_NE(svg.find("<title>2026-03-31: 1 pf</title>"), std::string::npos);
  EXPECT_NE(svg.find("<title>2026-03-02: 2 Files</title>"), std::string::npos);
  EXPECT_NE(svg.find("6 in all"), std::string::npos);
  EXPECT_EQ(svg.find("No repairs"), std::string::npos);
}

// The number in attribute `name` of the element starting at `tag`.
double attr(const std::string& svg, size_t tag, const std::string& name) {
  size_t at = svg.find(" " + name + "=\"", tag);
  return std::stod(svg.substr(at + name.size() + 3));
}

TEST(ChartTest, TallestBarFitsAndAxisIsRound) {
  // 37 repairs in a day: the axis must reach at least 37 in round steps and
  // the bar must stay inside the plot.
  std::vector<DayRepairs> d = {{kToday, {20, 17, 0, 0, 0}}};
  std::string svg = RepairsChartSvg(d, kToday, 30);
  const std::string label = "text-anchor=\"start\" font-size=\"11\" fill=\"#6b7280\">";
  std::vector<int> labels;
  for (size_t p = svg.find(label); p != std::string::npos; p = svg.find(label, p + 1)) {
    labels.push_back(std::stoi(svg.substr(p + label.size())));
  }
  ASSERT_GE(labels.size(), 2u);
  EXPECT_EQ(labels.front(), 0);
  EXPECT_GE(labels.back(), 37);
  EXPECT_LE(labels.back(), 50);
  size_t bars = 0;
  for (size_t p = svg.find("<title>"); p != std::string::npos; p = svg.find("<title>", p + 1)) {
    size_t rect = svg.rfind("<rect", p);
    double y = attr(svg, rect, "y"), h = attr(svg, rect, "height");
    EXPECT_GE(y, 11.9);       // top margin
    EXPECT_LE(y + h, 162.1);  // bottom of the plot (210 - 48)
    ++bars;
  }
  EXPECT_EQ(bars, 2u);
}

TEST(ChartTest, EmptyRangeSaysSo) {
  std::string svg = RepairsChartSvg({}, kToday, 30);
  EXPECT_NE(svg.find("No repairs in these 30 days"), std::string::npos);
  EXPECT_EQ(count(svg, "<title>"), 0u);
}

TEST(ChartTest, KindIndex) {
  EXPECT_EQ(RepairKindIndex("dns"), 0);
  EXPECT_EQ(RepairKindIndex("daemons"), 4);
  EXPECT_EQ(RepairKindIndex("DNS"), -1);
}

}  // namespace
}  // namespace norvale::web
