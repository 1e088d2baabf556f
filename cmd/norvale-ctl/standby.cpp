// The standby gate: a fixed cool-down with a countdown, then a short yes/no
// prompt whose default is no.

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <optional>
#include <thread>

#include "cmd/norvale-ctl/ctl.h"
#include "internal/base/text.h"
#include "internal/base/words.h"

namespace norvale::ctl {

using std::chrono::steady_clock;

void cmdStandby() {
  requireRoot();
  awaitStandbyConfirmation(std::cout, STDIN_FILENO);
  performStandby(std::cout, std::cerr, RealSystem());
}

void awaitStandbyConfirmation(std::ostream& out, int in_fd) {
  out << fmt::format("⏳ Standby has a {}-minute cool-down before it can activate.\n", 20);
  out << "   This is intentional — standby is an emergency feature, not a\n"
         "   casual override. Press Ctrl-C at any time to cancel; you will\n"
         "   have to start the cool-down over from the beginning.\n"
         "\n"
      << std::flush;

  waitWithCountdown(out, kCoolDown);

  out << '\n';
  out << "⚠  Activate standby and disable enforcement?\n";
  out << fmt::format("   You have {} seconds. Type 'y' to confirm, anything else cancels.\n", 20);
  out << "   [y/N]: " << std::flush;

  if (readYesWithin(out, in_fd, kConfirmWindow)) {
    out << '\n' << std::flush;
    return;
  }
  out << "\n✋ Cancelled. Enforcement remains active.\n" << std::flush;
  std::exit(0);
}

MonotonicClock RealMonotonicClock() {
  return MonotonicClock{
      [] { return steady_clock::now(); },
      [](steady_clock::time_point t) {
        // The library trusts one sleep on the steady clock; re-check it so
        // a tick never fires before its instant.
        while (steady_clock::now() < t) std::this_thread::sleep_until(t);
      },
  };
}

void waitWithCountdown(std::ostream& out, steady_clock::duration d, const MonotonicClock& clock) {
  const steady_clock::time_point deadline = clock.now() + d;

  // A one-second ticker: ticks fall on whole periods after its start, and a
  // tick missed while the process was held up is dropped, not made up.
  constexpr std::chrono::seconds period{1};
  steady_clock::time_point nextTick = clock.now() + period;

  for (;;) {
    steady_clock::duration left = deadline - clock.now();
    if (left <= steady_clock::duration::zero()) break;
    out << "\r⏳ " << formatMMSS(left) << " remaining until confirmation...    " << std::flush;
    clock.sleepUntil(nextTick);
    steady_clock::time_point now = clock.now();
    nextTick += period;
    if (nextTick <= now) nextTick = now + period;
  }
  out << "\r⏳ Cool-down complete." << std::string(42, ' ') << '\n' << std::flush;
}

std::string formatMMSS(std::chrono::duration<double> d) {
  double secs = std::trunc(d.count());
  if (!(secs > 0)) secs = 0;  // negative and NaN alike
  if (secs > 1e15) secs = 1e15;
  auto total = static_cast<int64_t>(secs);
  return fmt::format("{:02d}:{:02d}", total / 60, total % 60);
}

namespace {

// The one-answer queue between the reading thread and the waiting side. The
// reader can always hand over its answer and finish, also when nobody waits
// for it any more; the wake pipe lets the waiting side sleep in poll() with
// a time limit.
struct AnswerQueue {
  std::mutex mu;
  std::optional<std::string> answer;
  int wakeRead = -1;
  int wakeWrite = -1;

  ~AnswerQueue() {
    if (wakeRead >= 0) ::close(wakeRead);
    if (wakeWrite >= 0) ::close(wakeWrite);
  }

  void put(std::string a) {
    {
      std::lock_guard lock(mu);
      if (answer) return;
      answer = std::move(a);
    }
    char b = 1;
    while (::write(wakeWrite, &b, 1) < 0 && errno == EINTR) {
    }
  }

  std::optional<std::string> take() {
    std::lock_guard lock(mu);
    return answer;
  }
};

// One line up to and including its line feed, read through a 4096-byte
// buffer; the line itself may be longer. Empty when input fails or ends
// before a line feed.
std::string readAnswerLine(int fd) {
  std::string line;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // Input left in non-blocking mode by an earlier program: nothing
        // has been typed yet, which is not the end of input. Wait for it.
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, -1) >= 0 || errno == EINTR) continue;
      }
      return "";
    }
    if (n == 0) return "";
    std::string_view chunk(buf, static_cast<size_t>(n));
    size_t nl = chunk.find('\n');
    if (nl != std::string_view::npos) {
      line.append(chunk.substr(0, nl + 1));
      break;
    }
    line.append(chunk);
  }
  return AsciiLower(TrimSpace(line));
}

}  // namespace

// How long an answer found waiting at the window's close may take to reach
// the waiting side (real time: poll does not follow a faked clock).
constexpr int kTypedAnswerWaitMs = 1000;

bool readYesWithin(std::ostream& out, int in_fd, steady_clock::duration timeout) {
  auto queue = std::make_shared<AnswerQueue>();
  int fds[2];
  if (::pipe(fds) != 0) {
    // Without a way to wait for the answer the safe reading is "no".
    return false;
  }
  queue->wakeRead = fds[0];
  queue->wakeWrite = fds[1];
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);

  // The reader is not stopped when the window closes first; the process ends
  // right afterwards, and the queue outlives this call through the thread.
  std::thread([queue, in_fd] { queue->put(readAnswerLine(in_fd)); }).detach();

  const steady_clock::time_point deadline = steady_clock::now() + timeout;
  for (;;) {
    if (auto answer = queue->take()) return *answer == "y" || *answer == "yes";
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{queue->wakeRead, POLLIN, 0};
    int ms = left.count() > INT32_MAX ? INT32_MAX : static_cast<int>(left.count());
    int r = ::poll(&p, 1, ms);
    if (r < 0 && errno != EINTR) break;
  }
  // An answer already typed when the window closes still counts: input that
  // can be read now (or its end) is the reader's to hand over at once, even
  // if the reading thread has not been scheduled yet.
  pollfd typed{in_fd, POLLIN, 0};
  if (::poll(&typed, 1, 0) > 0 && (typed.revents & (POLLIN | POLLHUP)) != 0) {
    pollfd p{queue->wakeRead, POLLIN, 0};
    (void)::poll(&p, 1, kTypedAnswerWaitMs);
    if (auto answer = queue->take()) return *answer == "y" || *answer == "yes";
  }
  out << "\n⏱  Confirmation window expired.\n" << std::flush;
  return false;
}

}  // namespace norvale::ctl
