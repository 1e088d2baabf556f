// Running system programs: posix_spawn without a shell, each output stream
// through its own pipe, a deadline enforced with SIGKILL.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "internal/base/signal_names.h"
#include "internal/supervisor/command.h"

extern char** environ;

namespace norvale::supervisor {

namespace {

using Clock = std::chrono::steady_clock;

// How long output is still collected after a program was killed at its
// deadline. Whatever it wrote is already in the pipe; only a descendant that
// inherited the pipe can keep it open, and it must not hold the caller up.
constexpr std::chrono::milliseconds kDrainAfterKill{250};

// A pipe whose ends are close-on-exec from the start, so that a program
// started at the same moment by another thread does not inherit them and
// hold our read end open.
int makePipe(int fds[2]) {
#if defined(__APPLE__)
  // No pipe2 here; children are started with POSIX_SPAWN_CLOEXEC_DEFAULT
  // instead, which keeps every descriptor not named in the file actions out.
  if (::pipe(fds) != 0) return errno;
  for (int i = 0; i < 2; ++i) ::fcntl(fds[i], F_SETFD, FD_CLOEXEC);
#else
  if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
#endif
  // If the caller runs with a standard descriptor closed, a pipe end can land
  // on 0..2, where the child's dup2 would be a no-op that keeps close-on-exec.
  for (int i = 0; i < 2; ++i) {
    if (fds[i] > 2) continue;
    int moved = ::fcntl(fds[i], F_DUPFD_CLOEXEC, 3);
    if (moved < 0) {
      int e = errno;
      ::close(fds[0]);
      ::close(fds[1]);
      return e;
    }
    ::close(fds[i]);
    fds[i] = moved;
  }
  return 0;
}

int remainingMillis(Clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
}

enum class ReadEnd { kEOF, kDeadline, kError };

// The read ends of the program's standard output and standard error, and
// where each one's text goes.
struct Streams {
  int fds[2];
  std::string* texts[2];
  std::string* both;
};

// Appends what arrives on either stream until both reach end of file or the
// deadline passes.
ReadEnd readUntil(const Streams& s, Clock::time_point deadline, int& err) {
  char buf[16384];
  bool open[2] = {true, true};
  for (;;) {
    if (!open[0] && !open[1]) return ReadEnd::kEOF;
    if (Clock::now() >= deadline) return ReadEnd::kDeadline;
    pollfd pfds[2];
    for (int i = 0; i < 2; ++i) pfds[i] = {open[i] ? s.fds[i] : -1, POLLIN, 0};
    int n = ::poll(pfds, 2, remainingMillis(deadline));
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      return ReadEnd::kError;
    }
    for (int i = 0; i < 2; ++i) {
      if (!open[i] || pfds[i].revents == 0) continue;
      ssize_t got = ::read(s.fds[i], buf, sizeof buf);
      if (got > 0) {
        s.texts[i]->append(buf, static_cast<size_t>(got));
        s.both->append(buf, static_cast<size_t>(got));
      } else if (got == 0) {
        open[i] = false;
      } else if (errno != EINTR && errno != EAGAIN) {
        err = errno;
        return ReadEnd::kError;
      }
    }
  }
}

void closePair(int fds[2]) {
  ::close(fds[0]);
  ::close(fds[1]);
}

// waitpid that gives up at the deadline. Returns the pid on success, 0 at
// the deadline, -1 with errno on failure.
pid_t waitUntil(pid_t pid, int& status, Clock::time_point deadline) {
  auto pause = std::chrono::microseconds(100);
  for (;;) {
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return r;
    if (r < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    auto now = Clock::now();
    if (now >= deadline) return 0;
    std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - now));
    pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(20));
  }
}

pid_t waitBlocking(pid_t pid, int& status) {
  pid_t r;
  do {
    r = ::waitpid(pid, &status, 0);
  } while (r < 0 && errno == EINTR);
  return r;
}

std::optional<Error> outcome(int status) {
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return std::nullopt;
    return Error(fmt::format("exit status {}", WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status)) {
    std::string text = "signal: " + SignalName(WTERMSIG(status));
#ifdef WCOREDUMP
    if (WCOREDUMP(status)) text += " (core dumped)";
#endif
    return Error(std::move(text));
  }
  return Error(fmt::format("unexpected wait status {:#x}", status));
}

// Owns the spawn attribute objects for the length of one start.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

}  // namespace

std::string FormatDuration(std::chrono::milliseconds d) {
  long long ms = d.count();
  if (ms == 0) return "0s";
  std::string sign = ms < 0 ? "-" : "";
  unsigned long long u =
      ms < 0 ? 0ULL - static_cast<unsigned long long>(ms) : static_cast<unsigned long long>(ms);
  if (u < 1000) return fmt::format("{}{}ms", sign, u);
  unsigned long long hours = u / 3'600'000, minutes = u / 60'000 % 60, seconds = u / 1000 % 60;
  unsigned long long frac = u % 1000;
  std::string secs = fmt::format("{}", seconds);
  if (frac != 0) {
    std::string digits = fmt::format("{:03}", frac);
    while (digits.back() == '0') digits.pop_back();
    secs += "." + digits;
  }
  if (hours > 0) return fmt::format("{}{}h{}m{}s", sign, hours, minutes, secs);
  if (minutes > 0) return fmt::format("{}{}m{}s", sign, minutes, secs);
  return fmt::format("{}{}s", sign, secs);
}

CommandResult RunCommand(std::chrono::milliseconds limit, const std::string& path,
                         const std::vector<std::string>& args) {
  CommandResult result;
  const auto deadline = Clock::now() + limit;

  int outPipe[2], errPipe[2];
  if (int e = makePipe(outPipe); e != 0) {
    result.error = Error::Sys("start " + path + ": pipe", e);
    return result;
  }
  if (int e = makePipe(errPipe); e != 0) {
    closePair(outPipe);
    result.error = Error::Sys("start " + path + ": pipe", e);
    return result;
  }

  pid_t pid = -1;
  int spawnErr;
  {
    SpawnSetup setup;
    posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&setup.actions, outPipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&setup.actions, errPipe[1], STDERR_FILENO);

    // The child starts with no blocked signals and default dispositions, not
    // with whatever mask or ignored signals the calling daemon runs with.
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
#if defined(__APPLE__)
    flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#endif
    posix_spawnattr_setflags(&setup.attr, flags);
    sigset_t none, defaults;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&setup.attr, &none);
    sigemptyset(&defaults);
    for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGPIPE, SIGTERM, SIGUSR1, SIGUSR2, SIGCHLD, SIGALRM,
                    SIGTSTP, SIGTTIN, SIGTTOU}) {
      sigaddset(&defaults, sig);
    }
    posix_spawnattr_setsigdefault(&setup.attr, &defaults);

    std::vector<char*> argv;
    argv.reserve(args.size() + 2);
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    spawnErr = ::posix_spawn(&pid, path.c_str(), &setup.actions, &setup.attr, argv.data(), environ);
  }
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  if (spawnErr != 0) {
    ::close(outPipe[0]);
    ::close(errPipe[0]);
    result.error = Error::Sys("start " + path, spawnErr);
    return result;
  }

  const Streams streams{
      {outPipe[0], errPipe[0]}, {&result.stdoutText, &result.stderrText}, &result.output};
  int readErr = 0;
  ReadEnd end = readUntil(streams, deadline, readErr);

  int status = 0;
  bool timedOut = end == ReadEnd::kDeadline;
  pid_t waited = 0;
  if (end == ReadEnd::kEOF) {
    // The output is complete; the program may still be busy without it.
    waited = waitUntil(pid, status, deadline);
    if (waited == 0) timedOut = true;
  }
  if (waited == 0) {
    ::kill(pid, SIGKILL);
    waited = waitBlocking(pid, status);
  }
  int waitErr = waited < 0 ? errno : 0;
  if (end != ReadEnd::kEOF) {
    int ignored = 0;
    readUntil(streams, Clock::now() + kDrainAfterKill, ignored);
  }
  ::close(outPipe[0]);
  ::close(errPipe[0]);

  if (timedOut || Clock::now() >= deadline) {
    result.error = Error("timed out after " + FormatDuration(limit));
  } else if (end == ReadEnd::kError) {
    result.error = Error::Sys("read output of " + path, readErr);
  } else if (waited < 0) {
    result.error = Error::Sys("wait for " + path, waitErr);
  } else {
    result.error = outcome(status);
  }
  return result;
}

Runner SystemRunner() {
  return [](const std::string& path, const std::vector<std::string>& args) {
    return RunCommand(kCommandLimit, path, args);
  };
}

void FlushDNSCache() {
  RunCommand(kCommandLimit, "/usr/bin/dscacheutil", {"-flushcache"});
  RunCommand(kCommandLimit, "/usr/bin/killall", {"-HUP", "mDNSResponder"});
}

}  // namespace norvale::supervisor
