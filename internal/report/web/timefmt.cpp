// Relative times and lengths for the pages.
#include "internal/report/web/timefmt.h"

#include <fmt/format.h>

namespace norvale::web {

std::string AgoText(std::chrono::seconds elapsed) {
  int64_t s = elapsed.count();
  if (s < 5) return "just now";
  if (s < 60) return fmt::format("{} s ago", s);
  if (s < 3600) return fmt::format("{} min ago", s / 60);
  if (s < 86400) return fmt::format("{} h ago", s / 3600);
  return fmt::format("{} d ago", s / 86400);
}

std::string LengthText(std::chrono::seconds length) {
  int64_t s = std::max<int64_t>(length.count(), 0);
  if (s < 60) return fmt::format("{} s", s);
  if (s < 3600) return fmt::format("{} min", s / 60);
  if (s < 86400) return fmt::format("{} h {:02} min", s / 3600, s % 3600 / 60);
  return fmt::format("{} d {} h", s / 86400, s % 86400 / 3600);
}

}  // namespace norvale::web
