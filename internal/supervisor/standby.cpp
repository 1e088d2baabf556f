// The standby flag: one small file holding the Unix second at which the
// administrator's pause of enforcement ends.

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "internal/base/file.h"
#include "internal/base/text.h"
#include "internal/supervisor/replace_file.h"
#include "internal/supervisor/standby.h"

namespace norvale::supervisor {

namespace {

constexpr std::string_view kUntilPrefix = "until=";

enum class FlagForm { kValid, kMalformed, kInvalid };

struct ParsedFlag {
  FlagForm form;
  int64_t untilUnix = 0;
};

ParsedFlag parseFlag(std::string_view content) {
  std::string_view text = TrimSpace(content);
  if (!text.starts_with(kUntilPrefix)) return {FlagForm::kMalformed};
  auto until = ParseInt64(text.substr(kUntilPrefix.size()));
  if (!until) return {FlagForm::kInvalid};
  return {FlagForm::kValid, *until};
}

// Removes the flag on behalf of a reader and says why.
void expireStandbyFlag(const std::string& path, const Logf& logf, std::string_view reason) {
  auto cleared = clearStandbyAt(path);
  if (!cleared) {
    logf(fmt::format("{}; remove standby flag: {}", reason, cleared.error()));
    return;
  }
  logf(fmt::format("{}; enforcement will resume", reason));
}

int64_t nowUnix() {
  return std::chrono::floor<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The instant `unix` seconds after the epoch, held at the ends of what the
// clock's time_point can represent instead of overflowing it.
std::chrono::system_clock::time_point fromUnix(int64_t unix) {
  using TP = std::chrono::system_clock::time_point;
  constexpr auto maxSeconds =
      std::chrono::duration_cast<std::chrono::seconds>(TP::duration::max()).count();
  constexpr auto minSeconds =
      std::chrono::duration_cast<std::chrono::seconds>(TP::duration::min()).count();
  if (unix >= maxSeconds) return TP::max();
  if (unix <= minSeconds) return TP::min();
  return TP(std::chrono::seconds(unix));
}

}  // namespace

bool isStandbyAt(const std::string& path, const Logf& logf, int64_t now_unix) {
  auto content = ReadFile(path);
  if (!content) {
    if (!content.error().IsNotExist()) {
      logf(fmt::format("read standby flag: {}", content.error()));
    }
    return false;
  }
  ParsedFlag flag = parseFlag(*content);
  switch (flag.form) {
    case FlagForm::kMalformed:
      expireStandbyFlag(path, logf, "malformed standby flag");
      return false;
    case FlagForm::kInvalid:
      expireStandbyFlag(path, logf, "invalid standby expiry");
      return false;
    case FlagForm::kValid:
      break;
  }
  if (now_unix < flag.untilUnix) return true;
  expireStandbyFlag(path, logf, "standby expired");
  return false;
}

Status writeStandbyUntilAt(const std::string& path, std::chrono::system_clock::time_point until) {
  const int64_t untilUnix =
      std::chrono::floor<std::chrono::seconds>(until.time_since_epoch()).count();
  const std::string content = fmt::format("until={}\n", untilUnix);

  // The new content goes to a private file beside the flag and is renamed
  // over it, so a reader sees the old flag or the new one, never an empty
  // file that it would take for malformed and delete.
  std::string tmpl = path + ".XXXXXX";
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return Fail(Error::Sys("create temporary file for " + path, errno));
  const std::string& tmpPath = tmpl;
  auto discard = [&](Error err) -> Status {
    ::close(fd);
    ::unlink(tmpPath.c_str());
    return Fail(std::move(err));
  };

  // The flag is readable by everyone, a replaced one too whatever mode it
  // had: `norvale-ctl status` runs as any user and must see standby (the end
  // time it holds is what that report shows anyway); only root can write or
  // remove it. A replaced flag keeps its owner.
  struct stat old;
  bool replacing = ::stat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode);
  if (::fchmod(fd, kStandbyFlagMode) != 0) return discard(Error::Sys("chmod " + tmpPath, errno));
  if (replacing) {
    int rc;
    do {
      rc = ::fchown(fd, old.st_uid, old.st_gid);
    } while (rc != 0 && errno == EINTR);
  }

  if (auto written = WriteAll(fd, content); !written) {
    return discard(Error::Sys("write " + tmpPath, written.error().Errno()));
  }
  return closeAndRename(fd, tmpPath, path);
}

Status clearStandbyAt(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return Fail(Error::Sys("remove " + path, errno));
  }
  return {};
}

std::pair<std::chrono::system_clock::time_point, bool> standbyExpiryAt(const std::string& path) {
  auto content = ReadFile(path);
  if (!content) return {{}, false};
  ParsedFlag flag = parseFlag(*content);
  if (flag.form != FlagForm::kValid) return {{}, false};
  return {fromUnix(flag.untilUnix), true};
}

bool IsStandby(const Logf& logf) { return isStandbyAt(kStandbyFlagPath, logf, nowUnix()); }

Status WriteStandbyUntil(std::chrono::system_clock::time_point until) {
  return writeStandbyUntilAt(kStandbyFlagPath, until);
}

Status ClearStandby() { return clearStandbyAt(kStandbyFlagPath); }

std::pair<std::chrono::system_clock::time_point, bool> StandbyExpiry() {
  return standbyExpiryAt(kStandbyFlagPath);
}

}  // namespace norvale::supervisor
