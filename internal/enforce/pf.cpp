// The packet filter through pfctl.

#include "internal/enforce/pf.h"

#include "internal/base/text.h"
#include "internal/enforce/settings.h"

namespace norvale::enforce {

namespace {

// What macOS's pfctl writes on standard error whatever it is asked: the
// kernel has no ALTQ, and loading a file with -f earns a three-line warning
// about the main ruleset.
constexpr std::string_view kRoutineNotices[] = {
    "No ALTQ support in kernel",
    "ALTQ related functions disabled",
    "pfctl: Use of -f option, could result in flushing of rules",
    "present in the main ruleset added by the system at startup.",
    "See /etc/pf.conf for further details.",
};

// Calls `each` with every line of `text`, trimmed, until it returns true.
template <typename F>
bool anyLine(std::string_view text, F each) {
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = TrimSpace(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (each(line)) return true;
  }
  return false;
}

}  // namespace

bool pfRulesInPlace(std::string_view rules) {
  return rules.find("block") != std::string_view::npos &&
         rules.find("<doh_servers>") != std::string_view::npos;
}

bool pfStatusEnabled(std::string_view info) {
  // "Status: Enabled for 0 days 00:12:03           Debug: Urgent"
  bool enabled = false;
  anyLine(info, [&](std::string_view line) {
    if (!line.starts_with("Status:")) return false;
    enabled = TrimSpace(line.substr(7)).starts_with("Enabled");
    return true;
  });
  return enabled;
}

bool tableListingFilled(std::string_view listing) { return !TrimSpace(listing).empty(); }

size_t pfRuleCount(std::string_view rules) {
  size_t count = 0;
  anyLine(rules, [&](std::string_view line) {
    count += !line.empty();
    return false;
  });
  return count;
}

std::string_view pfComplaint(std::string_view stderrText) {
  std::string_view found;
  anyLine(stderrText, [&](std::string_view line) {
    if (line.empty()) return false;
    for (std::string_view notice : kRoutineNotices) {
      if (line == notice) return false;
    }
    found = line;
    return true;
  });
  return found;
}

bool AnchorRulesInPlace(const System& sys) {
  auto res = sys.run(kPfctl, {"-a", kPFAnchor, "-s", "rules"});
  return !res.error && pfRulesInPlace(res.stdoutText);
}

bool AnchorTableFilled(const System& sys) {
  auto res = sys.run(kPfctl, {"-a", kPFAnchor, "-t", kPFTable, "-T", "show"});
  return !res.error && tableListingFilled(res.stdoutText);
}

Result<bool> PFEnabled(const System& sys) {
  auto res = sys.run(kPfctl, {"-s", "info"});
  if (res.error) return Fail(*res.error);
  return pfStatusEnabled(res.stdoutText);
}

Status LoadAnchorRules(const System& sys) {
  auto res = sys.run(kPfctl, {"-a", kPFAnchor, "-f", sys.anchorFile});
  if (res.error) return Fail(*res.error);
  return {};
}

Status StartPF(const System& sys) {
  auto res = sys.run(kPfctl, {"-e"});
  if (res.error) return Fail(*res.error);
  return {};
}

Status LoadAnchor(const System& sys) {
  if (auto st = LoadAnchorRules(sys); !st) return st;
  // Enabling a filter that is already on fails harmlessly.
  (void)StartPF(sys);
  return {};
}

Status EnablePF(const System& sys) {
  auto res = sys.run(kPfctl, {"-E"});
  if (res.error) return Fail(*res.error);
  return {};
}

Status FlushAnchor(const System& sys) {
  auto res = sys.run(kPfctl, {"-a", kPFAnchor, "-F", "all"});
  if (res.error) return Fail(*res.error);
  return {};
}

}  // namespace norvale::enforce
