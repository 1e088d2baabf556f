#include "internal/base/log.h"

#include <cstdlib>
#include <ctime>
#include <regex>

#include <gtest/gtest.h>

namespace norvale {
namespace {

TEST(LogTest, LineLayout) {
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(FormatLogLine("norvale-watchdog: ", "received terminated, shutting down", 1714571109),
            "norvale-watchdog: 2024/05/01 13:45:09 received terminated, shutting down\n");
  EXPECT_EQ(FormatLogLine("", "x", 0), "1970/01/01 00:00:00 x\n");
}

}  // namespace
}  // namespace norvale
