// The suite's installed files kept equal to their sealed copies.

#include "internal/enforce/protect.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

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

// Whether the live file holds exactly the sealed bytes. Both are read side by
// side in fixed pieces: a pass over the installed programs holds two small
// buffers, never two whole copies of each program, and files of different
// sizes differ without a read.
std::expected<bool, ProtectFailure> sameContent(int sealed, off_t sealedSize,
                                                const std::string& sealedPath, int live,
                                                const std::string& livePath) {
  auto liveSize = RegularFileSize(live, livePath);
  if (!liveSize) return failAt(ProtectStage::kLive, liveSize.error());
  if (sealedSize != *liveSize) return false;

  constexpr size_t kPiece = 64 * 1024;
  std::vector<char> a(kPiece), b(kPiece);
  for (;;) {
    auto na = ReadUpTo(sealed, a.data(), kPiece, sealedPath);
    if (!na) return failAt(ProtectStage::kSealed, na.error());
    auto nb = ReadUpTo(live, b.data(), kPiece, livePath);
    if (!nb) return failAt(ProtectStage::kLive, nb.error());
    // A file that changed length while being read ends early on one side.
    if (*na != *nb || std::memcmp(a.data(), b.data(), *na) != 0) return false;
    if (*na < kPiece) return true;
  }
}

}  // namespace

std::expected<std::optional<std::string>, ProtectFailure> ProtectFile(
    const sv::ProtectedFile& entry, bool takeOwnership) {
  Fd sealed(OpenForReading(entry.SealedPath));
  if (sealed.get() < 0) {
    // Without a sealed copy there is nothing to compare against.
    if (errno == ENOENT) return std::nullopt;
    return failAt(ProtectStage::kSealed, Error::Sys("open " + entry.SealedPath, errno));
  }
  // The watchdog and the repair daemon both check every file. Each holds
  // the sealed copy locked from its look at the live file to the end of a
  // restoration, so the second to come sees the file already back and one
  // tamper is restored, and recorded, once. Only root can open the sealed
  // copies, so no one else can hold this lock.
  if (RetryOnInterrupt([&] { return ::flock(sealed.get(), LOCK_EX); }) != 0) {
    return failAt(ProtectStage::kSealed, Error::Sys("lock " + entry.SealedPath, errno));
  }
  auto sealedSize = RegularFileSize(sealed.get(), entry.SealedPath);
  if (!sealedSize) return failAt(ProtectStage::kSealed, sealedSize.error());

  // The live file is opened without following a link and everything after
  // works on that descriptor, so a link planted at the path (or swapped in
  // meanwhile) never points root's chmod or chown at another file.
  std::string reason;
  {
    Fd live(OpenForReading(entry.Path, O_NOFOLLOW));
    if (live.get() < 0) {
      if (errno == ENOENT) {
        reason = "missing";
      } else if (errno == ELOOP) {
        reason = "modified";  // a symbolic link stands there
      } else {
        return failAt(ProtectStage::kLive, Error::Sys("open " + entry.Path, errno));
      }
    } else {
      auto same = sameContent(sealed.get(), *sealedSize, entry.SealedPath, live.get(), entry.Path);
      if (!same) return std::unexpected(same.error());
      if (*same) {
        // Right content: put the mode (and, when asked, the owner) right;
        // failing that is not worth a report.
        ::fchmod(live.get(), static_cast<mode_t>(entry.Mode));
        if (takeOwnership) RetryOnInterrupt([&] { return ::fchown(live.get(), 0, 0); });
        return std::nullopt;
      }
      reason = "modified";
    }
  }
  // Only a restoration needs the sealed content whole, read afresh from the
  // start of the same file.
  if (::lseek(sealed.get(), 0, SEEK_SET) != 0) {
    return failAt(ProtectStage::kSealed, Error::Sys("seek " + entry.SealedPath, errno));
  }
  auto content = ReadOpenFile(sealed.get(), entry.SealedPath);
  if (!content) return failAt(ProtectStage::kSealed, content.error());
  if (auto st = sv::RestoreFile(entry.Path, *content, entry.Mode); !st) {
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
