/*
 * Keeps each trimmed, non-empty line that does not start with '*', after skipping the first line
 * of the trimmed output as a header.
 */
#include "internal/supervisor/services.h"
#include "internal/base/text.h"

namespace norvale::supervisor {

std::vector<std::string> ParseNetworkServices(std::string_view output) {
  std::vector<std::string> services;
  std::string_view rest = TrimSpace(output);
  bool header = true;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // A last line without a newline empties `rest`, ending the loop.
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (header) {
      header = false;
      continue;
    }
    line = TrimSpace(line);
    if (line.empty() || line.front() == '*') continue;
    services.emplace_back(line);
  }
  return services;
}

}  // namespace norvale::supervisor
