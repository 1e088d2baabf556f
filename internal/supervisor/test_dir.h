/*
 * Creates a uniquely named directory under the system temp path for one test and deletes it, with
 * all its content, when the object is destroyed; copying is disabled so exactly one owner removes
 * it. The free helpers give a path's permission bits and a file's text for assertions.
 */
#pragma once

// A private temporary directory for one test, removed with its content.

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "internal/base/file.h"

namespace norvale::supervisor {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "norvale-sup-XXXXXX").string();
    // mkdtemp fills in the XXXXXX in place; on failure the test is marked failed and path_ keeps
    // the unfilled template.
    if (::mkdtemp(tmpl.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    // Tests may leave read-only directories behind; open them up first.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      // remove_all cannot empty a directory without write and search permission; symlinks are
      // skipped so chmod never follows one out of the tree.
      if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0700);
    }
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

inline mode_t modeOf(const std::string& path) {
  struct stat st {};
  // lstat reports a symlink's own mode; 0 stands for a missing path.
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

inline std::string contentOf(const std::string& path) {
  auto content = ReadFile(path);
  // A read error comes back as its message in angle brackets, so a failed comparison shows why.
  return content ? *content : "<" + content.error().Text() + ">";
}

}  // namespace norvale::supervisor
