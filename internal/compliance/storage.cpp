// The operating system's file layer and the two whole-file writes built on
// any file layer.

#include "internal/compliance/storage.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include <fmt/format.h>

#include "internal/base/file.h"
#include "internal/compliance/files.h"

namespace norvale::compliance {

namespace {

// Where F_FULLFSYNC exists it is tried first, with plain fsync as the fallback when it fails.
// Elsewhere files use fdatasync, while directories use fsync so their entries are flushed.
int syncFd(int fd, bool isDir) {
#if defined(F_FULLFSYNC)
  // fsync alone leaves the data in the drive's volatile cache on macOS.
  if (::fcntl(fd, F_FULLFSYNC) == 0) return 0;
  (void)isDir;
  return ::fsync(fd);
#else
  return isDir ? ::fsync(fd) : ::fdatasync(fd);
#endif
}

class SystemStorage final : public Storage {
 public:
  Result<int> Open(const std::string& path, OpenMode how, mode_t mode) override {
    // Every mode opens read-write and creates a missing file; O_CLOEXEC keeps the descriptor out
    // of child processes.
    int flags = O_RDWR | O_CREAT | O_CLOEXEC;
    switch (how) {
      case OpenMode::Append:
        flags |= O_APPEND;
        break;
      case OpenMode::Truncate:
        flags |= O_TRUNC;
        break;
      case OpenMode::CreateNew:
        // O_EXCL makes the open fail with EEXIST when the name exists; generateKey's temporary key
        // file depends on that.
        flags |= O_EXCL;
        break;
    }
    int fd;
    // Retried when a signal interrupts it, so EINTR never reaches the caller.
    do {
      fd = ::open(path.c_str(), flags, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return Fail(Error::Sys("open " + path, errno));
    return fd;
  }

  Status Write(int fd, std::string_view data) override { return WriteAll(fd, data); }

  Status Sync(int fd) override {
    int rc;
    do {
      rc = syncFd(fd, false);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return Fail(Error::Sys("sync", errno));
    return {};
  }

  Status Close(int fd) override {
    // close is never retried, and EINTR from it counts as success.
    if (::close(fd) != 0 && errno != EINTR) return Fail(Error::Sys("close", errno));
    return {};
  }

  Status Rename(const std::string& from, const std::string& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0)
      return Fail(Error::Sys(fmt::format("rename {} {}", from, to), errno));
    return {};
  }

  // Unlike rename, link fails with EEXIST instead of replacing the target. The error keeps errno
  // so that generateKey can tell that case apart.
  Status Link(const std::string& from, const std::string& to) override {
    if (::link(from.c_str(), to.c_str()) != 0)
      return Fail(Error::Sys(fmt::format("link {} {}", from, to), errno));
    return {};
  }

  Status Remove(const std::string& path) override {
    if (::unlink(path.c_str()) != 0) return Fail(Error::Sys("remove " + path, errno));
    return {};
  }

  Status SyncDir(const std::string& dir) override {
    int fd;
    do {
      fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return Fail(Error::Sys("open " + dir, errno));
    int rc;
    do {
      rc = syncFd(fd, true);
    } while (rc != 0 && errno == EINTR);
    // errno is saved before close can change it, so the reported error is the sync's own.
    int e = errno;
    ::close(fd);
    if (rc != 0) return Fail(Error::Sys("sync " + dir, e));
    return {};
  }
};

// Writes, syncs and closes an open file; closes it on failure as well.
Status writeSyncClose(Storage& fs, int fd, const std::string& path, std::string_view data) {
  // Each failure is wrapped with the path. The file is closed on every path, and a close failure
  // is reported only when nothing failed earlier, so the first error wins.
  Status st = fs.Write(fd, data);
  if (!st) st = Fail(st.error().Wrap("write " + path));
  if (st) {
    st = fs.Sync(fd);
    if (!st) st = Fail(st.error().Wrap("sync " + path));
  }
  Status closed = fs.Close(fd);
  if (st && !closed) st = Fail(closed.error().Wrap("close " + path));
  return st;
}

}  // namespace

Storage& systemStorage() {
  // One shared instance holding no state, built on first use.
  static SystemStorage fs;
  return fs;
}

Status replaceFileDurably(Storage& fs, const std::string& path, std::string_view data,
                          mode_t mode) {
  // Two writers of one file (the uploaders of two programs share acked.seq)
  // each use their own temporary name.
  static std::atomic<unsigned> counter{0};
  std::string tmp = fmt::format("{}.{}-{}.tmp", path, ::getpid(), counter.fetch_add(1));
  auto fd = fs.Open(tmp, Storage::OpenMode::Truncate, mode);
  if (!fd) return Fail(fd.error());
  if (auto st = writeSyncClose(fs, *fd, tmp, data); !st) {
    ::unlink(tmp.c_str());
    return st;
  }
  // rename swaps the whole file in one step, so readers never see partial content. The directory
  // sync that follows makes the new name survive a crash.
  if (auto st = fs.Rename(tmp, path); !st) {
    ::unlink(tmp.c_str());
    return st;
  }
  return fs.SyncDir(dirOf(path));
}

// Writes path in place with no temporary file, so unlike replaceFileDurably a crash mid-write can
// leave the file partly written.
Status writeFileSynced(Storage& fs, const std::string& path, std::string_view data, mode_t mode) {
  auto fd = fs.Open(path, Storage::OpenMode::Truncate, mode);
  if (!fd) return Fail(fd.error());
  if (auto st = writeSyncClose(fs, *fd, path, data); !st) return st;
  return fs.SyncDir(dirOf(path));
}

}  // namespace norvale::compliance
