/*
 * Tests for the pid file helpers: what WritePID writes, the mode it leaves and how it reports
 * failure; how ReadPID parses trimmed decimal text; IsRunning's refusal of ids that name no single
 * process; and how FileExists treats links. Each test works in its own temporary directory, and
 * log lines go into a vector through a lambda so that silence on success can be checked.
 */
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/file.h"
#include "internal/base/text.h"
#include "internal/supervisor/supervisor.h"
#include "internal/supervisor/test_dir.h"

namespace norvale::supervisor {
namespace {

TEST(WritePIDTest, CreatesWithModeAndRewritesExisting) {
  TempDir dir;
  std::vector<std::string> lines;
  Logf logf = [&](std::string_view l) { lines.emplace_back(l); };
  std::string want = fmt::format("{}\n", ::getpid());

  std::string fresh = dir / "fresh.pid";
  // A fixed umask of 022 keeps the test environment's creation mask from narrowing the fresh file
  // below 0644; the old mask is restored after the second write.
  mode_t oldMask = ::umask(022);
  WritePID(fresh, logf);
  EXPECT_EQ(contentOf(fresh), want);
  EXPECT_EQ(modeOf(fresh), 0644u);

  // An older, longer pid file is truncated and keeps its mode.
  std::string old = dir / "old.pid";
  // Eleven digits and a second line, longer than any pid text written here, so any byte not
  // overwritten would show after the new pid.
  ASSERT_TRUE(WriteFile(old, "99999999999\nleftover\n", 0600));
  WritePID(old, logf);
  ::umask(oldMask);
  EXPECT_EQ(contentOf(old), want);
  EXPECT_EQ(modeOf(old), 0600u);
  // Both writes succeeded, so neither may have logged anything.
  EXPECT_THAT(lines, ::testing::IsEmpty());
}

TEST(WritePIDTest, FailureIsReported) {
  TempDir dir;
  std::vector<std::string> lines;
  // Two missing directory levels make the create fail with ENOENT, so the one log line carries the
  // path and the system's error text.
  std::string path = dir / "missing/dir/x.pid";
  WritePID(path, [&](std::string_view l) { lines.emplace_back(l); });
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], ::testing::StartsWith("write pidfile " + path + ": "));
  EXPECT_THAT(lines[0], ::testing::HasSubstr("No such file or directory"));
}

// ReadPID accepts a sign and surrounding blanks, tabs and CRs, and even "-7"; rejecting that id is
// left to IsRunning. Hex, inner blanks, empty text and 20 digits, which exceed int64's
// 9223372036854775807, all fail.
TEST(ReadPIDTest, Table) {
  TempDir dir;
  struct Case {
    const char* content;
    std::optional<int64_t> want;
  } cases[] = {
      {" 1234\n\n", 1234},   {"1234", 1234},         {"\t+42\r\n", 42},
      {"-7\n", -7},          {"12a", std::nullopt},  {"", std::nullopt},
      {"1 2", std::nullopt}, {"0x10", std::nullopt}, {"99999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) {
    // One path serves every case, so each WriteFile must replace the previous case's content.
    std::string path = dir / "p.pid";
    ASSERT_TRUE(WriteFile(path, c.content, 0644));
    auto got = ReadPID(path);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << Quote(c.content) << ": " << got.error().Text();
      EXPECT_EQ(*got, *c.want) << Quote(c.content);
    } else {
      EXPECT_FALSE(got.has_value()) << Quote(c.content) << " read as " << *got;
    }
  }
  auto missing = ReadPID(dir / "none.pid");
  ASSERT_FALSE(missing.has_value());
  // A missing file keeps its not-exist error instead of turning into a parse failure.
  EXPECT_TRUE(missing.error().IsNotExist());
}

// Forks a child that exits at once and reaps it, so kill(pid, 0) on the returned id should fail
// unless the id has been handed out again in the meantime.
pid_t deadPid() {
  pid_t child = ::fork();
  // _exit skips atexit handlers and flushing of stdio buffers copied from the test process.
  if (child == 0) ::_exit(0);
  int status;
  ::waitpid(child, &status, 0);
  return child;
}

// For the last case with self = 1234 the id is 4294968530; its low 32 bits are 1234, so the range
// check must run before the cast to pid_t.
TEST(IsRunningTest, Table) {
  const int64_t self = ::getpid();
  struct Case {
    const char* name;
    int64_t pid;
    bool want;
  } cases[] = {
      {"self", self, true},
      {"reaped child", deadPid(), false},
      {"zero", 0, false},
      {"minus one", -1, false},
      // A negative id would probe a process group, not a process.
      {"own process group negated", -static_cast<int64_t>(::getpgrp()), false},
      // Wider than a pid_t: must not be cut down to our own pid.
      {"beyond pid range", (int64_t{1} << 32) + self, false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsRunning(c.pid), c.want) << c.name;
}

// stat follows links, so a link to the file counts and a dangling one does not; "file/below" fails
// because a regular file cannot hold a path component.
TEST(FileExistsTest, Table) {
  TempDir dir;
  ASSERT_TRUE(WriteFile(dir / "file", "x", 0600));
  ASSERT_EQ(::symlink((dir / "nowhere").c_str(), (dir / "dangling").c_str()), 0);
  ASSERT_EQ(::symlink((dir / "file").c_str(), (dir / "link").c_str()), 0);
  EXPECT_TRUE(FileExists(dir / "file"));
  EXPECT_TRUE(FileExists(dir.path()));
  EXPECT_TRUE(FileExists(dir / "link"));
  EXPECT_FALSE(FileExists(dir / "dangling"));
  EXPECT_FALSE(FileExists(dir / "absent"));
  EXPECT_FALSE(FileExists(dir / "file/below"));
}

}  // namespace
}  // namespace norvale::supervisor
