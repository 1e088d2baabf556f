/*
 * Finishes a replace-through-temporary: closes the file, renames it over the target, and on
 * failure unlinks it.
 */
#include "internal/supervisor/replace_file.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace norvale::supervisor {

Status closeAndRename(int fd, const std::string& tmpPath, const std::string& path) {
  if (::close(fd) != 0) {
    // errno is saved first because unlink may overwrite it.
    int e = errno;
    ::unlink(tmpPath.c_str());
    return Fail(Error::Sys("close " + tmpPath, e));
  }
  if (::rename(tmpPath.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmpPath.c_str());
    return Fail(Error::Sys("rename " + tmpPath + " " + path, e));
  }
  return {};
}

}  // namespace norvale::supervisor
