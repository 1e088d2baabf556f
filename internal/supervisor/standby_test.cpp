/*
 * Tests for the standby flag: isStandbyAt's verdict, its reports and whether it deletes the flag,
 * across well-formed, expired, invalid and malformed contents; writeStandbyUntilAt's format, mode,
 * owner, rounding and cleanup; clearStandbyAt; and standbyExpiryAt, which only reads. Cases run
 * against a fixed second instead of the clock, each in its own temporary directory. One test races
 * a writing thread against a reader to show that the rename-based write never exposes a partial
 * flag.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/file.h"
#include "internal/base/text.h"
#include "internal/supervisor/supervisor.h"
#include "internal/supervisor/test_dir.h"

namespace norvale::supervisor {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// The table's expiries are counted from here: "an hour ahead" is kNow + 3600 = 1714563600, "one
// second ahead" kNow + 1.
constexpr int64_t kNow = 1'714'560'000;  // a fixed "current" second for the table

// Each case gives the verdict, the exact log lines and whether the file survives. Only
// whole-content trimming happens, so "until= 1714563600" hands " 1714563600" to the integer parser
// and fails, and a second line puts "\nmore" into the number. "until=-5" parses, but -5 is before
// kNow, so it counts as expired.
TEST(IsStandbyTest, Table) {
  struct Case {
    const char* name;
    std::optional<std::string> content;  // nullopt: no flag file
    bool want;
    std::vector<std::string> reports;
    bool remains;
  } cases[] = {
      {"no flag", std::nullopt, false, {}, false},
      {"an hour ahead", "until=1714563600\n", true, {}, true},
      {"blank lines and blanks around", "\n\n  until=1714563600  \n\n", true, {}, true},
      {"one second ahead", "until=1714560001\n", true, {}, true},
      {"explicit plus sign", "until=+1714563600", true, {}, true},
      {"equal second is over",
       "until=1714560000\n",
       false,
       {"standby expired; enforcement will resume"},
       false},
      {"negative", "until=-5\n", false, {"standby expired; enforcement will resume"}, false},
      {"blank after equals",
       "until= 1714563600\n",
       false,
       {"invalid standby expiry; enforcement will resume"},
       false},
      {"nothing after prefix",
       "until=\n",
       false,
       {"invalid standby expiry; enforcement will resume"},
       false},
      {"letter among digits",
       "until=17145x3600\n",
       false,
       {"invalid standby expiry; enforcement will resume"},
       false},
      {"second line",
       "until=1714563600\nmore\n",
       false,
       {"invalid standby expiry; enforcement will resume"},
       false},
      {"out of range",
       "until=99999999999999999999\n",
       false,
       {"invalid standby expiry; enforcement will resume"},
       false},
      {"empty file", "", false, {"malformed standby flag; enforcement will resume"}, false},
      {"prefix in capitals",
       "UNTIL=1714563600\n",
       false,
       {"malformed standby flag; enforcement will resume"},
       false},
      {"other text",
       "standby\n",
       false,
       {"malformed standby flag; enforcement will resume"},
       false},
      {"shorter than the prefix",
       "until",
       false,
       {"malformed standby flag; enforcement will resume"},
       false},
  };
  for (const auto& c : cases) {
    // A fresh directory per case, so a flag deleted or left by one case cannot leak into the next.
    TempDir dir;
    std::string path = dir / ".standby";
    if (c.content) {
      ASSERT_TRUE(WriteFile(path, *c.content, 0600));
    }
    std::vector<std::string> reports;
    bool got = isStandbyAt(
        path, [&](std::string_view l) { reports.emplace_back(l); }, kNow);
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_THAT(reports, ElementsAreArray(c.reports)) << c.name;
    EXPECT_EQ(FileExists(path), c.remains) << c.name;
  }
}

TEST(IsStandbyTest, UnreadableFlagIsReportedAndLeftAlone) {
  TempDir dir;
  std::string path = dir / ".standby";
  // A directory in the flag's place cannot be read as a file, even by root.
  ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
  // The read-error branch neither deletes nor remembers anything, so the same single report comes
  // on each call and the directory stays.
  for (int call = 0; call < 2; ++call) {
    std::vector<std::string> reports;
    EXPECT_FALSE(isStandbyAt(
        path, [&](std::string_view l) { reports.emplace_back(l); }, kNow));
    ASSERT_EQ(reports.size(), 1u);
    // The text after the first colon comes from ReadFile's own error, which names the path again.
    EXPECT_EQ(reports[0], "read standby flag: read " + path + ": Is a directory");
    EXPECT_TRUE(FileExists(path));
  }
}

// The test binary's name in that file lacks the "until=" prefix, so it reads as malformed, the
// unlink is refused, and with no state kept the refusal is logged on every call.
TEST(IsStandbyTest, RefusedRemovalIsReportedOnEveryCall) {
  // A file that reads as a malformed flag but that nobody, root included, may
  // remove: the kernel's own files are such.
  const std::string path = "/proc/self/comm";
  // Systems without /proc, such as macOS, skip this test.
  if (!FileExists(path)) GTEST_SKIP() << "needs /proc";
  for (int call = 0; call < 2; ++call) {
    std::vector<std::string> reports;
    EXPECT_FALSE(isStandbyAt(
        path, [&](std::string_view l) { reports.emplace_back(l); }, kNow));
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_THAT(reports[0],
                StartsWith("malformed standby flag; remove standby flag: remove " + path + ": "));
  }
}

TEST(WriteStandbyUntilTest, FormatModeAndRoundTrip) {
  TempDir dir;
  std::string path = dir / ".standby";
  using namespace std::chrono;
  // The 999 ms fraction lies past a whole second and must be floored away in the written text.
  auto until = system_clock::time_point(seconds(1714563600)) + milliseconds(999);
  ASSERT_TRUE(writeStandbyUntilAt(path, until));
  EXPECT_EQ(contentOf(path), "until=1714563600\n");  // fraction dropped
  EXPECT_EQ(modeOf(path), 0644u);                    // readable by a status report of any user

  // Reading back gives the whole second, and at kNow that expiry is still ahead.
  auto [expiry, ok] = standbyExpiryAt(path);
  EXPECT_TRUE(ok);
  EXPECT_EQ(expiry, system_clock::time_point(seconds(1714563600)));
  EXPECT_TRUE(isStandbyAt(
      path, [](std::string_view) {}, kNow));

  // Before the epoch, whole seconds round down, not toward zero.
  ASSERT_TRUE(writeStandbyUntilAt(path, system_clock::time_point(milliseconds(-1500))));
  // -1500 ms floors to -2 s; truncation toward zero would have written -1.
  EXPECT_EQ(contentOf(path), "until=-2\n");

  // Only the flag itself is left in the directory: no temporary files.
  std::vector<std::string> names;
  // Only the flag is listed, so the mkostemp temporary was renamed into place, not left behind.
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    names.push_back(e.path().filename().string());
  }
  EXPECT_THAT(names, ElementsAre(".standby"));
}

// Whatever mode an old flag had (a hand-made one, or one from an older
// build that wrote 0600), the rewritten flag is readable by everyone, so a
// non-root `norvale-ctl status` sees standby. The owner is kept.
TEST(WriteStandbyUntilTest, ReplacedFlagGetsTheFlagModeAndKeepsItsOwner) {
  // Modes both narrower and wider than 0644 all end at exactly 0644, so the write sets the mode
  // instead of keeping or masking the old one.
  for (mode_t oldMode : {0600, 0640, 0666}) {
    SCOPED_TRACE(oldMode);
    TempDir dir;
    std::string path = dir / ".standby";
    ASSERT_TRUE(WriteFile(path, "until=1\n", oldMode));
    // chmod after WriteFile so the creation mask cannot alter the starting mode.
    ASSERT_EQ(::chmod(path.c_str(), oldMode), 0);
    const bool root = ::geteuid() == 0;
    // Only root may hand a file to another owner, so the owner check runs as root only.
    if (root) {
      ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
    }

    ASSERT_TRUE(writeStandbyUntilAt(
        path, std::chrono::system_clock::time_point(std::chrono::seconds(1714563600))));
    EXPECT_EQ(contentOf(path), "until=1714563600\n");
    EXPECT_EQ(modeOf(path), 0644u);
    if (root) {
      struct stat st {};
      ASSERT_EQ(::stat(path.c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, 65534u);
      EXPECT_EQ(st.st_gid, 65534u);
    }
  }
}

TEST(WriteStandbyUntilTest, FailureIsReturnedAndLeavesNothing) {
  TempDir dir;
  // With the parent directory missing, mkostemp fails and the error keeps its not-exist kind.
  auto missingDir =
      writeStandbyUntilAt(dir / "no/such/.standby", std::chrono::system_clock::time_point{});
  ASSERT_FALSE(missingDir);
  EXPECT_TRUE(missingDir.error().IsNotExist());

  // A directory in the flag's place: the rename fails, the temporary goes.
  std::string path = dir / ".standby";
  ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
  // Renaming a regular file onto a directory fails, and closeAndRename then unlinks the temporary.
  ASSERT_FALSE(writeStandbyUntilAt(path, std::chrono::system_clock::time_point{}));
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    names.push_back(e.path().filename().string());
  }
  EXPECT_THAT(names, ElementsAre(".standby"));
}

TEST(WriteStandbyUntilTest, ReadersNeverSeeAPartialFlag) {
  // A reader racing a writer must always find a whole flag. Were the flag
  // truncated and refilled in place, a reader would now and then find it
  // empty, report it malformed and delete it, ending the standby.
  TempDir dir;
  std::string path = dir / ".standby";
  // The writer rewrites this same value 300 times, so a whole flag always reads as ahead of kNow
  // and any log line means a partial read.
  auto until = std::chrono::system_clock::time_point(std::chrono::seconds(kNow + 600));
  ASSERT_TRUE(writeStandbyUntilAt(path, until));
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < 300; ++i) {
      if (!writeStandbyUntilAt(path, until)) break;
    }
    done = true;
  });
  std::vector<std::string> reports;
  int reads = 0;
  // The loop reads at least once even if the writer finishes first, and stops at the first false
  // verdict.
  while (!done || reads == 0) {
    ++reads;
    if (!isStandbyAt(
            path, [&](std::string_view l) { reports.emplace_back(l); }, kNow))
      break;
  }
  writer.join();
  EXPECT_THAT(reports, IsEmpty()) << "after " << reads << " reads";
  // kNow + 600 = 1714560600, so the flag that survives the race is whole and unchanged.
  EXPECT_EQ(contentOf(path), "until=1714560600\n");
}

TEST(ClearStandbyTest, Table) {
  TempDir dir;
  std::string path = dir / ".standby";
  // ENOENT from unlink is ignored, so clearing twice succeeds.
  EXPECT_TRUE(clearStandbyAt(path)) << "absent flag counts as cleared";
  ASSERT_TRUE(WriteFile(path, "until=1\n", 0600));
  EXPECT_TRUE(clearStandbyAt(path));
  EXPECT_FALSE(FileExists(path));

  // unlink refuses a directory, and the error text starts "remove <path>: ".
  ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
  auto refused = clearStandbyAt(path);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().Text(), StartsWith("remove " + path + ": "));
}

// The expiry is never compared with the clock, so an expired flag is still returned. The largest
// int64 exceeds the seconds a system_clock time_point can hold and is held at time_point::max
// instead of overflowing.
TEST(StandbyExpiryTest, Table) {
  using namespace std::chrono;
  struct Case {
    const char* name;
    std::optional<std::string> content;
    bool ok;
    system_clock::time_point want;
  } cases[] = {
      {"no flag", std::nullopt, false, {}},
      {"expired flag still returned", "until=1000\n", true,
       system_clock::time_point(seconds(1000))},
      {"padded", "  until=1714563600 \n", true, system_clock::time_point(seconds(1714563600))},
      {"malformed", "UNTIL=5", false, {}},
      {"invalid", "until=5x", false, {}},
      {"empty", "", false, {}},
      {"beyond the clock's range", "until=9223372036854775807", true,
       system_clock::time_point::max()},
  };
  for (const auto& c : cases) {
    TempDir dir;
    std::string path = dir / ".standby";
    if (c.content) {
      ASSERT_TRUE(WriteFile(path, *c.content, 0600));
    }
    auto [expiry, ok] = standbyExpiryAt(path);
    EXPECT_EQ(ok, c.ok) << c.name;
    EXPECT_EQ(expiry, c.want) << c.name;
    // It judges nothing and removes nothing.
    EXPECT_EQ(FileExists(path), c.content.has_value()) << c.name;
  }
}

}  // namespace
}  // namespace norvale::supervisor
