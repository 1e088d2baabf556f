#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/norvale-ctl/ctl.h"

namespace norvale::ctl {
namespace {

using namespace std::chrono_literals;
using std::chrono::steady_clock;

TEST(FormatMMSS, WholeSecondsCutTowardZero) {
  struct Case {
    double seconds;
    std::string want;
  };
  const std::vector<Case> cases = {
      {0, "00:00"},    {0.999, "00:00"},    {1, "00:01"},    {59.99, "00:59"},
      {60, "01:00"},   {1199.999, "19:59"}, {1200, "20:00"}, {3599, "59:59"},
      {3600, "60:00"}, {6000.5, "100:00"},  {-0.5, "00:00"}, {-61, "00:00"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(formatMMSS(std::chrono::duration<double>(c.seconds)), c.want) << c.seconds;
  }
}

// A simulated monotonic clock: every reading costs a microsecond and every
// sleep wakes a little late, as on a real machine. `stall` adds a one-off
// delay to the n-th sleep (the process held up).
struct SimClock {
  steady_clock::time_point t{steady_clock::duration(1'000'000'000'000)};
  int sleeps = 0;
  int stallAt = -1;
  steady_clock::duration stall{};

  MonotonicClock clock() {
    return MonotonicClock{
        [this] {
          t += 1us;
          return t;
        },
        [this](steady_clock::time_point until) {
          if (until > t) t = until;
          t += 200us;
          if (sleeps++ == stallAt) t += stall;
        },
    };
  }
};

const std::string kUpdatePrefix = "\r⏳ ";
const std::string kUpdateSuffix = " remaining until confirmation...    ";
const std::string kDone = "\r⏳ Cool-down complete." + std::string(42, ' ') + "\n";

// "MM:SS" with at least two digits of minutes.
bool isMMSS(std::string_view v) {
  size_t colon = v.find(':');
  if (colon == std::string_view::npos || colon < 2 || v.size() - colon != 3) return false;
  for (size_t i = 0; i < v.size(); ++i) {
    if (i != colon && (v[i] < '0' || v[i] > '9')) return false;
  }
  return v[colon + 1] <= '5';
}

// The countdown values shown, in order; fails the test on any other text.
std::vector<std::string> countdownValues(const std::string& text) {
  EXPECT_TRUE(text.ends_with(kDone)) << text.substr(text.size() > 200 ? text.size() - 200 : 0);
  std::string_view rest(text);
  rest.remove_suffix(std::min(rest.size(), kDone.size()));
  std::vector<std::string> values;
  while (!rest.empty()) {
    if (!rest.starts_with(kUpdatePrefix)) {
      ADD_FAILURE() << "unexpected text in the countdown: " << rest.substr(0, 80);
      break;
    }
    rest.remove_prefix(kUpdatePrefix.size());
    size_t end = rest.find(kUpdateSuffix);
    if (end == std::string_view::npos || !isMMSS(rest.substr(0, end))) {
      ADD_FAILURE() << "unexpected countdown update: " << rest.substr(0, 80);
      break;
    }
    values.emplace_back(rest.substr(0, end));
    rest.remove_prefix(end + kUpdateSuffix.size());
  }
  return values;
}

TEST(WaitWithCountdown, FullCoolDownCountsDownEverySecond) {
  SimClock sim;
  const steady_clock::time_point start = sim.t;
  std::ostringstream out;
  waitWithCountdown(out, kCoolDown, sim.clock());

  std::vector<std::string> values = countdownValues(out.str());
  ASSERT_EQ(values.size(), 1200u);
  for (size_t i = 0; i < values.size(); ++i) {
    int left = 1199 - static_cast<int>(i);
    ASSERT_EQ(values[i], fmt::format("{:02d}:{:02d}", left / 60, left % 60)) << i;
  }
  EXPECT_GE(sim.t - start, std::chrono::steady_clock::duration(kCoolDown));
}

TEST(WaitWithCountdown, ProcessHeldUpSkipsAheadWithoutCatchingUp) {
  SimClock sim;
  sim.stallAt = 2;  // the third sleep returns five seconds late
  sim.stall = 5s;
  const steady_clock::time_point start = sim.t;
  std::ostringstream out;
  waitWithCountdown(out, 10s, sim.clock());

  std::vector<std::string> values = countdownValues(out.str());
  EXPECT_THAT(values, ::testing::ElementsAre("00:09", "00:08", "00:07", "00:01", "00:00"));
  EXPECT_GE(sim.t - start, steady_clock::duration(10s));
}

TEST(WaitWithCountdown, NothingLeftPrintsOnlyTheCompletionLine) {
  SimClock sim;
  std::ostringstream out;
  waitWithCountdown(out, 0s, sim.clock());
  EXPECT_EQ(out.str(), kDone);
}

TEST(WaitWithCountdown, RealClockShortWait) {
  std::ostringstream out;
  waitWithCountdown(out, 300ms);
  std::vector<std::string> values = countdownValues(out.str());
  ASSERT_FALSE(values.empty());
  for (const std::string& v : values) EXPECT_EQ(v, "00:00");
}

// Input for the prompt: a pipe whose write end the test controls.
struct Input {
  int read = -1;
  int write = -1;
  Input() {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    read = fds[0];
    write = fds[1];
  }
  void send(std::string_view s) const {
    ASSERT_EQ(::write(write, s.data(), s.size()), static_cast<ssize_t>(s.size()));
  }
  void closeWrite() {
    if (write >= 0) ::close(write);
    write = -1;
  }
  ~Input() {
    closeWrite();
    if (read >= 0) ::close(read);
  }
};

TEST(ReadYesWithin, AnswersTable) {
  struct Case {
    std::string input;
    bool closeAfter;
    bool want;
  };
  const std::vector<Case> cases = {
      {"y\n", false, true},
      {"Y\n", false, true},
      {"yes\n", false, true},
      {" YES \n", false, true},
      {"\tYeS\r\n", false, true},
      {"yes" + std::string(5000, ' ') + "\n", false, true},  // longer than one buffer
      {"y\nsecond line\n", false, true},
      {"ye\n", false, false},
      {"yy\n", false, false},
      {"n\n", false, false},
      {"\n", false, false},
      {"yes please\n", false, false},
      {"y", true, false},  // input ends before a line feed
      {"", true, false},   // input already at its end
  };
  for (const Case& c : cases) {
    Input in;
    in.send(c.input);
    if (c.closeAfter) in.closeWrite();
    std::ostringstream out;
    // Generous window: the answer is already waiting.
    EXPECT_EQ(readYesWithin(out, in.read, 60s), c.want) << ::testing::PrintToString(c.input);
    EXPECT_EQ(out.str(), "") << ::testing::PrintToString(c.input);
    in.closeWrite();
  }
}

TEST(ReadYesWithin, AnswerArrivingLaterWithinTheWindow) {
  Input in;
  std::thread typist([&] {
    std::this_thread::sleep_for(50ms);
    in.send("yes\n");
  });
  std::ostringstream out;
  EXPECT_TRUE(readYesWithin(out, in.read, 60s));
  typist.join();
  EXPECT_EQ(out.str(), "");
  in.closeWrite();
}

TEST(ReadYesWithin, NonBlockingInputWaitsForTheAnswer) {
  // A terminal can be left in non-blocking mode by another program; an
  // empty input then means "nothing typed yet", not a refusal.
  Input in;
  ASSERT_EQ(::fcntl(in.read, F_SETFL, ::fcntl(in.read, F_GETFL) | O_NONBLOCK), 0);
  std::thread typist([&] {
    std::this_thread::sleep_for(50ms);
    in.send("y\n");
  });
  std::ostringstream out;
  EXPECT_TRUE(readYesWithin(out, in.read, 60s));
  typist.join();
  EXPECT_EQ(out.str(), "");
  in.closeWrite();
}

TEST(ReadYesWithin, AnswerTypedBeforeTheWindowClosesCounts) {
  // Typed and sent before the window closed, with no time left to wait:
  // it is the user's answer.
  for (const char* typed : {"y\n", "n\n"}) {
    Input in;
    in.send(typed);
    in.closeWrite();
    std::ostringstream out;
    EXPECT_EQ(readYesWithin(out, in.read, 0ms), typed[0] == 'y') << typed;
    EXPECT_EQ(out.str(), "") << typed;
  }
}

TEST(ReadYesWithin, SilenceUntilTheWindowCloses) {
  Input in;
  std::ostringstream out;
  EXPECT_FALSE(readYesWithin(out, in.read, 200ms));
  EXPECT_EQ(out.str(), "\n⏱  Confirmation window expired.\n");
}

TEST(ReadYesWithin, HalfALineAtTheCloseExpires) {
  Input in;
  in.send("ye");
  std::ostringstream out;
  EXPECT_FALSE(readYesWithin(out, in.read, 100ms));
  EXPECT_EQ(out.str(), "\n⏱  Confirmation window expired.\n");
}

TEST(ReadYesWithin, EndlessLineCancelsWithoutWaitingOrGrowing) {
  // More bytes without a line feed than any yes has: no, at once, while
  // the writer is still sending.
  Input in;
  ASSERT_EQ(::fcntl(in.write, F_SETFL, ::fcntl(in.write, F_GETFL) | O_NONBLOCK), 0);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    const std::string spaces(4096, ' ');
    while (!stop.load()) {
      if (::write(in.write, spaces.data(), spaces.size()) < 0) std::this_thread::yield();
    }
  });
  std::ostringstream out;
  EXPECT_FALSE(readYesWithin(out, in.read, 60s));
  stop.store(true);
  writer.join();
  EXPECT_EQ(out.str(), "");
}

}  // namespace
}  // namespace norvale::ctl
