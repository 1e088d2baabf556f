// The order of the standby steps, and that each program hears how its
// steps went.

#include "internal/enforce/standby.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace norvale::enforce {
namespace {

struct Recorded {
  std::vector<std::string> steps;

  System system(bool pfctlFails) {
    System sys;
    sys.anchorFile = "/etc/pf.anchors/com.norvale";
    sys.run = [this, pfctlFails](const std::string& path, const std::vector<std::string>& args) {
      std::string line = path;
      for (const auto& a : args) line += " " + a;
      steps.push_back("run " + line);
      supervisor::CommandResult res;
      if (pfctlFails && path == "/sbin/pfctl") res.error = Error("exit status 1");
      return res;
    };
    return sys;
  }

  StandbySteps standbySteps(bool withFilter) {
    StandbySteps s;
    s.writeFlag = [this](SystemTime) {
      steps.push_back("write flag");
      return Status{};
    };
    s.clearFlag = [this] {
      steps.push_back("clear flag");
      return Status{Fail(Error("read-only"))};
    };
    s.flagged = [this](const Status& st) { steps.push_back(st ? "flagged" : "flag failed"); };
    s.pointDNS = [this] { steps.push_back("dns"); };
    if (withFilter) {
      s.filtered = [this](const Status& st) { steps.push_back(st ? "filtered" : "filter failed"); };
    }
    s.flushCache = [this] { steps.push_back("cache"); };
    return s;
  }
};

TEST(StandbyStepsTest, OrderAndOutcomes) {
  struct Case {
    const char* name;
    bool entering;
    bool withFilter;
    bool pfctlFails;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"entering: flag first, the anchor flushed after DNS",
       true,
       true,
       false,
       {"write flag", "flagged", "dns", "run /sbin/pfctl -a com.norvale -F all", "filtered",
        "cache"}},
      {"entering: a failed flush is reported and the cache still flushed",
       true,
       true,
       true,
       {"write flag", "flagged", "dns", "run /sbin/pfctl -a com.norvale -F all", "filter failed",
        "cache"}},
      {"leaving: a failed flag removal is reported, the rules reloaded, the filter on",
       false,
       true,
       false,
       {"clear flag", "flag failed", "dns",
        "run /sbin/pfctl -a com.norvale -f /etc/pf.anchors/com.norvale", "filtered",
        "run /sbin/pfctl -e", "cache"}},
      {"leaving with the filter left to the DNS step: no pfctl at all",
       false,
       false,
       false,
       {"clear flag", "flag failed", "dns", "cache"}},
  };
  for (const auto& c : cases) {
    Recorded r;
    System sys = r.system(c.pfctlFails);
    if (c.entering) {
      EnterStandby(sys, SystemTime{}, r.standbySteps(c.withFilter));
    } else {
      ExitStandby(sys, r.standbySteps(c.withFilter));
    }
    EXPECT_EQ(r.steps, c.want) << c.name;
  }
}

}  // namespace
}  // namespace norvale::enforce
