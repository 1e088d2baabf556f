#pragma once

// Helpers shared by the ledger's tests: private temporary directories, a
// stand-in for the kernel boot-time command, a collecting log, child
// processes and the reporting test server.

#include <fcntl.h>
#include <ftw.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/file.h"
#include "internal/compliance/compliance.h"

extern char** environ;

namespace norvale::compliance::testing {

class TempDir {
 public:
  TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/norvale-ledger-XXXXXX";
    path_ = ::mkdtemp(tmpl.data()) ? tmpl : "";
  }
  ~TempDir() {
    if (!path_.empty()) {
      ::nftw(
          path_.c_str(),
          [](const char* p, const struct stat*, int, struct FTW*) { return ::remove(p); }, 16,
          FTW_DEPTH | FTW_PHYS);
    }
  }
  const std::string& path() const { return path_; }
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

// A sysctl stand-in printing `output` and ending with `status`.
inline void writeFakeSysctl(const std::string& path, std::string_view output, int status = 0) {
  std::string quoted;
  for (char c : output) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted.push_back(c);
    }
  }
  std::string script =
      "#!/bin/sh\nprintf '%s' '" + quoted + "'\nexit " + std::to_string(status) + "\n";
  std::string tmp = path + ".tmp";
  (void)WriteFile(tmp, script, 0755);
  ::rename(tmp.c_str(), path.c_str());
}

inline constexpr std::string_view kBootOutput =
    "{ sec = 1733000000, usec = 123456 } Sat Nov 30 20:53:20 2024\n";

// The lines of a text, without their line feeds; a last line without one counts.
inline std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

// All files of a ledger under one temporary directory.
inline Paths testPaths(const std::string& root) {
  Paths p;
  p.Dir = root + "/compliance";
  p.KeyPath = root + "/device.key";
  p.PubPath = root + "/device.pub";
  p.Sysctl = root + "/sysctl";
  return p;
}

inline Paths preparedPaths(const std::string& root) {
  writeFakeSysctl(root + "/sysctl", kBootOutput);
  return testPaths(root);
}

class LogSink {
 public:
  Logf fn() {
    return [this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    };
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  size_t count(std::string_view part) const {
    std::lock_guard lock(mu_);
    return static_cast<size_t>(
        std::count_if(lines_.begin(), lines_.end(),
                      [&](const std::string& l) { return l.find(part) != std::string::npos; }));
  }
  void clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// Starts a program; stdout goes to outPath when given.
inline pid_t spawnProcess(const std::vector<std::string>& argv, const std::string& outPath = "") {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!outPath.empty()) {
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
  }
  pid_t pid = -1;
  if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Exit status, or 128+signal.
inline int waitProcess(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

struct RunResult {
  int status;
  std::string output;
};

inline RunResult runProcess(const std::vector<std::string>& argv, const std::string& scratch) {
  std::string out = scratch + "/run-output.txt";
  pid_t pid = spawnProcess(argv, out);
  if (pid < 0) return {-1, ""};
  int status = waitProcess(pid);
  auto text = ReadFile(out);
  return {status, text ? *text : ""};
}

// The reporting test server on a free loopback port.
class ReportServer {
 public:
  explicit ReportServer(std::string stateDir, std::string prefix = "")
      : state_(std::move(stateDir)) {
    std::vector<std::string> argv = {
        "/usr/bin/python3", NORVALE_REPORT_SERVER, "--port", "0", "--state", state_};
    if (!prefix.empty()) {
      argv.push_back("--prefix");
      argv.push_back(prefix);
    }
    pid_ = spawnProcess(argv, state_ + ".stdout");
    // Readiness wait, not a timing check: the server writes its port once
    // it listens.
    for (int i = 0; i < 3000 && pid_ > 0; ++i) {
      if (auto text = ReadFile(state_ + "/port")) {
        port_ = std::atoi(text->c_str());
        if (port_ > 0) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~ReportServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      waitProcess(pid_);
    }
  }
  int port() const { return port_; }
  std::string url(std::string_view prefix = "") const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(prefix);
  }
  std::string file(std::string_view name) const { return state_ + "/" + std::string(name); }
  void script(std::string_view json) const { (void)WriteFile(file("script.json"), json, 0644); }
  std::vector<std::string> lines(std::string_view name) const {
    std::vector<std::string> out;
    auto text = ReadFile(file(name));
    if (!text) return out;
    size_t start = 0;
    while (start < text->size()) {
      size_t nl = text->find('\n', start);
      if (nl == std::string::npos) nl = text->size();
      out.push_back(text->substr(start, nl - start));
      start = nl + 1;
    }
    return out;
  }

 private:
  std::string state_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace norvale::compliance::testing
