// Alert wording shared by the mail and chat renderings.

#include "internal/report/alert_text.h"

#include <fmt/format.h>

namespace norvale::report {

// Builds the plain texts of an alert: a title and a sentence naming the device's state change, a
// link to the device's page under a base address, and a one-line form of free text.
std::string alertTitle(const Alert& a) {
  return fmt::format("{}: {} -> {}", a.device, stateName(a.from), stateName(a.to));
}

std::string alertSentence(const Alert& a) {
  std::string reason = oneLine(a.reason);
  // The reason goes through oneLine first and is left out with its brackets when empty.
  return fmt::format("{} went from {} to {}{} at {}", a.device, stateName(a.from), stateName(a.to),
                     reason.empty() ? "" : " (" + reason + ")", formatRFC3339(a.at));
}

std::string devicePageUrl(std::string_view baseUrl, std::string_view device) {
  if (baseUrl.empty()) return {};
  while (baseUrl.ends_with('/')) baseUrl.remove_suffix(1);
  return fmt::format("{}/devices/{}", baseUrl, device);
}

std::string oneLine(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    auto u = static_cast<unsigned char>(c);
    // Bytes 0x00–0x1f and DEL become spaces; bytes of 0x80 and above stay.
    if (u < 0x20 || u == 0x7f) c = ' ';
  }
  return out;
}

}  // namespace norvale::report
