#pragma once

#include <string>

#include "internal/base/error.h"

namespace norvale::supervisor {

// The last step of replacing a file through a temporary one beside it:
// closes `fd` (the temporary file at `tmpPath`) and renames it onto `path`.
// On failure the temporary file is removed and the error returned.
Status closeAndRename(int fd, const std::string& tmpPath, const std::string& path);

}  // namespace norvale::supervisor
