#pragma once

// A file layer for the ledger's tests that models what survives a crash.
// It passes every operation through to the real files and keeps, for the
// directories it is given, what is durable: a file's content as of its last
// sync, and a directory's entries as of its last directory sync. The tests
// can stop it at any operation (the process dies there, optionally halfway
// through a write), and PowerCut() then turns the real directories back to
// their durable state, as a power cut or kernel panic would. Files created
// behind its back are taken as durable when it first meets them.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>
#include <cerrno>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "internal/base/file.h"
#include "internal/compliance/files.h"
#include "internal/compliance/storage.h"

namespace norvale::compliance::testing {

class FaultStorage final : public Storage {
 public:
  explicit FaultStorage(std::vector<std::string> dirs) : dirs_(dirs.begin(), dirs.end()) {
    for (const auto& dir : dirs_) {
      for (const auto& path : listFiles(dir)) adopt(path);
    }
  }

  // Descriptions of the operations so far, e.g. "write events.log",
  // "sync chain.json.tmp", "rename chain.json.tmp chain.json", "syncdir".
  std::vector<std::string> ops;

  // The operation after the first n (counting from the start) and all later
  // ones fail with EIO and change nothing; with `tornWrite`, a write at that
  // point puts the first half of its bytes into the file before failing.
  void CrashAfter(size_t n, bool tornWrite = false) {
    crashAt_ = n;
    torn_ = tornWrite;
  }
  // The process is gone; the files stay as they are (a killed process).
  void Revive() { crashAt_ = SIZE_MAX; }
  // Every later operation whose description starts with `prefix` fails with
  // errnum until cleared with an empty prefix.
  void FailOps(std::string prefix, int errnum) {
    failPrefix_ = std::move(prefix);
    failErrno_ = errnum;
  }

  // What a power cut leaves: unsynced data and unsynced directory entries
  // are gone.
  void PowerCut() {
    for (const auto& dir : dirs_) {
      for (const auto& path : listFiles(dir)) {
        if (!durableNames_.contains(path)) ::unlink(path.c_str());
      }
    }
    for (const auto& [path, node] : durableNames_) {
      (void)WriteFile(path, nodes_[node], 0644);
    }
    names_ = durableNames_;
    fdNode_.clear();
    crashAt_ = SIZE_MAX;
  }

  Result<int> Open(const std::string& path, OpenMode how, mode_t mode) override {
    if (auto st = step("open " + label(path)); !st) return Fail(st.error());
    if (modeled(path) && !names_.contains(path) && ::access(path.c_str(), F_OK) == 0) adopt(path);
    auto fd = systemStorage().Open(path, how, mode);
    if (!fd) return fd;
    if (modeled(path)) {
      if (!names_.contains(path)) {
        nodes_.emplace_back();  // nothing of a new file is durable yet
        names_[path] = static_cast<int>(nodes_.size() - 1);
      }
      fdNode_[*fd] = names_[path];
    }
    fdLabel_[*fd] = label(path);
    return fd;
  }

  Status Write(int fd, std::string_view data) override {
    std::string what = "write " + fdLabel_[fd];
    if (torn_ && ops.size() == crashAt_ && data.size() > 1) {
      (void)systemStorage().Write(fd, data.substr(0, data.size() / 2));
    }
    if (auto st = step(what); !st) return st;
    return systemStorage().Write(fd, data);
  }

  Status Sync(int fd) override {
    if (auto st = step("sync " + fdLabel_[fd]); !st) return st;
    if (auto st = systemStorage().Sync(fd); !st) return st;
    if (auto it = fdNode_.find(fd); it != fdNode_.end()) nodes_[it->second] = contentOf(fd);
    return {};
  }

  Status Close(int fd) override {
    // The kernel closes a dead process's files; nothing to make durable.
    fdNode_.erase(fd);
    fdLabel_.erase(fd);
    return systemStorage().Close(fd);
  }

  Status Rename(const std::string& from, const std::string& to) override {
    if (auto st = step("rename " + label(from) + " " + label(to)); !st) return st;
    if (modeled(from) && !names_.contains(from) && ::access(from.c_str(), F_OK) == 0) adopt(from);
    if (auto st = systemStorage().Rename(from, to); !st) return st;
    if (auto it = names_.find(from); it != names_.end()) {
      int node = it->second;
      names_.erase(it);
      if (modeled(to)) names_[to] = node;
    }
    return {};
  }

  Status Link(const std::string& from, const std::string& to) override {
    if (auto st = step("link " + label(from) + " " + label(to)); !st) return st;
    if (modeled(from) && !names_.contains(from) && ::access(from.c_str(), F_OK) == 0) adopt(from);
    if (auto st = systemStorage().Link(from, to); !st) return st;
    if (auto it = names_.find(from); it != names_.end() && modeled(to)) names_[to] = it->second;
    return {};
  }

  Status Remove(const std::string& path) override {
    if (auto st = step("remove " + label(path)); !st) return st;
    if (auto st = systemStorage().Remove(path); !st) return st;
    names_.erase(path);
    return {};
  }

  Status SyncDir(const std::string& dir) override {
    if (auto st = step("syncdir"); !st) return st;
    if (auto st = systemStorage().SyncDir(dir); !st) return st;
    std::erase_if(durableNames_, [&](const auto& e) { return dirOf(e.first) == dir; });
    for (const auto& [path, node] : names_) {
      if (dirOf(path) == dir) durableNames_[path] = node;
    }
    return {};
  }

 private:
  Status step(const std::string& what) {
    if (ops.size() >= crashAt_) return Fail(Error::Sys(what, EIO));
    if (!failPrefix_.empty() && what.starts_with(failPrefix_))
      return Fail(Error::Sys(what, failErrno_));
    ops.push_back(what);
    return {};
  }

  bool modeled(const std::string& path) const { return dirs_.contains(dirOf(path)); }

  // The file's name, with the unique part of a temporary name left out:
  // NAME.<unique>.tmp and NAME.tmp-<unique> are both "NAME.tmp".
  static std::string label(const std::string& path) {
    std::string name = path.substr(path.find_last_of('/') + 1);
    if (name.ends_with(".tmp")) {
      size_t dot = name.rfind('.', name.size() - 5);
      if (dot != std::string::npos) name = name.substr(0, dot) + ".tmp";
    } else if (size_t at = name.find(".tmp-"); at != std::string::npos) {
      name = name.substr(0, at) + ".tmp";
    } else if (name.ends_with(".archived")) {
      // NAME.<time stamp>.archived
      size_t dot = name.rfind('.', name.size() - 10);
      if (dot != std::string::npos) name = name.substr(0, dot) + ".archived";
    }
    return name;
  }

  void adopt(const std::string& path) {
    nodes_.push_back(ReadFile(path).value_or(""));
    int node = static_cast<int>(nodes_.size() - 1);
    names_[path] = node;
    durableNames_[path] = node;
  }

  static std::string contentOf(int fd) {
    std::string out;
    char buf[65536];
    off_t off = 0;
    for (;;) {
      ssize_t n = ::pread(fd, buf, sizeof buf, off);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
      off += n;
    }
    return out;
  }

  static std::vector<std::string> listFiles(const std::string& dir) {
    std::vector<std::string> out;
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return out;
    while (dirent* e = ::readdir(d)) {
      std::string path = dir + "/" + e->d_name;
      struct stat st {};
      if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) out.push_back(path);
    }
    ::closedir(d);
    return out;
  }

  std::set<std::string> dirs_;
  std::vector<std::string> nodes_;           // durable content of each file
  std::map<std::string, int> names_;         // the directories now
  std::map<std::string, int> durableNames_;  // the directories as last synced
  std::map<int, int> fdNode_;
  std::map<int, std::string> fdLabel_;
  size_t crashAt_ = SIZE_MAX;
  bool torn_ = false;
  std::string failPrefix_;
  int failErrno_ = 0;
};

}  // namespace norvale::compliance::testing
