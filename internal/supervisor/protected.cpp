// The table of the suite's installed files and their sealed copies, and the
// step that puts one back.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "internal/base/file.h"
#include "internal/base/retry.h"
#include "internal/supervisor/protected.h"
#include "internal/supervisor/replace_file.h"

namespace norvale::supervisor {

const std::vector<ProtectedFile> ProtectedFiles = {
    {"/usr/local/norvale/norvale-dns-bridge", "/usr/local/norvale/sealed/norvale-dns-bridge", 0755},
    {"/usr/local/norvale/norvale-watchdog", "/usr/local/norvale/sealed/norvale-watchdog", 0755},
    {"/usr/local/norvale/norvale-repair", "/usr/local/norvale/sealed/norvale-repair", 0755},
    {"/usr/local/bin/norvale-ctl", "/usr/local/norvale/sealed/norvale-ctl", 0755},
    {"/Library/LaunchDaemons/com.norvale.agent.plist",
     "/usr/local/norvale/sealed/com.norvale.agent.plist", 0644},
    {"/Library/LaunchDaemons/com.norvale.watchdog.plist",
     "/usr/local/norvale/sealed/com.norvale.watchdog.plist", 0644},
    {"/Library/LaunchDaemons/com.norvale.repair.plist",
     "/usr/local/norvale/sealed/com.norvale.repair.plist", 0644},
    {"/etc/pf.anchors/com.norvale", "/usr/local/norvale/sealed/com.norvale.pf", 0644},
    {"/usr/local/norvale/config", "/usr/local/norvale/sealed/config", 0600},
};

Status RestoreFile(const std::string& path, std::string_view content, uint32_t mode) {
  const std::string tmpPath = path + kRestoreSuffix;

  // The temporary file may sit in a directory that others can write to. Clear
  // the name and create it afresh, exclusively and without following links,
  // so a link planted there cannot point root's write at another file. A
  // leftover from an interrupted attempt goes the same way.
  if (::unlink(tmpPath.c_str()) != 0 && errno != ENOENT) {
    return Fail(Error::Sys("remove " + tmpPath, errno));
  }
  int fd;
  do {
    fd = ::open(tmpPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                static_cast<mode_t>(mode));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail(Error::Sys("create " + tmpPath, errno));

  if (auto written = WriteAll(fd, content); !written) {
    ::close(fd);
    return Fail(Error::Sys("write " + tmpPath, written.error().Errno()));
  }
  // Exactly the table's mode, whatever the creation mask took away.
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) {
    int e = errno;
    ::close(fd);
    ::unlink(tmpPath.c_str());
    return Fail(Error::Sys("chmod " + tmpPath, e));
  }
  RetryOnInterrupt([&] { return ::fchown(fd, 0, 0); });
  return closeAndRename(fd, tmpPath, path);
}

}  // namespace norvale::supervisor
