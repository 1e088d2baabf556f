#include "cmd/norvale-watchdog/tool_output.h"

#include <array>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cmd/norvale-watchdog/settings.h"

namespace norvale::watchdog {
namespace {

TEST(ToolOutputTest, ProfileListing) {
  struct Case {
    const char* name;
    std::string output;
    bool want;
  };
  const std::vector<Case> cases = {
      {"installed",
       "_computerlevel[1] attribute: profileIdentifier: com.norvale.firewall\n"
       "There are 1 configuration profiles installed\n",
       true},
      {"none installed", "There are no configuration profiles installed\n", false},
      {"another profile only", "_computerlevel[1] attribute: profileIdentifier: com.example.wifi\n",
       false},
      {"identifier is case-sensitive", "profileIdentifier: COM.NORVALE.FIREWALL\n", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(profileListed(c.output, kProfileIdentifier), c.want) << c.name;
  }
}

TEST(ToolOutputTest, PrivateRelayInProxyConfig) {
  struct Case {
    const char* name;
    std::string output;
    bool want;
  };
  const std::vector<Case> cases = {
      {"no proxies",
       "<dictionary> {\n  ExceptionsList : <array> {\n    0 : *.local\n    1 : 169.254/16\n  }\n"
       "  FTPPassive : 1\n  HTTPEnable : 0\n  HTTPSEnable : 0\n}\n",
       false},
      {"relay proxy host",
       "<dictionary> {\n  HTTPSEnable : 1\n  HTTPSPort : 443\n  HTTPSProxy : mask.icloud.com\n}\n",
       true},
      {"second protocol variant", "<dictionary> {\n  HTTPSProxy : mask-h2.icloud.com\n}\n", true},
      {"in capitals", "<dictionary> {\n  HTTPSProxy : MASK.iCloud.COM\n}\n", true},
      {"an ordinary proxy",
       "<dictionary> {\n  HTTPEnable : 1\n  HTTPProxy : proxy.example.com\n}\n", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(privateRelayInProxyConfig(c.output, kPrivateRelayHosts), c.want) << c.name;
  }
}

TEST(ToolOutputTest, ZoneFromLinkTarget) {
  struct Case {
    std::string target;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"/var/db/timezone/zoneinfo/Europe/Berlin", "Europe/Berlin"},
      {"/usr/share/zoneinfo/America/Argentina/Buenos_Aires", "America/Argentina/Buenos_Aires"},
      {"/usr/share/zoneinfo/UTC", "UTC"},
      {"/var/db/timezone/zoneinfo/posix/Europe/Berlin", std::nullopt},
      {"/usr/share/zoneinfo/right/Asia/Tokyo", std::nullopt},
      {"/var/db/timezone/zoneinfo/", std::nullopt},
      {"/etc/zones/Europe/Berlin", std::nullopt},
      {"../usr/share/zoneinfo/Europe/Berlin", std::nullopt},
      {"/var/db/timezone/zoneinfoEurope/Berlin", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(zoneFromLinkTarget(c.target), c.want) << c.target;
}

TEST(ToolOutputTest, ZoneFromToolOutput) {
  struct Case {
    std::string output;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"Time Zone: America/New_York\n", "America/New_York"},
      {"  Time Zone:   Europe/Paris  \n", "Europe/Paris"},
      {"Time Zone: Etc/GMT+5: odd\n", "Etc/GMT+5: odd"},
      {"Europe/Paris\n", std::nullopt},
      {"Time Zone:\n", std::nullopt},
      {"Time Zone:   \n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(zoneFromToolOutput(c.output), c.want) << c.output;
}

TEST(ToolOutputTest, TimezoneResolutionOrder) {
  using Opt = std::optional<std::string>;
  struct Case {
    const char* name;
    Opt link;  // nothing: the link cannot be read
    Opt tool;  // nothing: the tool failed
    std::string process;
    std::string want;
    bool tool_asked;
  };
  const std::vector<Case> cases = {
      {"link first; the tool is not run", "/var/db/timezone/zoneinfo/Asia/Tokyo",
       "Time Zone: Europe/Paris", "America/Chicago", "Asia/Tokyo", false},
      {"posix link falls through to the tool", "/usr/share/zoneinfo/posix/Asia/Tokyo",
       "Time Zone: Europe/Paris", "America/Chicago", "Europe/Paris", true},
      {"no link, tool answers", std::nullopt, "Time Zone: Europe/Paris\n", "Local", "Europe/Paris",
       true},
      {"tool without colon falls through to the process zone", std::nullopt, "Europe/Paris\n",
       "America/Chicago", "America/Chicago", true},
      {"tool with nothing after the colon", "/elsewhere/zone", "Time Zone:  \n", "America/Chicago",
       "America/Chicago", true},
      {"tool failed, process zone named", std::nullopt, std::nullopt, "Australia/Perth",
       "Australia/Perth", true},
      {"the system default has no name: UTC", std::nullopt, std::nullopt, "Local", "UTC", true},
      {"nothing at all: UTC", std::nullopt, std::nullopt, "", "UTC", true},
  };
  for (const auto& c : cases) {
    bool tool_asked = false;
    ZoneSources sources{
        .link_target = [&] { return c.link; },
        .tool_output =
            [&] {
              tool_asked = true;
              return c.tool;
            },
        .process_zone = [&] { return c.process; },
    };
    EXPECT_EQ(resolveTimezone(sources), c.want) << c.name;
    EXPECT_EQ(tool_asked, c.tool_asked) << c.name;
  }
}

TEST(ToolOutputTest, ProcessZoneName) {
  const char* saved = std::getenv("TZ");
  std::string saved_value = saved ? saved : "";
  unsetenv("TZ");
  EXPECT_EQ(processZoneName(), "Local");
  setenv("TZ", "Europe/Lisbon", 1);
  EXPECT_EQ(processZoneName(), "Europe/Lisbon");
  setenv("TZ", ":America/Denver", 1);
  EXPECT_EQ(processZoneName(), "America/Denver");
  if (saved) {
    setenv("TZ", saved_value.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
}

TEST(ToolOutputTest, LocalTimeWithOffset) {
  struct Case {
    int64_t unix_seconds;
    long offset;
    std::string want;
  };
  const std::vector<Case> cases = {
      {1714571109, 0, "2024-05-01T13:45:09Z"},
      {1714571109, 7200, "2024-05-01T15:45:09+02:00"},
      {1714571109, -4 * 3600 - 1800, "2024-05-01T09:15:09-04:30"},
      {1714571109, 5 * 3600 + 45 * 60, "2024-05-01T19:30:09+05:45"},
      {1704067199, 3600, "2024-01-01T00:59:59+01:00"},  // crosses the year
      {1704067200, -3600, "2023-12-31T23:00:00-01:00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatWithOffset(c.unix_seconds, c.offset), c.want)
        << c.unix_seconds << " " << c.offset;
  }
}

}  // namespace
}  // namespace norvale::watchdog
