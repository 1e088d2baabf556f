// The audit log's shared pieces.

#include "internal/report/audit.h"

#include "internal/base/words.h"

namespace norvale::report {

std::string auditAddress(std::string_view peer) {
  auto hp = SplitHostPort(peer);
  return hp ? hp->first : std::string(peer);
}

}  // namespace norvale::report
