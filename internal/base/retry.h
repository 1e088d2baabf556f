#pragma once

// Repeating a system call that a signal interrupted.

#include <cerrno>

namespace norvale {

// Calls `call` (returning 0 on success) again while it fails with EINTR.
template <class Call>
int RetryOnInterrupt(Call call) {
  int rc;
  do {
    rc = call();
  } while (rc != 0 && errno == EINTR);
  return rc;
}

}  // namespace norvale
