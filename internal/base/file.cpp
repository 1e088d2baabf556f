#include "internal/base/file.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

namespace norvale {

int OpenForReading(const std::string& path, int flags) {
  // O_NONBLOCK keeps a named pipe planted at a watched path from blocking
  // the open; readers refuse such files before any read.
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | flags);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

Result<std::string> ReadFile(const std::string& path) {
  int fd = OpenForReading(path);
  if (fd < 0) return Fail(Error::Sys("open " + path, errno));
  auto content = ReadOpenFile(fd, path);
  ::close(fd);
  return content;
}

Result<off_t> RegularFileSize(int fd, const std::string& path) {
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    return Fail(Error::Sys("stat " + path, errno));
  }
  if (S_ISDIR(st.st_mode)) {
    return Fail(Error::Sys("read " + path, EISDIR));
  }
  if (!S_ISREG(st.st_mode)) {
    return Fail(Error("read " + path + ": not a regular file"));
  }
  return st.st_size;
}

Result<size_t> ReadUpTo(int fd, char* buf, size_t n, const std::string& path) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::read(fd, buf + got, n - got);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::Sys("read " + path, errno));
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return got;
}

Result<std::string> ReadOpenFile(int fd, const std::string& path) {
  auto size = RegularFileSize(fd, path);
  if (!size) return Fail(size.error());
  // The size is where the file stands now; it may still grow or shrink while
  // it is read, so the loop goes on to the end either way.
  std::string out;
  out.reserve(static_cast<size_t>(*size));
  char buf[65536];
  for (;;) {
    auto n = ReadUpTo(fd, buf, sizeof buf, path);
    if (!n) return Fail(n.error());
    out.append(buf, *n);
    if (*n < sizeof buf) break;
  }
  return out;
}

Status WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::Sys("write", errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Status WriteFile(const std::string& path, std::string_view data, mode_t mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail(Error::Sys("open " + path, errno));
  auto written = WriteAll(fd, data);
  if (!written) {
    ::close(fd);
    return Fail(Error::Sys("write " + path, written.error().Errno()));
  }
  if (::close(fd) != 0) return Fail(Error::Sys("close " + path, errno));
  return {};
}

uint64_t RaiseOpenFileLimit() {
  struct rlimit r {};
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0) return 0;
  if (r.rlim_cur < r.rlim_max) {
    struct rlimit want = r;
    want.rlim_cur = r.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &want) == 0) return want.rlim_cur;
#ifdef OPEN_MAX
    // macOS reports no hard limit but takes at most OPEN_MAX.
    want.rlim_cur = std::min<rlim_t>(r.rlim_max, OPEN_MAX);
    if (want.rlim_cur > r.rlim_cur && ::setrlimit(RLIMIT_NOFILE, &want) == 0) return want.rlim_cur;
#endif
  }
  return r.rlim_cur;
}

}  // namespace norvale
