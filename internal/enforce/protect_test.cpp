#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/file.h"
#include "internal/enforce/protect.h"
#include "internal/supervisor/supervisor.h"
#include "internal/supervisor/test_dir.h"

namespace norvale::enforce {
namespace {

using supervisor::contentOf;
using supervisor::FileExists;
using supervisor::modeOf;
using supervisor::ProtectedFile;
using supervisor::ProtectedFiles;
using supervisor::RestoreFile;
using supervisor::TempDir;

// The watchdog's way: files handed back to root, failures reported as
// "protect PATH: ERROR".
void ensureProtectedFilesIn(const std::vector<ProtectedFile>& table, const Logf& logf,
                            std::vector<std::string>* restored = nullptr) {
  ProtectOptions options;
  options.takeOwnership = true;
  options.failed = [&](const ProtectedFile& entry, const ProtectFailure& failure) {
    logf(fmt::format("protect {}: {}", entry.Path, failure.error));
  };
  options.restored = [&](const ProtectedFile& entry, std::string_view reason) {
    if (restored) restored->push_back(entry.Path + " " + std::string(reason));
  };
  ProtectFiles(table, options);
}

using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

const std::string kSealed = "#!/bin/sh\necho sealed program\n";

bool isRoot() { return ::geteuid() == 0; }

struct Owner {
  uid_t uid;
  gid_t gid;
};
Owner ownerOf(const std::string& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return {st.st_uid, st.st_gid};
}

// One live file and its sealed copy in a private directory.
struct Fixture {
  TempDir dir;
  std::string live = dir / "bin/program";
  std::string sealed = dir / "sealed/program";
  std::string tmp = live + ".norvale-restore";
  std::string victim = dir / "victim";
  ProtectedFile entry{live, sealed, 0755};

  Fixture() {
    ::mkdir((dir / "bin").c_str(), 0755);
    ::mkdir((dir / "sealed").c_str(), 0755);
    EXPECT_TRUE(WriteFile(sealed, kSealed, 0644));
    EXPECT_TRUE(WriteFile(victim, "victim content\n", 0644));
  }
  void writeLive(std::string_view content, mode_t mode) {
    ASSERT_TRUE(WriteFile(live, content, mode));
    ASSERT_EQ(::chmod(live.c_str(), mode), 0);
  }
};

TEST(EnsureProtectedFilesTest, Table) {
  struct Case {
    const char* name;
    std::function<void(Fixture&)> setup;
    std::vector<std::string> reports;  // "LIVE" stands for the live path
    std::string liveContent;           // expected afterwards
    mode_t liveMode;
  } cases[] = {
      {"identical: nothing to do",
       [](Fixture& f) { f.writeLive(kSealed, 0755); },
       {},
       kSealed,
       0755},
      {"missing: recreated", [](Fixture&) {}, {}, kSealed, 0755},
      {"one byte changed",
       [](Fixture& f) {
         std::string changed = kSealed;
         changed[12] ^= 1;
         f.writeLive(changed, 0755);
       },
       {},
       kSealed,
       0755},
      {"truncated", [](Fixture& f) { f.writeLive(kSealed.substr(0, 5), 0755); }, {}, kSealed, 0755},
      {"longer", [](Fixture& f) { f.writeLive(kSealed + "extra\n", 0755); }, {}, kSealed, 0755},
      {"emptied", [](Fixture& f) { f.writeLive("", 0755); }, {}, kSealed, 0755},
      {"modified with a wrong mode: restored with the table's",
       [](Fixture& f) { f.writeLive("evil", 0600); },
       {},
       kSealed,
       0755},
      {"identical with mode 0777: mode set back silently",
       [](Fixture& f) { f.writeLive(kSealed, 0777); },
       {},
       kSealed,
       0755},
      {"leftover temporary of another mode",
       [](Fixture& f) {
         f.writeLive("damaged", 0755);
         ASSERT_TRUE(WriteFile(f.tmp, "half a restore", 0600));
         ASSERT_EQ(::chmod(f.tmp.c_str(), 0600), 0);
       },
       {},
       kSealed,
       0755},
      {"symlink planted at the temporary path",
       [](Fixture& f) {
         f.writeLive("damaged", 0755);
         ASSERT_EQ(::symlink(f.victim.c_str(), f.tmp.c_str()), 0);
       },
       {},
       kSealed,
       0755},
      {"dangling symlink planted at the temporary path",
       [](Fixture& f) {
         ::unlink(f.victim.c_str());
         ASSERT_EQ(::symlink(f.victim.c_str(), f.tmp.c_str()), 0);
       },
       {},
       kSealed,
       0755},
      {"directory at the live path: reported, not replaced",
       [](Fixture& f) { ASSERT_EQ(::mkdir(f.live.c_str(), 0755), 0); },
       {"protect LIVE: read LIVE: Is a directory"},
       "<read LIVE: Is a directory>",
       0755},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    c.setup(f);
    std::string victimBefore = FileExists(f.victim) ? contentOf(f.victim) : "";
    // Twice: the second pass must find everything in order (or report again).
    for (int pass = 0; pass < 2; ++pass) {
      std::vector<std::string> reports;
      ensureProtectedFilesIn({f.entry}, [&](std::string_view l) { reports.emplace_back(l); });
      std::vector<std::string> want;
      for (std::string r : c.reports) {
        for (size_t at; (at = r.find("LIVE")) != std::string::npos;) r.replace(at, 4, f.live);
        want.push_back(r);
      }
      EXPECT_THAT(reports, ElementsAreArray(want)) << "pass " << pass;
    }
    std::string wantContent = c.liveContent;
    for (size_t at; (at = wantContent.find("LIVE")) != std::string::npos;) {
      wantContent.replace(at, 4, f.live);
    }
    EXPECT_EQ(contentOf(f.live), wantContent);
    EXPECT_EQ(modeOf(f.live), c.liveMode);
    EXPECT_FALSE(FileExists(f.tmp)) << "temporary file left behind";
    struct stat st {};
    EXPECT_NE(::lstat(f.tmp.c_str(), &st), 0) << "something left at the temporary path";
    // Nothing was written through a planted link.
    if (!victimBefore.empty()) {
      EXPECT_EQ(contentOf(f.victim), victimBefore);
    }
    if (victimBefore.empty()) {
      EXPECT_FALSE(FileExists(f.victim));
    }
  }
}

// Programs are compared piece by piece: a change anywhere in a file larger
// than a piece is seen, wherever it falls against the pieces' edges.
TEST(EnsureProtectedFilesTest, ChangeAnywhereInALargeFileIsSeen) {
  std::string big(200 * 1024 + 17, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 % 251);
  const size_t n = big.size();
  struct Case {
    const char* name;
    size_t size;  // of the live file: cut short, or padded with 'x'
    long flip;    // a byte changed there, or none
    bool restored;
  } cases[] = {
      {"identical", n, -1, false},
      {"first byte", n, 0, true},
      {"last byte of the first piece", n, 65535, true},
      {"first byte of the second piece", n, 65536, true},
      {"last byte", n, static_cast<long>(n) - 1, true},
      {"one byte shorter", n - 1, -1, true},
      {"one byte longer", n + 1, -1, true},
      {"exactly one piece", 65536, -1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    ASSERT_TRUE(WriteFile(f.sealed, big, 0644));
    std::string live = big;
    live.resize(c.size, 'x');
    if (c.flip >= 0) live[static_cast<size_t>(c.flip)] ^= 1;
    f.writeLive(live, 0755);
    std::vector<std::string> restored;
    std::vector<std::string> reports;
    ensureProtectedFilesIn(
        {f.entry}, [&](std::string_view l) { reports.emplace_back(l); }, &restored);
    EXPECT_THAT(reports, IsEmpty());
    if (c.restored) {
      EXPECT_THAT(restored, ElementsAreArray({f.live + " modified"}));
    } else {
      EXPECT_THAT(restored, IsEmpty());
    }
    EXPECT_TRUE(contentOf(f.live) == big) << "the live file does not hold the sealed content";
  }
}

// A sealed copy that is not a regular file is reported, whether or not the
// live file is there, and nothing is written at the live path.
TEST(EnsureProtectedFilesTest, SealedCopyThatIsNotAFileIsReported) {
  for (bool liveThere : {true, false}) {
    SCOPED_TRACE(liveThere ? "live file there" : "live file missing");
    Fixture f;
    ASSERT_EQ(::unlink(f.sealed.c_str()), 0);
    ASSERT_EQ(::mkdir(f.sealed.c_str(), 0755), 0);
    if (liveThere) f.writeLive("anything", 0755);
    std::vector<std::string> reports;
    ensureProtectedFilesIn({f.entry}, [&](std::string_view l) { reports.emplace_back(l); });
    EXPECT_THAT(
        reports,
        ElementsAreArray({fmt::format("protect {}: read {}: Is a directory", f.live, f.sealed)}));
    EXPECT_EQ(FileExists(f.live), liveThere);
  }
}

TEST(EnsureProtectedFilesTest, OwnershipIsSetToRoot) {
  if (!isRoot()) GTEST_SKIP() << "needs root to hand files to another owner";
  struct Case {
    const char* name;
    std::string content;
  } cases[] = {{"identical", kSealed}, {"modified", "changed"}};
  for (const auto& c : cases) {
    Fixture f;
    f.writeLive(c.content, 0755);
    ASSERT_EQ(::chown(f.live.c_str(), 65534, 65534), 0);
    std::vector<std::string> reports;
    ensureProtectedFilesIn({f.entry}, [&](std::string_view l) { reports.emplace_back(l); });
    EXPECT_THAT(reports, IsEmpty()) << c.name;
    EXPECT_EQ(ownerOf(f.live).uid, 0u) << c.name;
    EXPECT_EQ(ownerOf(f.live).gid, 0u) << c.name;
    EXPECT_EQ(contentOf(f.live), kSealed) << c.name;
  }
}

TEST(EnsureProtectedFilesTest, WalksTheWholeTableAndReportsEachFailure) {
  TempDir dir;
  ::mkdir((dir / "sealed").c_str(), 0755);
  ASSERT_TRUE(WriteFile(dir / "sealed/a", "A", 0644));
  ASSERT_TRUE(WriteFile(dir / "sealed/c", "C", 0644));
  ASSERT_EQ(::mkdir((dir / "sealed/d").c_str(), 0755), 0);  // unreadable sealed copy
  ASSERT_TRUE(WriteFile(dir / "b", "live without a sealed copy", 0644));
  ASSERT_TRUE(WriteFile(dir / "d", "untouched", 0644));
  std::vector<ProtectedFile> table = {
      {dir / "nodir/a", dir / "sealed/a", 0644},  // live directory missing
      {dir / "b", dir / "sealed/b", 0600},        // no sealed copy: left alone
      {dir / "c", dir / "sealed/c", 0600},        // missing: restored
      {dir / "d", dir / "sealed/d", 0644},
  };
  std::vector<std::string> reports;
  ensureProtectedFilesIn(table, [&](std::string_view l) { reports.emplace_back(l); });
  EXPECT_THAT(reports,
              ElementsAreArray({
                  "protect " + dir / "nodir/a" + ": create " + dir / "nodir/a" +
                      ".norvale-restore: No such file or directory",
                  "protect " + dir / "d" + ": read " + dir / "sealed/d" + ": Is a directory",
              }));
  EXPECT_FALSE(FileExists(dir / "nodir"));
  EXPECT_EQ(contentOf(dir / "b"), "live without a sealed copy");
  EXPECT_EQ(modeOf(dir / "b"), 0644u);
  EXPECT_EQ(contentOf(dir / "c"), "C");
  EXPECT_EQ(modeOf(dir / "c"), 0600u);
  EXPECT_EQ(contentOf(dir / "d"), "untouched");
}

TEST(EnsureProtectedFilesTest, NoSealedDirectoryIsSilent) {
  TempDir dir;
  std::vector<ProtectedFile> table;
  for (const auto& entry : ProtectedFiles) {
    // The real table, moved under the temporary directory.
    table.push_back({dir.path() + entry.Path, dir.path() + entry.SealedPath, entry.Mode});
  }
  ASSERT_EQ(table.size(), 9u);
  std::vector<std::string> reports;
  ensureProtectedFilesIn(table, [&](std::string_view l) { reports.emplace_back(l); });
  EXPECT_THAT(reports, IsEmpty());
}

TEST(RestoreFileTest, ModeIsExactWhateverTheCreationMask) {
  TempDir dir;
  std::string path = dir / "config";
  mode_t old = ::umask(077);
  auto restored = RestoreFile(path, "NORVALE_API=x\n", 0644);
  ::umask(old);
  ASSERT_TRUE(restored) << restored.error().Text();
  EXPECT_EQ(modeOf(path), 0644u);
  EXPECT_EQ(contentOf(path), "NORVALE_API=x\n");
}

TEST(RestoreFileTest, RenameFailureRemovesTheTemporaryFile) {
  TempDir dir;
  // A non-empty directory at the live path cannot be replaced by a file.
  std::string path = dir / "busy";
  ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
  ASSERT_TRUE(WriteFile(path + "/inside", "x", 0644));
  auto restored = RestoreFile(path, "content", 0644);
  ASSERT_FALSE(restored);
  EXPECT_THAT(restored.error().Text(),
              ::testing::StartsWith("rename " + path + ".norvale-restore " + path + ": "));
  EXPECT_FALSE(FileExists(path + ".norvale-restore"));
  EXPECT_EQ(contentOf(path + "/inside"), "x");
}

// A link planted at a protected path is replaced like a changed file, even
// when it points at an identical copy, and root's chmod and chown never
// reach the link's target.
TEST(EnsureProtectedFilesTest, LinkAtTheLivePathIsReplacedNotFollowed) {
  struct Case {
    const char* name;
    std::string target;  // content of the link's target
  } cases[] = {{"link to an identical copy", kSealed}, {"link to other content", "other\n"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.writeLive("", 0755);
    ::unlink(f.live.c_str());
    ASSERT_TRUE(WriteFile(f.victim, c.target, 0640));
    ASSERT_EQ(::chmod(f.victim.c_str(), 0640), 0);
    if (isRoot()) {
      ASSERT_EQ(::chown(f.victim.c_str(), 65534, 65534), 0);
    }
    ASSERT_EQ(::symlink(f.victim.c_str(), f.live.c_str()), 0);

    std::vector<std::string> reports, restored;
    ensureProtectedFilesIn(
        {f.entry}, [&](std::string_view l) { reports.emplace_back(l); }, &restored);

    EXPECT_THAT(reports, IsEmpty());
    EXPECT_THAT(restored, ElementsAreArray({f.live + " modified"}));
    struct stat st {};
    ASSERT_EQ(::lstat(f.live.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << "the link is still there";
    EXPECT_EQ(contentOf(f.live), kSealed);
    EXPECT_EQ(modeOf(f.live), 0755u);
    EXPECT_EQ(contentOf(f.victim), c.target);
    EXPECT_EQ(modeOf(f.victim), 0640u) << "chmod followed the link";
    if (isRoot()) {
      EXPECT_EQ(ownerOf(f.victim).uid, 65534u) << "chown followed the link";
    }
  }
}

}  // namespace
}  // namespace norvale::enforce

namespace norvale::enforce {
namespace {

// The watchdog and the repair daemon check the same files on their own
// clocks. When both find a deleted file missing at once, only one of them may
// put it back: one tamper, one restoration, one event for the auditor.
TEST(EnsureProtectedFilesTest, TwoCheckersRacingRestoreADeletedFileOnce) {
  Fixture f;
  // Big enough that a restoration takes a while, so the two checks overlap.
  ASSERT_TRUE(WriteFile(f.sealed, std::string(4 << 20, 'p'), 0644));
  constexpr int kDeletions = 60;
  int doubled = 0;
  for (int round = 0; round < kDeletions; ++round) {
    ::unlink(f.live.c_str());
    std::atomic<int> restorations{0};
    std::latch start(2);
    auto checker = [&] {
      start.arrive_and_wait();
      auto outcome = ProtectFile(f.entry, false);
      EXPECT_TRUE(outcome.has_value());
      if (outcome && *outcome) ++restorations;
    };
    std::thread a(checker), b(checker);
    a.join();
    b.join();
    ASSERT_EQ(contentOf(f.live), std::string(4 << 20, 'p'));
    EXPECT_GE(restorations.load(), 1);
    doubled += restorations.load() > 1;
  }
  EXPECT_EQ(doubled, 0) << "deletions restored twice, of " << kDeletions;
}

}  // namespace
}  // namespace norvale::enforce
