#pragma once

// The suite's installed files kept equal to their sealed copies. The
// watchdog and the repair daemon both run this; each reports in its own
// words and records each restoration through the observer it passes.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/enforce/system.h"
#include "internal/supervisor/protected.h"

namespace norvale::enforce {

// Where checking or restoring one file failed.
enum class ProtectStage { kSealed, kLive, kRestore };
struct ProtectFailure {
  ProtectStage stage;
  Error error;
};

struct ProtectOptions {
  // Whether a file with the right content is also handed back to root:0.
  bool takeOwnership = false;
  // Called for each file that could not be checked or restored.
  std::function<void(const supervisor::ProtectedFile&, const ProtectFailure&)> failed;
  // Called after each restoration, with "missing" or "modified".
  std::function<void(const supervisor::ProtectedFile&, std::string_view reason)> restored;
};

// Checks one file. A file without a sealed copy is not watched. A live file
// with the sealed content gets the table's mode back silently; anything else
// standing at the live path (other content, a symbolic link, nothing) is
// replaced by the sealed copy. A link at the live path is never followed.
// Returns the reason of a restoration, nothing when none was needed.
std::expected<std::optional<std::string>, ProtectFailure> ProtectFile(
    const supervisor::ProtectedFile& entry, bool takeOwnership);

void ProtectFiles(const std::vector<supervisor::ProtectedFile>& table,
                  const ProtectOptions& options);

// The event type of a restoration, by the kind of file: "binary_restored",
// "plist_restored" or "config_restored". Program files are recognised by
// markers anywhere in the path, before the property-list test.
std::string restoreEventType(std::string_view path);
bool isBinary(std::string_view path);
bool isPlist(std::string_view path);

// Records a restoration as {"path", "reason"} under its event type.
void recordRestoration(const Recorder& record, const std::string& path, std::string_view reason);

}  // namespace norvale::enforce
