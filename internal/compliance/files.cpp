/*
 * Path helpers: recursive directory creation plus splitting and joining paths on "/".
 */
#include "internal/compliance/files.h"

#include <sys/stat.h>

#include <cerrno>

namespace norvale::compliance {

Status mkdirAll(const std::string& dir, mode_t mode) {
  if (dir.empty()) return {};
  struct stat st {};
  // An existing directory counts as success, while an existing non-directory fails with ENOTDIR.
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(Error::Sys("mkdir " + dir, ENOTDIR));
  }
  size_t slash = dir.find_last_of('/');
  // The slash > 0 check stops recursion at the root, so "/a" never calls itself with an empty
  // parent.
  if (slash != std::string::npos && slash > 0) {
    auto parent = mkdirAll(dir.substr(0, slash), mode);
    if (!parent) return parent;
  }
  // EEXIST is accepted because the directory may have been created after the stat check.
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST)
    return Fail(Error::Sys("mkdir " + dir, errno));
  return {};
}

std::string dirOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  // For example, "a" gives ".", "/a" gives "/" and "x/y/z" gives "x/y".
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string joinPath(const std::string& dir, std::string_view name) {
  std::string out = dir;
  if (!out.empty() && out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

}  // namespace norvale::compliance
