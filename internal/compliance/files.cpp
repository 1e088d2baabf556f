#include "internal/compliance/files.h"

#include <sys/stat.h>

#include <cerrno>

namespace norvale::compliance {

Status mkdirAll(const std::string& dir, mode_t mode) {
  if (dir.empty()) return {};
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(Error::Sys("mkdir " + dir, ENOTDIR));
  }
  size_t slash = dir.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    auto parent = mkdirAll(dir.substr(0, slash), mode);
    if (!parent) return parent;
  }
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST)
    return Fail(Error::Sys("mkdir " + dir, errno));
  return {};
}

std::string dirOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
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

#include <unistd.h>

namespace norvale::compliance {

Result<std::optional<std::string_view>> LineReader::Next() {
  for (;;) {
    size_t nl = buf_.find('\n', pos_);
    if (nl != std::string::npos) {
      std::string_view line(buf_.data() + pos_, nl - pos_);
      if (line.size() > kMaxLine) return Fail("line too long");
      offset_ += line.size() + 1;
      pos_ = nl + 1;
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      return std::optional<std::string_view>(line);
    }
    if (buf_.size() - pos_ > kMaxLine) return Fail("line too long");
    if (eof_) {
      if (pos_ == buf_.size()) return std::optional<std::string_view>();
      std::string_view line(buf_.data() + pos_, buf_.size() - pos_);
      offset_ += line.size();
      pos_ = buf_.size();
      if (line.back() == '\r') line.remove_suffix(1);
      return std::optional<std::string_view>(line);
    }
    buf_.erase(0, pos_);
    pos_ = 0;
    size_t old = buf_.size();
    buf_.resize(old + 65536);
    ssize_t n;
    do {
      n = ::read(fd_, buf_.data() + old, 65536);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      int e = errno;
      buf_.resize(old);
      return Fail(Error::Sys("read", e));
    }
    buf_.resize(old + static_cast<size_t>(n));
    if (n == 0) eof_ = true;
  }
}

}  // namespace norvale::compliance
