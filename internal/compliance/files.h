#pragma once

// Small file helpers of the ledger library.

#include <sys/types.h>

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace norvale::compliance {

// Creates dir and its missing parents with mode.
Status mkdirAll(const std::string& dir, mode_t mode);

// The directory part of a path ("." when there is none).
std::string dirOf(const std::string& path);

std::string joinPath(const std::string& dir, std::string_view name);

}  // namespace norvale::compliance
