// The standby gate: a fixed cool-down with a countdown, then a short yes/no
// prompt whose default is no.

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>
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

// What the read line says: yes only for "y" or "yes", in any case, with
// blanks around it.
bool saysYes(std::string_view line) {
  std::string answer = AsciiLower(TrimSpace(line));
  return answer == "y" || answer == "yes";
}

constexpr size_t kLongestAnswer = 64 * 1024;

}  // namespace

// The answer is read on this thread, from whatever the input holds when it
// becomes readable: no reading thread to be scheduled in time, and at the
// window's close whatever was already typed is still read and counts. A
// readable descriptor never blocks read(), and one left non-blocking by an
// earlier program reads EAGAIN until something is typed.
bool readYesWithin(std::ostream& out, int in_fd, steady_clock::duration timeout) {
  const steady_clock::time_point deadline = steady_clock::now() + timeout;
  std::string line;
  char buf[4096];
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - steady_clock::now());
    const bool closing = left.count() <= 0;
    int ms = closing ? 0 : left.count() > INT32_MAX ? INT32_MAX : static_cast<int>(left.count());
    pollfd p{in_fd, POLLIN, 0};
    int r = ::poll(&p, 1, ms);
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;  // no way to wait for the answer: the safe reading is no
    }
    if (r == 0) {
      if (closing) break;
      continue;
    }
    ssize_t n = ::read(in_fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) {
        if (closing) break;
        continue;
      }
      return false;  // input failed: no
    }
    if (n == 0) return false;  // input ended before a line feed: no
    std::string_view chunk(buf, static_cast<size_t>(n));
    size_t nl = chunk.find('\n');
    if (nl != std::string_view::npos) {
      line.append(chunk.substr(0, nl));
      return saysYes(line);
    }
    line.append(chunk);
    // No yes is this long: endless input without a line feed cancels
    // rather than filling memory or holding the window open.
    if (line.size() > kLongestAnswer) return false;
  }
  out << "\n⏱  Confirmation window expired.\n" << std::flush;
  return false;
}

}  // namespace norvale::ctl
