#include "cmd/norvale-watchdog/posture.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace norvale::watchdog {
namespace {

TEST(PostureMemoryTest, ProfileChangesAgainstTheBaseline) {
  struct Case {
    const char* name;
    std::vector<bool> seen;
    std::vector<std::string> want;  // events in order; "" for none
  };
  const std::vector<Case> cases = {
      {"installed throughout", {true, true, true}, {"", "", ""}},
      {"removed after start", {true, true, false, false}, {"", "", "profile_removed", ""}},
      {"removed, then reinstalled",
       {true, false, false, true, true},
       {"", "profile_removed", "", "profile_installed", ""}},
      {"missing at the first look is only the baseline", {false, false}, {"", ""}},
      {"missing at start, installed later", {false, true}, {"", "profile_installed"}},
  };
  for (const auto& c : cases) {
    PostureMemory memory;
    std::vector<std::string> got;
    for (bool installed : c.seen) got.push_back(memory.ObserveProfile(installed).value_or(""));
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(PostureMemoryTest, PrivateRelayRecordsOnlyRises) {
  struct Case {
    const char* name;
    std::vector<bool> seen;
    std::vector<bool> want;
  };
  const std::vector<Case> cases = {
      {"active at start is the baseline", {true, true}, {false, false}},
      {"on, off, on", {true, false, true}, {false, false, true}},
      {"off at start, then on twice in a row", {false, true, true}, {false, true, false}},
      {"flapping records each rise", {false, true, false, true}, {false, true, false, true}},
  };
  for (const auto& c : cases) {
    PostureMemory memory;
    std::vector<bool> got;
    for (bool active : c.seen) got.push_back(memory.ObservePrivateRelay(active));
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(PostureMemoryTest, ProbesKeepSeparateBaselines) {
  PostureMemory memory;
  // The relay's first look is its own baseline even after profile looks.
  EXPECT_EQ(memory.ObserveProfile(true), std::nullopt);
  EXPECT_EQ(memory.ObserveProfile(true), std::nullopt);
  EXPECT_FALSE(memory.ObservePrivateRelay(true));
}

}  // namespace
}  // namespace norvale::watchdog
