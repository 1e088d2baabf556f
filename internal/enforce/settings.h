#pragma once

// Fixed values of enforcement shared by the watchdog, the repair daemon and
// norvale-ctl: the tools they drive, the DNS targets and the pf anchor.

#include <array>
#include <chrono>
#include <string_view>

namespace norvale::enforce {

inline constexpr const char* kNetworkSetup = "/usr/sbin/networksetup";
inline constexpr const char* kPfctl = "/sbin/pfctl";
inline constexpr const char* kProfilesTool = "/usr/bin/profiles";
inline constexpr const char* kScutil = "/usr/sbin/scutil";
inline constexpr const char* kSystemSetup = "/usr/sbin/systemsetup";

// DNS targets: the bridge while enforcing, a public resolver during standby.
inline constexpr std::string_view kBridgeDNS = "127.0.0.1";
inline constexpr std::string_view kStandbyDNS = "8.8.8.8";

inline constexpr std::chrono::minutes kStandbyLength{10};

inline constexpr const char* kPFAnchor = "com.norvale";
inline constexpr const char* kPFAnchorFile = "/etc/pf.anchors/com.norvale";
inline constexpr const char* kPFTable = "doh_servers";

// Why the anchor was loaded again or pf switched back on, as recorded.
inline constexpr std::string_view kReasonRulesMissing = "rules missing or empty";
inline constexpr std::string_view kReasonTableEmpty = "table empty";
inline constexpr std::string_view kReasonPFDisabled = "packet filter disabled";

// Liveness probe of the bridge on its TCP port.
inline constexpr std::string_view kBridgeProbeAddr = "127.0.0.1:53";
inline constexpr const char* kBridgeProbeHost = "127.0.0.1";
inline constexpr int kBridgeProbePort = 53;
inline constexpr std::chrono::milliseconds kBridgeConnectLimit{300};
// The bridge answers a question-less message itself, without the DoH
// endpoint; a second is ample even for a sanitizer build.
inline constexpr std::chrono::milliseconds kBridgeAnswerLimit{1000};

// A proxy kind as networksetup names it: the stem of its options and how its
// state is read.
struct ProxyKind {
  std::string_view name;
  const char* getOption;
  const char* setStateOption;
};
inline constexpr std::array<ProxyKind, 5> kProxyKinds = {{
    {"web", "-getwebproxy", "-setwebproxystate"},
    {"secureweb", "-getsecurewebproxy", "-setsecurewebproxystate"},
    {"socksfirewall", "-getsocksfirewallproxy", "-setsocksfirewallproxystate"},
    {"autoproxy", "-getautoproxyurl", "-setautoproxystate"},
    {"proxyautodiscovery", "-getproxyautodiscovery", "-setproxyautodiscovery"},
}};

}  // namespace norvale::enforce
