#pragma once

// The table of the suite's installed files and their sealed copies, and the
// step that puts one back.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace norvale::supervisor {

struct ProtectedFile {
  std::string Path;
  std::string SealedPath;
  uint32_t Mode;
};

extern const std::vector<ProtectedFile> ProtectedFiles;
inline constexpr const char* kRestoreSuffix = ".norvale-restore";

// Replaces `path` with `content` and `mode`, owned by 0:0, through
// path + ".norvale-restore" and a rename. Whatever stands at the temporary
// path (a planted symlink included) is removed first and the file is
// created exclusively without following links, so root never writes
// through someone else's link. Shared by the watchdog and the repair daemon.
Status RestoreFile(const std::string& path, std::string_view content, uint32_t mode);

}  // namespace norvale::supervisor
