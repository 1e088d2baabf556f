// The daemon shape: signals reach their jobs (held ones too), jobs keep
// their order and their grid, and the stop never outstays its bound.

#include "internal/supervisor/daemon.h"

#include <signal.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <chrono>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace norvale::supervisor {
namespace {

using std::chrono::milliseconds;

void sendSelf(int sig) { ASSERT_EQ(::kill(::getpid(), sig), 0); }

// Blocks the calling job or teardown for good.
void hang() { std::promise<void>().get_future().wait(); }

TEST(DaemonTest, SignalsReachTheirJobsAndAStopSignalEndsTheRun) {
  for (int stopSignal : {SIGTERM, SIGINT}) {
    HoldDaemonSignals({SIGUSR1, SIGUSR2});
    // Sent while the daemon is still starting: held, then taken by the loop.
    sendSelf(SIGUSR1);
    asio::io_context io;
    DaemonLoop d(io);
    std::vector<std::string> seen;
    d.Post("start", [&] { seen.push_back("start"); });
    d.OnSignal(SIGUSR1, "enter", [&] {
      seen.push_back("usr1");
      sendSelf(SIGUSR2);
    });
    d.OnSignal(SIGUSR2, "leave", [&] {
      seen.push_back("usr2");
      sendSelf(stopSignal);
    });
    EXPECT_EQ(d.Run(), stopSignal);
    EXPECT_EQ(seen, (std::vector<std::string>{"start", "usr1", "usr2"})) << stopSignal;
    EXPECT_TRUE(d.Stopping());
    EXPECT_TRUE(d.StopToken().stop_requested());
    EXPECT_EQ(d.Finish(3), 3);
  }
}

TEST(DaemonTest, AStopSignalAfterTheRunWaitsInsteadOfEndingTheProcess) {
  HoldDaemonSignals();
  asio::io_context io;
  DaemonLoop d(io);
  d.Post("stop", [&] { d.Stop(SIGINT); });
  EXPECT_EQ(d.Run(), SIGINT);
  // Its default action would end this test's process here.
  sendSelf(SIGTERM);
  sigset_t pending;
  sigemptyset(&pending);
  ASSERT_EQ(sigpending(&pending), 0);
  EXPECT_TRUE(sigismember(&pending, SIGTERM));
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  int taken = 0;
  ASSERT_EQ(sigwait(&term, &taken), 0);  // taken back, so that no later test sees it
  EXPECT_EQ(taken, SIGTERM);
}

TEST(DaemonTest, GridJobsFollowTheStartJobsAndNoneBeginsAfterTheStop) {
  HoldDaemonSignals();
  asio::io_context io;
  DaemonLoop d(io);
  std::vector<std::string> seen;
  int ticks = 0;
  d.Every("tick", milliseconds(2), [&] {
    seen.push_back("tick");
    if (++ticks == 3) d.Stop(SIGTERM);
  });
  d.Post("first", [&] { seen.push_back("first"); });
  d.Post("second", [&] { seen.push_back("second"); });
  EXPECT_EQ(d.Run(), SIGTERM);
  EXPECT_EQ(seen, (std::vector<std::string>{"first", "second", "tick", "tick", "tick"}));
}

TEST(DaemonTest, AJobQueuedBehindTheStopIsNotBegun) {
  HoldDaemonSignals();
  asio::io_context io;
  DaemonLoop d(io);
  bool late = false;
  d.Post("stopper", [&] { d.Stop(); });
  d.Post("late", [&] { late = true; });
  EXPECT_EQ(d.Run(), 0);
  EXPECT_FALSE(late);
}

TEST(DaemonTest, AGivenStopHandlerRunsOnceAndEndsTheLoopItself) {
  HoldDaemonSignals();
  asio::io_context io;
  std::vector<int> stops;
  DaemonLoop d(io, {.onStop = [&](int sig) {
                 stops.push_back(sig);
                 // A second stop signal changes nothing.
                 sendSelf(SIGINT);
                 asio::post(io, [&] { io.stop(); });
               }});
  d.Post("stop", [] { ::kill(::getpid(), SIGTERM); });
  EXPECT_EQ(d.Run(), SIGTERM);
  EXPECT_EQ(stops, std::vector<int>{SIGTERM});
}

TEST(DaemonTest, ATeardownWithinTheBoundLetsMainReturn) {
  HoldDaemonSignals();
  asio::io_context io;
  DaemonLoop d(io);
  d.Post("stop", [&] { d.Stop(SIGTERM); });
  d.Run();
  bool tornDown = false;
  EXPECT_EQ(d.Finish(5, [&] { tornDown = true; }), 5);
  EXPECT_TRUE(tornDown);
}

// The process leaves at the bound, with the status main would have
// returned, naming what it did not wait for.
TEST(DaemonDeathTest, TheStopNeverWaitsPastItsBound) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    bool jobHangs;
    bool teardownHangs;
    const char* said;
  };
  const Case cases[] = {
      {"a job stuck in a request", true, false,
       "stop: stuck upload still running after 50ms; leaving without waiting for it"},
      {"a teardown that never ends", false, true,
       "stop: the teardown still running after 50ms; leaving without waiting for it"},
  };
  for (const Case& c : cases) {
    auto scenario = [&c] {
      HoldDaemonSignals();
      asio::io_context io;
      DaemonLoop::Options options;
      options.stopBound = milliseconds(50);
      DaemonLoop d(io, options);
      d.Post("stuck upload", [&] {
        d.Stop(SIGTERM);
        if (c.jobHangs) hang();
      });
      d.Run();
      std::_Exit(d.Finish(7, [&] {
        if (c.teardownHangs) hang();
      }) + 1);
    };
    EXPECT_EXIT(scenario(), ::testing::ExitedWithCode(7), c.said) << c.name;
  }
}

}  // namespace
}  // namespace norvale::supervisor
