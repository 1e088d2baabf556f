#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/file.h"
#include "internal/base/text.h"
#include "internal/supervisor/supervisor.h"

namespace norvale::supervisor {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

std::string errorText(const CommandResult& r) { return r.error ? r.error->Text() : ""; }

CommandResult sh(const std::string& script, std::chrono::milliseconds limit = 10s) {
  return RunCommand(limit, "/bin/sh", {"-c", script});
}

// Whether `both` is `a` and `b` interleaved, each kept in its own order: all
// the combined text promises about two streams written close together.
bool interleaves(std::string_view both, std::string_view a, std::string_view b) {
  if (both.size() != a.size() + b.size()) return false;
  // can[j]: the first i+j characters of both are a's first i and b's first j.
  std::vector<bool> can(b.size() + 1);
  for (size_t i = 0; i <= a.size(); ++i) {
    for (size_t j = 0; j <= b.size(); ++j) {
      if (i == 0 && j == 0) {
        can[j] = true;
        continue;
      }
      char c = both[i + j - 1];
      bool fromA = i > 0 && can[j] && a[i - 1] == c;
      bool fromB = j > 0 && can[j - 1] && b[j - 1] == c;
      can[j] = fromA || fromB;
    }
  }
  return can[b.size()];
}

TEST(RunCommandTest, Outcomes) {
  struct Case {
    const char* name;
    std::string script;
    std::string out, err;
    std::string error;
  } cases[] = {
      {"success", "echo hello", "hello\n", "", ""},
      {"streams kept apart", "echo one; echo two >&2; echo three; echo four >&2", "one\nthree\n",
       "two\nfour\n", ""},
      {"exit status with output", "echo partial; echo oops >&2; exit 3", "partial\n", "oops\n",
       "exit status 3"},
      {"exit status 255", "exit 255", "", "", "exit status 255"},
      {"terminated", "echo going; kill -TERM $$", "going\n", "", "signal: terminated"},
      {"killed", "kill -KILL $$", "", "", "signal: killed"},
      {"hangup", "kill -HUP $$", "", "", "signal: hangup"},
      {"interrupt", "kill -INT $$", "", "", "signal: interrupt"},
      {"user signal 1", "kill -USR1 $$", "", "", "signal: user defined signal 1"},
      {"user signal 2", "kill -USR2 $$", "", "", "signal: user defined signal 2"},
      // Standard input is the null device, so a reader sees end of file at once.
      {"stdin is empty", "if read line; then echo got; else echo eof; fi", "eof\n", "", ""},
      {"outputs closed early, program still finishes", "exec >&- 2>&-; sleep 0.1; exit 4", "", "",
       "exit status 4"},
      {"only standard output closed early", "exec >&-; sleep 0.1; echo late >&2", "", "late\n", ""},
  };
  for (const auto& c : cases) {
    auto r = sh(c.script);
    EXPECT_EQ(r.stdoutText, c.out) << c.name;
    EXPECT_EQ(r.stderrText, c.err) << c.name;
    EXPECT_TRUE(interleaves(r.output, c.out, c.err)) << c.name << ": " << Quote(r.output);
    EXPECT_EQ(errorText(r), c.error) << c.name;
  }
}

TEST(RunCommandTest, CallerSignalStateIsNotInherited) {
  // Daemons ignore SIGPIPE and may block signals in their threads; the
  // programs they run must still die of a broken pipe or a SIGTERM.
  struct sigaction ignore {
  }, oldPipe{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &oldPipe), 0);
  sigset_t block, oldMask;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &oldMask), 0);

  // With SIGPIPE ignored, yes would complain about the closed pipe on stderr.
  auto piped = sh("yes | head -n 1");
  auto termed = sh("kill -TERM $$; echo survived");

  ::pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
  ::sigaction(SIGPIPE, &oldPipe, nullptr);
  EXPECT_EQ(piped.stdoutText, "y\n");
  EXPECT_EQ(piped.stderrText, "");
  EXPECT_FALSE(piped.error);
  EXPECT_EQ(termed.output, "");
  EXPECT_EQ(errorText(termed), "signal: terminated");
}

TEST(RunCommandTest, ArgumentsReachTheProgramUnchangedWithoutAShell) {
  auto r = RunCommand(10s, "/bin/echo", {"a  b", "$HOME", "*", "'q'", ""});
  EXPECT_EQ(r.output, "a  b $HOME * 'q' \n");
  EXPECT_FALSE(r.error);
}

TEST(RunCommandTest, OutputLargerThanThePipeBufferIsComplete) {
  // A runner that waits for the exit before reading would deadlock here.
  auto r =
      sh("i=0; while [ $i -lt 4000 ]; do echo "
         "01234567890123456789012345678901234567890123456789012345678901234567890123456789012345678"
         "90123456789; i=$((i+1)); done; exit 2");
  EXPECT_EQ(r.output.size(), 4000u * 101u);
  EXPECT_EQ(errorText(r), "exit status 2");
}

TEST(RunCommandTest, DeadlineKillsAndKeepsOutputSoFar) {
  // exec, so the shell itself is the sleeping program that gets killed.
  auto r = sh("echo before; echo err >&2; exec sleep 60", 300ms);
  EXPECT_EQ(r.stdoutText, "before\n");
  EXPECT_EQ(r.stderrText, "err\n");
  EXPECT_TRUE(interleaves(r.output, "before\n", "err\n")) << Quote(r.output);
  EXPECT_EQ(errorText(r), "timed out after 300ms");
}

TEST(RunCommandTest, DeadlineWithADescendantHoldingTheOutputOpen) {
  // The background sleep inherits the pipe and outlives the killed shell; the
  // runner must not wait for it. Its pid is printed so the test can clean up.
  auto r = sh("sleep 60 & echo $!; wait", 300ms);
  EXPECT_EQ(errorText(r), "timed out after 300ms");
  auto pid = ParseInt64(TrimSpace(r.output));
  ASSERT_TRUE(pid.has_value()) << r.output;
  ::kill(static_cast<pid_t>(*pid), SIGKILL);
}

TEST(RunCommandTest, DeadlineWhileTheProgramRunsWithItsOutputsClosed) {
  auto r = sh("echo bye; exec >&- 2>&-; exec sleep 60", 300ms);
  EXPECT_EQ(r.output, "bye\n");
  EXPECT_EQ(errorText(r), "timed out after 300ms");
}

TEST(RunCommandTest, StartFailuresNameTheProgram) {
  char dir[] = "/tmp/norvale-cmd-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  std::string notExecutable = std::string(dir) + "/script";
  ASSERT_TRUE(WriteFile(notExecutable, "#!/bin/sh\necho hi\n", 0644));
  struct Case {
    std::string path;
    std::string error;
  } cases[] = {
      {std::string(dir) + "/missing", "start " + std::string(dir) + "/missing: "},
      {notExecutable, "start " + notExecutable + ": "},
      // No search path: a bare name is not looked up.
      {"sh", "start sh: "},
  };
  for (const auto& c : cases) {
    auto r = RunCommand(10s, c.path, {});
    ASSERT_TRUE(r.error) << c.path;
    EXPECT_THAT(r.error->Text(), ::testing::StartsWith(c.error));
    EXPECT_EQ(r.output, "");
  }
  ::unlink(notExecutable.c_str());
  ::rmdir(dir);
}

TEST(RunCommandTest, MissingProgramIsDoesNotExist) {
  auto r = RunCommand(10s, "/nonexistent/norvale/program", {});
  ASSERT_TRUE(r.error);
  EXPECT_TRUE(r.error->IsNotExist());
}

TEST(RunCommandTest, ConcurrentCallsKeepTheirOwnOutput) {
  // Several threads at once: each call must see only its own program's
  // output and outcome, and none may hold another's pipe open.
  constexpr int kThreads = 6, kRuns = 8;
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &failures] {
      for (int i = 0; i < kRuns; ++i) {
        std::string tag = fmt::format("t{}-{}", t, i);
        auto r =
            RunCommand(20s, "/bin/sh",
                       {"-c", "echo $1; echo $1 >&2; exit $2", "sh", tag, std::to_string(i % 3)});
        std::string want = i % 3 == 0 ? "" : fmt::format("exit status {}", i % 3);
        if (r.stdoutText != tag + "\n" || r.stderrText != tag + "\n" ||
            r.output != tag + "\n" + tag + "\n" || errorText(r) != want) {
          failures[t] += fmt::format("{}: {} / {}; ", tag, Quote(r.output), errorText(r));
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], "") << "thread " << t;
}

TEST(FormatDurationTest, Notation) {
  struct Case {
    std::chrono::milliseconds d;
    const char* want;
  } cases[] = {
      {5s, "5s"},     {0ms, "0s"},       {200ms, "200ms"}, {1500ms, "1.5s"},      {1250ms, "1.25s"},
      {90s, "1m30s"}, {3600s, "1h0m0s"}, {-2s, "-2s"},     {61001ms, "1m1.001s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.d.count();
}

}  // namespace
}  // namespace norvale::supervisor
