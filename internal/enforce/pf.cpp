// The packet filter through pfctl.

#include "internal/enforce/pf.h"

#include "internal/base/text.h"
#include "internal/enforce/settings.h"

namespace norvale::enforce {

bool pfRulesInPlace(std::string_view rules) {
  return rules.find("block") != std::string_view::npos &&
         rules.find("<doh_servers>") != std::string_view::npos;
}

bool pfStatusEnabled(std::string_view info) {
  // "Status: Enabled for 0 days 00:12:03  Debug: Urgent"
  while (!info.empty()) {
    size_t nl = info.find('\n');
    std::string_view line = TrimSpace(info.substr(0, nl));
    info = nl == std::string_view::npos ? std::string_view{} : info.substr(nl + 1);
    if (line.starts_with("Status:")) {
      return TrimSpace(line.substr(7)).starts_with("Enabled");
    }
  }
  return false;
}

bool tableListingFilled(std::string_view listing) { return !TrimSpace(listing).empty(); }

bool AnchorRulesInPlace(const System& sys) {
  auto res = sys.run(kPfctl, {"-a", kPFAnchor, "-s", "rules"});
  return !res.error && pfRulesInPlace(res.output);
}

bool AnchorTableFilled(const System& sys) {
  auto res = sys.run(kPfctl, {"-a", kPFAnchor, "-t", kPFTable, "-T", "show"});
  return !res.error && tableListingFilled(res.output);
}

Result<bool> PFEnabled(const System& sys) {
  auto res = sys.run(kPfctl, {"-s", "info"});
  if (res.error) return Fail(*res.error);
  return pfStatusEnabled(res.output);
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
