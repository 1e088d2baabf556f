// The suite's installed files kept equal to their sealed copies.

#include "internal/enforce/protect.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/base/file.h"
#include "internal/base/retry.h"

namespace norvale::enforce {

namespace sv = norvale::supervisor;

namespace {

// Owns a file descriptor.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

std::unexpected<ProtectFailure> failAt(ProtectStage stage, Error error) {
  return std::unexpected<ProtectFailure>(ProtectFailure{stage, std::move(error)});
}

}  // namespace

std::expected<std::optional<std::string>, ProtectFailure> ProtectFile(
    const sv::ProtectedFile& entry, bool takeOwnership) {
  auto sealed = ReadFile(entry.SealedPath);
  if (!sealed) {
    // Without a sealed copy there is nothing to compare against.
    if (sealed.error().IsNotExist()) return std::nullopt;
    return failAt(ProtectStage::kSealed, sealed.error());
  }

  // The live file is opened without following a link and everything after
  // works on that descriptor, so a link planted at the path (or swapped in
  // meanwhile) never points root's chmod or chown at another file.
  // O_NONBLOCK keeps a named pipe from blocking the open.
  std::string reason;
  {
    int raw;
    do {
      raw = ::open(entry.Path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
    } while (raw < 0 && errno == EINTR);
    Fd live(raw);
    if (live.get() < 0) {
      if (errno == ENOENT) {
        reason = "missing";
      } else if (errno == ELOOP) {
        reason = "modified";  // a symbolic link stands there
      } else {
        return failAt(ProtectStage::kLive, Error::Sys("open " + entry.Path, errno));
      }
    } else {
      auto current = ReadOpenFile(live.get(), entry.Path);
      if (!current) return failAt(ProtectStage::kLive, current.error());
      if (*current == *sealed) {
        // Right content: put the mode (and, when asked, the owner) right;
        // failing that is not worth a report.
        ::fchmod(live.get(), static_cast<mode_t>(entry.Mode));
        if (takeOwnership) RetryOnInterrupt([&] { return ::fchown(live.get(), 0, 0); });
        return std::nullopt;
      }
      reason = "modified";
    }
  }
  if (auto st = sv::RestoreFile(entry.Path, *sealed, entry.Mode); !st) {
    return failAt(ProtectStage::kRestore, st.error());
  }
  return reason;
}

void ProtectFiles(const std::vector<sv::ProtectedFile>& table, const ProtectOptions& options) {
  for (const sv::ProtectedFile& entry : table) {
    auto outcome = ProtectFile(entry, options.takeOwnership);
    if (!outcome) {
      if (options.failed) options.failed(entry, outcome.error());
      continue;
    }
    if (*outcome && options.restored) options.restored(entry, **outcome);
  }
}

bool isBinary(std::string_view path) {
  for (std::string_view marker : {".bridge", ".watchdog", ".repair", ".ctl", "norvale-"}) {
    if (path.find(marker) != std::string_view::npos) return true;
  }
  return false;
}

bool isPlist(std::string_view path) { return path.size() > 6 && path.ends_with(".plist"); }

std::string restoreEventType(std::string_view path) {
  if (isBinary(path)) return "binary_restored";
  if (isPlist(path)) return "plist_restored";
  return "config_restored";
}

void recordRestoration(const Recorder& record, const std::string& path, std::string_view reason) {
  if (!record) return;
  record(restoreEventType(path), {{"path", path}, {"reason", std::string(reason)}});
}

}  // namespace norvale::enforce
